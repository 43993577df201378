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
ran=0
for harness in "$build"/fuzz/*_fuzz; do
  [ -x "$harness" ] || continue
  name="$(basename "$harness")"
  seeds="$root/fuzz/corpus/$name"
  [ -d "$seeds" ] || { echo "no saved corpus for $name: fuzz/corpus/$name"; exit 1; }
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "replaying $name's corpus ($(find "$seeds" -type f | wc -l) inputs)"
  # Files as arguments: each is run once, nothing is fuzzed.
  "$harness" "$seeds"/* 2>"$build/$name.replay.log" \
    || { tail -n 60 "$build/$name.replay.log"; exit 1; }
  echo "fuzzing $name for ${seconds}s"
  # New inputs go into the first folder; the saved corpus is only read.
  "$harness" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$seeds" \
    2>"$build/$name.log" || { tail -n 60 "$build/$name.log"; exit 1; }
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no fuzzer was built in $build"; exit 1; }
echo "fuzzing: $ran harnesses, no failure"
