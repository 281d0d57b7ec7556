#!/usr/bin/env bash
# Compares two tavio-agent programs with round_bench.sh, taking turns (A, B, A, B, ...) so that
# both see the same load on a shared machine. Prints each run's added time per round (median
# and fastest tenth) and, at the end, the median of those figures per program.
#
# Usage: bench/round_ab.sh AGENT_A AGENT_B [PAIRS]   (PAIRS defaults to 4)
# Other settings (FILES, TURNS, HISTORY, ...) pass through to round_bench.sh.
# An older agent to compare with, for example:
#   git worktree add /tmp/old <commit> && cmake -S /tmp/old -B /tmp/old/build -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release -DTAVIO_BUILD_SHELL=OFF -DTAVIO_BUILD_SERVER=OFF &&
#   cmake --build /tmp/old/build --target tavio-agent   # then /tmp/old/build/bin/tavio-agent
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 AGENT_A AGENT_B [PAIRS]" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
agents=("$1" "$2")
pairs="${3:-4}"
for a in "${agents[@]}"; do [ -x "$a" ] || { echo "not a program: $a" >&2; exit 2; }; done

declare -A medians tenths
for _ in $(seq 1 "$pairs"); do
  for i in 0 1; do
    out=$(AGENT_BIN="${agents[$i]}" bash "$here/round_bench.sh" 2>&1) || { echo "$out" >&2; exit 1; }
    median=$(sed -n 's/.*the agent adds \(-\{0,1\}[0-9.]*\) %.*/\1/p' <<<"$out")
    tenth=$(sed -n 's/^ratio of the p10 times.* \(-\{0,1\}[0-9.]*\) % added.*/\1/p' <<<"$out")
    label=$([ "$i" = 0 ] && echo A || echo B)
    echo "$label: added per round: median $median %, fastest tenth $tenth %"
    medians[$label]+="$median "
    tenths[$label]+="$tenth "
  done
done
middle() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
for label in A B; do
  echo "$label (${agents[$([ "$label" = A ] && echo 0 || echo 1)]}): median of the runs: $(middle <<<"${medians[$label]}") % (fastest tenth $(middle <<<"${tenths[$label]}") %)"
done
