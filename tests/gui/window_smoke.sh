#!/usr/bin/env bash
# The real program in a real window: under Xvfb with a window manager it
# starts without --headless, shows its main window, and ends in order with
# exit status 0 when the window is closed (as by its close button) and when
# it gets SIGTERM; each time the settings file and the host list are written.
# With a display named that cannot be opened it runs headless instead.
#
# Usage: window_smoke.sh PROGRAM
# Exits 77 (skipped) only when the X tools are not installed.
# QV_SMOKE_SCREENSHOT=FILE.png keeps a screenshot of the screen with the
# window shown (needs ImageMagick's `import`).
set -uo pipefail

program="${1:?usage: window_smoke.sh PROGRAM}"

if [ "${QV_SMOKE_INNER:-}" != 1 ]; then
  for tool in xvfb-run Xvfb xauth openbox wmctrl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
      exit 77
    fi
  done
  QV_SMOKE_INNER=1 exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    bash "$0" "$program"
fi

title="Gnutella Quorvane"
box="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-smoke-XXXXXX")"
wm_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  rm -rf "$box"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$box"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
  done
  exit 1
}

# shellcheck source=scripts/wait_until.sh
source "$(dirname "$0")/../../scripts/wait_until.sh"

running() { kill -0 "$app_pid" 2>/dev/null; }
# The window is listed, or the program has ended (which the caller checks).
window_listed_or_ended() { wmctrl -l | grep -q "$title" || ! running; }

# Waits up to a minute for the program to end; sets $status to its exit
# status, or to "running".
wait_for_exit() {
  status=running
  for ((i = 0; i < 600; i++)); do
    if ! running; then
      wait "$app_pid"
      status=$?
      return
    fi
    sleep 0.1
  done
}

# A display that is named but cannot be opened: the program runs headless.
mkdir -p "$box/nodisplay"
printf '[Gnutella]\r\nport=0\r\nkeepupnet=0\r\nportmapping=0\r\n' >"$box/nodisplay/q.ini"
answer="$(cd "$box/nodisplay" && printf 'get Config 1001\nquit\n' |
  DISPLAY=:4093 WAYLAND_DISPLAY= timeout 120 "$program" --settings "$box/nodisplay/q.ini" 2>"$box/nodisplay.log")"
status=$?
[ "$status" = 0 ] || fail "unopenable display: exit status $status, not 0"
[ "$answer" = $'0\nok\nok' ] || fail "unopenable display: console answered '$answer'"
echo "ok: headless without a usable display"

openbox --sm-disable >"$box/openbox.log" 2>&1 &
wm_pid=$!
wait_until 100 wmctrl -m || fail "the window manager did not start"

# One run: start in the sandbox, wait for the window, stop it with "$1".
run_once() {
  local how="$1" dir="$box/$1"
  mkdir -p "$dir"
  printf '[Gnutella]\r\nport=0\r\nkeepupnet=0\r\nportmapping=0\r\n' >"$dir/q.ini"
  (cd "$dir" && exec "$program" --settings "$dir/q.ini") >"$box/$how.log" 2>&1 &
  app_pid=$!
  wait_until 600 window_listed_or_ended || fail "$how: no window titled '$title' appeared"
  if ! running; then
    wait "$app_pid"
    local ended=$?
    app_pid=""
    fail "$how: the program ended by itself with exit status $ended"
  fi
  if [ -n "${QV_SMOKE_SCREENSHOT:-}" ] && [ "$how" = close ]; then
    sleep 1
    import -window root "$QV_SMOKE_SCREENSHOT" || echo "note: no screenshot taken"
  fi
  case "$how" in
    close) wmctrl -c "$title" || fail "$how: wmctrl could not close the window" ;;
    term) kill -TERM "$app_pid" ;;
  esac
  wait_for_exit
  app_pid=""
  [ "$status" = 0 ] || fail "$how: exit status $status, not 0"
  grep -q '^keepupnet=0' "$dir/q.ini" || fail "$how: settings file not written back"
  grep -q '^clientid=' "$dir/q.ini" || fail "$how: settings file has no client id"
  [ -f "$dir/gnutella.net" ] || fail "$how: host list not written"
  echo "ok: $how"
}

run_once close
run_once term
echo "window smoke: 3 passed, 0 failed"
