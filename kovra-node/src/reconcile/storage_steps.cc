// The storage node's and storage agent's steps of the pass besides disk serving and
// checkpoints: the own-chunks keep-set, in-place rollbacks with the release of a stale
// serving, and serving health.
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/reconcile/chunks.h"
#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/reconcile/storage.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

// The volume ids of a ReportVolumes answer; the status when the poll failed.
std::expected<std::set<std::string>, grpc::Status> served_now(const Pass& pass) {
  auto call = pass.call();
  auto report = pass.in.daemons.storage.report_volumes(kovra::storage::ReportVolumesRequest(), call.get());
  if (!report) return std::unexpected(report.error());
  std::set<std::string> ids;
  for (const auto& h : report->volumes()) ids.insert(h.volume_id());
  return ids;
}

// Whether the owner's live state lets its serving go: none when it may, else the refusal.
template <typename Resp, typename Stub, typename Req>
std::optional<std::string> still_running(const Pass& pass, Stub& stub,
                                         grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                         std::string_view kind, const std::string& id) {
  // Asks the daemon for the owner's actual state, which can lag behind the slice. An owner the
  // daemon does not know cannot be using the disk, so NOT_FOUND allows the release; any other
  // failure refuses it, because silence proves nothing.
  Req req;
  req.set_id(id);
  auto live = stub_call(pass, stub, method, req);
  if (!live) {
    if (live.error().error_code() == grpc::StatusCode::NOT_FOUND) return std::nullopt;
    return fmt::format("cannot ask the vmm about {} {}: {}", kind, id, live.error().error_message());
  }
  // The cast to int lets one template compare the state of both the VM and the pod answer.
  if (static_cast<int>(live->state()) == 3) {
    return fmt::format("the owner {} {} is still RUNNING at the vmm (its stop lands later in this pass); the serving "
                       "is not stale yet",
                       kind, id);
  }
  return std::nullopt;
}

// The split decides what the caller remembers: RolledBack and NotCompleted are recorded and settle
// the request, while NotPerformed leaves no record, so a later pass tries again.
enum class Attempt { RolledBack, NotCompleted, NotPerformed };

struct AttemptResult {
  Attempt kind;
  std::string reason;
};

// Runs the checks that need no daemon first, then proves the disk is unserved, and only then asks
// the storage node to restore. `chunk_count` is written once the chunk list is known; on the
// earlier returns it keeps the caller's value.
AttemptResult attempt_rollback(const Pass& pass, const kovra::node::NodeVolume& volume,
                               const std::optional<std::set<std::string>>& served, size_t& chunk_count) {
  const std::string& checkpoint = volume.restore_checkpoint_id();
  if (!volume.local()) {
    return {Attempt::NotCompleted,
            "not a local disk — its chunks live on other nodes' Downstairs, so this node cannot roll it back"};
  }
  // The canonical form, not the id as received, is what the restore request carries further down.
  auto simple = canonical_uuid(checkpoint);
  if (!simple) {
    return {Attempt::NotCompleted,
            fmt::format("checkpoint id {} is not a uuid, so it names no reflink on disk", kovra::text::quoted(checkpoint))};
  }
  std::vector<std::string> chunk_ids = chunk_ids_of(volume);
  chunk_count = chunk_ids.size();
  if (chunk_ids.empty()) {
    return {Attempt::NotCompleted, "the disk has no addressable chunks (unparseable wire uuid, or no placed chunks)"};
  }
  // An absent set means the poll failed, which differs from an empty set, where the agent answered
  // and serves nothing. Only the latter is evidence that the disk is free.
  if (!served) {
    return {Attempt::NotPerformed,
            "cannot prove the disk is unserved (the stor-agent's ReportVolumes poll failed); refusing to roll back a "
            "disk that may be live"};
  }
  // The set dates from the start of the step and is not updated after a release;
  // release_stale_serving polls again itself before it reports success.
  if (served->contains(volume.volume_id())) {
    if (auto refused = release_stale_serving(pass, volume)) return {Attempt::NotPerformed, std::move(*refused)};
  }

  // The restore runs under the rollback deadline instead of the limits that pass.call() gives the
  // other requests, and the stop token can still cut it short.
  const std::chrono::seconds deadline = pass.in.rollbacks.deadline();
  kovra::storage::RestoreCheckpointRequest req;
  for (const auto& id : chunk_ids) req.add_chunk_ids(id);
  req.set_checkpoint_id(*simple);
  CallLimits limits{saturating_millis(deadline)};
  DaemonCall call(limits, pass.in.stop);
  auto answer = pass.in.daemons.stor_node.restore_checkpoint(req, call.get());
  if (!answer) {
    const auto code = answer.error().error_code();
    // Either code leaves the chunks in an unknown state, so the result is a failure, not a retry.
    // A cancellation caused by shutdown also lands here, but the caller checks the stop token
    // before recording anything.
    if (code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED) {
      return {Attempt::NotCompleted,
              fmt::format("RestoreCheckpoint did not answer within {}s — the rollback may be incomplete and the disk "
                          "MIXED; it is not served while this request stands",
                          deadline.count())};
    }
    return {Attempt::NotCompleted, fmt::format("RestoreCheckpoint failed: {}", answer.error().error_message())};
  }
  // A successful answer is not enough: every chunk that was sent must be named in it. With 8
  // chunks sent and 7 confirmed, the result is NotCompleted and the message reads "rolled back 7
  // of 8 chunks (1 missing, ...)".
  std::set<std::string> restored(answer->restored_chunk_ids().begin(), answer->restored_chunk_ids().end());
  std::vector<std::string> missing;
  for (const auto& id : chunk_ids) {
    if (!restored.contains(id)) missing.push_back(id);
  }
  if (missing.empty()) return {Attempt::RolledBack, ""};
  return {Attempt::NotCompleted,
          fmt::format("rolled back {} of {} chunks ({} missing, e.g. {}) — a partial roll-back leaves the disk half at "
                      "one point in time and half at another, so this is a failure, not a partial success",
                      chunk_ids.size() - missing.size(), chunk_ids.size(), missing.size(), missing.front())};
}

void report_rollback(Pass& pass, const RollbackOutcome& outcome) {
  kovra::node::RollbackObserved& entry = pass.observed.rollbacks.emplace_back();
  entry.set_checkpoint_id(outcome.checkpoint_id);
  entry.set_completed(outcome.ok);
  entry.set_error(outcome.message);
}

}  // namespace

// Each call sends the full derived set rather than a difference. A failed push is only logged at
// debug level and does not stop the caller.
void push_own_chunks(Pass& pass) {
  Daemons& daemons = pass.in.daemons;
  kovra::storage::OwnChunksRequest req;
  for (auto& chunk : derive_owned_chunks(pass.in.slice, daemons.stor_data_addr)) *req.add_chunks() = std::move(chunk);
  // With collection off the pass takes nothing away: the storage node reclaims no chunk the
  // set leaves out, yet still learns the chunks' peers, without which it cannot have their
  // copies of a deleted checkpoint dropped.
  req.set_no_reclaim(!pass.in.gc);
  auto call = pass.call();
  auto answer = daemons.stor_node.own_chunks(req, call.get());
  if (!answer) {
    kovra::tracing::debug(kTarget, "own_chunks push skipped (no reachable stor-node?)",
                         {{"error", status_text(answer.error())}, {"count", req.chunks_size()}});
  }
}

// Returns nothing once the disk is confirmed unserved, otherwise the reason for refusing. Checks
// run from the desired state in the slice to the owner's live state, and RemoveVolume is sent only
// after both allow it, so a disk in use is not pulled from under its guest.
std::optional<std::string> release_stale_serving(const Pass& pass, const kovra::node::NodeVolume& volume) {
  const DiskOwner owner = owner_of(pass.in.slice, volume.volume_id());
  switch (owner.kind) {
    case DiskOwner::Kind::OwnedByVm:
      if (owner.vm->running()) {
        return "the owner VM is desired RUNNING in this slice — a rollback is an offline operation; refusing to take "
               "the disk away from it";
      }
      // A slice that wants the VM stopped does not mean it has stopped, since the stop is applied
      // later in the same pass. Without this question the serving could be removed while the guest
      // still writes.
      if (auto refused = still_running(pass, *pass.in.daemons.vmm, &kovra::VmService::Stub::GetVm, "VM", owner.vm->id())) {
        return refused;
      }
      break;
    case DiskOwner::Kind::OwnedByPod:
      if (owner.pod->running()) {
        return "the owner pod is desired RUNNING in this slice — a rollback is an offline operation; refusing to take "
               "the disk away from it";
      }
      // Same live check as for a VM, put to the pod service.
      if (auto refused = still_running(pass, *pass.in.daemons.pods, &kovra::PodService::Stub::GetPod, "pod", owner.pod->id())) {
        return refused;
      }
      break;
    case DiskOwner::Kind::Contested:
      return "a VM and a pod in this slice both name this disk — refusing to touch a disk whose owner is contradictory "
             "(ADR-0058 D2: exactly one owner)";
    // With no owner in the slice there is nobody to ask, so the release goes ahead directly.
    case DiskOwner::Kind::Unowned: break;
  }

  kovra::tracing::warn(kTarget,
                      "the stor-agent still serves this disk although its owner is not running — releasing the stale "
                      "serving so the requested rollback can proceed",
                      {{"volume", volume.volume_id()}});
  kovra::storage::RemoveVolumeRequest remove;
  remove.set_volume_id(volume.volume_id());
  {
    // The inner scope ends this call before served_now opens its own.
    auto call = pass.call();
    auto removed = pass.in.daemons.storage.remove_volume(remove, call.get());
    if (!removed) return fmt::format("could not release the stale serving: {}", removed.error().error_message());
  }
  // RemoveVolume succeeding is not taken as proof. The agent is polled again, and both a failed
  // poll and a volume still listed count as refusals.
  auto served = served_now(pass);
  if (!served) {
    return fmt::format("cannot re-confirm the disk is unserved after RemoveVolume: {}", served.error().error_message());
  }
  if (served->contains(volume.volume_id())) return "the stor-agent still reports this disk as served after RemoveVolume";
  return std::nullopt;
}

// Handles each volume that asks for a checkpoint: a remembered outcome is reported again,
// otherwise one attempt is made. Pruning comes first, so an outcome whose request has gone cannot
// answer for a new one.
void roll_back_in_place(Pass& pass) {
  RollbackMemory& memory = pass.in.rollbacks;
  memory.prune(pass.in.slice);
  const auto& volumes = pass.in.slice.volumes();
  // Without any request the step ends here and spares the agent a poll.
  if (std::none_of(volumes.begin(), volumes.end(), [](const auto& v) { return v.has_restore_checkpoint_id(); })) return;

  // One poll serves all volumes of this step. It stays empty on failure, and attempt_rollback then
  // refuses instead of assuming the disk is free.
  std::optional<std::set<std::string>> served;
  if (auto polled = served_now(pass)) {
    served = std::move(*polled);
  } else {
    kovra::tracing::warn(kTarget, "rollback: ReportVolumes poll failed; this pass has no evidence the disk is unserved",
                        {{"error", status_text(polled.error())}});
  }

  for (const auto& volume : volumes) {
    if (!volume.has_restore_checkpoint_id()) continue;
    const std::string& id = volume.volume_id();
    const std::string& checkpoint = volume.restore_checkpoint_id();
    // The hold is set before the memory lookup and before the attempt, so it covers the volume for
    // as long as the request stands, whether the rollback succeeded, failed or has yet to run.
    pass.tables.holds.rolling_back.insert(id);
    const DiskOwner owner = owner_of(pass.in.slice, id);
    // A recorded failure is final for this checkpoint: it is reported on later passes but not
    // attempted again until the request is withdrawn or names another checkpoint.
    if (const RollbackOutcome* known = memory.outcome(id, checkpoint)) {
      report_rollback(pass, *known);
      continue;
    }

    size_t chunks = 0;
    AttemptResult result = attempt_rollback(pass, volume, served, chunks);
    // A pass cut short by shutdown cancelled the call: nothing is known, nothing kept.
    if (pass.in.stop.stop_requested()) return;
    switch (result.kind) {
      case Attempt::RolledBack: {
        kovra::tracing::info(kTarget, "rolled the disk back to its checkpoint (in place)",
                            {{"volume", id}, {"checkpoint", checkpoint}, {"chunks", chunks}});
        narrate_owner(pass.in.events, owner, "info", "", fmt::format("disk rolled back to checkpoint {}", checkpoint));
        RollbackOutcome outcome{checkpoint, "", true};
        memory.record(id, outcome);
        report_rollback(pass, outcome);
        break;
      }
      case Attempt::NotCompleted: {
        kovra::tracing::error(kTarget, "checkpoint rollback did NOT complete",
                             {{"volume", id}, {"checkpoint", checkpoint}, {"reason", result.reason}});
        narrate_owner(pass.in.events, owner, "error", "rollback",
                      fmt::format("rollback to checkpoint {} did not complete: {}", checkpoint, result.reason));
        RollbackOutcome outcome{checkpoint, result.reason, false};
        // Recording the failure keeps the next pass from starting a second restore over a disk
        // that may be half rolled back.
        memory.record(id, outcome);
        report_rollback(pass, outcome);
        break;
      }
      case Attempt::NotPerformed:
        // Nothing is recorded or added to the observed rollbacks here; the refusal shows only in
        // the log and in the owner's event.
        kovra::tracing::warn(kTarget, "checkpoint rollback not performed this pass; retrying on the next level pass",
                            {{"volume", id}, {"checkpoint", checkpoint}, {"reason", result.reason}});
        narrate_owner(pass.in.events, owner, "warn", "rollback",
                      fmt::format("rollback to checkpoint {} not performed: {}", checkpoint, result.reason));
        break;
    }
  }
}

namespace {

// Says once (WARN) when a served volume's guest starts having every flush fail, and once (INFO)
// when that ends, however many passes see it meanwhile.
void note_guest_cache(const std::string& volume_id, const std::string& lost) {
  // The set outlives the pass, which is how repeats are recognised; the mutex guards it across
  // threads. The insert and erase results report a change: reasons "x", "x", "" on three passes
  // give one warning, then silence, then one info line.
  static std::mutex mu;
  static std::set<std::string> noted;
  std::lock_guard lock(mu);
  if (!lost.empty() && noted.insert(volume_id).second) {
    kovra::tracing::warn(kTarget, "storage agent: a served volume's guest cannot flush",
                         {{"volume", volume_id}, {"why", lost}});
  } else if (lost.empty() && noted.erase(volume_id) > 0) {
    kovra::tracing::info(kTarget, "storage agent: a served volume's guest flushes again", {{"volume", volume_id}});
  }
}

}  // namespace

void observe_serving_health(Pass& pass) {
  // Cleared before the poll, so that a failure leaves no value at all rather than a set from
  // earlier. Later readers can thus tell "unknown" from "nothing served".
  pass.tables.served_volumes.reset();
  auto call = pass.call();
  auto report = pass.in.daemons.storage.report_volumes(kovra::storage::ReportVolumesRequest(), call.get());
  if (!report) {
    kovra::tracing::debug(kTarget, "ReportVolumes poll failed; skipping serving health this pass",
                         {{"error", status_text(report.error())}});
    return;
  }
  std::set<std::string> served;
  for (const auto& h : report->volumes()) {
    served.insert(h.volume_id());
    VolumeEntry& entry = pass.observed.volumes.emplace_back();
    entry.volume_id = h.volume_id();
    entry.path = h.path();
    entry.reachable_replicas = h.reachable_replicas();
    entry.expected_replicas = h.expected_replicas();
    entry.needs_repair = h.needs_repair();
    entry.has_write_quorum = h.has_write_quorum();
    note_guest_cache(h.volume_id(), h.guest_cache_lost());
    if (h.has_hydration()) {
      const auto& p = h.hydration();
      // Hydration is attached only while it has something to say: 7 of 10 chunks or a non-empty
      // error is kept, whereas 10 of 10 with no error and no hydration running is left out.
      if (p.hydrating() || !p.error().empty() || p.hydrated_chunks() < p.total_chunks()) {
        entry.hydration = HydrationEntry{p.error(), p.hydrated_chunks(), p.total_chunks()};
      }
    }
  }
  // Assigned after the whole report has been read, so the table holds a complete set or none; an
  // empty set means the agent answered and serves nothing.
  pass.tables.served_volumes = std::move(served);
}

}  // namespace kovra::node_agent
