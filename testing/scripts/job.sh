# Helpers (sourced) for tests that run a script as a user's shell runs a job, then interrupt it
# as a terminal's Ctrl-C does: SIGINT to the job's whole process group.
#
#   source testing/scripts/job.sh
#   job_init <name>; trap job_cleanup EXIT
#   job_start bash scripts/x.sh ...; job_wait_for "^==> step" 60; job_interrupt; [ "$job_status" = 130 ]

job_pid=""
job_out=""
job_status=""

job_init() { job_out=$(mktemp "${TMPDIR:-/tmp}/$1.XXXXXX"); }

# Prints why, then the job's output, and ends the test.
fail() {
  echo "FAIL: $*"
  sed 's/^/    | /' "$job_out"
  exit 1
}

# Starts the command in a process group of its own with SIGINT at its default action, as an
# interactive shell starts a job (a background command of a script would ignore SIGINT).
job_start() {
  : >"$job_out"
  setsid env --default-signal=INT "$@" >"$job_out" 2>&1 &
  job_pid=$!
}

# Waits until the job's output has a line matching the pattern; fails when the job ends first
# or the seconds run out.
job_wait_for() {
  local pattern=$1 seconds=$2 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -q "$pattern" "$job_out" && return 0
    kill -0 "$job_pid" 2>/dev/null || fail "the job ended before \"$pattern\""
    sleep 0.1
  done
  fail "no \"$pattern\" within $seconds s"
}

# Other processes in the job's process group (they would take the terminal's Ctrl-C too).
job_group_others() { ps -eo pid=,pgid=,args= | awk -v g="$job_pid" '$2 == g && $1 != g'; }

# Ctrl-C: SIGINT to the job's process group; waits for the job and keeps its status.
job_interrupt() {
  kill -INT -- "-$job_pid"
  wait "$job_pid"
  job_status=$?
  job_pid=""
}

job_cleanup() {
  if [ -n "$job_pid" ]; then
    kill -KILL -- "-$job_pid" 2>/dev/null
    wait "$job_pid" 2>/dev/null
    job_pid=""
  fi
  rm -f "$job_out"
}
