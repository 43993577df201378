#!/usr/bin/env bash
# The CPU cost of serving files: the servent (the real program, headless) and
# nginx (one worker, 8 KiB buffers, no sendfile) serve the same files from the
# same folder to the same download load (qv_upload_load: the same connection
# count, the same seconds), one after the other in this run. For each server it
# prints the body bytes served, MB/s, the server's CPU-seconds (utime + stime
# of its processes over the measured interval) and CPU-seconds per GB, then the
# ratio servent/nginx. A third row, nginx with limit_rate at the servent's
# per-upload pace (200 bytes/ms), shows what pacing alone costs.
#
#   scripts/bench-uploads.sh [--connections N] [--seconds S] [--warmup S]
#
# Builds into $QV_BUILD_DIR (default: build-bench). Installs nginx-light with
# apt-get when nginx is missing (as root only). MB and GB are 10^6 and 10^9 bytes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build-bench}"
connections=400
seconds=10
warmup=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --connections) connections="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    *) echo "usage: $0 [--connections N] [--seconds S] [--warmup S]" >&2; exit 2 ;;
  esac
done

if ! command -v nginx >/dev/null; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "nginx is missing: install nginx-light (or nginx) as root first" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-light >/dev/null
fi
nginx_bin="$(command -v nginx)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF \
  -DQV_GUI=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$build" --target quorvane qv_upload_load -j"${QV_JOBS:-$(nproc)}" >/dev/null
load="$build/bench/qv_upload_load"

# Each connection is one descriptor in the client and one in the server.
ulimit -n $((connections * 2 + 256)) 2>/dev/null || true

sandbox="$(mktemp -d)"
servent_pid=""
nginx_pid=""
cleanup() {
  set +e
  for pid in $servent_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  exec 3>&-
  rm -rf "$sandbox"
}
trap cleanup EXIT

# The shared files: sizes from 256 KiB to 4 MiB, so that some uploads end and
# are asked for again within the measured seconds.
files="$sandbox/files"
mkdir -p "$files"
n=0
for kib in 256 512 768 1024 1536 2048 3072 4096; do
  n=$((n + 1))
  head -c $((kib * 1024)) /dev/urandom >"$files/track$(printf %02d $n).mp3"
done

# --- the servent ------------------------------------------------------------------
servent_port="$("$load" --free-port)"
cat >"$sandbox/quorvane.ini" <<EOF
[Gnutella]
port=$servent_port
keepupnet=0
portmapping=0
databasepath=$files
extlist=mp3
throttle=0
EOF
mkfifo "$sandbox/stdin"
# Standard input stays an open pipe for the whole run (this shell holds fd 3).
(cd "$sandbox" && exec "$build/quorvane" --headless --settings "$sandbox/quorvane.ini" \
  <"$sandbox/stdin" >"$sandbox/quorvane.out" 2>&1) &
servent_pid=$!
exec 3>"$sandbox/stdin"

for _ in $(seq 100); do
  "$load" --port "$servent_port" --list >"$sandbox/urls" 2>/dev/null || true
  [[ $(wc -l <"$sandbox/urls") -eq $n ]] && break
  sleep 0.1
done
if [[ $(wc -l <"$sandbox/urls") -ne $n ]]; then
  echo "the servent's status page never listed the $n files" >&2
  cat "$sandbox/quorvane.out" >&2
  exit 1
fi

run() {  # label port pids
  "$load" --port "$2" --urls "$sandbox/urls" --connections "$connections" \
    --seconds "$seconds" --warmup "$warmup" --pids "$3" --label "$1" | tail -n 1
}

results=()
results+=("$(run quorvane "$servent_port" "$servent_pid")")
kill "$servent_pid"
wait "$servent_pid" 2>/dev/null || true
servent_pid=""

# --- nginx -------------------------------------------------------------------------
nginx_port="$("$load" --free-port)"
paced_port="$("$load" --free-port)"
prefix="$sandbox/nginx"
mkdir -p "$prefix/tmp"
user_line=""
# As root, nginx would hand its worker to "nobody", which cannot read the sandbox.
[[ $(id -u) -eq 0 ]] && user_line="user $(id -un) $(id -gn);"
cat >"$prefix/nginx.conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile $((connections * 2 + 256));
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections $((connections * 2 + 64)); }
http {
  access_log off;
  sendfile off;
  output_buffers 1 8k;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  # The servent's URLs, /get/<index>/<name>, name the file in the folder.
  server {
    listen 127.0.0.1:$nginx_port;
    root $files;
    location /get/ { rewrite ^/get/[0-9]+/(.*)\$ /\$1 break; }
  }
  server {
    listen 127.0.0.1:$paced_port;
    root $files;
    limit_rate 200000;
    location /get/ { rewrite ^/get/[0-9]+/(.*)\$ /\$1 break; }
  }
}
EOF
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
nginx_pid=$!
worker=""
for _ in $(seq 100); do
  worker="$(pgrep -P "$nginx_pid" | head -n 1 || true)"
  [[ -n "$worker" ]] && "$load" --port "$nginx_port" --list >/dev/null 2>&1 && break
  sleep 0.1
done
if [[ -z "$worker" ]]; then
  echo "nginx did not start" >&2
  cat "$prefix/error.log" >&2
  exit 1
fi
results+=("$(run nginx "$nginx_port" "$nginx_pid,$worker")")
results+=("$(run nginx-paced "$paced_port" "$nginx_pid,$worker")")

# --- the comparison ------------------------------------------------------------------
echo "== upload CPU cost: $connections connections, ${seconds} s measured after ${warmup} s warm-up =="
printf '%s\n' "${results[@]}" | awk '
  { label[NR] = $2; bytes[NR] = $3; secs[NR] = $4; cpu[NR] = $5; client[NR] = $6
    files[NR] = $7; short[NR] = $8; errors[NR] = $9
    perGb[NR] = $3 > 0 ? $5 / ($3 / 1e9) : 0 }
  END {
    printf "%-12s %10s %9s %9s %10s %10s %7s %6s %6s\n", "server", "MB served", "MB/s",
           "CPU-s", "CPU-s/GB", "client CPU", "files", "short", "errors"
    for (i = 1; i <= NR; ++i)
      printf "%-12s %10.1f %9.1f %9.2f %10.3f %10.2f %7d %6d %6d\n", label[i], bytes[i] / 1e6,
             bytes[i] / 1e6 / secs[i], cpu[i], perGb[i], client[i], files[i], short[i], errors[i]
    if (perGb[2] > 0)
      printf "ratio quorvane/nginx: %.2f (goal: at most 2)\n", perGb[1] / perGb[2]
    if (perGb[3] > 0)
      printf "ratio quorvane/nginx-paced: %.2f\n", perGb[1] / perGb[3]
  }'
