#!/usr/bin/env bash
# scripts/soak.sh interrupted during its first cycle: it must not pass silently. It finishes and
# checks the cycle under way, says that it was interrupted and how many cycles ran, exits 130,
# and leaves no storage node, writer or mount of its run behind.
#
#   interrupt_test.sh <scripts/soak.sh>     (KOVRA_SOAK and KOVRA_NODED name the built programs)
set -uo pipefail
soak_sh=$1
out=$(mktemp "${TMPDIR:-/tmp}/soak-interrupt.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; fi
  rm -f "$out"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  sed 's/^/    | /' "$out"
  exit 1
}

env --default-signal=INT bash "$soak_sh" 1000 11 >"$out" 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q "^cycle 1/1000" "$out" && break
  kill -0 "$pid" 2>/dev/null || fail "the soak ended before its first cycle"
  sleep 0.1
done
grep -q "^cycle 1/1000" "$out" || fail "no first cycle within 60 s"
soak_pid=$pid
kill -INT "$pid"
wait "$pid"
status=$?
pid=""
[ "$status" = 130 ] || fail "exit status $status, not 130"
grep -q "^SOAK INTERRUPTED after 1 of 1000 cycles" "$out" || fail "no line saying it was interrupted after 1 of 1000 cycles"
grep -q "SOAK PASSED" "$out" && fail "an interrupted soak says it passed"
grep -q "cycles run: 1 of 1000" "$out" || fail "the summary does not count the cycles run"
# Its stores were mounted under names that carry its process id (exec kept the script's).
if grep -q "kovra-xfs-$soak_pid-" /proc/mounts; then fail "a store of the run is still mounted"; fi
if pgrep -f "kovra-soak-$soak_pid" >/dev/null; then fail "a process of the run still runs"; fi
echo "ok"
