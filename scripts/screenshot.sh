#!/usr/bin/env bash
# Screenshots of the window, one per page, taken from the real program under
# Xvfb with a window manager (openbox): docs/page-<name>.png. The program runs
# in a scratch folder with its own settings (port 0, no connections kept up),
# so nothing of the user's is read or written.
#
# Usage: scripts/screenshot.sh [PROGRAM [OUTPUT-FOLDER]]
#   PROGRAM        default: $QV_BUILD_DIR/quorvane or build/quorvane
#   OUTPUT-FOLDER  default: docs
# QV_SHOT_SIZE=WIDTHxHEIGHT opens the window at that size instead of its
# default (the settings file's windowsize).
# Needs Xvfb, openbox, xdotool and scrot.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-${QV_BUILD_DIR:-$root/build}/quorvane}"
out="${2:-$root/docs}"
title="Gnutella Quorvane"
pages=(gnutellaNet Uploads Downloads Search Monitor Config)

for tool in Xvfb openbox xdotool scrot; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed" >&2; exit 1; }
done
[ -x "$program" ] || { echo "no program at $program (build it first)" >&2; exit 1; }
program="$(cd "$(dirname "$program")" && pwd)/$(basename "$program")"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

box="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-shots-XXXXXX")"
xvfb_pid=""
wm_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$box"
}
trap cleanup EXIT

# shellcheck source=scripts/wait_until.sh
source "$root/scripts/wait_until.sh"

# A display number nobody uses.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    display=":$n"
    break
  fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
export DISPLAY="$display"
unset WAYLAND_DISPLAY

Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$box/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 100 xdotool getdisplaygeometry || { echo "Xvfb did not start" >&2; exit 1; }
openbox --sm-disable >"$box/openbox.log" 2>&1 &
wm_pid=$!
sleep 1

printf '[Gnutella]\r\nport=0\r\nkeepupnet=0\r\nportmapping=0\r\n' >"$box/q.ini"
if [ -n "${QV_SHOT_SIZE:-}" ]; then
  printf 'windowsize=%s\r\n' "$QV_SHOT_SIZE" >>"$box/q.ini"
fi
(cd "$box" && exec "$program" --settings "$box/q.ini") >"$box/app.log" 2>&1 &
app_pid=$!

window=""
# The caption carries the version after the name.
find_window() {
  window="$(xdotool search --onlyvisible --name "^$title" 2>/dev/null | head -n 1)"
  [ -n "$window" ]
}
wait_until 600 find_window || { echo "no window appeared" >&2; tail "$box/app.log" >&2; exit 1; }
xdotool windowactivate --sync "$window" 2>/dev/null || true
sleep 1

# The page list is the first control: focus it with a click on its first
# item, then step down the list one page at a time.
xdotool mousemove --window "$window" 30 20 click 1
sleep 0.5
for i in "${!pages[@]}"; do
  if [ "$i" -gt 0 ]; then
    xdotool key --window "$window" Down
  fi
  sleep 0.7
  file="$out/page-${pages[$i],,}.png"
  rm -f "$file"
  scrot --focused --border --overwrite "$file" 2>/dev/null || scrot -u -b "$file"
  echo "$file"
done

kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""
