#!/usr/bin/env bash
# The agent's own cost per conversation round, in one run:
#   a tool round through the real tavio-agent (WebSocket client -> agent -> scripted
#   chat-completions server answering at once -> list_directory -> next "thinking" status)
#   vs  the same HTTP request (the very body the agent sent) posted directly with curl.
# The history is first grown to at least HISTORY entries by warm-up turns; then TURNS turns of
# 8 tool rounds each are measured, and after each turn its 8 request bodies are posted
# DIRECT_REPEAT times each with curl, so both sides alternate. Printed: medians and their ratio,
# the ratio of the fastest tenths (less stretched by other load), and the CPU time of the agent
# and of the scripted server per round against the server's per direct request.
#
# Settings (environment): BUILD_DIR (default build/h-bench), HISTORY (200), TURNS (12),
# DIRECT_REPEAT (3), FILES (60: files in the listed folder), VERBOSE (0; 1 prints each turn),
# CALLGRIND (0; 1 runs the agent under valgrind's callgrind and writes the profile to
# $CALLGRIND_OUT, default /tmp/round_bench.callgrind; the timings are then meaningless),
# AGENT_WRAPPER (a command line the agent is started under, such as strace or perf), AGENT_BIN
# (another tavio-agent to measure, such as one built from an older commit; see round_ab.sh),
# CHAT_WRAPPER and CLIENT_WRAPPER (the same for the scripted server and for the bench client; with
# "taskset -c N" on all three, each process keeps to one CPU, which takes the scheduler's choice
# of CPU out of the figures).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/h-bench}"
history="${HISTORY:-200}"
turns="${TURNS:-12}"
direct_repeat="${DIRECT_REPEAT:-3}"
files="${FILES:-60}"
callgrind="${CALLGRIND:-0}"
callgrind_out="${CALLGRIND_OUT:-/tmp/round_bench.callgrind}"

command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIO_BUILD_SHELL=OFF \
    -DTAVIO_BUILD_SERVER=OFF >/dev/null
fi
cmake --build "$build" -j2 --target tavio-agent scripted-chat-server round_bench >/dev/null
agent_bin="${AGENT_BIN:-$build/bin/tavio-agent}"
chat_bin="$build/bin/scripted-chat-server"
bench_bin="$build/bench/round_bench"

work="$(mktemp -d /tmp/tavio-round-bench.XXXXXX)"
chat_pid=""
agent_pid=""
cleanup() {
  set +e  # both processes must go even when one of them is gone already
  for pid in $agent_pid $chat_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A small project: the model lists its src folder in every tool round.
proj="$work/project"
mkdir -p "$proj/src" "$proj/docs" "$proj/tests" "$work/home"
for i in $(seq 1 "$files"); do
  head -c $((200 + i * 37)) /dev/zero | tr '\0' 'x' >"$proj/src/module_$i.cpp"
done
mkdir -p "$proj/src/detail" "$proj/src/platform"
echo "# Project" >"$proj/README.md"
echo "docs" >"$proj/docs/index.md"
echo "test" >"$proj/tests/main_test.cpp"

# Requests that offer tools get one list_directory call; the others (round 9, where the agent
# stops offering tools) get a text answer, which ends the turn.
answer=$(printf 'The src folder holds the modules; docs and tests hold the rest. %.0s' $(seq 1 10))
cat >"$work/script.json" <<EOF
[
  {"match": "\"tools\":[", "repeat": true, "content": "Listing the sources.",
   "tool_calls": [{"name": "list_directory", "arguments": {"path": "src"}}]},
  {"repeat": true, "content": "$answer"}
]
EOF

chat_runner=()
[ -n "${CHAT_WRAPPER:-}" ] && read -r -a chat_runner <<<"$CHAT_WRAPPER"
"${chat_runner[@]}" "$chat_bin" "$work/script.json" >"$work/chat.port" 2>"$work/chat.log" &
chat_pid=$!
for _ in $(seq 1 100); do [ -s "$work/chat.port" ] && break; sleep 0.05; done
chat_port=$(head -n 1 "$work/chat.port")
[ -n "$chat_port" ] || { echo "the scripted server did not start" >&2; cat "$work/chat.log" >&2; exit 1; }

# AGENT_PORT=0: the agent takes a free port and logs it.
runner=()
[ "$callgrind" = 1 ] && runner=(valgrind --tool=callgrind --callgrind-out-file="$callgrind_out")
# AGENT_WRAPPER: a command put in front of the agent, e.g. "strace -f -c -o /tmp/agent.strace".
[ -n "${AGENT_WRAPPER:-}" ] && read -r -a runner <<<"$AGENT_WRAPPER"

AGENT_PORT=0 PROXY_URL="http://127.0.0.1:$chat_port/v1/chat/completions" HOME="$work/home" \
  "${runner[@]}" "$agent_bin" 2>"$work/agent.log" &
agent_pid=$!
agent_port=""
for _ in $(seq 1 600); do
  agent_port=$(sed -n 's/.*tavio-agent listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/agent.log" | head -n 1)
  [ -n "$agent_port" ] && break
  sleep 0.05
done
[ -n "$agent_port" ] || { echo "the agent did not start" >&2; cat "$work/agent.log" >&2; exit 1; }

echo "tavio-agent on port $agent_port, scripted chat server on port $chat_port" \
  "($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
verbose=()
[ "${VERBOSE:-0}" = 1 ] && verbose=(--verbose)
client_runner=()
[ -n "${CLIENT_WRAPPER:-}" ] && read -r -a client_runner <<<"$CLIENT_WRAPPER"
"${client_runner[@]}" "$bench_bin" --agent-port "$agent_port" --chat-port "$chat_port" --project "$proj" --work "$work" \
  --agent-pid "$agent_pid" --chat-pid "$chat_pid" --history "$history" --turns "$turns" --direct-repeat "$direct_repeat" "${verbose[@]}"
