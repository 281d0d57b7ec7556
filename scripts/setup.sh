#!/usr/bin/env bash
# Installs every Debian package the build and the tests need (listed in scripts/packages/*.txt),
# the UI's npm packages and the real MCP servers that the agent's MCP tests start
# (agent/testing/mcp-servers). Safe to run again: it installs only what is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

mapfile -t wanted < <(cat "$root"/scripts/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  # Node.js may come from another Debian repository (with npm inside); keep what works.
  if { [ "$pkg" = nodejs ] || [ "$pkg" = npm ]; } && command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

# npm ci in a folder only when its lock file changed since the last install there.
npm_ci_when_changed() {
  local dir="$1"
  [ -f "$dir/package-lock.json" ] || return 0
  if ! command -v npm >/dev/null 2>&1; then
    as_root apt-get install -y -qq -o DPkg::Lock::Timeout=600 nodejs npm
  fi
  local stamp="$dir/node_modules/.tavio-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$stamp" "$dir/package-lock.json"; then
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
}

npm_ci_when_changed "$root/ui"
npm_ci_when_changed "$root/agent/testing/mcp-servers"
