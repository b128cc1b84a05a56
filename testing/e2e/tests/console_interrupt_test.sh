#!/usr/bin/env bash
# scripts/run-host.sh interrupted (Ctrl-C: SIGINT to the terminal's process group) while the
# driver waits for VM1's guest to print its verdict on the console. The hypervisor is the fake
# without a guest, so the verdict never comes and the wait would last the whole boot limit: the
# run must still end soon after the Ctrl-C, say it was interrupted and exit 130, leaving nothing.
#
#   console_interrupt_test.sh <scripts/run-host.sh> <fake hypervisor> <work directory>
#                                                        (KOVRA_E2E names the driver)
set -uo pipefail
source "$(dirname "$0")/../../scripts/job.sh"
run_host=$1
hypervisor=$2
dir=$3
check=$(dirname "$0")/../check-leftovers.sh
# Far above the second or two a stop takes (also on a loaded machine), far below the boot limit
# that the wait would otherwise last.
limit=10

# What the leftover check finds, but this test itself: printed, and success, when there is something.
leftovers() {
  local found
  found=$(bash "$check" "$dir" | grep "^left behind" | grep -v "console_interrupt_test.sh")
  [ -n "$found" ] && printf '%s\n' "$found"
}
remove_dir() {
  awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do umount -l "$m"; done
  rm -rf "$dir" "$dir.bin"
}
cleanup() {
  job_cleanup
  pkill -KILL -f "$dir/" 2>/dev/null
  remove_dir
}
job_init e2e-console-interrupt
trap cleanup EXIT
remove_dir

# The fake hypervisor with no guest: the VM runs, its console shows the fake's banner only.
mkdir -p "$dir.bin"
printf '#!/bin/sh\nFAKE_CH_MODE= exec "%s" "$@"\n' "$hypervisor" >"$dir.bin/no-guest"
chmod +x "$dir.bin/no-guest"

KOVRA_E2E_FAKE_HYPERVISOR=$dir.bin/no-guest job_start bash "$run_host" --work-dir "$dir" --boot-timeout 600
job_wait_for "VM1 reached Running" 240
# The driver waits once its Console call has reached the VM manager.
for ((i = 0; i < 600; i++)); do
  grep -q "Console connection requested" "$dir/logs/vmm.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Console connection requested" "$dir/logs/vmm.log" || fail "no Console call reached the VM manager"
grep -q "VM1's console" "$job_out" && fail "the console showed a verdict without a guest"
start=$(date +%s%N)
kill -INT -- "-$job_pid"
for ((i = 0; i < limit * 20; i++)); do
  kill -0 "$job_pid" 2>/dev/null || break
  sleep 0.05
done
took_ms=$((($(date +%s%N) - start) / 1000000))
kill -0 "$job_pid" 2>/dev/null && fail "the run still goes on $limit s after Ctrl-C"
wait "$job_pid"
job_status=$?
job_pid=""
echo "the run ended $took_ms ms after Ctrl-C"
[ "$job_status" = 130 ] || fail "exit status $job_status after Ctrl-C, not 130"
grep -q "STOPPED at step 2 " "$job_out" || fail "the run does not say where it stopped"
grep -q "kovra-e2e: interrupted at step 2" "$job_out" || fail "the run does not say it was interrupted"
grep -q "FAILED" "$job_out" && fail "an interrupted run says FAILED"
left=$(leftovers) && fail "left behind after Ctrl-C: $left"
echo "ok"
