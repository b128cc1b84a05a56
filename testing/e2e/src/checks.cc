/*
 * Turns a reported disk path into its socket path and lists the sockets still on disk, skipping
 * the empty path that marks another form.
 */
#include "checks.h"

#include <algorithm>

namespace kovra::e2e {

fs::path served_socket(std::string_view reported_path) {
  constexpr std::string_view kPrefix = "vhost-user:";
  if (!reported_path.starts_with(kPrefix)) return {};
  return fs::path(reported_path.substr(kPrefix.size()));
}

std::vector<fs::path> sockets_left(const fs::path& dir, const std::vector<fs::path>& served) {
  std::vector<fs::path> left;
  std::error_code ec;
  for (const auto& s : served) {
    // A socket is not followed; exists() of a socket file is true.
    if (!s.empty() && fs::exists(fs::symlink_status(s, ec))) left.push_back(s);
  }
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // A socket already found through served is not listed twice; an unreadable directory adds
    // nothing.
    if (entry.is_socket(ec) && std::find(left.begin(), left.end(), entry.path()) == left.end()) {
      left.push_back(entry.path());
    }
  }
  return left;
}

}  // namespace kovra::e2e
