# Shell helpers (sourced) that run storage nodes on this machine for the main job and the
# benchmarks: a scratch directory (on a loop-mounted reflink XFS when run as root, a plain
# directory otherwise), kovra-stor-noded processes on free loopback ports, and a cleanup that
# stops every node it started (by process id) and unmounts, to be run from an EXIT trap. Each
# node runs in a session of its own, so the terminal's Ctrl-C goes to the script alone (whose
# trap then stops the nodes), and is killed should the script die first.
#
#   source scripts/local-cluster.sh
#   trap kc_cleanup EXIT
#   kc_init; kc_start_node 1 "$noded"; kc_wait_ready 1; ... kc_stop_node 1

kc_scratch=""
kc_stores=""
kc_mounted=""
kc_fs=""
declare -A kc_pid kc_port kc_args

kc_init() {
  kc_scratch=$(mktemp -d "${TMPDIR:-/tmp}/kovra-local.XXXXXX")
  if [ "$(id -u)" = 0 ] && [ -e /dev/loop-control ] && command -v mkfs.xfs >/dev/null; then
    truncate -s 64G "$kc_scratch/xfs.img"
    mkfs.xfs -q -m reflink=1 "$kc_scratch/xfs.img"
    mkdir -p "$kc_scratch/mnt"
    if mount -o loop "$kc_scratch/xfs.img" "$kc_scratch/mnt"; then
      kc_mounted="$kc_scratch/mnt"
      kc_stores="$kc_mounted"
      kc_fs="a loop-mounted reflink XFS at $kc_mounted"
      return
    fi
  fi
  kc_stores="$kc_scratch/stores"
  mkdir -p "$kc_stores"
  kc_fs="the plain directory $kc_stores"
}

# True when something accepts connections on 127.0.0.1:$1.
kc_listening() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

kc_free_port() {
  local p
  while true; do
    # Below Linux's ephemeral range, where outgoing connections take their ports.
    p=$((10000 + RANDOM % 22000))
    if ! kc_listening "$p"; then
      echo "$p"
      return
    fi
  done
}

# kc_start_node <n> <noded binary>: starts node n on fresh ports, or again on the ports it had.
kc_start_node() {
  local n=$1 noded=$2
  kc_noded_bin=$noded
  if [ -z "${kc_args[$n]:-}" ]; then
    kc_port[$n]=$(kc_free_port)
    kc_args[$n]="$kc_stores/node$n 127.0.0.1:${kc_port[$n]} 127.0.0.1:$(kc_free_port) 127.0.0.1:$(kc_free_port) 127.0.0.1:$(kc_free_port)"
  fi
  # shellcheck disable=SC2086  # the arguments are four addresses and a path without blanks
  setpriv --pdeathsig KILL setsid "$noded" ${kc_args[$n]} >>"$kc_scratch/node$n.log" 2>&1 &
  kc_pid[$n]=$!
}

kc_addr() { echo "127.0.0.1:${kc_port[$1]}"; }
kc_log() { echo "$kc_scratch/node$1.log"; }

# kc_wait_ready <n>: waits up to 30 s for node n's replica port; fails if the node exits first.
# A node started on fresh ports that finds one of them taken meanwhile (by another program
# between our check and its bind) is started again on other fresh ports, up to five times.
kc_wait_ready() {
  local n=$1 i tries
  for ((tries = 0; tries < 5; tries++)); do
    for ((i = 0; i < 300; i++)); do
      if kc_listening "${kc_port[$n]}"; then return 0; fi
      if ! kill -0 "${kc_pid[$n]}" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if kill -0 "${kc_pid[$n]}" 2>/dev/null || ! tail -n 3 "$kc_scratch/node$n.log" | grep -q "Address already in use"; then
      return 1
    fi
    kc_args[$n]=""
    kc_start_node "$n" "$kc_noded_bin"
  done
  return 1
}

kc_stop_node() {
  local n=$1
  if [ -n "${kc_pid[$n]:-}" ]; then
    kill -KILL "${kc_pid[$n]}" 2>/dev/null || true
    wait "${kc_pid[$n]}" 2>/dev/null || true
    kc_pid[$n]=""
  fi
}

kc_cleanup() {
  local n
  for n in "${!kc_pid[@]}"; do kc_stop_node "$n"; done
  if [ -n "$kc_mounted" ]; then
    umount "$kc_mounted" 2>/dev/null || umount -l "$kc_mounted" 2>/dev/null || true
    kc_mounted=""
  fi
  if [ -n "$kc_scratch" ]; then
    rm -rf "$kc_scratch"
    kc_scratch=""
  fi
}
