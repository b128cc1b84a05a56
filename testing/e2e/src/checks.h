// Checks of the story that look at the file system: which vhost-user sockets the storage agent
// serves volumes on, and which are left once it should have removed them.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace kovra::e2e {

namespace fs = std::filesystem;

// The socket of a served volume, from the disk path the storage agent reports for it
// ("vhost-user:<socket>"); empty for a path of another form.
fs::path served_socket(std::string_view reported_path);

// Every socket that is left: each of `served` that still exists, and any socket directly in `dir`.
std::vector<fs::path> sockets_left(const fs::path& dir, const std::vector<fs::path>& served);

}  // namespace kovra::e2e
