// The checkpoint and backup steps of the pass: checkpoints listed, taken and reclaimed
// per local volume, and backups frozen, shipped and reported.
#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/node_agent/reconcile/backups.h"
#include "kovra/node_agent/reconcile/chunks.h"
#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/reconcile/storage.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

// The keys of a list of checkpoint ids.
std::set<std::string> keys_of(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& id : ids) out.insert(checkpoint_key(id));
  return out;
}

// Whether the disk is to be treated as served: yes unless this pass's serving poll
// succeeded without it.
bool treated_as_served(const Pass& pass, const std::string& volume_id) {
  const auto& served = pass.tables.served_volumes;
  return !served || served->contains(volume_id);
}

std::expected<void, grpc::Status> checkpoint_through_agent(const Pass& pass, const std::string& volume_id,
                                                           const std::string& checkpoint_id) {
  kovra::storage::CheckpointVolumeRequest req;
  req.set_volume_id(volume_id);
  req.set_checkpoint_id(checkpoint_id);
  auto call = pass.call();
  auto answer = pass.in.daemons.storage.checkpoint_volume(req, call.get());
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<kovra::storage::TakeCheckpointResponse, grpc::Status> take_on_node(const Pass& pass,
                                                                                 const std::vector<std::string>& chunk_ids,
                                                                                 const std::string& checkpoint_id) {
  kovra::storage::TakeCheckpointRequest req;
  for (const auto& id : chunk_ids) req.add_chunk_ids(id);
  req.set_checkpoint_id(checkpoint_id);
  auto call = pass.call();
  return pass.in.daemons.stor_node.take_checkpoint(req, call.get());
}

std::expected<void, grpc::Status> delete_on_node(const Pass& pass, const std::vector<std::string>& chunk_ids,
                                                 const std::string& checkpoint_id) {
  kovra::storage::DeleteCheckpointRequest req;
  for (const auto& id : chunk_ids) req.add_chunk_ids(id);
  req.set_checkpoint_id(checkpoint_id);
  auto call = pass.call();
  auto answer = pass.in.daemons.stor_node.delete_checkpoint(req, call.get());
  if (!answer) return std::unexpected(answer.error());
  return {};
}

void level_volume_checkpoints(Pass& pass, const kovra::node::NodeVolume& volume, const std::vector<std::string>& chunk_ids) {
  const std::string& volume_id = volume.volume_id();
  auto observed = observe_checkpoints(pass, chunk_ids);
  if (!observed) {
    kovra::tracing::debug(kTarget, "ListCheckpoints failed; skipping checkpoint reconcile this pass",
                         {{"volume", volume_id}, {"error", status_text(observed.error())}});
    return;
  }
  const std::set<std::string> desired = keys_of(volume.desired_checkpoint_ids());
  const std::set<std::string> pending = keys_of(volume.pending_checkpoint_ids());
  const bool served = treated_as_served(pass, volume_id);

  // Takes: every pending id that is desired and not present, once, in its own spelling.
  std::set<std::string> attempted;
  for (const auto& id : volume.pending_checkpoint_ids()) {
    const std::string key = checkpoint_key(id);
    if (!desired.contains(key) || observed->present.contains(key) || !attempted.insert(key).second) continue;
    std::expected<void, grpc::Status> taken;
    if (served) {
      taken = checkpoint_through_agent(pass, volume_id, id);
    } else if (auto answer = take_on_node(pass, chunk_ids, id); !answer) {
      taken = std::unexpected(answer.error());
    }
    if (taken) {
      kovra::tracing::info(kTarget, "took checkpoint", {{"volume", volume_id}, {"checkpoint", id}, {"served", served}});
    } else {
      kovra::tracing::warn(kTarget, "checkpoint take failed",
                          {{"volume", volume_id}, {"checkpoint", id}, {"served", served},
                           {"error", status_text(taken.error())}});
    }
  }
  if (!attempted.empty()) {
    if (auto again = observe_checkpoints(pass, chunk_ids)) {
      observed = std::move(*again);
    } else {
      kovra::tracing::debug(kTarget, "post-take ListCheckpoints failed; reporting the pre-take observation",
                           {{"volume", volume_id}, {"error", status_text(again.error())}});
    }
  }

  // reported := complete, plus present ids that are desired and no longer pending.
  std::map<std::string, std::string> reported;
  for (const auto& [key, spelling] : observed->present) {
    if (observed->complete.contains(key) || (desired.contains(key) && !pending.contains(key))) reported[key] = spelling;
  }
  for (const auto& [key, spelling] : observed->present) {
    const bool torn = pending.contains(key) && !observed->complete.contains(key);
    const bool surplus = !desired.contains(key) && !torn;
    if (!torn && !surplus) continue;
    if (auto deleted = delete_on_node(pass, chunk_ids, spelling); !deleted) {
      kovra::tracing::warn(kTarget, "DeleteCheckpoint failed",
                          {{"volume", volume_id}, {"checkpoint", spelling}, {"error", status_text(deleted.error())}});
      continue;
    }
    reported.erase(key);
    kovra::tracing::info(kTarget, torn ? "reclaimed torn checkpoint; will re-take next pass" : "reclaimed surplus checkpoint",
                        {{"volume", volume_id}, {"checkpoint", spelling}});
  }
  for (auto& [key, spelling] : reported) pass.observed.checkpoints.push_back(std::move(spelling));
}

// A text from a daemon as a report carries it: valid UTF-8, at most kReportedChars characters.
constexpr size_t kReportedChars = 1024;
std::string reportable(std::string_view text) {
  std::string valid = kovra::text::utf8_lossy(text);
  std::string_view kept = kovra::text::first_chars(valid, kReportedChars);
  if (kept.size() == valid.size()) return valid;
  return std::string(kept) + "…";
}

// The job waits for a later pass without a freeze: `what` happened, for the reason `cause`. From
// the kReportAfter-th pass in a row that skips it, the job is reported as not running.
void skip_job(Pass& pass, const kovra::node::NodeVolume& volume, std::string_view what, std::string_view cause) {
  const kovra::node::NodeBackupJob& job = volume.backup_job();
  const std::string reason = reportable(cause);
  kovra::tracing::warn(kTarget, fmt::format("backup: {}; skipping this pass", what),
                       {{"volume", volume.volume_id()}, {"backup", job.backup_id()}, {"error", reason}});
  const size_t passes = pass.in.backups.skipped(volume.volume_id(), job.backup_id());
  if (passes < BackupMemory::kReportAfter) return;
  kovra::node::BackupObserved& entry = pass.observed.backups.emplace_back();
  entry.set_backup_id(job.backup_id());
  entry.set_error(fmt::format("not running: skipped {} passes in a row: {}: {}", passes, what, reason));
}

// Removes the freeze an interrupted pass left behind. True once the storage node no longer
// lists it; otherwise the job is skipped this pass, as the storage node's answer says. Whatever
// the storage node's refusal reads, only its status code is looked at.
bool remove_leftover_freeze(Pass& pass, const kovra::node::NodeVolume& volume,
                            const std::vector<std::string>& chunk_ids) {
  const kovra::node::NodeBackupJob& job = volume.backup_job();
  const std::string key = checkpoint_key(job.checkpoint_id());
  auto before = observe_checkpoints(pass, chunk_ids);
  if (!before) {
    skip_job(pass, volume, "cannot tell whether its checkpoint already exists", status_text(before.error()));
    return false;
  }
  if (!before->present.contains(key)) return true;
  // A copy of the freeze may stay where a rollback or a backup (the interrupted pass's own, still
  // shipping) reads it, here or on a peer, or a peer may be out of reach: the storage node then
  // refuses the removal (FAILED_PRECONDITION, saying why). A freeze that may be kept anywhere is
  // not taken afresh under the same id (the take would be refused, or a served disk's replica
  // marked for repair): the job waits for a later pass. So does one whose removal failed in any
  // other way (the answer may not have arrived, as when it is too long for the channel).
  if (auto removed = delete_on_node(pass, chunk_ids, job.checkpoint_id()); !removed) {
    const bool kept = removed.error().error_code() == grpc::StatusCode::FAILED_PRECONDITION;
    skip_job(pass, volume,
             kept ? "the storage node kept the freeze an interrupted pass left behind"
                  : "cannot remove the freeze an interrupted pass left behind",
             status_text(removed.error()));
    return false;
  }
  // An older storage node answers OK also when it keeps the freeze: a second look tells.
  auto after = observe_checkpoints(pass, chunk_ids);
  if (!after) {
    skip_job(pass, volume,
             "asked the storage node to remove the freeze an interrupted pass left behind, but cannot tell whether it "
             "did",
             status_text(after.error()));
    return false;
  }
  if (after->present.contains(key)) {
    skip_job(pass, volume, "the storage node kept the freeze an interrupted pass left behind",
             "the storage node answered the removal OK but still lists the freeze");
    return false;
  }
  kovra::tracing::info(kTarget, "backup: removed the freeze an interrupted pass left behind",
                       {{"volume", volume.volume_id()}, {"backup", job.backup_id()}});
  return true;
}

// Backs one volume up as its job says; appends the outcome (if any) to the backup list.
void back_up(Pass& pass, const kovra::node::NodeVolume& volume) {
  const kovra::node::NodeBackupJob& job = volume.backup_job();
  const std::string& volume_id = volume.volume_id();
  if (pass.tables.holds.rolling_back.contains(volume_id)) {
    kovra::tracing::info(kTarget, "deferring the backup: a checkpoint rollback is outstanding on this disk",
                        {{"volume", volume_id}, {"backup", job.backup_id()}});
    return;
  }
  const std::vector<std::string> chunk_ids = chunk_ids_of(volume);
  if (chunk_ids.empty()) return;
  const Watermarks prior = parse_watermarks(job.prior_watermarks_json()).value_or(Watermarks());

  // The freeze is the backup's own unless the control plane wants the checkpoint kept: then it
  // stays. One the control plane does not want that exists already was left by an earlier pass
  // that stopped before removing it (the agent was stopped while shipping): it is removed and
  // taken afresh, since the disk may have moved on and a checkpoint is never taken again at
  // another point in time under the same id. Until a removal is known to have worked, the freeze
  // is remembered, so that it is still removed if the job is withdrawn meanwhile.
  const std::string key = checkpoint_key(job.checkpoint_id());
  const bool ours = !keys_of(volume.desired_checkpoint_ids()).contains(key) &&
                    !keys_of(volume.pending_checkpoint_ids()).contains(key);
  BackupMemory& memory = pass.in.backups;
  auto left_behind = [&] {
    if (ours) memory.remember({volume_id, job.checkpoint_id(), chunk_ids});
  };
  if (ours && !remove_leftover_freeze(pass, volume, chunk_ids)) {
    left_behind();
    return;
  }
  memory.ran(volume_id);

  kovra::node::BackupObserved entry;
  entry.set_backup_id(job.backup_id());
  std::expected<void, grpc::Status> frozen;
  if (treated_as_served(pass, volume_id)) {
    frozen = checkpoint_through_agent(pass, volume_id, job.checkpoint_id());
  } else if (auto taken = take_on_node(pass, chunk_ids, job.checkpoint_id()); taken) {
    kovra::tracing::info(kTarget, "backup: froze an unserved disk Downstairs-direct",
                        {{"volume", volume_id}, {"backup", job.backup_id()}, {"chunks", taken->taken_chunk_ids_size()}});
  } else {
    frozen = std::unexpected(taken.error());
  }
  if (!frozen) {
    kovra::tracing::warn(kTarget, "backup: internal freeze failed; skipping this pass",
                        {{"volume", volume_id}, {"backup", job.backup_id()}, {"error", status_text(frozen.error())}});
    entry.set_error(fmt::format("internal freeze failed: {}", reportable(frozen.error().error_message())));
    pass.observed.backups.push_back(std::move(entry));
    // A freeze that failed part-way leaves copies on some replicas.
    left_behind();
    return;
  }

  kovra::storage::BackupVolumeRequest req;
  for (auto& ref : backup_chunk_refs(chunk_ids, 0, static_cast<uint32_t>(volume.chunks_size()), prior)) {
    *req.add_chunks() = std::move(ref);
  }
  req.set_checkpoint_id(job.checkpoint_id());
  req.set_logical_size(job.logical_size());
  req.set_backup_id(job.backup_id());
  req.set_created_at(job.created_at());
  copy_repository(job.repository(), *req.mutable_repository());
  if (job.has_prior_manifest_key()) req.set_prior_manifest_key(job.prior_manifest_key());
  {
    // Shipping reads every chunk of the checkpoint: no deadline of the pass for it.
    auto call = pass.call(/*bounded=*/false);
    auto shipped = pass.in.daemons.stor_node.backup_volume(req, call.get());
    if (shipped) {
      entry.set_manifest_key(shipped->manifest_key());
      entry.set_watermarks_json(format_watermarks(shipped->watermarks()));
      entry.set_bytes_shipped(shipped->bytes_shipped());
      kovra::tracing::info(kTarget, "backup shipped", {{"volume", volume_id}, {"backup", job.backup_id()}});
    } else {
      kovra::tracing::warn(kTarget, "BackupVolume failed",
                          {{"volume", volume_id}, {"backup", job.backup_id()}, {"error", status_text(shipped.error())}});
      entry.set_error(fmt::format("ship failed: {}", reportable(shipped.error().error_message())));
    }
  }
  pass.observed.backups.push_back(std::move(entry));
  if (!ours) return;
  if (delete_on_node(pass, chunk_ids, job.checkpoint_id())) {
    memory.forget(volume_id, job.checkpoint_id());
  } else {
    left_behind();
  }
}

// The freezes of jobs that the control plane withdrew (or replaced) while a freeze of theirs
// stayed on the storage nodes: each is asked for again on every pass until the storage node no
// longer lists it. One that a job of the slice names again is left to that job (a job without a
// repository, which the step does not carry out, included); one of a disk with an outstanding
// rollback waits.
void remove_withdrawn_freezes(Pass& pass) {
  BackupMemory& memory = pass.in.backups;
  const std::vector<BackupMemory::Freeze> freezes = memory.freezes();
  for (const auto& freeze : freezes) {
    const auto& volumes = pass.in.slice.volumes();
    auto volume = std::ranges::find_if(volumes, [&](const auto& v) { return v.volume_id() == freeze.volume_id; });
    if (volume == volumes.end()) continue;
    if (volume->has_backup_job() &&
        checkpoint_key(volume->backup_job().checkpoint_id()) == checkpoint_key(freeze.checkpoint_id)) {
      continue;
    }
    if (pass.tables.holds.rolling_back.contains(freeze.volume_id)) continue;
    std::optional<std::string> stays;
    if (auto removed = delete_on_node(pass, freeze.chunk_ids, freeze.checkpoint_id); !removed) {
      stays = status_text(removed.error());
    } else if (auto after = observe_checkpoints(pass, freeze.chunk_ids); !after) {
      stays = status_text(after.error());
    } else if (after->present.contains(checkpoint_key(freeze.checkpoint_id))) {
      stays = "the storage node answered the removal OK but still lists it";
    }
    if (stays) {
      kovra::tracing::debug(
          kTarget, "backup: the freeze of a withdrawn job stays for now; asking again next pass",
          {{"volume", freeze.volume_id}, {"checkpoint", freeze.checkpoint_id}, {"error", reportable(*stays)}});
      continue;
    }
    memory.forget(freeze.volume_id, freeze.checkpoint_id);
    kovra::tracing::info(kTarget, "backup: removed the freeze of a withdrawn job",
                         {{"volume", freeze.volume_id}, {"checkpoint", freeze.checkpoint_id}});
  }
}

}  // namespace

std::expected<CheckpointsObservation, grpc::Status> observe_checkpoints(const Pass& pass,
                                                                        const std::vector<std::string>& chunk_ids) {
  kovra::storage::ListCheckpointsRequest req;
  for (const auto& id : chunk_ids) req.add_chunk_ids(id);
  auto call = pass.call();
  auto listed = pass.in.daemons.stor_node.list_checkpoints(req, call.get());
  if (!listed) return std::unexpected(listed.error());
  CheckpointsObservation out;
  size_t count = 0;
  std::map<std::string, size_t> tally;
  for (const auto& chunk : listed->chunks()) {
    if (chunk.exists() || chunk.checkpoint_ids_size() > 0) ++count;
    for (const auto& id : chunk.checkpoint_ids()) {
      const std::string key = checkpoint_key(id);
      out.present.try_emplace(key, id);
      ++tally[key];
    }
  }
  for (const auto& [key, n] : tally) {
    if (n == count) out.complete.insert(key);
  }
  return out;
}

void level_checkpoints(Pass& pass) {
  for (const auto& volume : pass.in.slice.volumes()) {
    if (!volume.local()) continue;
    const std::vector<std::string> chunk_ids = chunk_ids_of(volume);
    if (chunk_ids.empty()) continue;
    level_volume_checkpoints(pass, volume, chunk_ids);
  }
}

void run_backups(Pass& pass) {
  pass.in.backups.prune(pass.in.slice);
  remove_withdrawn_freezes(pass);
  for (const auto& volume : pass.in.slice.volumes()) {
    if (!volume.has_backup_job() || !volume.backup_job().has_repository()) continue;
    back_up(pass, volume);
  }
}

}  // namespace kovra::node_agent
