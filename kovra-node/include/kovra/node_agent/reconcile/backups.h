// BackupMemory: what the backup step carries from one pass to the next, for the life of the
// reconcile loop (a restart of the node agent forgets it):
//
// - per volume, how many passes in a row its backup job was skipped before the freeze (the
//   storage node kept, or would not say whether it removed, the freeze an interrupted pass left
//   behind), so that a job that cannot run is reported as such instead of waiting in silence;
// - the freezes of the step's own that a pass may have left on the storage nodes (the freeze
//   failed part-way, or the storage node did not remove it), so that one whose job is withdrawn
//   is removed once the storage node lets it go.
//
// Bounded: only volumes of the current slice are remembered, and at most kMaxFreezes freezes
// (beyond that the oldest is forgotten, with a warning).
//
// Threading: owned by the reconcile loop's thread (or the direct mode's); no lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/node.pb.h"

namespace kovra::node_agent {

class BackupMemory {
 public:
  // Passes in a row after which a skipped job is reported as not running.
  static constexpr size_t kReportAfter = 3;
  // Freezes remembered at the most.
  static constexpr size_t kMaxFreezes = 256;

  // A freeze that may still exist on the storage nodes.
  struct Freeze {
    std::string volume_id;
    std::string checkpoint_id;           // as the job spelled it; sent verbatim
    std::vector<std::string> chunk_ids;  // of the volume when its job ran
  };

  // One more pass in a row that skipped the job `backup_id` of the volume; gives how many now
  // (a job of another id starts again at 1).
  size_t skipped(std::string_view volume_id, std::string_view backup_id);
  // The volume's job reached its freeze this pass: its run of skips ends.
  void ran(std::string_view volume_id);

  // Remembers a freeze, newest last; one of the same volume and checkpoint (compared as
  // checkpoint keys) is replaced.
  void remember(Freeze freeze);
  void forget(std::string_view volume_id, std::string_view checkpoint_id);
  const std::vector<Freeze>& freezes() const { return freezes_; }

  // Keeps the skips of a volume only while `slice` holds it with a job of the same backup id
  // and a repository, and a freeze only while `slice` holds its volume and neither desires nor
  // holds pending its checkpoint (the control plane's own checkpoint is never removed as a
  // freeze).
  void prune(const kovra::node::NodeAssignment& slice);

 private:
  struct Skips {
    std::string backup_id;
    size_t passes = 0;
  };
  std::map<std::string, Skips, std::less<>> skips_;
  std::vector<Freeze> freezes_;  // oldest first
};

}  // namespace kovra::node_agent
