// The control-plane placement step of the reconcile loop: before every pass, once the
// state directory is known, the placement the slice carries (or its absence) is applied
// to this host's control-plane member (CplaneHost::apply).
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "kovra/node.pb.h"
#include "kovra/node_agent/host_settings.h"

namespace kovra::node_agent {

// Applies `placement` (nullptr: the slice carries none). Answers true when the host's
// member converged to the placement in this call, false when nothing changed, or the
// error. A stop request ends a systemctl call early.
std::expected<bool, std::string> apply_control_plane_placement(const std::filesystem::path& cplane_data_dir,
                                                               const std::filesystem::path& state_dir,
                                                               const kovra::node::ControlPlaneAssignment* placement,
                                                               std::stop_token stop = {});

}  // namespace kovra::node_agent
