// The chunk store interface as the storage agent's data path uses and implements it: the 22
// operations every chunk store offers (blocking calls that return their answer or a StorError),
// with the records they exchange. The chunk store engine provides the same interface for its
// local front-ends; this header stands in for it until that lands in kovra-stor.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kovra_stor/error.h"
#include "kovra_stor/types.h"

namespace kovra_stor {

// One extent's committed version: extent order, generation, flush number, fingerprint of its
// committed records (0 when no block is written), and whether it holds uncommitted changes.
struct ExtentVersion {
  uint32_t extent = 0;
  uint64_t gen_number = 0;
  uint64_t flush_number = 0;
  uint64_t fingerprint = 0;
  bool dirty = false;
  friend bool operator==(const ExtentVersion&, const ExtentVersion&) = default;
};

// One written block of an extent as a repair moves it.
struct RepairBlock {
  uint32_t block = 0;
  uint64_t stamp = 0;
  std::vector<uint8_t> data;
  EncCtx enc{};
};

// The committed content of one extent.
struct ExtentImage {
  uint32_t extent = 0;
  uint64_t gen_number = 0;
  uint64_t flush_number = 0;
  std::vector<RepairBlock> blocks;
};

struct ScrubFinding {
  uint32_t extent = 0;
  uint32_t block = 0;
  CorruptionKind kind = CorruptionKind::ChecksumMismatch;
};

struct ScrubReport {
  std::vector<ScrubFinding> damaged;
  std::vector<ScrubFinding> strays;
  uint64_t blocks_checked = 0;
  uint64_t holes_punched = 0;
};

// Health of a store over replicas.
struct ReplicaHealth {
  uint32_t reachable_replicas = 0;
  uint32_t expected_replicas = 0;
  uint32_t needs_repair = 0;
  bool has_write_quorum = false;
  friend bool operator==(const ReplicaHealth&, const ReplicaHealth&) = default;
};

inline constexpr const char* kRestoreSnapshotUnsupported =
    "in-place checkpoint rollback is a local-engine operation (a replicated chunk-set needs the all-replica "
    "barrier — M5)";

// Safe to share between threads; every operation may be called concurrently.
class ChunkStore {
 public:
  virtual ~ChunkStore() = default;

  virtual Result<void> create(const ChunkId& chunk, uint64_t size_bytes) = 0;
  virtual Result<ChunkHandle> open(const ChunkId& chunk) = 0;
  virtual Result<void> close(const ChunkHandle& handle) = 0;
  virtual Result<void> delete_chunk(const ChunkId& chunk) = 0;
  virtual Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block, uint32_t count) = 0;
  virtual Result<void> write(const ChunkHandle& handle, uint64_t start_block, const std::vector<BlockWithCtx>& blocks) = 0;
  virtual Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start_block,
                                       const std::vector<BlockWithCtx>& blocks) = 0;
  virtual Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) = 0;
  virtual Result<void> discard(const ChunkHandle& handle, uint64_t start_block, uint32_t count) = 0;
  virtual Result<std::vector<ExtentVersion>> extent_versions(const ChunkHandle& handle) = 0;
  virtual Result<ExtentImage> read_for_repair(const ChunkHandle& handle, uint32_t extent) = 0;
  virtual Result<void> write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) = 0;
  virtual Result<void> snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) = 0;
  virtual Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                  const SnapId& snap) = 0;
  virtual Result<ChunkHandle> open_snapshot(const ChunkId& chunk, const SnapId& snap) = 0;
  virtual Result<void> delete_snapshot(const ChunkId& chunk, const SnapId& snap) = 0;
  virtual Result<void> restore_snapshot(const ChunkId&, const SnapId&) {
    return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
  }
  virtual Result<void> clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) = 0;
  virtual Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle& handle) = 0;
  virtual Result<Usage> usage(const ChunkHandle& handle) = 0;
  virtual Result<ScrubReport> scrub(const ChunkHandle& handle) = 0;
  virtual std::optional<ReplicaHealth> replica_health() const { return std::nullopt; }
};

}  // namespace kovra_stor
