#!/usr/bin/env bash
# Times the agent's workspace tools against the usual command-line programs, in one run:
#   build_file_tree (depth 4)          vs  find listing the same entries with their sizes
#   grep_search, a pattern that hits nothing  vs  rg -i
# over a generated project of copies of /usr/include (>= 50,000 files in nested folders).
# Each pair runs alternately RUNS times after a warm-up; medians and their ratio are printed,
# wall clock and CPU (user + system) apart, since a busy machine stretches wall time.
#
# Settings (environment): BUILD_DIR (default build/release), BENCH_DIR (/tmp/tavio-tools-bench),
# COPIES of /usr/include (3), RUNS (7), PATTERN (tavio_no_such_symbol).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
work="${BENCH_DIR:-/tmp/tavio-tools-bench}"
copies="${COPIES:-3}"
runs="${RUNS:-7}"
pattern="${PATTERN:-tavio_no_such_symbol}"

command -v rg >/dev/null || { echo "rg (ripgrep) is needed" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tools_bench >/dev/null
bench="$build/bench/tools_bench"

proj="$work/proj"
if [ ! -f "$work/ready-$copies" ]; then
  echo "Building the project tree in $proj ..."
  rm -rf "$work"
  mkdir -p "$proj"
  for i in $(seq 1 "$copies"); do cp -r /usr/include "$proj/copy$i"; done
  find "$proj" -type l -delete  # find does not follow links; keep both walks on the same entries
  touch "$work/ready-$copies"
fi
files=$(find "$proj" -type f | wc -l)
echo "Project: $proj, $files files, $(du -sh "$proj" | cut -f1)"
[ "$files" -ge 50000 ] || echo "warning: fewer than 50,000 files; raise COPIES" >&2
find "$proj" -type f -exec cat {} + >/dev/null  # into the page cache

find_cmd=(find "$proj" -mindepth 1 -maxdepth 5 '(' -name '.*' -o -name vendor -o -name node_modules
          -o -name __pycache__ ')' -prune -o -printf '%p %s\n')

# Both sides must do the same work.
tree_n=$("$bench" tree "$proj" | wc -l)
find_n=$("${find_cmd[@]}" | wc -l)
[ "$tree_n" = "$find_n" ] || { echo "tree lists $tree_n entries, find $find_n" >&2; exit 1; }
grep_out=$("$bench" grep "$proj" "$pattern")
[ "$grep_out" = "No matches found for '$pattern'" ] || { echo "pattern matches: $grep_out" >&2; exit 1; }
if rg -i -q -- "$pattern" "$proj"; then echo "rg finds the pattern" >&2; exit 1; fi

# One run of a command; appends "wall cpu" seconds to the file $1.
time_one() {
  local out=$1
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>>"$out.raw" || true
  tail -n 1 "$out.raw" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }' >>"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME_A NAME_B -- runs "$a_cmd[@]" and "$b_cmd[@]" alternately.
compare() {
  local tmp
  tmp=$(mktemp -d)
  "${a_cmd[@]}" >/dev/null 2>&1 || true
  "${b_cmd[@]}" >/dev/null 2>&1 || true
  for _ in $(seq 1 "$runs"); do
    time_one "$tmp/a" "${a_cmd[@]}"
    time_one "$tmp/b" "${b_cmd[@]}"
  done
  local aw bw ac bc
  aw=$(cut -d' ' -f1 "$tmp/a" | median)
  bw=$(cut -d' ' -f1 "$tmp/b" | median)
  ac=$(cut -d' ' -f2 "$tmp/a" | median)
  bc=$(cut -d' ' -f2 "$tmp/b" | median)
  awk -v n1="$1" -v n2="$2" -v aw="$aw" -v bw="$bw" -v ac="$ac" -v bc="$bc" 'BEGIN {
    printf "%-34s wall %7.3f s  cpu %7.3f s\n", n1, aw, ac
    printf "%-34s wall %7.3f s  cpu %7.3f s\n", n2, bw, bc
    printf "%-34s wall %7.2f    cpu %7.2f\n\n", "ratio", aw / bw, ac / bc
  }'
  rm -rf "$tmp"
}

echo "Medians of $runs alternating runs each ($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
echo
a_cmd=("$bench" tree "$proj")
b_cmd=("${find_cmd[@]}")
compare "build_file_tree ($tree_n entries)" "find -printf '%p %s'"

a_cmd=("$bench" grep "$proj" "$pattern")
b_cmd=(rg -i -- "$pattern" "$proj")
compare "grep_search '$pattern'" "rg -i '$pattern'"
