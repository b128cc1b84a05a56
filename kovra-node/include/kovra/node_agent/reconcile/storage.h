// The storage steps of the pass and what they share: releasing a stale serving before
// an in-place rollback (`release_stale_serving`) and the checkpoint listing of one
// volume (`observe_checkpoints`).
//
// Checkpoint ids are compared by `checkpoint_key` (chunks.h), so that one checkpoint
// spelled as a hyphenated UUID by the control plane and as 32 digits by the storage node
// is one checkpoint. Ids are sent to the daemons verbatim; only an in-place rollback
// sends the 32-digit form.
//
// Threading: the pass's thread; one daemon call at a time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/node.pb.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

// Proves that the storage agent no longer serves `volume` so that it can be rolled back:
// when no guest of the slice is meant to use it and its owner does not run at the VM
// manager, RemoveVolume and a second ReportVolumes that no longer lists it. None once
// the disk is proven unserved, else the refusal text.
std::optional<std::string> release_stale_serving(const Pass& pass, const kovra::node::NodeVolume& volume);

// What the storage node holds of one volume's checkpoints, by checkpoint key; each key
// keeps the spelling the storage node listed first.
struct CheckpointsObservation {
  std::map<std::string, std::string> present;  // listed by at least one chunk
  std::set<std::string> complete;              // listed by every chunk that exists or lists any
};

// ListCheckpoints of the chunk ids, folded; the failed call's status otherwise.
std::expected<CheckpointsObservation, grpc::Status> observe_checkpoints(const Pass& pass,
                                                                        const std::vector<std::string>& chunk_ids);

}  // namespace kovra::node_agent
