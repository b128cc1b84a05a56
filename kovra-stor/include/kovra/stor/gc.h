// Store listing for the storage node's control service.
#pragma once

#include <filesystem>
#include <vector>

#include "kovra/stor/types.h"

namespace kovra::stor::gc {

// The chunks of a store directory: sub-directories named by 32 lowercase hex digits that hold
// "super", in directory order. A missing store directory gives an empty list; other listing
// failures are Io.
Result<std::vector<ChunkId>> list_chunk_ids(const std::filesystem::path& store_dir);

// Whether the chunk's directory holds a rollback marker (any failure to tell gives false).
bool has_pending_restore(const std::filesystem::path& store_dir, const ChunkId& chunk);

}  // namespace kovra::stor::gc
