#!/usr/bin/env bash
# Runs a command pinned to a few CPU cores while CPU-bound busy loops compete for the same cores,
# as on a small CI machine that is doing other work.
#   scripts/test-under-load.sh COMMAND [ARGS...]
# The cores are KOVRA_LOAD_CPUS (default 0,1, a taskset list); KOVRA_LOAD_LOOPS busy loops run
# on each of them (default 1). The command's children inherit the pinning, so `nproc` inside it
# counts only those cores (scripts/test.sh runs that many tests at once). The busy loops end
# with the command, also when this script is interrupted or killed.
set -euo pipefail

if [ $# -eq 0 ] || [ "$1" = --help ] || [ "$1" = -h ]; then
  sed -n '2,8s/^# \{0,1\}//p' "$0"
  [ $# -eq 0 ] && exit 2 || exit 0
fi
command -v taskset >/dev/null || { echo "test-under-load: taskset (util-linux) is needed" >&2; exit 2; }

cpus=${KOVRA_LOAD_CPUS:-0,1}
loops=${KOVRA_LOAD_LOOPS:-1}
# The cores of the list, one per line (ranges such as 2-3 expanded).
cores=$(echo "$cpus" | tr ',' '\n' | while IFS=- read -r from to; do seq "$from" "${to:-$from}"; done)

busy=()
stop_load() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for core in $cores; do
  for _ in $(seq "$loops"); do
    # Spins in the shell's own arithmetic; every 100000 rounds (a fraction of a second) it checks
    # that this script is still there, so a loop ends soon after a killed run.
    taskset -c "$core" sh -c 'while kill -0 "$1" 2>/dev/null; do i=0; while [ $i -lt 100000 ]; do i=$((i+1)); done; done' \
      busy-loop $$ &
    busy+=($!)
  done
done
echo "test-under-load: ${#busy[@]} busy loop(s) on cores $cpus; running $* on them" >&2

set +e
taskset -c "$cpus" "$@"
status=$?
set -e
exit $status
