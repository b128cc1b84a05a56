#!/usr/bin/env bash
# scripts/run-host.sh stopped during its first step, when the storage nodes, the storage agent,
# the VM manager, the test doubles and the S3 server run:
#  1. Ctrl-C: the terminal sends SIGINT to its foreground process group. Only the driver is in
#     it (the processes it starts are not); it stops everything, says "interrupted", exits 130.
#  2. kill -9 of the driver, in the first step and once a VM runs: every process it started, and
#     every guest its VM manager started, dies with it; the next run on the same directory removes
#     what is left (the loop-mounted file system) and says so.
#  3. A directory that holds files no run made is refused with status 2, and left untouched.
#
#   interrupt_test.sh <scripts/run-host.sh> <work directory>   (KOVRA_E2E names the driver)
set -uo pipefail
source "$(dirname "$0")/../../scripts/job.sh"
run_host=$1
dir=$2
check=$(dirname "$0")/../check-leftovers.sh

# What the leftover check finds, but this test itself (its command line names the directory):
# printed, and success, when there is something.
leftovers() {
  local found
  found=$(bash "$check" "$dir" | grep "^left behind" | grep -v "interrupt_test.sh")
  [ -n "$found" ] && printf '%s\n' "$found"
}
# Unmounts whatever is mounted below the work directory (deepest first) and removes it.
remove_dir() {
  awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do umount -l "$m"; done
  rm -rf "$dir"
}
cleanup() {
  job_cleanup
  # What a failed check left: the processes of the run, its mounts, the directory.
  pkill -KILL -f "$dir/" 2>/dev/null
  remove_dir
}
job_init e2e-interrupt
trap cleanup EXIT
# The first step has started the control plane double by then (the S3 server and the daemons
# are up).
step_one="fake control plane: onboarding"

remove_dir

# 1. Ctrl-C.
job_start bash "$run_host" --work-dir "$dir"
job_wait_for "$step_one" 120
others=$(job_group_others)
[ -z "$others" ] || fail "processes in the driver's process group would take the terminal's Ctrl-C: $others"
job_interrupt
[ "$job_status" = 130 ] || fail "exit status $job_status after Ctrl-C, not 130"
grep -q "interrupted" "$job_out" || fail "the run does not say it was interrupted"
grep -q "FAILED" "$job_out" && fail "an interrupted run says FAILED"
left=$(leftovers) && fail "left behind after Ctrl-C: $left"

# 2. kill -9 of the driver alone, then the next run: during the first step, and once VM1 runs (its
#    hypervisor and QEMU guest were started by the VM manager, not by the driver, and outlive the
#    manager by design; they end with the driver all the same).
for kill_at in "$step_one" "VM1 reached Running"; do
  job_start bash "$run_host" --work-dir "$dir"
  job_wait_for "$kill_at" 300
  kill -KILL "$job_pid"
  wait "$job_pid" 2>/dev/null
  job_pid=""
  # They end as soon as they notice; a guest's emulator killed on a loaded machine may take its
  # time to go, and the hypervisor double waits for it.
  for _ in $(seq 600); do
    procs=$(leftovers | grep "left behind: process") || break
    sleep 0.1
  done
  if [ -n "${procs:-}" ]; then
    # Where each one waits, for whoever reads the failure.
    waits=$(echo "$procs" | sed -n 's/^left behind: process \([0-9]*\):.*/\1/p' | while read -r p; do
      echo "process $p: state $(awk '{print $3}' "/proc/$p/stat" 2>/dev/null), waits in $(cat "/proc/$p/wchan" 2>/dev/null)"
    done)
    fail "processes outlived the driver killed after \"$kill_at\": $procs
$waits"
  fi
  KOVRA_E2E_GUEST_PROGRAM=/nonexistent/guest-program bash "$run_host" --work-dir "$dir" >"$job_out" 2>&1
  grep -q "kovra-e2e: cleaned up: $dir was left by a run that did not finish" "$job_out" ||
    fail "the next run did not say it cleaned up after the one killed after \"$kill_at\""
  if [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ]; then
    grep -q "unmounted $dir/" "$job_out" || fail "the next run did not unmount the killed run's file system"
  fi
  left=$(leftovers) && fail "left behind after the next run: $left"
done

# 3. A directory the driver did not make.
remove_dir
mkdir -p "$dir"
echo "keep me" >"$dir/notes.txt"
bash "$run_host" --work-dir "$dir" >"$job_out" 2>&1
status=$?
[ "$status" = 2 ] || fail "exit status $status for a directory it did not make, not 2"
grep -q "holds files that no earlier run of kovra-e2e made" "$job_out" || fail "the refusal does not say why"
[ "$(cat "$dir/notes.txt")" = "keep me" ] || fail "the directory's file was touched"
echo "ok"
