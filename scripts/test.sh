#!/usr/bin/env bash
# Builds and runs every test: the UI's unit tests, the agent's tests under ASan+UBSan, the UI's
# browser tests against the real agent, then the C++ tests of the release build (the service, the
# desktop shell, the package, the agent program). Ends with how long each stage took and the test
# runners' own summary lines.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

logs="$(mktemp -d "${TMPDIR:-/tmp}/tavio-test-XXXXXX")"
trap 'rm -rf "$logs"' EXIT
stage_names=()
stage_times=()
status=0

# stage NAME COMMAND...: runs COMMAND, shows its output as it comes and keeps it for the summary;
# a failure is remembered and the next stages still run.
stage() {
  local name="$1"
  shift
  local start=$SECONDS rc=0
  "$@" 2>&1 | tee "$logs/${#stage_names[@]}.log" || rc=$?
  stage_names+=("$name")
  stage_times+=($((SECONDS - start)))
  if [ "$rc" -ne 0 ]; then
    echo "test.sh: stage '$name' failed ($rc)"
    status=1
  fi
  return 0
}

# A stage that must succeed for the next ones to make sense (setup, builds). Only its own failure
# ends the run: the stages after a failed test stage still run.
required() {
  local earlier=$status
  status=0
  stage "$@"
  if [ "$status" -ne 0 ]; then
    summary
    exit 1
  fi
  status=$earlier
}

# The compiler cache's hits and misses so far, as "hits misses" (nothing without ccache).
ccache_counts() {
  command -v ccache >/dev/null 2>&1 || return 0
  ccache --print-stats 2>/dev/null |
    awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ {h += $2} $1 == "cache_miss" {m += $2} END {print h + 0, m + 0}'
}

# build NAME BUILD_DIR PRESET: configures and builds, and says how many compiles the cache gave.
build() {
  local name="$1" dir="$2" preset="$3"
  local before after
  before="$(ccache_counts)"
  cmake --preset "$preset" >/dev/null || return 1
  cmake --build "$dir" || return 1
  after="$(ccache_counts)"
  if [ -n "$before" ] && [ -n "$after" ]; then
    read -r h0 m0 <<<"$before"
    read -r h1 m1 <<<"$after"
    if [ $((h1 - h0 + m1 - m0)) -gt 0 ]; then
      echo "$name: $((h1 - h0)) of $((h1 - h0 + m1 - m0)) compiles from the compiler cache"
    fi
  fi
}

asan_tests() {
  cd "$root/build/asan"
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2
}

# Browser tests of the built UI against the real agent, the real account service and the
# scripted model service; with them (in ui/e2e) the gateway's test through the openai client.
browser_tests() {
  cd "$root/ui"
  TAVIO_AGENT="$root/build/release/bin/tavio-agent" \
    SCRIPTED_CHAT_SERVER="$root/build/release/bin/scripted-chat-server" \
    TAVIO_SERVER="$root/build/release/bin/tavio-server" npm run test:e2e
}

release_tests() {
  cd "$root/build/release"
  ctest --output-on-failure -j2
}

# The lines each runner ends with: vitest's counts, ctest's verdict, node's counters.
summary_lines() {
  sed -e 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E '^ *(Test Files|Tests) +[0-9]|tests passed|tests failed out of|^# (tests|pass|fail|cancelled|skipped) ' || true
}

summary() {
  local total=0 i
  echo
  echo "== Stage times"
  for i in "${!stage_names[@]}"; do
    printf '%-22s %3d min %02d s\n' "${stage_names[$i]}" $((stage_times[i] / 60)) $((stage_times[i] % 60))
    total=$((total + stage_times[i]))
  done
  printf '%-22s %3d min %02d s\n' "total" $((total / 60)) $((total % 60))
  for i in "${!stage_names[@]}"; do
    local lines
    lines="$(summary_lines "$logs/$i.log")"
    [ -n "$lines" ] || continue
    echo
    echo "== ${stage_names[$i]}"
    echo "$lines"
  done
}

required "setup" bash scripts/setup.sh
if [ -f ui/package.json ]; then
  stage "UI unit tests" bash -c 'cd ui && npm test'
fi
required "ASan+UBSan build" build "ASan+UBSan build" build/asan asan
stage "ASan+UBSan tests" asan_tests
required "release build" build "release build" build/release release
if [ -f ui/package.json ]; then
  stage "browser tests" browser_tests
fi
stage "release tests" release_tests
summary
exit $status
