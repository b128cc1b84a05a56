// The control-plane placement step of the reconcile loop: before every pass, once the
// state directory is known, the placement the slice carries (or its absence) is applied
// to this host's control-plane member.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kovra/node.pb.h"

namespace kovra::node_agent {

// Where the control-plane member keeps its data while no directory is configured.
inline constexpr std::string_view kDefaultCplaneDataDir = "/var/lib/kovra/cp";

// Applies `placement` (nullptr: the slice carries none). Answers true when the host's
// member converged to the placement in this call, false when nothing changed, or the
// error.
std::expected<bool, std::string> apply_control_plane_placement(const std::filesystem::path& cplane_data_dir,
                                                               const std::filesystem::path& state_dir,
                                                               const kovra::node::ControlPlaneAssignment* placement);

}  // namespace kovra::node_agent
