#!/usr/bin/env bash
# The Debian package as a user gets it: built from the release build in BUILD_DIR, checked by
# lintian (no errors), unpacked into a throw-away root, and its programs run from there: the
# agent answers /health, the account service signs a new user in, and the window opens on a
# private X server with the installed agent beside it.
#   package_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tavio-package-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# Waits until URL answers 200 (at most about 20 s).
wait_for() {
  for _ in $(seq 1 200); do
    if curl -fsS -o /dev/null --max-time 1 "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A port nothing listens on, from a few candidates.
free_port() {
  for p in "$@"; do
    if ! curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/" 2>/dev/null; then echo "$p"; return 0; fi
  done
  fail "no free port among $*"
}

echo "== building the package"
(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb="$(ls "$work"/out/tavio-code_*_*.deb)"
echo "$(basename "$deb")"
[[ "$(basename "$deb")" =~ ^tavio-code_[0-9.]+_amd64\.deb$ ]] || fail "unexpected file name $(basename "$deb")"

echo "== control fields"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for lib in libc6 libstdc++6 libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsqlite3-0 libsodium23 libicu72 libpcre2-8-0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps should have found it)"
done
grep -q "\bbubblewrap\b" <<<"$depends" || fail "Depends lacks bubblewrap (the sandbox's fallback)"

echo "== lintian"
command -v lintian >/dev/null || fail "lintian is missing: run scripts/setup.sh"
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reported errors"

echo "== contents"
root="$work/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/tavio-code usr/bin/tavio-agent usr/bin/tavio-server \
         usr/share/applications/com.norvale.TavioCode.desktop \
         usr/share/icons/hicolor/32x32/apps/com.norvale.TavioCode.png \
         usr/share/icons/hicolor/256x256/apps/com.norvale.TavioCode.png \
         usr/lib/systemd/user/tavio-server.service \
         usr/share/doc/tavio-code/copyright usr/share/doc/tavio-code/changelog.gz; do
  [ -e "$root/$f" ] || fail "the package lacks /$f"
done
grep -qx "Exec=/usr/bin/tavio-code" "$root/usr/share/applications/com.norvale.TavioCode.desktop" ||
  fail "the desktop entry does not start /usr/bin/tavio-code"
grep -qx "ExecStart=/usr/bin/tavio-server" "$root/usr/lib/systemd/user/tavio-server.service" ||
  fail "the service unit does not start /usr/bin/tavio-server"
# Read whole before matching: grep -q leaving early would end the writer with SIGPIPE, which
# pipefail counts as a failure.
control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './postinst' <<<"$control_files" || fail "no postinst"
postinst=$(dpkg-deb -I "$deb" postinst)
grep -q -- "deb-systemd-helper --user enable" <<<"$postinst" ||
  fail "postinst does not enable the service for every user"

home="$work/home"
mkdir -p "$home"

echo "== the installed agent"
agent_port="$(free_port 18093 18193 18293)"
setsid env HOME="$home" AGENT_PORT="$agent_port" "$root/usr/bin/tavio-agent" >"$work/agent.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$agent_port/health" || { cat "$work/agent.log" >&2; fail "the agent did not answer /health"; }
curl -fsS "http://127.0.0.1:$agent_port/health"; echo

echo "== the installed account service"
service_port="$(free_port 18092 18192 18292)"
setsid env HOME="$home" "$root/usr/bin/tavio-server" --port "$service_port" --data-dir "$work/data" >"$work/service.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$service_port/health" || { cat "$work/service.log" >&2; fail "the service did not answer /health"; }
reply="$(curl -sS -X POST -H 'Content-Type: application/json' \
  -d '{"email":"new.user@example.org","password":"a long enough password"}' \
  "http://127.0.0.1:$service_port/api/tavio/auth")"
grep -q '"token"' <<<"$reply" || fail "sign-in gave no token: $reply"
echo "signed in"

echo "== the installed window"
if curl -s -o /dev/null --max-time 1 http://127.0.0.1:8083/health 2>/dev/null; then
  fail "something already listens on 8083, the agent port of the window"
fi
cat >"$work/window.sh" <<WINDOW
#!/usr/bin/env bash
set -euo pipefail
setsid env HOME="$home" "$root/usr/bin/tavio-code" >"$work/window.log" 2>&1 &
pid=\$!
trap 'kill -- -\$pid 2>/dev/null || true; pkill -f "$root/usr/bin/tavio-agent" 2>/dev/null || true' EXIT
for _ in \$(seq 1 300); do
  if grep -q "Agent sidecar started on port 8083" "$work/window.log" && xdotool search --name "^Tavio Code\\\$" >/dev/null 2>&1 &&
     curl -fsS -o /dev/null --max-time 1 http://127.0.0.1:8083/health; then
    echo "window open, agent on 8083 answers"
    exit 0
  fi
  sleep 0.1
done
cat "$work/window.log" >&2
exit 1
WINDOW
chmod +x "$work/window.sh"
bash "$here/shell/tests/with_xvfb.sh" --wm "$work/window.sh" || fail "the window did not open with its agent"
echo "package test passed"
