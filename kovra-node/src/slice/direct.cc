/*
 * Runs the reconcile pass against a slice read from a local file, either once or at a fixed
 * interval until stop is requested. The slice is loaded a single time before the loop, so later
 * edits to the file take effect only after a restart. Each pass gets a new event sink, liveness
 * table and rollback memory, while the backup memory lives outside the loop and is shared by all
 * passes. A failed pass is logged, and it ends the run only in once mode.
 */
#include "kovra/node_agent/slice/direct.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/slice/slice.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node";

// Sleeps `secs` seconds; false when stop was requested first.
bool sleep_secs(uint64_t secs, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  // The mutex and condition variable are local and nobody notifies them; they exist so that the
  // wait can end on the stop token. The predicate is constantly false, so the wait ends at the
  // deadline or on a stop request, and the second test tells the two apart.
  std::unique_lock lock(mu);
  return !cv.wait_until(lock, stop, deadline_after(std::chrono::steady_clock::now(), secs), [] { return false; }) &&
         !stop.stop_requested();
}

}  // namespace

void log_converged(const ObservedState& observed) {
  kovra::tracing::info(kTarget, "converged",
                      {{"generation", observed.generation},
                       {"leader_term", observed.leader_term},
                       {"volumes", observed.volumes.size()},
                       {"nics", observed.nics.size()},
                       {"vms", observed.vms.size()}});
  for (const auto& v : observed.volumes) {
    kovra::tracing::info(kTarget, "  volume serving",
                        {{"volume", v.volume_id},
                         {"path", v.path},
                         {"replicas", fmt::format("{}/{}", v.reachable_replicas, v.expected_replicas)},
                         {"quorum", v.has_write_quorum}});
  }
  for (const auto& n : observed.nics) {
    kovra::tracing::info(kTarget, "  vnic ready", {{"nic", n.nic_id}, {"socket", n.socket_path}});
  }
  for (const auto& vm : observed.vms) {
    kovra::tracing::info(kTarget, "  vm converged", {{"vm", vm.vm_id}, {"running", vm.running}});
  }
}

std::expected<void, ErrorChain> run_direct(Daemons daemons, const DirectOptions& options, std::stop_token stop,
                                           const PassFn& pass) {
  auto slice = load_slice(options.slice);
  if (!slice) {
    return std::unexpected(ErrorChain(fmt::format("loading slice from {}", options.slice.string()), {slice.error()}));
  }
  // What the backup step remembers (jobs skipped pass after pass, freezes left behind) carries
  // from one pass to the next.
  BackupMemory backups;
  for (;;) {
    EventSink events;
    TargetLiveness liveness;
    RollbackMemory rollbacks;
    PassInputs inputs{daemons, *slice, events, liveness, rollbacks, backups, std::nullopt, std::nullopt,
                      options.gc, options.limits, stop};
    auto observed = pass(inputs);
    if (observed) {
      log_converged(*observed);
    } else {
      kovra::tracing::error(kTarget, "reconcile failed", {{"error", observed.error().message()}});
    }
    if (options.once) {
      // In once mode the caller receives the error of the pass; in the loop it is only logged
      // above and the next pass tries again.
      if (!observed) return std::unexpected(ErrorChain::from(observed.error()).context("reconcile failed"));
      return {};
    }
    // A stop request during the sleep is a normal end, so the result is success even if the last
    // pass failed.
    if (!sleep_secs(options.interval_secs, stop)) return {};
  }
}

}  // namespace kovra::node_agent
