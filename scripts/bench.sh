#!/usr/bin/env bash
# Builds the benchmarks (Release, no tests) into $QV_BUILD_DIR (default:
# build-bench) and runs them: the in-process dispatch benchmark, the shared
# library benchmark, the search page benchmark, the pong flood and the
# loopback load generator, then the upload CPU cost next to nginx (scripts/bench-uploads.sh).
# Arguments go to the load generator (--links N --seconds S --raw-seconds S).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QV_BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BENCH=ON -DQV_TESTS=OFF \
  -DQV_GUI=OFF -DQV_WERROR=ON >/dev/null
cmake --build "$build" --target qv_dispatch_bench qv_load_generator qv_library_bench qv_search_bench \
  qv_pong_flood -j"${QV_JOBS:-$(nproc)}"

echo "== dispatch benchmark (in-process, socket-pair links) =="
"$build/bench/qv_dispatch_bench" --benchmark_counters_tabular=true
echo
echo "== shared library: query answering and folder scanning =="
"$build/bench/qv_library_bench"
echo
echo "== search page: a hit into a full result list, a full re-sort beside std::sort =="
"$build/bench/qv_search_bench"
echo
echo "== pong flood: distinct hosts answering our ping, through the dispatcher =="
"$build/bench/qv_pong_flood" --pongs 160000
echo
echo "== load generator (loopback TCP) =="
"$build/bench/qv_load_generator" "$@"
echo
"$root/scripts/bench-uploads.sh"
