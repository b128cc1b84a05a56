#!/usr/bin/env bash
# The main job: on a fresh Debian 12 machine, install what Kovra needs, build it, and show one
# host as a control plane drives it: every daemon runs as a process on this machine, a fake
# control plane onboards the node agent and pushes its assignments, and a real Linux guest under
# QEMU boots from a volume of two chunks (8 GiB) replicated on three storage nodes, writes only at
# its start, survives a node failure and is backed up twice (the never-written chunk as zeros);
# the backup is restored into a new volume, which a second guest checks. Everything it starts is
# stopped again, also when a step fails or the script is interrupted (Ctrl-C: it says
# "interrupted" and exits 130), and dies with it when it is killed outright.
#
#   scripts/run-host.sh [kovra-e2e options]     (--help lists them)
#
# The S3 server is moto_server when it is on PATH, otherwise the project's own signature-checking
# server (testing/s3); the run says which.
#
# Environment:
#   KOVRA_BUILD_DIR   build directory (default: build)
#   KOVRA_E2E         an already-built kovra-e2e; when given nothing is installed or built
#                     (the programs it starts are those of its own build)
#   KOVRA_S3_SERVER   moto_server or own: the S3 server to use whatever PATH holds
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${KOVRA_BUILD_DIR:-build}

say() { printf '%s\n' "$*"; }

if [ -n "${KOVRA_E2E:-}" ]; then
  driver=$KOVRA_E2E
  say "==> Using the driver already built: $driver"
else
  say "==> Installing the Debian packages the build and the guest need (scripts/install-deps.sh)"
  bash scripts/install-deps.sh
  say "==> Building the four daemons, the test doubles, the guest program and the driver into $build/"
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target kovra-e2e
  driver=$build/bin/kovra-e2e
fi
if [ "$(id -u)" != 0 ]; then
  say "    Not root: the storage nodes keep their chunks in a plain directory instead of a"
  say "    loop-mounted reflink XFS, where checkpoints and backups may not work."
fi

say ""
# The driver stops everything itself on SIGINT and SIGTERM; exec hands it the signals.
exec "$driver" "$@"
