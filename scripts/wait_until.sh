# Sourced by the scripts that drive the program under Xvfb.
# wait_until TENTHS COMMAND...: waits up to TENTHS tenths of a second for
# COMMAND to succeed; returns 1 when it never does.
wait_until() {
  local tenths="$1"
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
