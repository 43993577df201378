#!/usr/bin/env bash
# Configures and builds Quorvane into $QV_BUILD_DIR (default: build).
# Extra CMake options may be given as arguments.
#
# QV_SANITIZE picks the configuration, so that every script builds a folder
# the same way:
#   (empty)   the compiler CMake finds (GCC on Debian);
#   address   clang with AddressSanitizer and UndefinedBehaviorSanitizer, and
#             the libFuzzer harnesses beside the rest (scripts/fuzz.sh runs
#             them from this build);
#   thread    the compiler CMake finds, with ThreadSanitizer.
# QV_TARGETS builds only the targets named (blank-separated; default: all).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
sanitize="${QV_SANITIZE:-}"
options=(-DQV_SANITIZE="$sanitize")
case "$sanitize" in
  "" | thread) ;;
  address)
    export CC=clang CXX=clang++
    options+=(-DQV_FUZZ=ON)
    ;;
  *) echo "QV_SANITIZE must be empty, address or thread" >&2; exit 2 ;;
esac

# A folder configured with another compiler is configured afresh (CMake
# cannot switch compilers in place).
cache="$build/CMakeCache.txt"
if [ -n "${CXX:-}" ] && [ -f "$cache" ]; then
  wanted="$(command -v "$CXX" || echo "$CXX")"
  configured="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")"
  if [ "$(readlink -f "$configured")" != "$(readlink -f "$wanted")" ]; then
    echo "$build was configured with $configured: configuring it afresh with $CXX"
    rm -rf "$cache" "$build/CMakeFiles"
  fi
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-RelWithDebInfo}" \
  -DQV_WERROR=ON "${options[@]}" "$@" >/dev/null
targets=()
for target in ${QV_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
