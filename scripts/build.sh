#!/usr/bin/env bash
# Configures and builds Quorvane into $QV_BUILD_DIR (default: build).
# Extra CMake options may be given as arguments.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${QV_BUILD_TYPE:-RelWithDebInfo}" \
  -DQV_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
