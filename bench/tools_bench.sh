#!/usr/bin/env bash
# Times the agent's workspace tools against the usual command-line programs, in one run:
#   build_file_tree (depth 4)                     vs  find listing the same entries with their sizes
#   grep_search, for each pattern (none hits)     vs  rg -i
# over generated projects of three kinds:
#   include   copies of /usr/include (>= 50,000 files in nested folders)
#   python    a copy of the Python library (site-packages and its binaries included) and of /usr/include
#   gen200k   200,000 small source-like files in 20,000 folders four levels deep
# Each pair runs alternately RUNS times after a warm-up; medians and their ratio are printed,
# wall clock and CPU (user + system) apart, since a busy machine stretches wall time. A table of
# all ratios closes the run.
#
# Settings (environment): BUILD_DIR (default build/release), BENCH_DIR (/tmp/tavio-tools-bench),
# TREES ("include python gen200k"), COPIES of /usr/include for "include" (3), PYTHON_LIB (the
# standard library of python3), RUNS (7), PATTERNS (newline-separated; default a word and two
# regular expressions), PATTERN (one pattern instead of PATTERNS).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
work="${BENCH_DIR:-/tmp/tavio-tools-bench}"
trees="${TREES:-include python gen200k}"
copies="${COPIES:-3}"
runs="${RUNS:-7}"
default_patterns='tavio_no_such_symbol
foo\w+bar_zz
^\s*#\s*define\s+TAVIO_NONE'
patterns="${PATTERN:-${PATTERNS:-$default_patterns}}"

command -v rg >/dev/null || { echo "rg (ripgrep) is needed" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target tools_bench >/dev/null
bench="$build/bench/tools_bench"

python_lib="${PYTHON_LIB:-$(python3 -c 'import sysconfig; print(sysconfig.get_paths()["stdlib"])' 2>/dev/null || true)}"

# Small text files of a few hundred bytes to a few KB: pkgA/modB/partC/unitD/NAME_F.EXT, 20 x 10 x
# 10 x 10 folders of 10 files each; the same tree every time (fixed seed).
generate_project() {
  python3 - "$1" <<'EOF'
import os, random, sys
out = sys.argv[1]
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "value", "count", "index", "buffer", "result", "status", "config",
         "handle", "node", "entry", "parent", "child", "offset", "length", "source", "target", "width", "height",
         "cache", "queue"]
kinds = [".c", ".h", ".py", ".js", ".txt"]
for a in range(20):
    for b in range(10):
        for c in range(10):
            for d in range(10):
                folder = os.path.join(out, f"pkg{a}", f"mod{b}", f"part{c}", f"unit{d}")
                os.makedirs(folder)
                for f in range(10):
                    lines = []
                    for _ in range(rng.randint(8, 80)):
                        w1, w2, w3 = rng.choice(words), rng.choice(words), rng.choice(words)
                        r = rng.random()
                        if r < 0.1:
                            lines.append(f"#define {w1.upper()}_{w2.upper()} {rng.randint(0, 9999)}")
                        elif r < 0.2:
                            lines.append(f'#include "{w1}/{w2}.h"')
                        elif r < 0.4:
                            lines.append(f"int {w1}_{w2}(struct {w3} *{w1}, int {w2}) {{")
                        elif r < 0.8:
                            lines.append(f"    {w1}->{w2} = {w3}_{w1}({w2}, {rng.randint(0, 255)});")
                        else:
                            lines.append("}")
                    name = f"{rng.choice(words)}_{f}{rng.choice(kinds)}"
                    with open(os.path.join(folder, name), "w") as fh:
                        fh.write("\n".join(lines) + "\n")
EOF
}

# Makes the tree of kind $1 (once; kept in $work for later runs) and prints its folder.
prepare_tree() {
  local kind=$1 dir stamp
  case "$kind" in
    include) dir="$work/include"; stamp="copies-$copies" ;;
    python)
      [ -n "$python_lib" ] && [ -d "$python_lib" ] || { echo "no Python library found; set PYTHON_LIB" >&2; return 1; }
      dir="$work/python"; stamp="$(echo "$python_lib" | tr / _)" ;;
    gen200k) dir="$work/gen200k"; stamp="v1" ;;
    *) echo "unknown tree kind '$kind' (include, python, gen200k)" >&2; return 1 ;;
  esac
  if [ ! -f "$dir.ready-$stamp" ]; then
    echo "Building the $kind tree in $dir ..." >&2
    rm -rf "$dir" "$dir".ready-*
    mkdir -p "$dir"
    case "$kind" in
      include) for i in $(seq 1 "$copies"); do cp -r /usr/include "$dir/copy$i"; done ;;
      python) cp -r "$python_lib" "$dir/$(basename "$python_lib")"; cp -r /usr/include "$dir/include" ;;
      gen200k) generate_project "$dir" ;;
    esac
    find "$dir" -type l -delete  # find does not follow links; keep both walks on the same entries
    touch "$dir.ready-$stamp"
  fi
  echo "$dir"
}

# One run of a command; appends "wall cpu" seconds to the file $1.
time_one() {
  local out=$1
  shift
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>>"$out.raw" || true
  tail -n 1 "$out.raw" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }' >>"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# compare TREE NAME_A NAME_B -- runs "$a_cmd[@]" and "$b_cmd[@]" alternately.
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
  awk -v n1="$2" -v n2="$3" -v aw="$aw" -v bw="$bw" -v ac="$ac" -v bc="$bc" 'BEGIN {
    printf "%-34s wall %7.3f s  cpu %7.3f s\n", n1, aw, ac
    printf "%-34s wall %7.3f s  cpu %7.3f s\n", n2, bw, bc
    printf "%-34s wall %7.2f    cpu %7.2f\n\n", "ratio", aw / bw, ac / bc
  }'
  awk -v t="$1" -v n="$2" -v aw="$aw" -v bw="$bw" -v ac="$ac" -v bc="$bc" 'BEGIN {
    printf "%-8s %-44s %7.3f %7.3f %6.2f   %7.3f %7.3f %6.2f\n", t, n, aw, bw, aw / bw, ac, bc, ac / bc
  }' >>"$summary"
  rm -rf "$tmp"
}

echo "Medians of $runs alternating runs each ($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
for kind in $trees; do
  proj=$(prepare_tree "$kind")
  files=$(find "$proj" -type f | wc -l)
  echo
  echo "== $kind: $proj, $files files in $(find "$proj" -type d | wc -l) folders, $(du -sh "$proj" | cut -f1)"
  echo
  if [ "$kind" = include ] && [ "$files" -lt 50000 ]; then echo "warning: fewer than 50,000 files; raise COPIES" >&2; fi
  find "$proj" -type f -exec cat {} + >/dev/null  # into the page cache

  find_cmd=(find "$proj" -mindepth 1 -maxdepth 5 '(' -name '.*' -o -name vendor -o -name node_modules
            -o -name __pycache__ ')' -prune -o -printf '%p %s\n')
  # Both sides must do the same work.
  tree_n=$("$bench" tree "$proj" | wc -l)
  find_n=$("${find_cmd[@]}" | wc -l)
  [ "$tree_n" = "$find_n" ] || { echo "tree lists $tree_n entries, find $find_n" >&2; exit 1; }
  a_cmd=("$bench" tree "$proj")
  b_cmd=("${find_cmd[@]}")
  compare "$kind" "build_file_tree ($tree_n entries)" "find -printf '%p %s'"

  while IFS= read -r pattern; do
    [ -n "$pattern" ] || continue
    grep_out=$("$bench" grep "$proj" "$pattern")
    if [ "$grep_out" != "No matches found for '$pattern'" ]; then
      echo "skipped: grep_search finds '$pattern' here (${grep_out%%$'\n'*})" >&2
      continue
    fi
    if rg -i -q -- "$pattern" "$proj"; then echo "skipped: rg finds '$pattern' here" >&2; continue; fi
    a_cmd=("$bench" grep "$proj" "$pattern")
    b_cmd=(rg -i -- "$pattern" "$proj")
    compare "$kind" "grep_search '$pattern'" "rg -i '$pattern'"
  done <<<"$patterns"
done

echo "Summary: medians in seconds, the tool against find or rg -i"
printf "%-8s %-44s %7s %7s %6s   %7s %7s %6s\n" tree tool wall other ratio cpu other ratio
cat "$summary"
