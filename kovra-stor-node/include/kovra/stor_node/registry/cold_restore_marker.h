// A cold restore's marker "<store>/<chunk>/.cold-restore": made durable before the chunk is
// created and removed once every extent is copied. A chunk that carries it is incomplete: it
// counts as missing (its restore is resumed at the next keep-set push, never with a copy older
// than what it holds) and is never served to a peer's repair. A replica session that writes,
// repairs or flushes the chunk makes it a full replica: the session removes the marker.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "kovra/base/chunk_id.h"

namespace kovra::stor_node {

inline constexpr std::string_view kColdRestoreMarker = ".cold-restore";

// True when the chunk's directory holds the marker (a symlink of that name counts too).
bool has_cold_restore_marker(const std::filesystem::path& store_dir, const kovra::ChunkId& id);

// Writes the marker durably (the file, the chunk directory and the store directory), making the
// chunk's directory (mode 0700, whatever the umask) when it is missing.
std::expected<void, std::error_code> write_cold_restore_marker(const std::filesystem::path& store_dir,
                                                               const kovra::ChunkId& id);

// Removes the marker durably; false when there was none.
std::expected<bool, std::error_code> clear_cold_restore_marker(const std::filesystem::path& store_dir,
                                                               const kovra::ChunkId& id);

}  // namespace kovra::stor_node
