#!/usr/bin/env bash
# Runs a command on a private virtual X server, optionally with a window manager:
#   with_xvfb.sh [--wm] COMMAND [ARGS...]
# The server picks a free display number itself; both are stopped when the command ends.
set -euo pipefail

with_wm=0
if [ "${1:-}" = "--wm" ]; then
  with_wm=1
  shift
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tavio-xvfb-XXXXXX")"
xvfb_pid=""
wm_pid=""
cleanup() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$work/xvfb.log" >&2; echo "with_xvfb: Xvfb did not start" >&2; exit 1; fi
  sleep 0.05
done
if [ ! -s "$work/display" ]; then echo "with_xvfb: Xvfb gave no display number" >&2; exit 1; fi
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11
# GTK settings (e.g. the file chooser's) stay in memory instead of needing a session bus.
export GSETTINGS_BACKEND=memory

if [ "$with_wm" = 1 ]; then
  openbox --sm-disable >"$work/wm.log" 2>&1 &
  wm_pid=$!
  for _ in $(seq 1 200); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
  if ! xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
    cat "$work/wm.log" >&2; echo "with_xvfb: the window manager did not start" >&2; exit 1
  fi
fi

status=0
"$@" || status=$?
exit "$status"
