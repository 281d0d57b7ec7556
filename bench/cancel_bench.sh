#!/usr/bin/env bash
# Time from a `cancel` frame to `status` "cancelled" while the model is thinking, while the
# shell tool runs `sleep 60`, and while a tool runs on the worker pool. Arguments are passed on
# (--repeat N, default 20; --files N, default 20000: the size of the generated project).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
[ -f "$build/build.ninja" ] || cmake --preset release >/dev/null
cmake --build "$build" -j2 --target cancel_bench >/dev/null
exec "$build/bench/cancel_bench" "$@"
