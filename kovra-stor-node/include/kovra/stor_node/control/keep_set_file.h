// The node agent's last keep-set, kept in "<store>/.keep-set" so that a restarted node still knows
// each chunk's repair peers (whose checkpoint drops its repair port honours, and whom its own
// drops and never-written checks ask) before the agent's next push. The file holds the request
// exactly as it arrived, so that nothing of it (an unreadable peer address counts as a replica
// that does not answer) is lost on the way; it is replaced crash-safely (written aside, synced,
// renamed over the old one), so a crash leaves the old keep-set or the new one.
//
// Threading: plain functions; the caller serialises saves of one store.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/storage.pb.h"

namespace kovra::stor_node {

inline constexpr std::string_view kKeepSetFile = ".keep-set";

// The saved keep-set: none when no keep-set was ever saved in this store; an error (naming the
// file) when the file cannot be read or does not hold one.
std::expected<std::optional<kovra::storage::OwnChunksRequest>, std::string> load_keep_set(
    const std::filesystem::path& store_dir);

// The bytes `save_keep_set` writes for `keep`: equal bytes, equal keep-sets.
std::string keep_set_bytes(const kovra::storage::OwnChunksRequest& keep);

// Replaces the saved keep-set with `bytes` (from keep_set_bytes); the error names the file.
std::expected<void, std::string> save_keep_set(const std::filesystem::path& store_dir, std::string_view bytes);

}  // namespace kovra::stor_node
