/*
 * Reads one bounded piece of a log file from a byte offset and returns it with the offset to ask
 * for next, so a caller can poll a growing file.
 */
#include "kovra/vmm/pod_service/pod_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/unique_fd.h"

namespace kovra::vmm {

std::expected<LogSlice, std::error_code> read_log_slice(const std::filesystem::path& path, uint64_t since) {
  const auto sys = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return LogSlice{{}, since};
    return sys();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys();
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // An offset past the end means the file was replaced or cut: with `since` 500 and a length of
  // 200, reading restarts at 0.
  const uint64_t start = since <= length ? since : 0;
  const uint64_t count = std::min(length - start, kConsoleSliceMax);
  LogSlice slice;
  slice.next_offset = start;
  if (count == 0) return slice;
  slice.data.resize(count);
  ssize_t n;
  do {
    n = ::pread(fd.get(), slice.data.data(), count, static_cast<off_t>(start));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sys();
  // The file may have shrunk since fstat, so the slice keeps just the bytes read.
  slice.data.resize(static_cast<size_t>(n));
  slice.next_offset = start + static_cast<uint64_t>(n);
  return slice;
}

}  // namespace kovra::vmm
