#!/usr/bin/env bash
# The guest soak: a Linux guest under QEMU with an ext4 file system on a replicated volume of the
# storage agent, three storage nodes on this machine, one fault per cycle (the agent stopped,
# terminated or killed; a storage node killed, stopped or filled), and at every boot the journal
# replayed, e2fsck -fn run and every counted file read back (see testing/soak/). Builds
# kovra-guest-soak, the daemons and the guest program into the build directory first.
#
#   scripts/guest-soak.sh [cycles] [seed] [kovra-guest-soak options]
#
# Default: 300 cycles, a random seed (printed with the line that replays the run). Further options
# go to kovra-guest-soak (--faults KIND,..., --mkfs-every K, --smp N, --keep; see
# kovra-guest-soak --help).
#
# Exit status: 0 when no counted file was lost and e2fsck found the file system clean at every
# boot, 1 otherwise, 130 when interrupted (Ctrl-C, SIGTERM): the cycle under way is finished and
# checked by one more boot, and the end says how many cycles ran.
#
# Needs QEMU, a kernel with its modules, a static busybox and e2fsprogs (scripts/packages/guest.txt).
# Environment: KOVRA_BUILD_DIR (default: build). Root gives each node a reflink XFS of its own
# (and the node-full fault).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${KOVRA_BUILD_DIR:-build}
cycles=${1:-300}
seed=${2:-}
shift $(( $# < 2 ? $# : 2 ))

if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j 3 --target kovra-guest-soak kovra-stor-agentd kovra-stor-noded kovra-guest-disk >/dev/null

args=(--cycles "$cycles")
if [ -n "$seed" ]; then args+=(--seed "$seed"); fi
# exec: the campaign itself takes Ctrl-C, finishes the cycle under way and exits 130.
exec "$build/bin/kovra-guest-soak" "${args[@]}" "$@"
