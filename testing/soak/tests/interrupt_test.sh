#!/usr/bin/env bash
# scripts/soak.sh interrupted during its first cycle: it must not pass silently. It finishes and
# checks the cycle under way, says that it was interrupted and how many cycles ran, exits 130,
# and leaves no storage node, writer or mount of its run behind.
#
#   interrupt_test.sh <scripts/soak.sh>     (KOVRA_SOAK and KOVRA_NODED name the built programs)
set -uo pipefail
source "$(dirname "$0")/../../scripts/job.sh"
soak_sh=$1
job_init soak-interrupt
trap job_cleanup EXIT

job_start bash "$soak_sh" 1000 11
job_wait_for "^cycle 1/1000" 60
# Its stores are mounted, and its children named, after its process id (exec keeps the script's).
soak_pid=$job_pid
job_interrupt
[ "$job_status" = 130 ] || fail "exit status $job_status, not 130"
grep -q "^SOAK INTERRUPTED after 1 of 1000 cycles" "$job_out" || fail "no line saying it was interrupted after 1 of 1000 cycles"
grep -q "SOAK PASSED" "$job_out" && fail "an interrupted soak says it passed"
grep -q "cycles run: 1 of 1000" "$job_out" || fail "the summary does not count the cycles run"
if grep -q "kovra-xfs-$soak_pid-" /proc/mounts; then fail "a store of the run is still mounted"; fi
if pgrep -f "kovra-soak-$soak_pid" >/dev/null; then fail "a process of the run still runs"; fi
echo "ok"
