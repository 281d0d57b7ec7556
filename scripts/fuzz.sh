#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer under ASan+UBSan in build/fuzz, then
# runs each for SECONDS (default 60), one after another:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its seed corpus (fuzz/corpus/<target>) and its regressions
# (fuzz/regressions/<target>) and grows a working corpus in build/fuzz/corpus/<target>, kept
# between runs. An input that fails is kept as build/fuzz/crashes/<target>/crash-<sha1> (leak-,
# timeout- and oom- likewise); the run goes on with the next target and the script fails at the
# end. Ends with a line per target: executions, coverage (edges and features) and findings.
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
summary=()
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  seeds=("$root/fuzz/corpus/$target")
  [ -d "$root/fuzz/regressions/$target" ] && seeds+=("$root/fuzz/regressions/$target")
  log="$build/logs/$target.log"
  mkdir -p "$(dirname "$log")"
  echo "== fuzz-$target for ${seconds}s"
  rc=0
  "$build/fuzz/bin/fuzz-$target" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -max_len=65536 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1 || rc=$?
  runs="$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)"
  found="$(find "$crashes" -type f | wc -l)"
  summary+=("$(printf '%-18s %12s execs  %-22s  %s failures kept' "$target" "${runs:-?}" "${cov:-cov: ?}" "$found")")
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "fuzz-$target failed ($rc): see $log"
    grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5 || true
  fi
done

echo
echo "== Fuzzing, ${seconds}s per target"
printf '%s\n' "${summary[@]}"
exit "$failed"
