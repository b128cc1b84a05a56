#!/usr/bin/env bash
# scripts/run-local.sh interrupted as a terminal's Ctrl-C does it while tolvan runs against the
# three storage nodes it started: the nodes are not in the script's process group, the script
# says it was interrupted (not FAILED), exits 130 and leaves no node running.
#
#   run_local_interrupt_test.sh <scripts/run-local.sh>   (KOVRA_NODED, KOVRA_TOLVAN, KOVRA_BRAKKA)
set -uo pipefail
source "$(dirname "$0")/job.sh"
run_local=$1
scratch=""
cleanup() {
  job_cleanup
  if [ -n "$scratch" ]; then pkill -KILL -f "$scratch/" 2>/dev/null; fi
}
job_init run-local-interrupt
trap cleanup EXIT

job_start bash "$run_local"
job_wait_for "^==> tolvan" 30
scratch=$(grep -o "/[^ ]*/kovra-local\.[A-Za-z0-9]*" "$job_out" | head -1)
[ -n "$scratch" ] || fail "the script does not say where the stores are"
pgrep -f "$scratch/" >/dev/null || fail "no storage node of the run found"
in_group=$(job_group_others | grep "kovra-stor-noded")
[ -z "$in_group" ] || fail "storage nodes in the script's process group would take the terminal's Ctrl-C: $in_group"

job_interrupt
[ "$job_status" = 130 ] || fail "exit status $job_status after Ctrl-C, not 130"
grep -q "^INTERRUPTED by SIGINT while: " "$job_out" || fail "the script does not say it was interrupted"
grep -q "FAILED" "$job_out" && fail "an interrupted run says FAILED"
left=$(pgrep -f "$scratch/")
[ -z "$left" ] || fail "storage nodes of the run still run: $left"
echo "ok"
