#!/usr/bin/env bash
# scripts/run-local.sh interrupted as a terminal's Ctrl-C does it (SIGINT to the foreground
# process group) while tolvan runs against the three storage nodes it started: the nodes are not
# in that group, the script says it was interrupted (not FAILED), exits 130 and leaves no node
# running.
#
#   run_local_interrupt_test.sh <scripts/run-local.sh>   (KOVRA_NODED, KOVRA_TOLVAN, KOVRA_BRAKKA)
set -uo pipefail
run_local=$1
out=$(mktemp "${TMPDIR:-/tmp}/run-local-interrupt.XXXXXX")
pid=""
scratch=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  if [ -n "$scratch" ]; then pkill -KILL -f "$scratch/" 2>/dev/null; fi
  rm -f "$out"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  sed 's/^/    | /' "$out"
  exit 1
}

# A process group of its own, as a shell starts a job.
# A job of an interactive shell gets SIGINT at its default action, which a background command of
# a script does not: restore it.
setsid env --default-signal=INT bash "$run_local" >"$out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "^==> tolvan" "$out" && break
  kill -0 "$pid" 2>/dev/null || fail "the script ended before tolvan"
  sleep 0.05
done
grep -q "^==> tolvan" "$out" || fail "tolvan did not start within 30 s"
scratch=$(grep -o "/[^ ]*/kovra-local\.[A-Za-z0-9]*" "$out" | head -1)
[ -n "$scratch" ] || fail "the script does not say where the stores are"
pgrep -f "$scratch/" >/dev/null || fail "no storage node of the run found"
in_group=$(ps -o pid=,args= -g "$pid" | grep "kovra-stor-noded" | grep -v grep)
[ -z "$in_group" ] || fail "storage nodes in the script's process group would take the terminal's Ctrl-C: $in_group"

kill -INT -- "-$pid"
wait "$pid"
status=$?
pid=""
[ "$status" = 130 ] || fail "exit status $status after Ctrl-C, not 130"
grep -q "^INTERRUPTED by SIGINT while: " "$out" || fail "the script does not say it was interrupted"
grep -q "FAILED" "$out" && fail "an interrupted run says FAILED"
left=$(pgrep -f "$scratch/")
[ -z "$left" ] || fail "storage nodes of the run still run: $left"
echo "ok"
