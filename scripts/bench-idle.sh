#!/usr/bin/env bash
# How often an idle servent wakes up: the real program with nothing to do (no
# links, an empty host list, no GWebCache, no port mapping), headless and in
# a window under Xvfb, and for comparison headless with one quiet 0.4 link
# from 127.0.0.1 (which keeps the tick running). For each it counts the
# context switches of the program's threads over the interval (those alive
# at both ends; /proc/PID/task/*/status, voluntary and not) and prints them
# per second, with the main thread's share.
#
#   scripts/bench-idle.sh [--seconds S] [--settle S]
#
# Uses the program in $QV_BUILD_DIR (default: build), building it there when
# missing. The window row is skipped without Xvfb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
seconds=60
settle=5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --settle) settle="$2"; shift 2 ;;
    *) echo "usage: $0 [--seconds S] [--settle S]" >&2; exit 2 ;;
  esac
done
program="$build/quorvane"
if [[ ! -x "$program" ]]; then
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target quorvane -j"$(nproc)" >/dev/null
fi

work="$(mktemp -d)"
mkfifo "$work/stdin"
exec 3<>"$work/stdin"  # held open, so the console never reads the end
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# switches PID: "TID COUNT" for each thread, its context switches so far.
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/ctxt_switches/ { n += $2 } END { print tid, n }' "$task/status" \
      2>/dev/null || true
  done
}

# measure NAME PID: prints one row. Counted over the threads that live through
# the whole interval (one that ends meanwhile takes its count with it).
measure() {
  sleep "$settle"
  local before after
  before=$(switches "$2")
  sleep "$seconds"
  after=$(switches "$2")
  awk -v name="$1" -v s="$seconds" -v main="$2" '
    NR == FNR { start[$1] = $2; next }
    $1 in start { d = $2 - start[$1]; all += d; if ($1 == main) own = d }
    END { printf "%-34s %8.2f wake-ups/s (main thread %.2f) over %d s\n", name, all / s, own / s, s }
  ' <(echo "$before") <(echo "$after")
}

# start NAME [ARGS...]: runs the program with settings of its own in a folder
# NAME; sets `started` to its pid once it listens.
started=""
start() {
  local dir="$work/$1"
  shift
  mkdir -p "$dir/share" "$dir/downloads"
  printf '[Gnutella]\nport=0\ngwebcaches=\nportmapping=0\nkeepupnet=4\ndatabasepath=%s\ndownloadpath=%s\n' \
    "$dir/share" "$dir/downloads" >"$dir/settings.ini"
  # Standard input stays open: a console nobody types into.
  (cd "$dir" && exec "$program" "$@" --settings "$dir/settings.ini" --port-file "$dir/port" \
    <"$work/stdin" >"$dir/out.txt" 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s "$dir/port" ]] && break
    sleep 0.1
  done
  started=$!
}

start headless --headless
measure "headless, idle" "$started"

start linked --headless
port=$(cat "$work/linked/port")
python3 - "$port" "$((seconds + settle + 5))" <<'EOF' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GNUTELLA CONNECT/0.4\n\n")
s.settimeout(1)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        if not s.recv(65536):
            break
    except socket.timeout:
        pass
EOF
pids+=($!)
measure "headless, one quiet link" "$started"

if command -v Xvfb >/dev/null; then
  display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1280x900x24 >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  DISPLAY="$display" start window
  measure "window (Xvfb), idle" "$started"
else
  echo "window (Xvfb), idle: skipped (no Xvfb)"
fi
