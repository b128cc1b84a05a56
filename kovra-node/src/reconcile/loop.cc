/*
 * Drives the node's reconcile loop: it waits for a change of the desired state or a timeout,
 * applies the control-plane placement, runs one pass over the current slice and stores the result
 * in the shared slot under its mutex. A failed pass shortens the next wait to a retry delay that
 * doubles up to the resync interval; a good pass goes back to the resync interval. The wait
 * reports a stop as the end of the loop, and the stop token is read again after the pass, before
 * its result is stored.
 */
#include "kovra/node_agent/reconcile/loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/reconcile/placement.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kovra_node::agent";

// A reported change is returned before the stop token or the channel is looked at. When no change
// came, the stop and closed checks tell the end of the loop from a deadline that simply passed.
Wake wait_on_channel(DesiredChanges& changes, milliseconds delay, std::stop_token stop) {
  if (changes.changed_until(saturating_after(Clock::now(), delay), stop)) return Wake::Changed;
  if (stop.stop_requested() || changes.closed()) return Wake::Ended;
  return Wake::Elapsed;
}

bool settled(const VolumeEntry& v) {
  return v.reachable_replicas >= v.expected_replicas && v.needs_repair == 0 && v.has_write_quorum;
}

void apply_placement(const ReconcileLoopContext& ctx, const kovra::node::NodeAssignment& slice) {
  auto state_dir = ctx.state_dir->get();
  // Without a state directory the placement is skipped for this round; both directories are read
  // afresh each time, so one that is set later is picked up.
  if (!state_dir) return;
  auto data_dir = ctx.cplane_data_dir->get().value_or(cplane_data_dir_setting());
  // A slice without a control-plane assignment is handed on as null instead of being skipped here.
  auto applied = apply_control_plane_placement(data_dir, *state_dir,
                                               slice.has_control_plane() ? &slice.control_plane() : nullptr, ctx.stop);
  // A failure is only logged and the pass still runs; a false result is silent.
  if (!applied) {
    kovra::tracing::warn(kTarget, "could not apply the control-plane placement", {{"error", applied.error()}});
  } else if (*applied) {
    kovra::tracing::info(kTarget, "control-plane placement converged on this host",
                        {{"assigned", slice.has_control_plane()}});
  }
}

}  // namespace

LoopSettings LoopSettings::from_env() {
  LoopSettings s;
  const uint64_t secs = resync_interval_secs();
  // The largest number of whole seconds whose milliseconds still fit the signed counter. The clamp
  // comes before the multiplication, which therefore cannot overflow; 30 seconds become 30000 ms.
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  s.resync = milliseconds(static_cast<milliseconds::rep>(std::min(secs, kMaxSecs)) * 1000);
  return s;
}

bool should_publish(const std::optional<ObservedState>& last, const ObservedState& observed) {
  if (!last || !(*last == observed)) return true;
  // An unchanged observation is still published while some volume is short of replicas, needs
  // repair or lacks its write quorum. With no volumes all_of is true, so an equal observation is
  // held back.
  return !std::all_of(observed.volumes.begin(), observed.volumes.end(), settled);
}

// Splits the duration from the largest unit down and leaves out units that come to zero: 90500 ms
// gives "1m 30s 500ms", and 3600500 ms gives "1h 500ms".
std::string compact_duration(milliseconds d) {
  if (d.count() <= 0) return "0s";
  struct Unit {
    int64_t ms;
    const char* suffix;
  };
  constexpr Unit kUnits[] = {{86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1'000, "s"}, {1, "ms"}};
  std::string out;
  int64_t left = d.count();
  for (const auto& u : kUnits) {
    if (left < u.ms) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", left / u.ms, u.suffix);
    left %= u.ms;
  }
  return out;
}

void reconcile_loop(ReconcileLoopContext ctx) { reconcile_loop(std::move(ctx), LoopSettings::from_env()); }

void reconcile_loop(ReconcileLoopContext ctx, LoopSettings settings) {
  if (!settings.wait) settings.wait = wait_on_channel;
  // Kept for the loop's whole life: dedupe keys, rollback outcomes, what the backup step
  // remembers and liveness times carry from one pass to the next.
  EventSink events(ctx.events, ctx.history);
  TargetLiveness liveness;
  RollbackMemory rollbacks;
  BackupMemory backups;
  const PublishHandle publish{ctx.observed, ctx.progress};
  std::optional<ObservedState> last;
  // Capped so that a retry does not wait longer than an ordinary resync.
  const milliseconds first_retry = std::min(settings.first_retry, settings.resync);
  milliseconds retry = first_retry;
  milliseconds next_wait = settings.resync;

  for (;;) {
    if (settings.wait(ctx.desired_changes, next_wait, ctx.stop) == Wake::Ended) return;
    auto slice = ctx.desired.current();
    // With no slice yet, the loop waits again with the same delay.
    if (!slice) continue;
    apply_placement(ctx, *slice);

    const auto started = Clock::now();
    PassInputs inputs{ctx.daemons, *slice, events,          liveness, rollbacks, backups, ctx.state_dir->get(),
                      publish,     ctx.gc, settings.limits, ctx.stop};
    auto result = settings.pass(inputs);
    // A pass cut short by the stop saw its calls cancelled: nothing of it is published.
    if (ctx.stop.stop_requested()) return;

    if (!result) {
      kovra::tracing::warn(kTarget, fmt::format("reconcile failed at G={} (retry in {}): {}", slice->generation(),
                                                compact_duration(retry), result.error().message()));
      next_wait = retry;
      // Comparing with half the interval before doubling keeps the delay within the resync
      // interval and the product from overflowing: with a resync of 60 s, 20 s becomes 40 s, and
      // 40 s becomes 60 s.
      retry = retry > settings.resync / 2 ? settings.resync : retry * 2;
      continue;
    }
    const double pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    kovra::tracing::debug(kTarget, "reconcile-pass-timing", {{"g", slice->generation()}, {"pass_ms", pass_ms}});
    retry = first_retry;
    next_wait = settings.resync;
    if (!should_publish(last, *result)) continue;
    {
      std::lock_guard lock(ctx.observed->mu);
      // Copied, not moved, because `last` takes the original below for the next comparison.
      ctx.observed->state = *result;
    }
    // Sent after the slot is filled and unlocked, so a receiver woken by it finds this observation
    // or a later one.
    if (ctx.applied_generation.receiver_count() > 0) ctx.applied_generation.send(slice->generation());
    last = std::move(*result);
  }
}

}  // namespace kovra::node_agent
