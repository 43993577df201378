#!/usr/bin/env bash
# Builds the Release configuration into build-package (no tests, no
# benchmarks) and makes the Debian package there with CPack. Its path is the
# only line on standard output (everything else goes to standard error), so
# that `apt-get install -y "$(scripts/package.sh)"` installs it. Installs
# what is needed first (among it dpkg-dev: dpkg-shlibdeps declares the
# package's dependencies from the libraries the program links).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-package"
bash "$root/scripts/install-deps.sh" >&2
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# GCC 12 at -O3 takes some std::string assignments for overlapping copies
# (-Wrestrict, GCC bug 105329); every other warning still stops the build.
QV_BUILD_DIR="$build" QV_BUILD_TYPE=Release bash "$root/scripts/build.sh" \
  -DQV_TESTS=OFF -DQV_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-restrict "${launcher[@]}" >&2
rm -f "$build"/quorvane_*.deb
(cd "$build" && cpack -G DEB >&2)
debs=("$build"/quorvane_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
echo "${debs[0]}"
