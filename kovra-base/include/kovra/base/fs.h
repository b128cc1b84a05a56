// Crash-safe file helpers: atomic replacement of a whole file and directory sync; reading a
// small file that a program keeps for itself without following what someone put in its place.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kovra/base/error.h"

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

// Removes the temporary siblings that atomic_replace (with its default naming) leaves beside
// `path` when a crash ends it before its rename: only entries of exactly that name form that
// are not directories. Call it while nothing replaces `path`. Gives how many were removed; an
// error when the directory cannot be listed or one of them cannot be removed (the rest are
// still tried), naming the directory or the first temporary file that stays.
struct LeftoverError {
  std::filesystem::path path;  // the directory that cannot be listed, or the file that stays
  std::error_code error;
  bool listing = false;
  // "cannot remove <file>: <why>" or "cannot list <directory>: <why>".
  std::string message() const;
};
std::expected<size_t, LeftoverError> remove_replace_leftovers(const std::filesystem::path& path);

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

// Why read_small_file gave no contents.
enum class SmallFileError {
  Missing,     // nothing at the path
  NotRegular,  // a symbolic link (never followed), FIFO, socket, device or directory
  TooLarge,    // more bytes than the caller allows
  Unreadable,  // the system refused to open or read it
};
std::string_view describe(SmallFileError kind);

// Reads a whole regular file of at most `max_bytes`, as a program reads a file it saved for
// itself: a symbolic link at the path is not followed, and anything but a regular file is
// refused without being read or waited for (opening a FIFO does not wait for a writer), so a
// link to a device or a FIFO put in the file's place can neither hang the reader nor fill its
// memory. A file longer than `max_bytes` (also one that grows while it is read) is refused
// after reading at most one byte more. The error's text says what was found ("a FIFO, not a
// regular file"; "at least 4194305 bytes, more than the 4194304 it may hold"; the system's
// text for an unreadable one).
Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace kovra
