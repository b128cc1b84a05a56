// How the control service and the backup reach this node's chunk files: each call opens a
// chunk store of its own on the store directory (with its own I/O thread) and drops it when done.
// The opener is a seam, so tests can hand the handlers a store that fails or stops on cue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "kovra/stor/chunkstore.h"

namespace kovra::stor_node {

using StoreOpener =
    std::function<kovra::stor::Result<std::shared_ptr<kovra::stor::ChunkStore>>(const std::filesystem::path&)>;

// Opens an XfsChunkStore (cap 4096) on the store directory.
StoreOpener xfs_store_opener();

}  // namespace kovra::stor_node
