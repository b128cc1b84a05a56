// The repair loop of one served volume: every 2 s it looks at the volume's current replicated
// store (no network traffic: only the connections' alive marks and the needs-repair set). While
// a replica connection is down or a (chunk, replica) pair is marked, it builds a fresh store from
// the placement the volume was first served with (same generation, epochs and addresses),
// connecting every replica again; when the fresh store is healthier (more live replicas, or else
// fewer marks) it swaps it in with Volume::quiesced_repair_swap: guest I/O waits while the old
// store is flushed (when it still has write quorum) and the fresh one is activated (lagging
// extents levelled). Otherwise the fresh store is dropped and the guest is left undisturbed.
// Level-triggered: nothing carries from one cycle to the next but the watched store, so a failed
// repair is simply tried again.
//
// The loop holds only weak references to the volume and the watched store, and ends at the first
// cycle boundary after the serving's `exited` flag is set, the volume is gone or stop is
// requested; a cycle under way (a swap included) completes.
//
// Threading: the loop runs on its own thread (a task of the volume manager's TaskGroup); it takes
// none of the manager's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/netstore.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

inline constexpr std::chrono::seconds kRepairPeriod{2};

struct RepairTarget {
  VolumePlacement placement;                       // as the volume was first served; cloned per rebuild
  std::weak_ptr<Volume> volume;
  std::weak_ptr<NetworkChunkStore> watched;        // replaced after each successful swap
  std::shared_ptr<const std::atomic<bool>> exited;  // the serving's flag
};

enum class RepairCycle {
  End,            // exited, or the volume is gone: the loop ends
  Idle,           // healthy, or the watched store is gone
  RebuildFailed,  // the fresh store could not reach a majority of some chunk
  NotHealthier,   // the fresh store was dropped
  Swapped,        // the fresh store serves the volume now
  SwapFailed,     // the old store's flush or the fresh store's activation failed; the old store stays
};

// One cycle, without the sleep that precedes it.
RepairCycle repair_cycle(RepairTarget& target);

// Cycles every kRepairPeriod (the first after one period) until repair_cycle says End or stop is
// requested.
void repair_loop(std::stop_token stop, RepairTarget target);

}  // namespace kovra::stor_agent
