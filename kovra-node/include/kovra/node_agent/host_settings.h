// Host programs and paths of control-plane hosting and the system update, as settings:
// each is read from its environment variable at every use, and is the default when the
// variable is unset, empty or not UTF-8. Tests point them at doubles.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovra::node_agent {

inline constexpr std::string_view kDefaultSystemctl = "systemctl";
inline constexpr std::string_view kDefaultNixosRebuild = "nixos-rebuild";
inline constexpr std::string_view kDefaultCplaneDataDir = "/var/lib/kovra/cp";
inline constexpr std::string_view kDefaultSystemProfile = "/nix/var/nix/profiles/system";
inline constexpr std::string_view kDefaultCurrentSystem = "/run/current-system";

// KOVRA_SYSTEMCTL: the systemctl program.
std::string systemctl_program();
// KOVRA_NIXOS_REBUILD: the nixos-rebuild program.
std::string nixos_rebuild_program();
// KOVRA_CPLANE_DATA_DIR: where the hosted control plane keeps its data.
std::filesystem::path cplane_data_dir_setting();
// KOVRA_SYSTEM_PROFILE: the link to the default boot entry (the staged system).
std::filesystem::path system_profile_link();
// KOVRA_CURRENT_SYSTEM: the link to the running system.
std::filesystem::path current_system_link();

}  // namespace kovra::node_agent
