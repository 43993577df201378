#!/usr/bin/env bash
# The real program streams a search result into a real media player: two
# headless servents on 127.0.0.1, one sharing a WAV file whose name needs
# percent-encoding (a blank and a "#"), the other linked to it. The searcher
# finds the file, selects the row and presses "Stream selected files"; mpv,
# with its MPRIS plugin, on a private D-Bus session bus, must then fetch the
# file from the sharing servent (its Uploads page lists the upload from
# 127.0.0.1) under the address the query hit names, which must equal the
# sharer's own link to the file (mpv's MPRIS metadata shows the address it
# opened). A player that stops answering, and no player at all, must not
# hold the console up: the press answers "ok" and the next command is
# answered. At the end `quit` must end both servents with exit status 0.
#
# Usage: streaming.sh PROGRAM   (KEEP_BOX=1 keeps the scratch folder and its logs)
# Exits 77 (skipped) only when mpv, its MPRIS plugin, dbus-daemon or python3
# is not installed.
set -uo pipefail

program="${1:?usage: streaming.sh PROGRAM}"
[ -x "$program" ] || { echo "FAIL: $program is not a program"; exit 1; }
[ "${program#/}" != "$program" ] || program="$PWD/$program"

skip() {
  echo "skipped: $1 is not installed (scripts/install-deps.sh installs it)"
  exit 77
}
command -v mpv >/dev/null 2>&1 || skip mpv
# dbus-send comes with dbus-daemon (its package depends on dbus-bin).
command -v dbus-daemon >/dev/null 2>&1 || skip dbus-daemon
command -v dbus-send >/dev/null 2>&1 || skip "dbus-send (dbus-bin, needed by dbus-daemon)"
command -v python3 >/dev/null 2>&1 || skip python3
mpris_plugin=""
for candidate in /usr/lib/mpv-mpris/mpris.so /usr/lib/*/mpv-mpris/mpris.so /etc/mpv/scripts/mpris.so; do
  [ -e "$candidate" ] && { mpris_plugin="$candidate"; break; }
done
[ -n "$mpris_plugin" ] || skip "the mpv MPRIS plugin (mpv-mpris)"

box="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-stream-XXXXXX")"
sharer_pid=""
searcher_pid=""
mpv_pid=""
bus_pid=""
cleanup() {
  local pid
  for pid in "$sharer_pid" "$searcher_pid"; do
    [ -n "$pid" ] || continue
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "$mpv_pid" ]; then
    # SIGKILL also ends a stopped player.
    kill -KILL "$mpv_pid" 2>/dev/null
    wait "$mpv_pid" 2>/dev/null
  fi
  if [ -n "$bus_pid" ]; then
    kill -TERM "$bus_pid" 2>/dev/null
    wait "$bus_pid" 2>/dev/null
  fi
  [ -n "${holder_pid:-}" ] && kill "$holder_pid" 2>/dev/null
  exec 3>&- 4>&-
  [ -n "${KEEP_BOX:-}" ] || rm -rf "$box"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "FAIL: $*"
  for log in "$box"/*.log "$box"/*.out; do
    [ -s "$log" ] && { echo "--- $log"; grep -v '^ok$' "$log" | tail -n 40; }
  done
  exit 1
}

# shellcheck source=tests/support/hold_ports.sh
source "$(dirname "$0")/../support/hold_ports.sh"

# --- A private session bus with headless mpv on it --------------------------
bus_socket="$box/bus"
dbus-daemon --session --address="unix:path=$bus_socket" --nofork >/dev/null 2>"$box/bus.log" &
bus_pid=$!
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus_socket"

# Whether NAME has an owner on the private bus.
bus_has() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null |
    grep -q 'boolean true'
}
for ((i = 0; i < 100; i++)); do
  bus_has org.freedesktop.DBus && break
  kill -0 "$bus_pid" 2>/dev/null || fail "dbus-daemon ended"
  sleep 0.1
done
bus_has org.freedesktop.DBus || fail "the private session bus did not come up"

player=org.mpris.MediaPlayer2.mpv
mpv --idle --keep-open=yes --no-video --ao=null --no-config --no-terminal --ytdl=no \
  --script="$mpris_plugin" --log-file="$box/mpv.log" </dev/null >/dev/null 2>&1 &
mpv_pid=$!
for ((i = 0; i < 200; i++)); do
  bus_has "$player" && break
  kill -0 "$mpv_pid" 2>/dev/null || fail "mpv ended before it joined the bus"
  sleep 0.1
done
bus_has "$player" || fail "mpv did not register $player on the bus"
echo "ok: headless mpv registered $player on a private session bus"

# What mpv's MPRIS plugin reports as its track: the address, a tab, and the
# length in microseconds (empty fields when it has none).
player_track() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest="$player" /org/mpris/MediaPlayer2 \
    org.freedesktop.DBus.Properties.Get string:org.mpris.MediaPlayer2.Player string:Metadata \
    2>/dev/null | python3 -c '
import re, sys
text = sys.stdin.read()
url = re.search(r"string \"xesam:url\"\s*variant\s*string \"((?:[^\"\\\\]|\\\\.)*)\"", text)
length = re.search(r"string \"mpris:length\"\s*variant\s*int64 (-?[0-9]+)", text)
print(url.group(1) if url else "", length.group(1) if length else "", sep="\t")'
}

# --- The shared file ----------------------------------------------------------
name='my song #1.wav'
mkdir -p "$box/sharer/files" "$box/sharer/downloads" "$box/searcher/files" "$box/searcher/downloads"
python3 - "$box/sharer/files/$name" <<'EOF' || fail "could not write the WAV file"
# Three seconds of a 440 Hz tone, 8 kHz, mono, 16 bits.
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(8000)
    w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / 8000)))
                           for i in range(3 * 8000)))
EOF
size="$(stat -c %s "$box/sharer/files/$name")"

# --- Two servents, each with its console on a pipe kept open ----------------
hold_ports 2
sharer_port="${ports[0]}"
searcher_port="${ports[1]}"

# write_settings FOLDER PORT KEEPUP: 127.0.0.1 forced as the advertised address.
write_settings() {
  printf '[Gnutella]\nport=%s\nkeepupnet=%s\nportmapping=0\ngwebcaches=\ndatabasepath=%s\nextlist=wav\nforceip=1\nforceip_addr=16777343\ndownloadpath=%s\n' \
    "$2" "$3" "$1/files" "$1/downloads" >"$1/q.ini"
}
write_settings "$box/sharer" "$sharer_port" 0
write_settings "$box/searcher" "$searcher_port" 1
# The searcher dials the sharer, the one entry of its host list.
printf '127.0.0.1:%s\r\n' "$sharer_port" >"$box/searcher/gnutella.net"

mkfifo "$box/sharer.in" "$box/searcher.in"
(cd "$box/sharer" && exec "$program" --headless --settings "$box/sharer/q.ini") \
  <"$box/sharer.in" >"$box/sharer.out" 2>"$box/sharer.log" &
sharer_pid=$!
exec 3>"$box/sharer.in"

# console sharer|searcher COMMAND [TENTHS]: sends a command and puts its
# answer, without the final line, into $answer once "ok" ends it. Fails when
# the answer is "error: ..." or does not come within TENTHS tenths of a
# second (50 unless told). Runs in this shell, so that a failure ends the test.
answer=""
console() {
  local who="$1" command="$2" tenths="${3:-50}" fd before n text
  [ "$who" = sharer ] && fd=3 || fd=4
  before="$(wc -l <"$box/$who.out")"
  printf '%s\n' "$command" >&"$fd" || fail "$who: could not send '$command'"
  for ((n = 0; n < tenths; n++)); do
    text="$(tail -n +"$((before + 1))" "$box/$who.out")"
    if printf '%s\n' "$text" | grep -qE '^(ok|error: .*)$'; then
      printf '%s\n' "$text" | grep -qE '^error: ' && fail "$who: '$command' answered: $text"
      answer="$(printf '%s\n' "$text" | sed '$d')"
      return 0
    fi
    sleep 0.1
  done
  fail "$who: no answer to '$command' within $((tenths / 10)) s"
}

# --- The sharer's own link to the file, from its status page ----------------
# The address a query hit leads to must be this one: same index, same
# encoding of the name. Once it is there the sharer listens and has indexed
# the file, and the searcher may start: keep-up takes a host out of the host
# list when it dials it, so a refused first attempt would leave no link.
expected=""
for ((try = 0; try < 100; try++)); do
  expected="$(python3 - "$sharer_port" "$name" 2>"$box/status.log" <<'EOF'
import re, sys, urllib.parse, urllib.request
port, name = sys.argv[1], sys.argv[2]
req = urllib.request.Request(f"http://127.0.0.1:{port}/", headers={"User-Agent": "Mozilla/5.0"})
page = urllib.request.urlopen(req, timeout=5).read().decode("utf-8")
want = "/" + urllib.parse.quote(name, safe="")
for href in re.findall(r'href="(/get/[^"]*)"', page):
    if href.endswith(want):
        print(f"http://127.0.0.1:{port}{href}")
EOF
)"
  [ -n "$expected" ] && break
  kill -0 "$sharer_pid" 2>/dev/null || fail "the sharer ended before serving"
  sleep 0.1
done
[ -n "$expected" ] || fail "the sharer's status page does not link '$name'"
echo "ok: the sharer links the file as $expected"

# --- The searcher, linked to the sharer --------------------------------------
(cd "$box/searcher" && exec "$program" --headless --settings "$box/searcher/q.ini") \
  <"$box/searcher.in" >"$box/searcher.out" 2>"$box/searcher.log" &
searcher_pid=$!
exec 4>"$box/searcher.in"

linked=""
for ((try = 0; try < 100; try++)); do
  console searcher 'get gnutellaNet ConnectionList'
  links="$answer"
  if printf '%s\n' "$links" | grep -q "^127\.0\.0\.1:$sharer_port"$'\t'".*OK:"; then
    linked=1
    break
  fi
  sleep 0.1
done
[ -n "$linked" ] || fail "the searcher did not link to the sharer: $links"
echo "ok: linked: $(printf '%s\n' "$links" | grep OK:)"

# --- Search, select, stream -------------------------------------------------
console searcher 'set Search 1026 song'
row=""
for ((try = 0; try < 20; try++)); do
  console searcher 'press Search Search'
  console searcher 'wait 500' 20
  console searcher 'get Search ResultList'
  rows="$answer"
  row="$(printf '%s\n' "$rows" | awk -F'\t' -v n="$name" '$1 == n' | head -n 1)"
  [ -n "$row" ] && break
done
[ -n "$row" ] || fail "no result row for '$name'; the list: $rows"
echo "ok: result row: $row"
[ "$(printf '%s\n' "$row" | cut -f2)" = "$size" ] || fail "the row's size is not the file's $size bytes: $row"
[ "$(printf '%s\n' "$rows" | grep -c .)" = 1 ] || fail "expected one result row, got: $rows"
console searcher 'select Search ResultList 0'
console searcher 'get Search ResultList'
printf '%s\n' "$answer" | grep -q "^\*$name"$'\t' || fail "the row was not selected: $answer"

[ -z "$(player_track | cut -f1)" ] || fail "mpv has a track before the press: $(player_track)"
console sharer 'get Uploads UploadList'
[ -z "$answer" ] || fail "the sharer lists uploads before the press: $answer"
console searcher 'press Search "Stream selected files"'
echo "ok: pressed \"Stream selected files\""

# mpv must open the address and read the whole file through the sharer: the
# upload ends "Complete", and the length mpv reports comes from the WAV
# header it received. The first track seen with both is kept (the plugin
# fills the address in before the length).
uploads=""
track=""
ours() { printf '%s\n' "$1" | awk -F'\t' -v n="$name" '$1 == n && $2 == "127.0.0.1"'; }
for ((try = 0; try < 100; try++)); do
  console sharer 'get Uploads UploadList'
  uploads="$answer"
  [ -n "$track" ] || { t="$(player_track)"; [[ "$t" == ?*$'\t'?* ]] && track="$t"; }
  ours "$uploads" | grep -q $'\tComplete$' && [ -n "$track" ] && break
  sleep 0.1
done
seen_url="$(printf '%s' "$track" | cut -f1)"
seen_length="$(printf '%s' "$track" | cut -f2)"
echo "sharer's Uploads page:"
printf '  %s\n' "$uploads"
echo "mpv's track: xesam:url $seen_url, mpris:length ${seen_length:-none}"
[ -n "$(ours "$uploads")" ] || fail "the sharer served no upload of '$name' to 127.0.0.1"
bad="$(printf '%s\n' "$uploads" | awk -F'\t' -v n="$name" '$1 != n || $2 != "127.0.0.1"')"
[ -z "$bad" ] || fail "uploads of something else or to someone else: $bad"
ours "$uploads" | grep -q $'\tComplete$' || fail "no upload of '$name' to mpv completed"
[ "$seen_url" = "$expected" ] || fail "mpv opened '$seen_url', not '$expected'"
# The file's frames over its rate; mpv may round by a few microseconds.
want_length="$(python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); print(w.getnframes() * 1000000 // w.getframerate())' "$box/sharer/files/$name")"
[ -n "$seen_length" ] && [ "$((seen_length > want_length ? seen_length - want_length : want_length - seen_length))" -le 1000 ] ||
  fail "mpv reports a length of '${seen_length}' microseconds, not the file's $want_length"
echo "ok: mpv fetched '$name' ($size bytes) from the sharer at $seen_url and decoded all of it"

# --- A player that does not answer, then no player at all -------------------
# mpv stopped keeps its name on the bus but answers nothing: the press must
# give up on it and answer, and the console must go on answering.
kill -STOP "$mpv_pid"
console searcher 'press Search "Stream selected files"' 100
console searcher 'get Search 1036'
echo "ok: with a player that does not answer, the press answers ok and the console goes on"

kill -KILL "$mpv_pid"
wait "$mpv_pid" 2>/dev/null
mpv_pid=""
for ((i = 0; i < 100; i++)); do
  bus_has "$player" || break
  sleep 0.1
done
bus_has "$player" && fail "$player is still on the bus after mpv ended"
console searcher 'press Search "Stream selected files"' 100
console searcher 'get Search 1036'
console searcher 'get gnutellaNet ConnectionList'
printf '%s\n' "$answer" | grep -q "OK:" || fail "the link dropped after streaming without a player: $answer"
echo "ok: with no player on the bus, the press answers ok and the console goes on"

# --- An orderly end -----------------------------------------------------------
for who in searcher sharer; do
  [ "$who" = sharer ] && pid="$sharer_pid" fd=3 || { pid="$searcher_pid"; fd=4; }
  printf 'quit\n' >&"$fd"
  exec {fd}>&-
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the $who did not end after quit"
  wait "$pid"
  status=$?
  [ "$who" = sharer ] && sharer_pid="" || searcher_pid=""
  [ "$status" = 0 ] || fail "the $who ended with exit status $status after quit"
done
echo "ok: quit ends both servents with exit status 0"
echo "streaming: all checks passed"
