// Crash-safe file helpers: atomic replacement of a whole file and directory sync.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kovra {

struct ReplaceOptions {
  // Permission bits of the new file. Files holding secrets use 0600.
  mode_t mode = 0644;
  // Temporary sibling to write first; by default "<name>.tmp.<pid>.<random>".
  std::optional<std::filesystem::path> tmp_path;
  // Once the new file is in place, a failure to sync its directory is not reported: the file
  // holds the new contents, only the rename may not be durable yet.
  bool best_effort_dir_sync = false;
};

// Replaces `path` with `data` so that a crash leaves either the old or the new
// contents: the data goes to a fresh temporary sibling (O_EXCL|O_NOFOLLOW, so an
// existing file or link there is never followed), is fsynced, renamed over the
// target, and the directory is fsynced. The temporary file is removed on failure.
std::expected<void, std::error_code> atomic_replace(const std::filesystem::path& path, std::string_view data,
                                                    const ReplaceOptions& options = {});

// Writes `data` to a new file at `path` with exactly `mode` and fsyncs it. Whatever is at
// `path` already (a leftover file, a link) is removed first and never followed or reused,
// so no descriptor opened on an earlier file there can see the data. The file is removed
// again on failure. For a temporary that a later rename puts in place.
std::expected<void, std::error_code> write_fresh_file(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode);

// fsyncs a directory so that entries created, renamed or removed in it are durable.
std::expected<void, std::error_code> sync_dir(const std::filesystem::path& dir);

// Reads a whole file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace kovra
