#!/usr/bin/env bash
# Torture stage: the real headless program, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, under connection floods, hostile input, descriptor
# exhaustion and kill -9 while it saves. See torture.py for the scenarios and
# the environment variables that tune the goals.
#
# Usage: run.sh BUILD_DIR|PROGRAM [SCENARIO...]
#   e.g. run.sh build-address            every scenario
#        run.sh build-address slowloris  one scenario
# TORTURE_TIMEOUT_S bounds the whole run (default 600).
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

target="${1:?usage: run.sh BUILD_DIR|PROGRAM [SCENARIO...]}"
shift
[ -d "$target" ] && target="$target/quorvane"
[ -x "$target" ] || { echo "FAIL: $target is not a program (build it first)"; exit 1; }
command -v python3 >/dev/null 2>&1 || { echo "FAIL: python3 is not installed"; exit 1; }
if command -v nm >/dev/null 2>&1 && ! nm -D "$target" 2>/dev/null | grep __asan_init >/dev/null; then
  echo "note: $target is not built with AddressSanitizer: no sanitizer report can show"
fi

# As scripts/test.sh sets them, with a small quarantine so that freed memory
# held back by the sanitizer does not read as growth.
export ASAN_OPTIONS="${TORTURE_ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1:quarantine_size_mb=16}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/gui/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

py_pid=""
cleanup() {
  if [ -n "$py_pid" ] && kill -0 "$py_pid" 2>/dev/null; then
    kill -TERM "$py_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$py_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$py_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

timeout --signal=TERM --kill-after=30 "${TORTURE_TIMEOUT_S:-600}" \
  python3 -u "$here/torture.py" "$target" "$@" &
py_pid=$!
wait "$py_pid"
status=$?
py_pid=""
[ "$status" = 124 ] && echo "FAIL: the torture stage ran past ${TORTURE_TIMEOUT_S:-600} s"
exit "$status"
