# shellcheck shell=bash disable=SC2034,SC2153
# Sourced by the shell tests. hold_ports N: N ports on 127.0.0.1 for the
# servers the script starts, read into the array `ports`, each held (bound
# with SO_REUSEADDR, never listening) by hold_ports.py until the script ends,
# so that nobody else is given one before the server told it listens there.
# A port picked and released could be taken in between. The script kills
# $holder_pid in its cleanup (the helper also ends when the script's end
# closes its input). Needs the script's `fail`.
holder_pid=""
hold_ports() {
  coproc HOLDER { exec python3 "$(dirname "${BASH_SOURCE[0]}")/hold_ports.py" "$1"; }
  holder_pid=$HOLDER_PID
  ports=()
  local port i
  for ((i = 0; i < $1; i++)); do
    read -r port <&"${HOLDER[0]}" || fail "no port to hold"
    ports+=("$port")
  done
}
