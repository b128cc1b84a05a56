// Shared by the hosting and adoption halves of the control-plane host.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace kovra::node_agent::cplanehost_detail {

inline constexpr std::string_view kTarget = "kovra_node::cplanehost";

// The process-wide lock of every change to the hosting and adoption files.
std::mutex& files_lock();

// finish_interrupted_adoption with the files lock already held.
bool finish_interrupted_locked(const std::filesystem::path& data_dir);

// "<verb> <path>: <reason>".
inline std::string os_error(std::string_view verb, const std::filesystem::path& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", verb, path.string(), ec.message());
}

}  // namespace kovra::node_agent::cplanehost_detail
