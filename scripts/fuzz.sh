#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for a while
# (QV_FUZZ_SECONDS, default 20). Fails on any crash or sanitizer report.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build-fuzz}"
seconds="${QV_FUZZ_SECONDS:-20}"
bash "$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_GUI=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
for harness in "$build"/fuzz/*_fuzz; do
  [ -x "$harness" ] || continue
  name="$(basename "$harness")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${seconds}s"
  "$harness" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>"$build/$name.log" \
    || { tail -n 60 "$build/$name.log"; exit 1; }
done
echo "fuzzing: no failure"
