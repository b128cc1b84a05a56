// A cold restore's marker "<store>/<chunk>/.cold-restore": made durable before the chunk is
// created and removed once every extent is copied. A chunk that carries it is incomplete: it
// counts as missing (removed and restored again) and is never served to a peer's repair.
#pragma once

#include <filesystem>
#include <string_view>

#include "kovra/base/chunk_id.h"

namespace kovra::stor_node {

inline constexpr std::string_view kColdRestoreMarker = ".cold-restore";

// True when the chunk's directory holds the marker (a symlink of that name counts too).
bool has_cold_restore_marker(const std::filesystem::path& store_dir, const kovra::ChunkId& id);

}  // namespace kovra::stor_node
