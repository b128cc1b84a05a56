#!/usr/bin/env bash
# The fault soak: three storage nodes on this machine, a writer on the replicated volume path,
# one random fault per cycle, and every written block checked after each cycle (see
# testing/soak/). Builds kovra-soak and kovra-stor-noded into the build directory first.
#
#   scripts/soak.sh [cycles] [seed] [kovra-soak options]
#
# Default: 1000 cycles, a random seed (printed with the line that replays the run). Further
# options go to kovra-soak (--faults KIND,..., --new-generation, --keep; see kovra-soak --help).
#
# Exit status: 0 when nothing flushed was lost, 1 otherwise, 130 when interrupted (Ctrl-C,
# SIGTERM): the cycle under way is finished and checked, and the end says how many cycles ran.
#
# Environment: KOVRA_BUILD_DIR (default: build); KOVRA_SOAK and KOVRA_NODED, already-built
# kovra-soak and kovra-stor-noded (when both are given nothing is built). Root gives each node a
# reflink XFS of its own (and the full file system fault); otherwise the stores share a scratch
# directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${KOVRA_BUILD_DIR:-build}
cycles=${1:-1000}
seed=${2:-}
shift $(( $# < 2 ? $# : 2 ))

if [ -n "${KOVRA_SOAK:-}" ] && [ -n "${KOVRA_NODED:-}" ]; then
  soak=$KOVRA_SOAK noded=$KOVRA_NODED
else
  if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j 3 --target kovra-soak kovra-stor-noded >/dev/null
  soak=$build/bin/kovra-soak noded=$build/bin/kovra-stor-noded
fi

args=(--cycles "$cycles" --noded "$noded")
if [ -n "$seed" ]; then args+=(--seed "$seed"); fi
# exec: the campaign itself takes Ctrl-C, finishes the cycle under way and exits 130.
exec "$soak" "${args[@]}" "$@"
