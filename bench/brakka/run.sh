#!/usr/bin/env bash
# brakka's seq mode (the storage stack's headline figure: one 4 KiB write at a time to a volume
# replicated on three local storage nodes, a flush every 16 writes) against the local physical
# limit: fio writing the same pattern as three copies at once on the same file system. Prints
# both rates and their ratio, and the device's cache flushes per write for each (a commit needs
# at least two per replica, data durable before the index page that names it, where fio's
# fdatasync needs one or two per copy).
#
#   bench/brakka/run.sh [seconds]        (default 20)
#
# KOVRA_NODED and KOVRA_BRAKKA name the binaries (default: those in build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/local-cluster.sh
source "$root/scripts/local-cluster.sh"
trap kc_cleanup EXIT

secs=${1:-20}
noded=${KOVRA_NODED:-$root/build/bin/kovra-stor-noded}
brakka=${KOVRA_BRAKKA:-$root/build/bin/brakka}

kc_init
echo "file system: $kc_fs"
for n in 1 2 3; do kc_start_node "$n" "$noded"; done
for n in 1 2 3; do
  kc_wait_ready "$n" || { echo "storage node $n did not start:"; cat "$(kc_log "$n")"; exit 1; }
done

# Writes and cache flushes completed by the device under the stores (fields 5 and 16 of its
# stat), or nothing when it has no such counters.
dev_counts() {
  local stat
  stat="/sys/dev/block/$(stat -c '%Hd:%Ld' "$kc_stores")/stat"
  [ -r "$stat" ] && awk 'NF >= 16 { print $5, $16 }' "$stat"
}

dev0=$(dev_counts)
out=$("$brakka" "$(kc_addr 1),$(kc_addr 2),$(kc_addr 3)" "$secs" 64)
dev1=$(dev_counts)
done_line=$(grep '^load done:' <<<"$out")
writes=$(sed -E 's/.*writes=([0-9]+).*/\1/' <<<"$done_line")
elapsed=$(sed -E 's/.*elapsed=([0-9.]+)s.*/\1/' <<<"$done_line")
if ! grep -q '^read-back verify  OK' <<<"$out"; then
  echo "brakka did not verify its writes:"
  echo "$out"
  exit 1
fi
for n in 1 2 3; do kc_stop_node "$n"; done

# Three writers, one file each, with brakka's pattern: sequential 4 KiB, one in flight,
# fdatasync after every 16 writes.
fio --name=copy --directory="$kc_stores" --numjobs=3 --rw=write --bs=4k --direct=1 --size=64M --create_only=1 \
  >/dev/null 2>&1
sync -f "$kc_stores"
dev2=$(dev_counts)
fio_json=$(fio --name=copy --directory="$kc_stores" --numjobs=3 --group_reporting --rw=write --bs=4k \
  --iodepth=1 --direct=1 --ioengine=io_uring --fdatasync=16 --size=64M --time_based --runtime="$secs" \
  --output-format=json 2>/dev/null)
dev3=$(dev_counts)
fio_iops=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])' <<<"$fio_json")
fio_ios=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["jobs"][0]["write"]["total_ios"])' <<<"$fio_json")

python3 - "$writes" "$elapsed" "$fio_iops" "$fio_ios" "$dev0" "$dev1" "$dev2" "$dev3" <<'PY'
import sys
writes, elapsed, fio_iops, fio_ios = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
dev = [[float(x) for x in a.split()] if a.strip() else None for a in sys.argv[5:9]]
brakka = writes / elapsed
limit = fio_iops / 3  # every volume write is three physical writes
mib = lambda iops: iops * 4096 / (1 << 20)
print(f"{'brakka seq, RF=3, 4 KiB QD1, flush/16':40}{brakka:10.1f} writes/s  {mib(brakka):8.2f} MiB/s")
print(f"{'fio, three copies, same pattern':40}{limit:10.1f} writes/s  {mib(limit):8.2f} MiB/s (per copy)")
print(f"{'ratio brakka / three-copy limit':40}{brakka / limit if limit else 0:.2f}")
def per_write(a, b, n):
    if a is None or b is None or n <= 0: return "n/a"
    return f"{(b[0] - a[0]) / n:.2f} writes {(b[1] - a[1]) / n:.2f} flushes"
# fio's count is per write of one copy times three, as brakka's is per volume write.
print(f"{'device per volume write':40}brakka {per_write(dev[0], dev[1], writes)}; "
      f"fio x3 {per_write(dev[2], dev[3], fio_ios / 3)}")
PY
