/*
 * Looks up program names and system paths in environment variables, each with a built-in default.
 */
#include "kovra/node_agent/host_settings.h"

#include "kovra/node_agent/interval.h"

namespace kovra::node_agent {
namespace {

// An unset, empty or non-UTF-8 variable yields the fallback. Nothing is cached, so a change to the
// environment shows at the next call.
std::string setting(const char* name, std::string_view fallback) {
  auto value = env_text(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

std::string systemctl_program() { return setting("KOVRA_SYSTEMCTL", kDefaultSystemctl); }
std::string nixos_rebuild_program() { return setting("KOVRA_NIXOS_REBUILD", kDefaultNixosRebuild); }
std::filesystem::path cplane_data_dir_setting() { return setting("KOVRA_CPLANE_DATA_DIR", kDefaultCplaneDataDir); }
std::filesystem::path system_profile_link() { return setting("KOVRA_SYSTEM_PROFILE", kDefaultSystemProfile); }
std::filesystem::path current_system_link() { return setting("KOVRA_CURRENT_SYSTEM", kDefaultCurrentSystem); }

}  // namespace kovra::node_agent
