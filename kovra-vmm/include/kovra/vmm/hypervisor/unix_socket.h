// Unix stream sockets and whole-buffer writes.
#pragma once

#include <filesystem>
#include <string_view>

#include "kovra/base/fd_io.h"
#include "kovra/base/unique_fd.h"

namespace kovra::vmm {

// One connection attempt; an invalid fd (errno set) on failure, also for paths too long for a
// socket address.
UniqueFd connect_unix(const std::filesystem::path& path);

// Writes all of `data` to a file; false on any failure, also when a write takes zero bytes.
bool write_all(int fd, std::string_view data);

}  // namespace kovra::vmm
