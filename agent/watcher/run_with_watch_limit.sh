#!/bin/sh
# Usage: run_with_watch_limit.sh LIMIT PROGRAM [ARGS...]
# Runs PROGRAM in a new user namespace whose inotify watch limit is LIMIT.
# Exits 77 (skip) when user namespaces cannot be made here.
limit=$1
shift
if ! unshare -Ur true 2>/dev/null; then
  echo "user namespaces are not available; skipping"
  exit 77
fi
exec unshare -Ur sh -c 'echo "$0" > /proc/sys/user/max_inotify_watches && exec "$@"' "$limit" "$@"
