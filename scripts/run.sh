#!/usr/bin/env bash
# Builds everything (release) and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build/release

bin="$root/build/release/bin"
if [ -x "$bin/tavio-server" ] && ! curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8082/q7/v1/models 2>/dev/null; then
  "$bin/tavio-server" &
fi
if [ -x "$bin/tavio-code" ]; then
  exec "$bin/tavio-code"
fi
exec "$bin/tavio-agent"
