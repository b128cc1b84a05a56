// Chunk store types shared by the engine, the storage node, the storage agent and the tools:
// chunk geometry constants, ids, the handle of an open chunk, the block-with-context record
// that carries data through the engine, and the usage record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"

namespace kovra::stor {

// A block is 4096 bytes; an extent is 16384 blocks (64 MiB).
inline constexpr uint64_t kBlockSize = 4096;
inline constexpr uint32_t kExtentBlocks = 16384;
// Length of a block's encryption context: a 12-byte nonce then a 16-byte tag.
inline constexpr size_t kEncCtxLen = 28;

// The id of one chunk of a volume (UUID v5 of volume id and chunk index); 32 hex digits.
using ChunkId = kovra::ChunkId;

// The id of one checkpoint (snapshot) of a chunk; displayed as 32 lowercase hex digits.
class SnapId {
 public:
  SnapId() = default;
  explicit SnapId(const kovra::Uuid& uuid) : uuid_(uuid) {}
  const kovra::Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return uuid_.to_simple(); }
  friend auto operator<=>(const SnapId&, const SnapId&) = default;

 private:
  kovra::Uuid uuid_;
};

// Names one open chunk in one store: the chunk and the store's handle number.
struct ChunkHandle {
  ChunkId chunk;
  uint64_t id = 0;
  friend bool operator==(const ChunkHandle&, const ChunkHandle&) = default;
};

// A chunk's geometry: its size in bytes.
struct Geometry {
  uint64_t size_bytes = 0;
  // "Geometry { size_bytes: 65536 }"
  std::string debug_string() const;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// The 28-byte encryption context of a block; all zeros means none.
using EncCtx = std::array<uint8_t, kEncCtxLen>;

class StorError;

// One 4096-byte block with its optional encryption context. A block read back that was
// never written (or discarded) has no context and zero data; a written one has a context
// of all zeros (the engine stores no context).
struct BlockWithCtx {
  std::vector<uint8_t> data;
  std::optional<EncCtx> enc;

  // Builds a written block from exactly 4096 bytes; other lengths are refused with
  // InvalidArgument "block payload is {} bytes, expected {}".
  static std::expected<BlockWithCtx, StorError> make(std::vector<uint8_t> data, const EncCtx& enc);
  // A never-written block: 4096 zero bytes and no context.
  static BlockWithCtx unwritten();

  bool written() const { return enc.has_value(); }
};

// Space used by one open chunk.
struct Usage {
  uint64_t allocated_bytes = 0;  // bytes the chunk's data and index files occupy on the device
  uint64_t logical_bytes = 0;    // written_blocks x 4096
  uint64_t written_blocks = 0;   // blocks whose latest state (committed or pending) is written
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Geometry arithmetic.
// Whole blocks of a chunk: size_bytes / 4096 rounded down.
inline uint64_t chunk_blocks(uint64_t size_bytes) { return size_bytes / kBlockSize; }
// max(1, ceil(ceil(size_bytes / 4096) / 16384)).
uint32_t extent_count_for(uint64_t size_bytes);
// Blocks of extent `extent` (G): 16384, the remainder for the last one, 0 beyond the end.
uint32_t extent_block_count(uint64_t size_bytes, uint32_t extent);

}  // namespace kovra::stor

#include "kovra/stor/error.h"
