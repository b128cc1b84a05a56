// The guest soak: a Linux guest under QEMU (software emulation) whose disk is a volume of the
// storage agent (vhost-user-blk, QEMU reconnecting), replicated on three storage nodes, all real
// daemons on loopback. The guest keeps an ext4 file system on it and writes small files, each
// fsync'd with its directory; a file counts only once both fsyncs have succeeded. One cycle is one
// boot of the guest with one fault while it writes (the agent stopped, terminated or killed, a
// storage node killed, stopped or filled); every few cycles the boot makes a new file system first.
// At every boot the guest replays the journal (mount), runs `e2fsck -fn` and reads back every
// file counted since the file system was made: the first boot after a cycle checks what that
// cycle's fault did. A last boot checks the last cycle.
//
// The plans come from a generator seeded by `seed` alone (guest_plan.h), so a run with the same
// seed replays the same faults at the same moments (what the guest's I/O meets in between
// depends on timing). A failure report names the cycle and its fault, the files lost, what
// e2fsck said and what the guest's kernel said, and keeps the run's logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "guest_plan.h"

namespace kovra::testing::soak {

struct GuestSoakOptions {
  uint64_t cycles = 300;
  uint64_t seed = 0;
  std::string agentd;         // the storage agent daemon
  std::string noded;          // the storage node daemon
  std::string guest_program;  // the guest's workload (kovra-guest-disk)
  uint64_t mkfs_every = 4;    // a new file system at cycle 1 and every this many cycles
  uint64_t volume_mib = 512;
  uint64_t journal_mib = 0;  // the new file systems' journal (0: mke2fs's default)
  int smp = 2;
  int mem_mib = 256;
  std::vector<GuestFault> faults;  // the kinds drawn from (empty: all)
  bool keep_run_dir = false;
  std::filesystem::path work_dir;  // where the run's directory goes (empty: the temporary directory)
};

// Runs the campaign, printing every cycle and a summary; 0 when no counted file was lost and
// e2fsck found the file system clean at every boot, 1 otherwise, 130 when SIGINT, SIGTERM or
// SIGHUP ended it early (after the cycle under way, which is checked by one more boot like any
// other). Every way out stops QEMU, the agent and the storage nodes and unmounts their file
// systems.
int run_guest_campaign(const GuestSoakOptions& options);

}  // namespace kovra::testing::soak
