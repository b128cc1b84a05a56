#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, install what Kovra needs, build it, start three
# storage nodes on this machine and show, with the volume tools, that a replicated volume is
# stored on all three nodes, stays readable with one of them stopped, and stays consistent
# under racing writes. Everything it starts is stopped again, also when a step fails or the
# script is interrupted (Ctrl-C: it says "INTERRUPTED" and exits 130).
#
#   scripts/run-local.sh
#
# Environment:
#   KOVRA_BUILD_DIR     build directory (default: build)
#   KOVRA_HAMMER_SECS   seconds of racing writes (default: 5)
#   KOVRA_NODED, KOVRA_TOLVAN, KOVRA_BRAKKA
#                       already-built binaries; when all three are given nothing is installed or
#                       built (the test suite runs the script this way)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=scripts/local-cluster.sh
source "$root/scripts/local-cluster.sh"

hammer_secs=${KOVRA_HAMMER_SECS:-5}
build=${KOVRA_BUILD_DIR:-build}
step=""
interrupted=""

say() { printf '%s\n' "$*"; }
indent() { sed 's/^/    | /'; }

on_exit() {
  local status=$?
  if [ -n "$interrupted" ]; then
    say ""
    say "INTERRUPTED by $interrupted${step:+ while: $step}; stopping what was started"
  elif [ "$status" -ne 0 ] && [ -n "$step" ]; then
    say ""
    say "FAILED while: $step"
    if [ -n "$kc_scratch" ]; then
      for n in 1 2 3; do
        if [ -s "$(kc_log "$n")" ]; then
          say "last lines of storage node $n's log:"
          tail -n 15 "$(kc_log "$n")" | indent
        fi
      done
    fi
  fi
  kc_cleanup
  exit "$status"
}
trap on_exit EXIT
trap 'interrupted=SIGINT; exit 130' INT
trap 'interrupted=SIGTERM; exit 130' TERM

if [ -n "${KOVRA_NODED:-}" ] && [ -n "${KOVRA_TOLVAN:-}" ] && [ -n "${KOVRA_BRAKKA:-}" ]; then
  noded=$KOVRA_NODED tolvan=$KOVRA_TOLVAN brakka=$KOVRA_BRAKKA
  say "==> Using the binaries already built: $noded, $tolvan, $brakka"
else
  step="installing the build dependencies"
  say "==> Installing the Debian packages the build needs (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
  step="building"
  say "==> Building the storage node daemon and the two volume tools into $build/"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kovra-stor-noded tolvan brakka
  noded=$build/bin/kovra-stor-noded
  tolvan=$build/bin/tolvan
  brakka=$build/bin/brakka
fi

say ""
step="starting three storage nodes"
kc_init
say "==> Starting three storage nodes (kovra-stor-noded) on this machine"
say "    Their chunk stores live on $kc_fs."
for n in 1 2 3; do
  kc_start_node "$n" "$noded"
done
for n in 1 2 3; do
  if ! kc_wait_ready "$n"; then
    say "storage node $n did not start"
    exit 1
  fi
  say "    storage node $n: replica protocol on $(kc_addr "$n")"
done

volume=$(cat /proc/sys/kernel/random/uuid)
addrs=("$(kc_addr 1)" "$(kc_addr 2)" "$(kc_addr 3)")

say ""
step="proving that the volume is stored on all three nodes (tolvan)"
say "==> tolvan $volume ${addrs[*]}"
say "    Writes 4 blocks to volume $volume through the replicated data path, flushes them,"
say "    reads them back, then reads them from each storage node alone."
"$tolvan" "$volume" "${addrs[@]}" 2>&1 | indent

say ""
step="reading the volume with storage node 3 stopped (tolvan --read-only)"
say "==> Stopping storage node 3, then: tolvan $volume ${addrs[*]} --read-only"
kc_stop_node 3
say "    Reads the 4 blocks back with only nodes 1 and 2 answering; nothing is written."
"$tolvan" "$volume" "${addrs[@]}" --read-only 2>&1 | indent

say ""
step="racing writes against the volume path (brakka --mode hammer)"
say "==> Starting storage node 3 again, then: brakka $(IFS=,; echo "${addrs[*]}") $hammer_secs 1 --mode hammer"
kc_start_node 3 "$noded"
if ! kc_wait_ready 3; then
  say "storage node 3 did not start again"
  exit 1
fi
say "    For $hammer_secs s: pairs of writes race on one block of a fresh volume, then each node's copy"
say "    is read directly and checked; a write is also read back at once without a flush."
"$brakka" "$(IFS=,; echo "${addrs[*]}")" "$hammer_secs" 1 --mode hammer 2>&1 | indent

step=""
say ""
say "==> What this showed"
say "    1. Every block written to the volume was stored on all three storage nodes: each node,"
say "       read on its own, returned exactly the blocks that were written."
say "    2. With one storage node stopped, the volume was still readable from the other two."
say "    3. Racing writes lost no update, the three nodes never held different bytes for a block,"
say "       and a block read back right after its write was never stale."
say "    On exit every storage node started here is stopped and its scratch store removed."
