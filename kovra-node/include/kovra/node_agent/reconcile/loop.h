// The reconcile loop: the agent's "reconcile" task. It waits for a new assignment or
// the resync interval, applies the control-plane placement, runs one pass at a time on
// the newest slice, and publishes the pass's observation only when it differs from what
// it published last (or a volume is not settled), then announces the slice's generation
// on the applied-generation watch. A failed pass is retried after 1 s, doubling on each
// further failure up to the resync interval; a new assignment ends any wait at once.
//
// No pass runs before the first wake: an assignment held when the loop starts counts as
// seen and is first levelled when the resync interval elapses.
//
// Threading: runs on the agent's "reconcile" task until its stop token is raised (a
// pass in flight then has its daemon calls cancelled and publishes nothing). The
// observed-state slot is locked only to replace its value.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

enum class Wake { Changed, Elapsed, Ended };

using DesiredChanges = sync::watch::Receiver<std::optional<kovra::node::NodeAssignment>>;

struct LoopSettings {
  std::chrono::milliseconds resync{std::chrono::seconds(30)};
  std::chrono::milliseconds first_retry{std::chrono::seconds(1)};
  CallLimits limits;
  PassFn pass = reconcile_with_events;
  // Waits until the desired slice changes (Changed), `delay` elapses (Elapsed), or the
  // channel closes or stop is requested (Ended). By default a real wait on the channel.
  std::function<Wake(DesiredChanges&, std::chrono::milliseconds delay, std::stop_token)> wait;

  // The defaults, with the resync interval read now from KOVRA_RESYNC_INTERVAL_SECS.
  static LoopSettings from_env();
};

void reconcile_loop(ReconcileLoopContext ctx, LoopSettings settings);
// With LoopSettings::from_env().
void reconcile_loop(ReconcileLoopContext ctx);

// Whether a successful pass's observation is published: unless it equals the last one
// published (generation, leader term, every list, storage facet, system observation)
// and every volume in it is settled (all expected replicas reachable, none needing
// repair, write quorum held).
bool should_publish(const std::optional<ObservedState>& last, const ObservedState& observed);

// A duration in the compact notation of the loop's messages: "1s", "1m 4s", "250ms".
std::string compact_duration(std::chrono::milliseconds d);

}  // namespace kovra::node_agent
