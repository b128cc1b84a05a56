/*
 * Keeps what the backup steps must remember from one pass to the next: how many passes in a row
 * skipped a volume's job, and which freezes may still sit on the storage nodes. A pass first
 * prunes both against its slice, then the steps record skips, runs and freezes as they go. Nothing
 * here locks.
 */
#include "kovra/node_agent/reconcile/backups.h"

#include <algorithm>

#include "kovra/node_agent/reconcile/chunks.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

// Checkpoint ids are compared by key because the same id may be spelled differently; volume ids
// must match exactly.
bool same_freeze(const BackupMemory::Freeze& f, std::string_view volume_id, std::string_view checkpoint_id) {
  return f.volume_id == volume_id && checkpoint_key(f.checkpoint_id) == checkpoint_key(checkpoint_id);
}

bool lists(const google::protobuf::RepeatedPtrField<std::string>& ids, std::string_view checkpoint_id) {
  const std::string key = checkpoint_key(checkpoint_id);
  return std::ranges::any_of(ids, [&](const std::string& id) { return checkpoint_key(id) == key; });
}

}  // namespace

size_t BackupMemory::skipped(std::string_view volume_id, std::string_view backup_id) {
  auto it = skips_.find(volume_id);
  if (it == skips_.end()) it = skips_.emplace(std::string(volume_id), Skips{}).first;
  // A new job on the volume starts its own count: two skips of one backup return 1 and 2, then the
  // first skip of another returns 1.
  if (it->second.backup_id != backup_id) it->second = Skips{std::string(backup_id), 0};
  return ++it->second.passes;
}

void BackupMemory::ran(std::string_view volume_id) {
  if (auto it = skips_.find(volume_id); it != skips_.end()) skips_.erase(it);
}

void BackupMemory::remember(Freeze freeze) {
  // Dropping an existing entry first prevents duplicates, lets a repeat at full capacity evict
  // nothing else, and moves the freeze to the back as the newest.
  forget(freeze.volume_id, freeze.checkpoint_id);
  if (freezes_.size() >= kMaxFreezes) {
    const Freeze& oldest = freezes_.front();
    kovra::tracing::warn(kTarget,
                         "backup: more freezes left behind than this node keeps track of; the oldest is forgotten and "
                         "stays on the storage nodes",
                         {{"volume", oldest.volume_id}, {"checkpoint", oldest.checkpoint_id}});
    freezes_.erase(freezes_.begin());
  }
  freezes_.push_back(std::move(freeze));
}

// The arguments must not point into freezes_ itself, since erasing moves entries while the
// comparison is still reading them.
void BackupMemory::forget(std::string_view volume_id, std::string_view checkpoint_id) {
  std::erase_if(freezes_, [&](const Freeze& f) { return same_freeze(f, volume_id, checkpoint_id); });
}

void BackupMemory::prune(const kovra::node::NodeAssignment& slice) {
  auto volume = [&](std::string_view id) -> const kovra::node::NodeVolume* {
    for (const auto& v : slice.volumes()) {
      if (v.volume_id() == id) return &v;
    }
    return nullptr;
  };
  // A count lives only as long as the same backup job, with a repository, stays on a volume in the
  // slice.
  std::erase_if(skips_, [&](const auto& entry) {
    const auto* v = volume(entry.first);
    return v == nullptr || !v->has_backup_job() || !v->backup_job().has_repository() ||
           v->backup_job().backup_id() != entry.second.backup_id;
  });
  // A freeze is dropped once its checkpoint is desired or pending, because it is then wanted and
  // must not be removed as a leftover. One whose job was merely withdrawn stays listed, so its
  // removal is still tried.
  std::erase_if(freezes_, [&](const Freeze& f) {
    const auto* v = volume(f.volume_id);
    return v == nullptr || lists(v->desired_checkpoint_ids(), f.checkpoint_id) ||
           lists(v->pending_checkpoint_ids(), f.checkpoint_id);
  });
}

}  // namespace kovra::node_agent
