#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer under ASan+UBSan in build/fuzz, then
# runs each for SECONDS (default 60):
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# FUZZ_RUNS=N also stops a target after N executions (whichever comes first); FUZZ_PARALLEL=N
# runs N targets side by side (default 1: one core each, so keep it at or under the core count).
# Each target starts from its seed corpus (fuzz/corpus/<target>) and its regressions
# (fuzz/regressions/<target>) and grows a working corpus in build/fuzz/corpus/<target>, kept
# between runs. An input that fails is kept as build/fuzz/crashes/<target>/crash-<sha1> (leak-,
# timeout- and oom- likewise); the run goes on with the next target and the script fails at the
# end. The targets' private folders go on /dev/shm when it is writable (readers of files run
# several times faster there). Ends with a line per target: executions, time, coverage (edges
# and features) and findings.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-60}"
shift || true

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# The C++ build's packages (the agent's and the service's lists), clang and libFuzzer; not the UI's.
mapfile -t wanted < <(cat scripts/packages/agent.txt scripts/packages/server.txt scripts/packages/fuzz/*.txt |
  sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
fi

build="$root/build/fuzz"
cmake --preset fuzz >/dev/null
if [ "$#" -gt 0 ]; then
  targets=("$@")
  cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz-}"
else
  cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target fuzz_all
  mapfile -t targets < <(cd "$build/fuzz/bin" && ls fuzz-* | sed 's/^fuzz-//')
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
limits=(-max_total_time="$seconds")
[ -n "${FUZZ_RUNS:-}" ] && limits+=(-runs="$FUZZ_RUNS")

run_target() {
  local target="$1"
  local corpus="$build/corpus/$target" crashes="$build/crashes/$target"
  local log="$build/logs/$target.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local seeds=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/regressions/$target" ] && seeds+=("$root/fuzz/regressions/$target")
  echo "== fuzz-$target: ${seconds}s${FUZZ_RUNS:+ or $FUZZ_RUNS executions}"
  local rc=0 started=$SECONDS
  "$build/fuzz/bin/fuzz-$target" "$corpus" "${seeds[@]}" "${limits[@]}" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - started))" >"$log.result"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz-$target failed ($rc): see $log"
    grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5 || true
  fi
}

parallel="${FUZZ_PARALLEL:-1}"
for target in "${targets[@]}"; do
  rm -f "$build/logs/$target.log.result"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$target" &
done
wait

summary=()
failed=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  read -r rc took <"$log.result" || { rc=1; took=?; }
  [ "$rc" -ne 0 ] && failed=1
  runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  found="$(find "$build/crashes/$target" -type f | wc -l)"
  summary+=("$(printf '%-18s %12s execs %6ss  %-22s  %s failures kept' "$target" "${runs:-?}" "$took" "${cov:-cov: ?}" "$found")")
done

echo
echo "== Fuzzing, ${seconds}s${FUZZ_RUNS:+ or $FUZZ_RUNS executions} per target"
printf '%s\n' "${summary[@]}"
exit "$failed"
