#!/usr/bin/env bash
# Runs every libFuzzer harness: first over its saved corpus (fuzz/corpus/NAME,
# small valid inputs), then for a while (QV_FUZZ_SECONDS, default 20). Fails on
# any crash or sanitizer report. The harnesses are built in the AddressSanitizer
# configuration (scripts/build.sh), in $QV_BUILD_DIR (default: build-address):
# after `QV_SANITIZE=address scripts/test.sh` they are already there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build-address}"
seconds="${QV_FUZZ_SECONDS:-20}"
bash "$root/scripts/install-deps.sh"
# The options the test run configures this folder with, so that nothing in it
# is rebuilt when that run has built it.
QV_SANITIZE=address QV_BUILD_DIR="$build" QV_TARGETS=qv_fuzzers \
  bash "$root/scripts/build.sh" -DQV_TESTS=ON -DQV_BENCH=OFF
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One harness: its saved corpus replayed, then fuzzed for a while. Its
# outcome goes to NAME.status, its output to NAME.log.
fuzz_one() {
  local harness="$1" name seeds corpus
  name="$(basename "$harness")"
  seeds="$root/fuzz/corpus/$name"
  corpus="$build/corpus/$name"
  if [ ! -d "$seeds" ]; then
    echo "no saved corpus for $name: fuzz/corpus/$name" >"$build/$name.log"
    echo 1 >"$build/$name.status"
    return
  fi
  mkdir -p "$corpus"
  {
    echo "replaying $name's corpus ($(find "$seeds" -type f | wc -l) inputs), then fuzzing for ${seconds}s"
    # Files as arguments: each is run once, nothing is fuzzed. New inputs go
    # into the first folder; the saved corpus is only read.
    "$harness" "$seeds"/* &&
      "$harness" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$seeds"
  } >"$build/$name.log" 2>&1
  echo $? >"$build/$name.status"
}

# As many harnesses at once as there are processors.
lanes="$(nproc)"
harnesses=()
for harness in "$build"/fuzz/*_fuzz; do
  [ -x "$harness" ] && harnesses+=("$harness")
done
[ "${#harnesses[@]}" -gt 0 ] || { echo "no fuzzer was built in $build"; exit 1; }
for harness in "${harnesses[@]}"; do
  rm -f "$build/$(basename "$harness").status"
  while [ "$(jobs -rp | wc -l)" -ge "$lanes" ]; do wait -n || true; done
  fuzz_one "$harness" &
done
wait
failed=0
for harness in "${harnesses[@]}"; do
  name="$(basename "$harness")"
  if [ "$(cat "$build/$name.status" 2>/dev/null)" = 0 ]; then
    echo "$name: no failure"
  else
    echo "$name FAILED:"
    tail -n 60 "$build/$name.log"
    failed=1
  fi
done
[ "$failed" = 0 ] || exit 1
echo "fuzzing: ${#harnesses[@]} harnesses, no failure"
