#!/usr/bin/env bash
# Checks that a run of the end-to-end driver left nothing behind in its work directory: no
# process that runs from it or names it, no mount below it, no loop device backed by a file in
# it, no socket in it. Prints what it found; exits 1 if anything, 0 otherwise.
#
#   testing/e2e/check-leftovers.sh <work directory>
set -uo pipefail
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: check-leftovers.sh <work directory>" >&2
  exit 2
fi
dir=$(realpath -m "$1")
found=0
report() { echo "left behind: $*"; found=1; }

# Processes naming the directory or a path below it (a sibling such as "$dir-int" is not it; the
# pattern goes in on standard input, so that grep's own command line does not name it), and
# processes running in it.
pattern="$(printf '%s' "$dir" | sed 's/[].^$*+?(){}|\\[]/\\&/g')([/[:space:]\"']|\$)"
while IFS= read -r f; do
  pid=${f#/proc/}
  pid=${pid%/cmdline}
  cmd=$( { tr '\0' ' ' <"$f"; } 2>/dev/null) || continue
  case "$cmd" in *check-leftovers.sh*) continue ;; esac
  # A process of this check caught between its fork and its exec matched as the check itself, and
  # may be something else by now, or gone: only a command line that still names it counts.
  printf '%s' "$cmd" | grep -q -a -E -f <(printf '%s\n' "$pattern") || continue
  report "process $pid: $cmd"
done < <(printf '%s\n' "$pattern" | grep -l -a -z -E -f - /proc/[0-9]*/cmdline 2>/dev/null)
while IFS= read -r c; do
  pid=${c#/proc/}
  report "process ${pid%/cwd} runs in $(readlink "$c" 2>/dev/null)"
done < <(find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$dir" -o -lname "$dir/*" \) 2>/dev/null)

while read -r _ target _; do
  target=$(printf '%b' "$target")
  if [[ "$target" == "$dir" || "$target" == "$dir"/* ]]; then report "mount $target"; fi
done </proc/mounts

if command -v losetup >/dev/null; then
  while read -r name back; do
    if [[ "$back" == "$dir"/* ]]; then report "loop device $name on $back"; fi
  done < <(losetup -l -n -O NAME,BACK-FILE 2>/dev/null)
fi

if [ -d "$dir" ]; then
  while IFS= read -r s; do report "socket $s"; done < <(find "$dir" -type s 2>/dev/null)
fi

if [ "$found" = 0 ]; then echo "nothing left behind in $dir"; fi
exit "$found"
