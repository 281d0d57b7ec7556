#!/usr/bin/env bash
# Builds and runs every test: the UI's unit tests, the agent's tests under ASan+UBSan, the UI's
# browser tests against the real agent, then all C++ tests of the release build. Ends with the test runners' own summary lines.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

status=0
if [ -f ui/package.json ]; then
  (cd ui && npm test) || status=1
fi

cmake --preset asan >/dev/null
cmake --build build/asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j2) || status=1

cmake --preset release >/dev/null
cmake --build build/release

# Browser tests of the built UI against the real agent, the real account service and the
# scripted model service.
if [ -f ui/package.json ]; then
  (cd ui && TAVIO_AGENT="$root/build/release/bin/tavio-agent" \
    SCRIPTED_CHAT_SERVER="$root/build/release/bin/scripted-chat-server" \
    TAVIO_SERVER="$root/build/release/bin/tavio-server" npm run test:e2e) || status=1
fi

(cd build/release && ctest --output-on-failure -j2) || status=1
exit $status
