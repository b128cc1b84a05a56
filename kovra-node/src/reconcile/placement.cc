/*
 * Hands one control-plane placement, which may be null, to a host object built for this single
 * call from the two directories; its result is returned unchanged and nothing is kept here between
 * calls.
 */
#include "kovra/node_agent/reconcile/placement.h"

#include "kovra/node_agent/cplanehost/cplanehost.h"

namespace kovra::node_agent {

std::expected<bool, std::string> apply_control_plane_placement(const std::filesystem::path& cplane_data_dir,
                                                               const std::filesystem::path& state_dir,
                                                               const kovra::node::ControlPlaneAssignment* placement,
                                                               std::stop_token stop) {
  return CplaneHost(cplane_data_dir, state_dir).apply(placement, stop);
}

}  // namespace kovra::node_agent
