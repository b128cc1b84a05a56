#include <condition_variable>
#include <mutex>

#include "kovra/stor_agent/control/repair_loop.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";

bool degraded(const NetworkChunkStore& store) {
  return store.live_replicas() < store.expected_replicas() || store.needs_repair_count() > 0;
}

}  // namespace

RepairCycle repair_cycle(RepairTarget& target) {
  if (target.exited->load()) return RepairCycle::End;
  auto volume = target.volume.lock();
  if (!volume) return RepairCycle::End;
  auto watched = target.watched.lock();
  if (!watched || !degraded(*watched)) return RepairCycle::Idle;

  std::string id = target.placement.volume_id.to_string();
  kovra::tracing::warn(kTarget, "stor-agent: replica set degraded — rebuilding + reconciling (level-triggered repair)",
                      {{"volume", id},
                       {"replica_down", watched->live_replicas() < watched->expected_replicas()},
                       {"needs_repair", static_cast<uint64_t>(watched->needs_repair_count())}});

  auto fresh = NetworkChunkStore::from_placement(target.placement.volume_id, target.placement.generation,
                                                 target.placement.chunks);
  if (!fresh) {
    // The connect step's only failure is the quorum check, an I/O error carrying its text.
    kovra::tracing::warn(kTarget, "stor-agent: repair could not reconnect the replica set — retrying",
                        {{"volume", id}, {"error", "io: " + fresh.error().text()}});
    return RepairCycle::RebuildFailed;
  }
  size_t fresh_live = (*fresh)->live_replicas(), old_live = watched->live_replicas();
  size_t fresh_marks = (*fresh)->needs_repair_count(), old_marks = watched->needs_repair_count();
  bool healthier = fresh_live > old_live || fresh_marks < old_marks;
  if (!healthier) {
    kovra::tracing::debug(kTarget,
                         "stor-agent: rebuild no healthier than the current store (replica still down) — not "
                         "disrupting the guest",
                         {{"volume", id}, {"reachable", static_cast<uint64_t>(fresh_live)}});
    return RepairCycle::NotHealthier;
  }
  bool old_had_quorum = watched->has_write_quorum();
  std::shared_ptr<NetworkChunkStore> store = std::move(*fresh);
  auto swapped = volume->quiesced_repair_swap(store, old_had_quorum, [&] { return store->activate(); });
  if (!swapped) {
    kovra::tracing::warn(kTarget, "stor-agent: quiesced repair failed to reconcile — retrying",
                        {{"volume", id}, {"error", swapped.error().message()}});
    return RepairCycle::SwapFailed;
  }
  target.watched = store;
  kovra::tracing::info(kTarget, "stor-agent: replica set healed (quiesced reconnect + reconcile) — back to full redundancy",
                      {{"volume", id}, {"old_had_quorum", old_had_quorum}});
  return RepairCycle::Swapped;
}

void repair_loop(std::stop_token stop, RepairTarget target) {
  std::mutex mu;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // Only stop ends the wait early; the period is the sleep itself.
      if (wake.wait_for(lock, stop, kRepairPeriod, [] { return false; }) || stop.stop_requested()) return;
    }
    if (repair_cycle(target) == RepairCycle::End) return;
  }
}

}  // namespace kovra::stor_agent
