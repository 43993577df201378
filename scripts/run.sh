#!/usr/bin/env bash
# Installs what is needed, builds, and starts the servent. Arguments go to
# the program (for example --headless --settings my.ini).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DQV_TESTS=OFF
exec "${QV_BUILD_DIR:-$root/build}/quorvane" "$@"
