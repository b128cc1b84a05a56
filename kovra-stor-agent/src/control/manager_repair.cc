#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "kovra/stor_agent/control/repair_loop.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";

bool degraded(const NetworkChunkStore& store) {
  return store.live_replicas() < store.expected_replicas() || store.needs_repair_count() > 0;
}

// The local part of a cycle: End, Idle, or nothing when the store is degraded.
std::optional<RepairCycle> probe(RepairTarget& target) {
  if (target.exited->load()) return RepairCycle::End;
  auto volume = target.volume.lock();
  if (!volume) return RepairCycle::End;
  auto watched = target.watched.lock();
  if (!watched || !degraded(*watched)) return RepairCycle::Idle;
  return std::nullopt;
}

}  // namespace

RepairCycle repair_cycle(RepairTarget& target, kovra::sync::TaskGroup& rings) {
  if (auto settled = probe(target)) return *settled;
  auto volume = target.volume.lock();
  if (!volume) return RepairCycle::End;
  auto watched = target.watched.lock();
  if (!watched) return RepairCycle::Idle;

  std::string id = target.placement.volume_id.to_string();
  kovra::tracing::warn(kTarget, "stor-agent: replica set degraded — rebuilding + reconciling (level-triggered repair)",
                      {{"volume", id},
                       {"replica_down", watched->live_replicas() < watched->expected_replicas()},
                       {"needs_repair", static_cast<uint64_t>(watched->needs_repair_count())}});

  auto fresh = NetworkChunkStore::from_placement(target.placement.volume_id, target.placement.generation,
                                                 target.placement.chunks, VolumeRing::kDeadline, rings);
  if (!fresh) {
    // The connect step's only failure is the quorum check, an I/O error carrying its text.
    kovra::tracing::warn(kTarget, "stor-agent: repair could not reconnect the replica set — retrying",
                        {{"volume", id}, {"error", "io: " + fresh.error().text()}});
    return RepairCycle::RebuildFailed;
  }
  // Replicas the watched store found corrupt are rewritten and read back by the fresh store's
  // activation; until then they count as unmarked there, so that the swap that repairs them runs.
  (*fresh)->inherit_corruption(*watched);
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
  // A stamp takes the volume's next flush number: above every flush the volume has sent.
  NetworkChunkStore::Stamping stamping{[&](uint64_t above) { return volume->take_flush_number_above(above); },
                                       target.placement.size_bytes};
  auto swapped = volume->quiesced_repair_swap(store, old_had_quorum, [&] { return store->activate(stamping); });
  if (!swapped) {
    kovra::tracing::warn(kTarget, "stor-agent: quiesced repair failed to reconcile — retrying",
                        {{"volume", id}, {"error", swapped.error().message()}});
    return RepairCycle::SwapFailed;
  }
  target.watched = store;
  if (degraded(*store)) {
    // Healthier, not healed: a replica is still down, or activation left one out (one that
    // could not be levelled, or whose corrupt extents could not be rewritten and read back).
    kovra::tracing::warn(kTarget, "stor-agent: replica set rebuilt but still degraded — retrying",
                        {{"volume", id},
                         {"replica_down", store->live_replicas() < store->expected_replicas()},
                         {"needs_repair", static_cast<uint64_t>(store->needs_repair_count())}});
    return RepairCycle::Swapped;
  }
  kovra::tracing::info(kTarget, "stor-agent: replica set healed (quiesced reconnect + reconcile) — back to full redundancy",
                      {{"volume", id}, {"old_had_quorum", old_had_quorum}});
  return RepairCycle::Swapped;
}

kovra::Result<void, kovra::sync::TaskError> RepairLoops::add(RepairTarget target) {
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      auto spawned = tasks_.spawn("kovra-stor-repair", [this](std::stop_token stop) { run(stop); });
      if (!spawned) return spawned;
      started_ = true;
    }
  }
  schedule(std::move(target), Clock::now());
  return {};
}

size_t RepairLoops::count() const {
  std::lock_guard lock(mu_);
  return due_.size() + busy_;
}

void RepairLoops::schedule(RepairTarget target, Clock::time_point after) {
  const auto slack = std::chrono::duration_cast<Clock::duration>(kRepairSlack);
  auto at = (after + kRepairPeriod).time_since_epoch();
  at = (at + slack - Clock::duration(1)) / slack * slack;
  std::lock_guard lock(mu_);
  bool first = due_.empty() || Clock::time_point(at) < due_.begin()->first;
  due_.emplace(Clock::time_point(at), std::move(target));
  if (first) wake_.notify_all();
}

void RepairLoops::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // An earlier cycle scheduled meanwhile ends the wait too.
      wake_.wait_until(lock, stop, next, [&] { return due_.empty() || due_.begin()->first < next; });
      continue;
    }
    std::vector<RepairTarget> cycle;
    for (auto now = Clock::now(); !due_.empty() && due_.begin()->first <= now;) {
      cycle.push_back(std::move(due_.begin()->second));
      due_.erase(due_.begin());
    }
    lock.unlock();
    for (auto& target : cycle) {
      auto settled = probe(target);
      if (settled == RepairCycle::End) continue;
      if (settled) {
        schedule(std::move(target), Clock::now());
        continue;
      }
      // Degraded: the rest of the cycle may take seconds (connect timeouts, extent repairs).
      {
        std::lock_guard l(mu_);
        ++busy_;
      }
      auto spawned = tasks_.spawn("kovra-stor-repair", [this, target](std::stop_token) mutable {
        RepairCycle r = repair_cycle(target, rings_);
        {
          std::lock_guard l(mu_);
          --busy_;
        }
        if (r != RepairCycle::End) schedule(std::move(target), Clock::now());
      });
      if (!spawned) {
        // Only while the manager is stopping (or out of threads): the loop ends.
        std::lock_guard l(mu_);
        --busy_;
      }
    }
    lock.lock();
  }
}

}  // namespace kovra::stor_agent
