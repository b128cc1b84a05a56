// RollbackMemory: the reconcile loop's memory of the last in-place rollback outcome of
// each volume, so that a rollback the control plane keeps requesting is performed once
// and afterwards only reported; it also carries the time limit of one RestoreCheckpoint
// call. In memory only: a restart of the node agent forgets every outcome.
//
// Threading: owned by the reconcile loop's thread; no lock.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "kovra/node.pb.h"

namespace kovra::node_agent {

struct RollbackOutcome {
  std::string checkpoint_id;
  std::string message;  // empty after a completed rollback; the failure text otherwise
  bool ok = false;
  friend bool operator==(const RollbackOutcome&, const RollbackOutcome&) = default;
};

class RollbackMemory {
 public:
  // Empty, with the deadline read now from KOVRA_ROLLBACK_DEADLINE_SECS (an unsigned
  // decimal number of seconds, optional leading "+"); 300 s when unset, 0 or unparsable.
  RollbackMemory();

  // Inserts or replaces the volume's outcome.
  void record(std::string_view volume_id, RollbackOutcome outcome);
  // The volume's outcome when it was recorded for exactly this checkpoint id.
  const RollbackOutcome* outcome(std::string_view volume_id, std::string_view checkpoint_id) const;
  // Keeps an entry only while the slice still holds that volume with a
  // restore_checkpoint_id equal to the entry's checkpoint: a withdrawn or replaced
  // request is forgotten.
  void prune(const kovra::node::NodeAssignment& slice);

  std::chrono::seconds deadline() const { return deadline_; }
  size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, RollbackOutcome, std::less<>> entries_;
  std::chrono::seconds deadline_;
};

}  // namespace kovra::node_agent
