#!/usr/bin/env bash
# The leftover check finds what a run could leave behind (a socket, a process naming the
# directory) and passes a directory holding only files.
set -uo pipefail
check=$(dirname "$0")/../check-leftovers.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/leftovers-test.XXXXXX")
sleeper=""
mounted=""
cleanup() {
  if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null; wait "$sleeper" 2>/dev/null; fi
  if [ -n "$mounted" ]; then umount "$mounted" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$dir/logs"
echo "a log line" >"$dir/logs/node.log"
out=$(bash "$check" "$dir") || fail "a directory with only a log was reported: $out"

python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])" "$dir/left.sock"
out=$(bash "$check" "$dir") && fail "a socket was not reported"
[[ "$out" == *"socket $dir/left.sock"* ]] || fail "the report does not name the socket: $out"
rm -f "$dir/left.sock"

bash -c 'exec -a "sleep-in $1" sleep 300' _ "$dir" &
sleeper=$!
for _ in $(seq 50); do grep -q "sleep-in" "/proc/$sleeper/cmdline" 2>/dev/null && break; sleep 0.1; done
out=$(bash "$check" "$dir") && fail "a process naming the directory was not reported"
[[ "$out" == *"process $sleeper"* ]] || fail "the report does not name the process: $out"
kill "$sleeper"; wait "$sleeper" 2>/dev/null; sleeper=""

# A process naming a sibling whose name begins with the directory's is not the directory's.
bash -c 'exec -a "sleep-in $1-int" sleep 300' _ "$dir" &
sleeper=$!
for _ in $(seq 50); do grep -q "sleep-in" "/proc/$sleeper/cmdline" 2>/dev/null && break; sleep 0.1; done
out=$(bash "$check" "$dir") || fail "a process naming a sibling directory was reported: $out"
kill "$sleeper"; wait "$sleeper" 2>/dev/null; sleeper=""

# A mount below the directory (root only).
if [ "$(id -u)" = 0 ]; then
  mkdir -p "$dir/mnt"
  if mount -t tmpfs none "$dir/mnt" 2>/dev/null; then
    mounted="$dir/mnt"
    out=$(bash "$check" "$dir") && fail "a mount was not reported"
    [[ "$out" == *"mount $dir/mnt"* ]] || fail "the report does not name the mount: $out"
    umount "$mounted"; mounted=""
  fi
fi

out=$(bash "$check" "$dir") || fail "reported after everything was gone: $out"
echo "ok"
