// Placeholder: this build hosts no control-plane member, so a placement never changes
// anything on the host.
#include "kovra/node_agent/reconcile/placement.h"

namespace kovra::node_agent {

std::expected<bool, std::string> apply_control_plane_placement(const std::filesystem::path&,
                                                               const std::filesystem::path&,
                                                               const kovra::node::ControlPlaneAssignment*) {
  return false;
}

}  // namespace kovra::node_agent
