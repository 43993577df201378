#!/usr/bin/env bash
# The real program, headless, downloading from real HTTP servers on
# 127.0.0.1, each download found by a search typed into its console and
# started from the Search page, interrupted once and resumed from the
# Downloads page; every copy must equal the served file byte for byte.
#
#  - another headless Quorvane shares a folder (the classic head for the
#    whole file, 206 Partial Content on a resume); the first attempt is
#    stopped by "Abort Selected" while the file is on its way;
#  - nginx serves the same kind of files under /get/INDEX/NAME (206 Partial
#    Content with a standard Content-Range), held to a rate so that the
#    first attempt is stopped by "Abort Selected" too;
#  - python3 -m http.server, which ignores Range and answers 200 with the
#    whole file every time, behind a relay that cuts the first connection
#    after a set number of bytes; the resume must skip what is already here.
#
# The results for nginx and http.server come from a scripted Gnutella peer
# (Python, below) linked to the downloading program: it answers the program's
# query with a query hit naming 127.0.0.1, the server's port, the file's
# index, size and name. The names carry "+" and "%", which the request line
# encodes; the servent's own file also has blanks and brackets, which go out
# as they are (strict web servers refuse a raw blank, servents expect it).
#
# Usage: real_servers.sh PROGRAM
# Exits 77 (skipped) only when nginx, python3 or a tool used here is missing.
set -uo pipefail

program="${1:?usage: real_servers.sh PROGRAM}"
[ -x "$program" ] || { echo "FAIL: $program is not a program"; exit 1; }
[ "${program#/}" != "$program" ] || program="$PWD/$program"

nginx_bin="$(command -v nginx || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; })"
if [ -z "$nginx_bin" ]; then
  echo "skipped: nginx is not installed (scripts/install-deps.sh installs nginx-light)"
  exit 77
fi
for tool in python3 cmp mkfifo stat; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

box="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-servers-XXXXXX")"
pids=()
sharer_pid=""
getter_pid=""
cleanup() {
  local pid
  for pid in "${pids[@]}" $sharer_pid $getter_pid ${holder_pid:-}; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}" $sharer_pid $getter_pid; do wait "$pid" 2>/dev/null; done
  exec 3>&- 4>&-
  rm -rf "$box"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for log in "$box"/*.log "$box"/*.out "$box"/nginx/error.log; do
    [ -s "$log" ] && { echo "--- $log"; tail -n 30 "$log"; }
  done
  exit 1
}

# shellcheck source=tests/support/hold_ports.sh
source "$(dirname "$0")/../support/hold_ports.sh"

# --- The files ------------------------------------------------------------------
# The sharing servent's folder, and the folder nginx and http.server serve.
mkdir -p "$box/share" "$box/web" "$box/pyroot" "$box/downloads" "$box/empty" \
  "$box/sharer" "$box/getter" "$box/nginx/tmp"
q_name='quorvane song+1 (live).mp3'
n_name='nginx_track_2_100%+x.mp3'
p_name='python_tune_a+b_50%.mp3'
# Several seconds at the sharing servent's throttle (set below to 2000 bytes
# per millisecond), after what its first burst puts into the socket buffers.
head -c 16000003 /dev/urandom >"$box/share/$q_name"
head -c 3000017 /dev/urandom >"$box/web/$n_name"
head -c 2500003 /dev/urandom >"$box/web/$p_name"
n_index=5
p_index=9
# http.server serves a folder as it is: the file sits at get/INDEX/NAME.
mkdir -p "$box/pyroot/get/$p_index"
cp "$box/web/$p_name" "$box/pyroot/get/$p_index/$p_name"

hold_ports 5
sharer_port="${ports[0]}"
getter_port="${ports[1]}"
nginx_port="${ports[2]}"
python_port="${ports[3]}"
relay_port="${ports[4]}"
loopback=16777343  # 127.0.0.1 in the settings' stored form

# --- nginx --------------------------------------------------------------------------
user_line=""
# As root, nginx would hand its worker to "nobody", which cannot read the box.
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$box/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $box/nginx/nginx.pid;
error_log $box/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $box/nginx/tmp/body;
  proxy_temp_path $box/nginx/tmp/proxy;
  fastcgi_temp_path $box/nginx/tmp/fastcgi;
  uwsgi_temp_path $box/nginx/tmp/uwsgi;
  scgi_temp_path $box/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $box/web;
    # Slow enough to stop the first attempt on its way (about 3 s a file).
    limit_rate 1000k;
    location /get/ { rewrite ^/get/[0-9]+/(.*)\$ /\$1 break; }
  }
}
EOF
"$nginx_bin" -p "$box/nginx" -c "$box/nginx/nginx.conf" -e "$box/nginx/error.log" \
  >"$box/nginx.log" 2>&1 &
pids+=($!)

# --- http.server behind a relay that cuts its first connection --------------------
(cd "$box/pyroot" && exec python3 -m http.server --bind 127.0.0.1 "$python_port") \
  >"$box/http-server.log" 2>&1 &
pids+=($!)

cat >"$box/helper.py" <<'EOF'
# The scripted Gnutella peer and the cutting relay.
import os, socket, struct, sys, threading, time


def relay(listen_port, target_port, cut):
    """Relays connections to target_port; the first one ends after `cut`
    bytes of the answer, later ones pass everything."""
    server = socket.create_server(("127.0.0.1", listen_port))
    first = True
    while True:
        client, _ = server.accept()
        limit = cut if first else None
        first = False
        threading.Thread(target=pipe_pair, args=(client, target_port, limit), daemon=True).start()


def pipe_pair(client, target_port, limit):
    upstream = socket.create_connection(("127.0.0.1", target_port))

    def up():
        try:
            while data := client.recv(65536):
                upstream.sendall(data)
        except OSError:
            pass

    threading.Thread(target=up, daemon=True).start()
    sent = 0
    try:
        while data := upstream.recv(65536):
            if limit is not None and sent + len(data) >= limit:
                client.sendall(data[: limit - sent])
                break
            client.sendall(data)
            sent += len(data)
    except OSError:
        pass
    for s in (client, upstream):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def peer(port, hits):
    """Links to the servent at `port` and answers each query whose text is a
    key of `hits` with a query hit for (server port, index, size, name)."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GNUTELLA CONNECT/0.4\n\n")
    if recv_exact(sock, 12) != b"GNUTELLA OK\n":
        sys.exit("peer: no GNUTELLA OK")
    print("peer: linked", flush=True)
    servent_id = os.urandom(16)
    while True:
        header = recv_exact(sock, 23)
        guid, function, ttl, hops, length = header[:16], header[16], header[17], header[18], \
            struct.unpack("<I", header[19:23])[0]
        payload = recv_exact(sock, length)
        if function != 0x80:
            continue
        text = payload[2:].split(b"\0")[0].decode("utf-8", "replace")
        print(f"peer: query {text!r}", flush=True)
        if text not in hits:
            continue
        server_port, index, size, name = hits[text]
        body = struct.pack("<BH", 1, server_port) + bytes([127, 0, 0, 1]) + struct.pack("<I", 1000)
        body += struct.pack("<II", index, size) + name.encode("utf-8") + b"\0\0" + servent_id
        sock.sendall(guid + bytes([0x81, 7, 0]) + struct.pack("<I", len(body)) + body)
        print(f"peer: hit for {text!r}: port {server_port} index {index} {name!r}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "relay":
        relay(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        hits = {}
        for entry in sys.argv[3:]:
            text, server_port, index, size, name = entry.split("|", 4)
            hits[text] = (int(server_port), int(index), int(size), name)
        peer(int(sys.argv[2]), hits)
EOF
# The first attempt gets the head and about a third of the file.
python3 "$box/helper.py" relay "$relay_port" "$python_port" 800000 >"$box/relay.log" 2>&1 &
pids+=($!)

# --- The two programs, each with its console on a pipe kept open ------------------
printf '[Gnutella]\nport=%s\nkeepupnet=0\nportmapping=0\ndatabasepath=%s\nextlist=mp3\nforceip=1\nforceip_addr=%s\ndownloadpath=%s\nthrottle=1\nconspeed=16000\n' \
  "$sharer_port" "$box/share" "$loopback" "$box/sharer/downloads" >"$box/sharer/q.ini"
printf '[Gnutella]\nport=%s\nkeepupnet=1\nportmapping=0\ngwebcaches=\ndatabasepath=%s\nextlist=mp3\nforceip=1\nforceip_addr=%s\ndownloadpath=%s\n' \
  "$getter_port" "$box/empty" "$loopback" "$box/downloads" >"$box/getter/q.ini"
# The keep-up takes the host list's first entry: the sharer.
printf '127.0.0.1:%s\r\n' "$sharer_port" >"$box/getter/gnutella.net"
: >"$box/sharer/gnutella.net"

mkfifo "$box/sharer.in" "$box/getter.in"
(cd "$box/sharer" && exec "$program" --headless --settings "$box/sharer/q.ini") \
  <"$box/sharer.in" >"$box/sharer.out" 2>"$box/sharer.log" &
sharer_pid=$!
exec 3>"$box/sharer.in"
# The sharing program listens and has scanned its folder before the other
# starts: the keep-up tries a host list entry once.
for ((i = 0; i < 100; i++)); do
  printf 'get Config 1041\n' >&3
  sleep 0.1
  grep -q "Files Scanned: 1" "$box/sharer.out" && break
done
grep -q "Files Scanned: 1" "$box/sharer.out" || fail "the sharing program did not scan its file"
(cd "$box/getter" && exec "$program" --headless --settings "$box/getter/q.ini") \
  <"$box/getter.in" >"$box/getter.out" 2>"$box/getter.log" &
getter_pid=$!
exec 4>"$box/getter.in"

# Sends a console command to the downloading program and prints its answer
# (without the closing "ok") once "ok" or "error: " ends it.
ask() {
  local before i
  before="$(wc -l <"$box/getter.out")"
  printf '%s\n' "$1" >&4
  for ((i = 0; i < 400; i++)); do
    if tail -n +"$((before + 1))" "$box/getter.out" | grep -qE '^(ok|error: .*)$'; then
      tail -n +"$((before + 1))" "$box/getter.out" | grep -qx ok || {
        tail -n +"$((before + 1))" "$box/getter.out" >&2
        return 1
      }
      tail -n +"$((before + 1))" "$box/getter.out" | sed '$d'
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# The link to the sharing servent comes up (keep-up from the host list).
linked=""
for ((i = 0; i < 100; i++)); do
  kill -0 "$getter_pid" 2>/dev/null || fail "the downloading program ended"
  kill -0 "$sharer_pid" 2>/dev/null || fail "the sharing program ended"
  rows="$(ask 'get gnutellaNet ConnectionList')" || fail "the console did not answer"
  if printf '%s\n' "$rows" | grep -q "^127.0.0.1:$sharer_port	Outgoing	OK"; then
    linked=1
    break
  fi
  sleep 0.1
done
[ -n "$linked" ] || fail "no link to the sharing program: $rows"
echo "ok: the downloading program is linked to the sharing one"

n_size="$(stat -c %s "$box/web/$n_name")"
p_size="$(stat -c %s "$box/web/$p_name")"
python3 "$box/helper.py" peer "$getter_port" \
  "nginx|$nginx_port|$n_index|$n_size|$n_name" \
  "python|$relay_port|$p_index|$p_size|$p_name" >"$box/peer.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  grep -q "peer: linked" "$box/peer.log" && break
  sleep 0.1
done
grep -q "peer: linked" "$box/peer.log" || fail "the scripted peer did not link"

# The download list's row for a file name: "File<TAB>Size<TAB>Status"; its index in $row_index.
row_of() {
  local rows
  rows="$(ask 'get Downloads DownloadList')" || return 1
  row_index="$(printf '%s\n' "$rows" | awk -F'\t' -v OFS='\t' -v n="$1" '{ sub(/^\*/, "", $1) } $1 == n { print NR - 1; exit }')"
  printf '%s\n' "$rows" | awk -F'\t' -v OFS='\t' -v n="$1" '{ sub(/^\*/, "", $1) } $1 == n { print; exit }'
}
status_of() { row_of "$1" | cut -f3; }

# Searches for TEXT and downloads the result named NAME.
search_and_download() {
  local text="$1" name="$2" results i
  ask "set Search 1026 $text" >/dev/null || fail "set Search 1026 $text"
  ask 'press Search Search' >/dev/null || fail "press Search Search"
  for ((i = 0; i < 50; i++)); do
    ask 'wait 100' >/dev/null
    results="$(ask 'get Search ResultList')"
    [ -n "$results" ] && break
  done
  [ "$(printf '%s\n' "$results" | grep -c .)" -eq 1 ] ||
    fail "searching \"$text\" gave not one result but: $results"
  printf '%s\n' "$results" | grep -qF "$name" || fail "the result for \"$text\" is not $name: $results"
  ask 'select Search ResultList 0' >/dev/null || fail "select Search ResultList 0"
  ask 'press Search "Download selected files"' >/dev/null || fail "press Download selected files"
}

# Waits until NAME's status is one of the finished ones and prints it.
wait_finished() {
  local status i
  for ((i = 0; i < 600; i++)); do
    status="$(status_of "$1")"
    case "$status" in Complete | Error | "Not Found") echo "$status"; return 0 ;; esac
    sleep 0.1
  done
  echo "$status"
  return 1
}

# Waits until NAME shows a percentage of at least MIN (and below 100).
wait_percent() {
  local status i
  for ((i = 0; i < 300; i++)); do
    status="$(status_of "$1")"
    case "$status" in
      *%*) awk -v s="$status" -v m="$2" 'BEGIN { exit !(s + 0 >= m && s + 0 < 100) }' && return 0 ;;
      Complete | Error | "Not Found") return 1 ;;
    esac
    sleep 0.05
  done
  return 1
}

# Selects NAME's row and presses a Downloads button.
press_on() {
  row_of "$1" >/dev/null || fail "no row for $1"
  [ -n "$row_index" ] || fail "no row for $1"
  ask "select Downloads DownloadList $row_index" >/dev/null || fail "select row $row_index"
  ask "press Downloads \"$2\"" >/dev/null || fail "press $2"
}

# Checks that the first attempt left a proper beginning of the file, then resumes
# it and compares the copy with the original.
resume_and_compare() {
  local name="$1" original="$2" label="$3" kept size status
  size="$(stat -c %s "$original")"
  kept="$(stat -c %s "$box/downloads/$name" 2>/dev/null || echo 0)"
  [ "$kept" -gt 0 ] && [ "$kept" -lt "$size" ] ||
    fail "$label: the interrupted attempt left $kept of $size bytes"
  cmp -s -n "$kept" "$box/downloads/$name" "$original" ||
    fail "$label: the $kept bytes kept differ from the file's start"
  press_on "$name" "Resume Selected"
  status="$(wait_finished "$name")" || fail "$label: the resume did not end: $status"
  [ "$status" = Complete ] || fail "$label: the resume ended as $status"
  cmp -s "$box/downloads/$name" "$original" || fail "$label: the copy differs from the file"
  echo "ok: $label: interrupted at $kept of $size bytes, resumed, byte-identical"
}

# Downloads NAME (found by searching TEXT), aborts it once it shows progress,
# then resumes it and compares the copy with ORIGINAL.
abort_midway_and_resume() {
  local text="$1" name="$2" original="$3" label="$4" status
  search_and_download "$text" "$name"
  wait_percent "$name" 5 || fail "$label: no progress shown: $(row_of "$name")"
  press_on "$name" "Abort Selected"
  status="$(status_of "$name")"
  [ "$status" = Error ] || fail "$label: after Abort Selected the status is $status"
  resume_and_compare "$name" "$original" "$label"
}

# --- The sharing servent: Abort Selected while the file is on its way ------------
abort_midway_and_resume quorvane "$q_name" "$box/share/$q_name" quorvane

# --- nginx: Abort Selected, then a 206 resume ------------------------------------
abort_midway_and_resume nginx "$n_name" "$box/web/$n_name" nginx

# --- http.server: the relay cuts the first answer; the resume gets it all again --
search_and_download python "$p_name"
status="$(wait_finished "$p_name")" || fail "http.server: the first attempt did not end"
[ "$status" = Error ] || fail "http.server: the cut attempt ended as $status"
resume_and_compare "$p_name" "$box/web/$p_name" "http.server"

# Each download kept its one row, every one Complete.
rows="$(ask 'get Downloads DownloadList')"
[ "$(printf '%s\n' "$rows" | grep -c .)" -eq 3 ] || fail "the download list is not 3 rows: $rows"
bad="$(printf '%s\n' "$rows" | awk -F'\t' '$3 != "Complete"')"
[ -z "$bad" ] || fail "downloads not Complete: $bad"
echo "ok: the download list shows the 3 downloads in their rows, each Complete"

# --- An orderly end -------------------------------------------------------------
for fd in 3 4; do printf 'quit\n' >&"$fd"; done
exec 3>&- 4>&-
for pid in $sharer_pid $getter_pid; do
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "a program did not end after quit"
  wait "$pid" || fail "a program ended with exit status $? after quit"
done
sharer_pid=""
getter_pid=""
echo "real servers: all checks passed"
