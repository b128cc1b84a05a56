// The node agent's last keep-set, kept in "<store>/.keep-set" so that a restarted node still knows
// each chunk's repair peers (whose checkpoint drops its repair port honours, and whom its own
// drops and never-written checks ask) before the agent's next push. The file holds the request
// exactly as it arrived, so that nothing of it (an unreadable peer address counts as a replica
// that does not answer) is lost on the way; it is replaced crash-safely (written aside, synced,
// renamed over the old one), so a crash leaves the old keep-set or the new one.
//
// The file is read as a file this node saved for itself: never through a symbolic link, only a
// regular file, and no larger than kMaxKeepSetFileBytes (kovra/base/fs.h, read_small_file).
//
// Threading: plain functions; the caller serialises saves of one store.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/error.h"
#include "kovra/storage.pb.h"

namespace kovra::stor_node {

inline constexpr std::string_view kKeepSetFile = ".keep-set";
// Several times the largest keep-set the control service takes in one request.
inline constexpr size_t kMaxKeepSetFileBytes = size_t{16} << 20;

// Why a saved keep-set cannot be used.
enum class KeepSetFileError {
  Unsafe,   // not a regular file, larger than any keep-set, or unreadable: not read
  Garbled,  // read, but it holds no saved keep-set
};
std::string_view describe(KeepSetFileError kind);

// The saved keep-set: none when no keep-set was ever saved in this store; an error (whose text
// names the file) when the file cannot be read safely or does not hold one.
kovra::Result<std::optional<kovra::storage::OwnChunksRequest>, KeepSetFileError> load_keep_set(
    const std::filesystem::path& store_dir);

// The bytes `save_keep_set` writes for `keep`: equal bytes, equal keep-sets.
std::string keep_set_bytes(const kovra::storage::OwnChunksRequest& keep);

// Replaces the saved keep-set with `bytes` (from keep_set_bytes); the error names the file.
std::expected<void, std::string> save_keep_set(const std::filesystem::path& store_dir, std::string_view bytes);

// Removes the temporary files that saves interrupted by a crash left in the store directory;
// gives how many. The caller makes sure that no save runs meanwhile.
std::expected<size_t, std::string> remove_stale_keep_set_saves(const std::filesystem::path& store_dir);

}  // namespace kovra::stor_node
