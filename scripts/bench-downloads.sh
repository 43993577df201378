#!/usr/bin/env bash
# The CPU cost of downloading: the servent's download client and curl fetch
# the same large files, all at once, from the same nginx over 127.0.0.1, one
# after the other in this run (qv_download_load drives the servent's engine
# through startDownload and starts one curl per file). For each it prints the
# bytes fetched, MB/s, the client's CPU-seconds (utime + stime) and
# CPU-seconds per GB, then the ratio servent/curl.
#
#   scripts/bench-downloads.sh [--files N] [--mib M] [--rounds R]
#
# N files of M MiB each (default 4 x 320 MiB, 1.34 GB in all), R rounds
# (each round: the servent, then curl; the totals add up the rounds).
# Builds into $QV_BUILD_DIR (default: build-bench). Installs nginx-light with
# apt-get when nginx is missing (as root only). MB and GB are 10^6 and 10^9 bytes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build-bench}"
files=4
mib=320
rounds=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --files) files="$2"; shift 2 ;;
    --mib) mib="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    *) echo "usage: $0 [--files N] [--mib M] [--rounds R]" >&2; exit 2 ;;
  esac
done
# Sizes are 32-bit in search results.
if (( files < 1 || mib < 1 || mib > 4000 || rounds < 1 )); then
  echo "--files 1 or more, --mib 1..4000, --rounds 1 or more" >&2
  exit 2
fi

if ! command -v nginx >/dev/null && [[ ! -x /usr/sbin/nginx ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "nginx is missing: install nginx-light (or nginx) as root first" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y nginx-light >/dev/null
fi
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
curl_bin="$(command -v curl)" || { echo "curl is missing" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF \
  -DQV_GUI=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$build" --target qv_download_load -j"${QV_JOBS:-$(nproc)}" >/dev/null
load="$build/bench/qv_download_load"

sandbox="$(mktemp -d)"
nginx_pid=""
cleanup() {
  set +e
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null
    wait "$nginx_pid" 2>/dev/null
  fi
  rm -rf "$sandbox"
}
trap cleanup EXIT

# --- the files, read once so that both clients find them in the page cache -----
served="$sandbox/files"
mkdir -p "$served" "$sandbox/copies"
: >"$sandbox/list"
for ((n = 1; n <= files; n++)); do
  name="$(printf 'track%02d.bin' "$n")"
  head -c $((mib * 1048576 + n)) /dev/urandom >"$served/$name"
  printf '%d\t%d\t%s\n' "$n" "$(stat -c %s "$served/$name")" "$name" >>"$sandbox/list"
done
cat "$served"/* >/dev/null

# --- nginx -----------------------------------------------------------------------
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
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
pid $prefix/nginx.pid;
error_log $prefix/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_timeout 0;
  default_type application/octet-stream;
  client_body_temp_path $prefix/tmp/body;
  proxy_temp_path $prefix/tmp/proxy;
  fastcgi_temp_path $prefix/tmp/fastcgi;
  uwsgi_temp_path $prefix/tmp/uwsgi;
  scgi_temp_path $prefix/tmp/scgi;
  # The servent's URLs, /get/<index>/<name>, name the file in the folder.
  server {
    listen 127.0.0.1:$port;
    root $served;
    location /get/ { rewrite ^/get/[0-9]+/(.*)\$ /\$1 break; }
  }
}
EOF
"$nginx_bin" -p "$prefix" -c "$prefix/nginx.conf" -e "$prefix/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  "$curl_bin" -s -o /dev/null "http://127.0.0.1:$port/get/1/track01.bin" -r 0-0 && break
  sleep 0.1
done

# --- the runs ---------------------------------------------------------------------
"$load" --port "$port" --files "$sandbox/list" --dir "$sandbox/copies" --rounds "$rounds" \
  --curl "$curl_bin" >"$sandbox/results"

echo "== download CPU cost: $files files of $mib MiB at once from nginx on 127.0.0.1, $rounds round(s) =="
awk '$1 == "result" {
    bytes[$2] += $3; wall[$2] += $4; cpu[$2] += $5
    if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 }
  }
  END {
    printf "%-10s %10s %9s %9s %10s\n", "client", "MB", "MB/s", "CPU-s", "CPU-s/GB"
    for (i = 1; i <= n; ++i) {
      l = order[i]
      perGb[l] = cpu[l] / (bytes[l] / 1e9)
      printf "%-10s %10.1f %9.1f %9.2f %10.3f\n", l, bytes[l] / 1e6, bytes[l] / 1e6 / wall[l],
             cpu[l], perGb[l]
    }
    if (perGb["curl"] > 0)
      printf "ratio quorvane/curl (CPU per GB): %.2f (goal: at most 1.5)\n",
             perGb["quorvane"] / perGb["curl"]
  }' "$sandbox/results"
