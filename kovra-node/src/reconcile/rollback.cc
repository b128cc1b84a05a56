/*
 * Remembers one rollback outcome per volume, so that a repeated request for the same checkpoint is
 * answered without running it again.
 */
#include "kovra/node_agent/reconcile/rollback.h"

#include "kovra/node_agent/interval.h"

namespace kovra::node_agent {

// The unsigned setting is capped before the cast, so a huge value cannot become a negative
// deadline.
RollbackMemory::RollbackMemory()
    : deadline_(static_cast<int64_t>(std::min<uint64_t>(interval_from_env("KOVRA_ROLLBACK_DEADLINE_SECS", 300),
                                                        std::chrono::seconds::max().count()))) {}

void RollbackMemory::record(std::string_view volume_id, RollbackOutcome outcome) {
  entries_.insert_or_assign(std::string(volume_id), std::move(outcome));
}

const RollbackOutcome* RollbackMemory::outcome(std::string_view volume_id, std::string_view checkpoint_id) const {
  auto it = entries_.find(volume_id);
  if (it == entries_.end() || it->second.checkpoint_id != checkpoint_id) return nullptr;
  return &it->second;
}

// An outcome lives only while the slice still asks for that checkpoint on that volume; once the
// request is withdrawn, a later identical one runs afresh.
void RollbackMemory::prune(const kovra::node::NodeAssignment& slice) {
  std::erase_if(entries_, [&](const auto& entry) {
    for (const auto& v : slice.volumes()) {
      if (v.volume_id() == entry.first && v.has_restore_checkpoint_id() &&
          v.restore_checkpoint_id() == entry.second.checkpoint_id) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace kovra::node_agent
