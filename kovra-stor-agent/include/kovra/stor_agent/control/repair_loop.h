// The repair loop of one served volume: every 2 s it looks at the volume's current replicated
// store (no network traffic: only the connections' alive marks and the needs-repair set). While
// a replica connection is down or a (chunk, replica) pair is marked, it builds a fresh store from
// the placement the volume was first served with (same generation, epochs and addresses),
// connecting every replica again; when the fresh store is healthier (more live replicas, or else
// fewer marks) it swaps it in with Volume::quiesced_repair_swap: guest I/O waits while the old
// store is flushed (when it still has write quorum) and the fresh one is activated (lagging
// extents levelled, and the extents a replica returned corrupt rewritten and read back). Otherwise
// the fresh store is dropped and the guest is left undisturbed. A swap is logged as healed only
// when the fresh store has every replica alive and none marked; a fresh store still degraded is
// logged as such, and the cycles that follow treat it as any degraded store.
// Level-triggered: nothing carries from one cycle to the next but the watched store, so a failed
// repair is simply tried again.
//
// The loop holds only weak references to the volume and the watched store, and ends at the first
// cycle boundary after the serving's `exited` flag is set, the volume is gone or stop is
// requested; a cycle under way (a swap included) completes.
//
// RepairLoops runs the loops of all served volumes on one thread ("kovra-stor-repair"), so an
// idle volume costs no thread of its own and one probe every period: a volume's cycle is due one
// period after its previous cycle ended, rounded up to the next multiple of kRepairSlack so that
// cycles due close together share one wake-up (a period is thus 2 s to 2.25 s). A probe that finds
// the store degraded hands the rest of that cycle (reconnect, swap: seconds) to a thread of its
// own, also "kovra-stor-repair", while the other volumes' probes go on; that volume's next cycle
// is due one period after it ends.
//
// Threading: the loops are tasks of the volume manager's TaskGroup (stopping it ends them); they
// take none of the manager's locks. RepairLoops::add may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>

#include "kovra/base/sync/task_group.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/netstore.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

inline constexpr std::chrono::seconds kRepairPeriod{2};
// Cycles due within this of each other run in one wake-up.
inline constexpr std::chrono::milliseconds kRepairSlack{250};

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
  Swapped,        // the fresh store serves the volume now (healed, or still degraded)
  SwapFailed,     // the old store's flush or the fresh store's activation failed; the old store stays
};

// One cycle, without the sleep that precedes it. The fresh store's ring is a task of `rings`.
RepairCycle repair_cycle(RepairTarget& target, kovra::sync::TaskGroup& rings = VolumeRing::process_threads());

class RepairLoops {
 public:
  // The loops are tasks of `tasks`; the rings of the stores they build, of `rings`.
  explicit RepairLoops(kovra::sync::TaskGroup& tasks, kovra::sync::TaskGroup& rings = VolumeRing::process_threads())
      : tasks_(tasks), rings_(rings) {}
  RepairLoops(const RepairLoops&) = delete;
  RepairLoops& operator=(const RepairLoops&) = delete;

  // Starts the loop of `target`: its first cycle one period from now. Fails only when the
  // scheduling thread cannot be started (the group is stopping, or no thread is left).
  kovra::Result<void, kovra::sync::TaskError> add(RepairTarget target);
  // Loops that have not ended (a cycle under way included).
  size_t count() const;

 private:
  using Clock = std::chrono::steady_clock;
  void schedule(RepairTarget target, Clock::time_point after);
  void run(const std::stop_token& stop);

  kovra::sync::TaskGroup& tasks_;
  kovra::sync::TaskGroup& rings_;
  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::multimap<Clock::time_point, RepairTarget> due_;
  size_t busy_ = 0;  // loops whose cycle runs on a thread of its own
  bool started_ = false;
};

}  // namespace kovra::stor_agent
