/*
 * Checks block payload sizes and works out how a chunk's byte size divides into blocks and
 * extents, rounding partial ones up.
 */
#include "kovra/stor/types.h"

#include <fmt/format.h>

namespace kovra::stor {

std::string Geometry::debug_string() const { return fmt::format("Geometry {{ size_bytes: {} }}", size_bytes); }

std::expected<BlockWithCtx, StorError> BlockWithCtx::make(std::vector<uint8_t> data, const EncCtx& enc) {
  if (data.size() != kBlockSize) {
    size_t n = data.size();
    data = {};
    return fail(StorError::invalid_argument(fmt::format("block payload is {} bytes, expected {}", n, kBlockSize)));
  }
  return BlockWithCtx{std::move(data), enc};
}

BlockWithCtx BlockWithCtx::unwritten() { return BlockWithCtx{std::vector<uint8_t>(kBlockSize, 0), std::nullopt}; }

// Testing the remainder avoids the overflow that adding before dividing could cause. Zero bytes
// still give one extent.
uint32_t extent_count_for(uint64_t size_bytes) {
  uint64_t blocks = size_bytes / kBlockSize + (size_bytes % kBlockSize != 0 ? 1 : 0);
  uint64_t extents = blocks / kExtentBlocks + (blocks % kExtentBlocks != 0 ? 1 : 0);
  if (extents == 0) extents = 1;
  return static_cast<uint32_t>(extents);
}

uint32_t extent_block_count(uint64_t size_bytes, uint32_t extent) {
  uint64_t blocks = chunk_blocks(size_bytes);
  uint64_t first = uint64_t{extent} * kExtentBlocks;
  // Also keeps the subtraction below from wrapping. With 2 * kExtentBlocks + 5 blocks, extent 2
  // has 5 and extent 3 has none.
  if (first >= blocks) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(kExtentBlocks, blocks - first));
}

}  // namespace kovra::stor
