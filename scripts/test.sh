#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs every test.
# QV_SANITIZE=address|thread builds and runs the suite under sanitizers
# (in its own build folder unless QV_BUILD_DIR is set; see scripts/build.sh
# for each configuration). The benchmarks are built in the plain
# configuration only: they are measured there, never under a sanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
sanitize="${QV_SANITIZE:-}"
default_dir="$root/build"
[ -n "$sanitize" ] && default_dir="$root/build-$sanitize"
export QV_BUILD_DIR="${QV_BUILD_DIR:-$default_dir}"
bench=ON
[ -n "$sanitize" ] && bench=OFF

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DQV_TESTS=ON -DQV_BENCH="$bench"

# Sanitizer reports end the process with a failure, so ctest sees them. The
# suppression files name only libraries that are not built with the
# sanitizers (Qt's, and the D-Bus library Qt loads): see the files.
supp="$root/tests/gui"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0}"
# Twice as many tests at once as there are processors: most of them spend
# their time waiting on sockets and timers.
ctest --test-dir "$QV_BUILD_DIR" --output-on-failure -j"$((2 * $(nproc)))" --timeout 300
