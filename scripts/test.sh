#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the whole test suite.
#   scripts/test.sh            release build with debug info (build/)
#   KOVRA_SANITIZE=1 scripts/test.sh   ASan+UBSan debug build (build-asan/)
# Extra arguments are passed to ctest (for example -R chunk).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

# The object-store tests run moto_server, which comes with the machine image's Python.
source "$root/scripts/moto-path.sh"

# The compiler cache lives outside the clone (ccache's default directory), and paths are hashed
# relative to the clone, so a later run from another clone on the same machine reuses it.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1

jobs=$(nproc)
if [ "${KOVRA_SANITIZE:-0}" = 1 ]; then
  build=build-asan
  cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON)
else
  build=build
  cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S . -B "$build" -G Ninja "${cmake_args[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
