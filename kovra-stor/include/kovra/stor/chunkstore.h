// ChunkStore: the one way the rest of the system reaches chunks. Implementations are safe to
// share between threads; each call blocks until its answer is in. Handles are meaningful only
// to the store that issued them (numbered from 1, never reused within a store).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kovra/stor/types.h"

namespace kovra::stor {

// What the last commit of one extent recorded, for comparing replicas.
struct ExtentVersion {
  uint32_t extent = 0;
  uint64_t gen_number = 0;    // generation of the committed index region (0 when none)
  uint64_t flush_number = 0;  // flush number of the committed index region (0 when none)
  uint64_t fingerprint = 0;   // hash of the committed records; 0 when no block is written
  bool dirty = false;         // changes since the last commit, or an unreadable index
  friend bool operator==(const ExtentVersion&, const ExtentVersion&) = default;
};

// One written block of an extent as a repair moves it.
struct RepairBlock {
  uint32_t block = 0;  // inside the extent
  uint64_t stamp = 0;  // stamp of the block's newest write
  std::vector<uint8_t> data;  // 4096 bytes
  EncCtx enc{};               // all zero: none (this engine always gives all zero)
};

// The content of one extent, produced by read_for_repair and installed by write_repair.
struct ExtentImage {
  uint32_t extent = 0;
  uint64_t gen_number = 0;
  uint64_t flush_number = 0;
  std::vector<RepairBlock> blocks;  // written blocks in increasing block order
};

struct ScrubFinding {
  uint32_t extent = 0;
  uint32_t block = 0;  // inside the extent; 0 for IndexUnreadable
  CorruptionKind kind = CorruptionKind::ChecksumMismatch;
  friend bool operator==(const ScrubFinding&, const ScrubFinding&) = default;
};

struct ScrubReport {
  std::vector<ScrubFinding> damaged;  // ChecksumMismatch and IndexUnreadable, in scan order
  std::vector<ScrubFinding> strays;   // StrayInHole, in scan order
  uint64_t blocks_checked = 0;
  uint64_t holes_punched = 0;
};

// Health of a store over replicas; the local stores have none.
struct ReplicaHealth {
  uint32_t reachable_replicas = 0;
  uint32_t expected_replicas = 0;
  uint32_t needs_repair = 0;
  bool has_write_quorum = false;
  friend bool operator==(const ReplicaHealth&, const ReplicaHealth&) = default;
};

// What restore_snapshot answers in a store that cannot roll back in place.
inline constexpr const char* kRestoreSnapshotUnsupported =
    "in-place checkpoint rollback is a local-engine operation (a replicated chunk-set needs the all-replica barrier — "
    "M5)";

// One write of ChunkStore::write_batch: the blocks back to back in `data` (4096 bytes each).
struct BatchWrite {
  ChunkHandle handle;
  uint64_t start_block = 0;
  std::span<const uint8_t> data;
  // Keeps `data` alive for a store that still uses it after the call returns (the replicated
  // store's slower replicas); without an owner such a store copies the data.
  std::shared_ptr<const void> owner;
  std::span<const uint32_t> crcs;  // empty, or the CRC-32C of each block
  bool unwritten = false;          // write_unwritten rather than write
  Result<void> result;             // filled by write_batch
};

// Blocks of a read back to back in one buffer (ChunkStore::read_runs).
struct ReadRun {
  std::shared_ptr<const void> owner;  // keeps `data` alive
  std::span<const uint8_t> data;      // 4096 bytes per block, in block order; zeros for a block never written
  std::vector<bool> written;          // per block: whether it was written (it has a context)
  std::vector<uint32_t> crcs;         // per block: the CRC-32C of its bytes (0 for a block never written),
                                      // or empty when the store does not take them
  std::vector<EncCtx> enc;            // per block when some written block's context is not all zeros, else empty
};

// One run of the blocks (their data copied); the runs' blocks one by one, as read gives them;
// the runs as one (the only one as it is, several copied into one buffer).
ReadRun run_of(const std::vector<BlockWithCtx>& blocks);
std::vector<BlockWithCtx> blocks_of(const std::vector<ReadRun>& runs);
ReadRun joined(std::vector<ReadRun> runs);

// A write batch on its way (ChunkStore::begin_write_batch).
class WriteBatchInFlight {
 public:
  // Finishes an unfinished batch first.
  virtual ~WriteBatchInFlight() = default;
  // Whether finish() would return without waiting for the disk.
  virtual bool done() = 0;
  // Waits where need be, then fills every write's result. Further calls return at once.
  virtual void finish() = 0;
};

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;

  // The operations, in this order.
  virtual Result<void> create(const ChunkId& chunk, uint64_t size_bytes) = 0;
  virtual Result<ChunkHandle> open(const ChunkId& chunk) = 0;
  // Forgets the handle; never fails for an unknown handle.
  virtual Result<void> close(const ChunkHandle& handle) = 0;
  virtual Result<void> delete_chunk(const ChunkId& chunk) = 0;
  virtual Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block, uint32_t count) = 0;
  // The blocks are copied; the caller keeps its own.
  virtual Result<void> write(const ChunkHandle& handle, uint64_t start_block,
                             const std::vector<BlockWithCtx>& blocks) = 0;
  virtual Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start_block,
                                       const std::vector<BlockWithCtx>& blocks) = 0;
  virtual Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) = 0;
  virtual Result<void> discard(const ChunkHandle& handle, uint64_t start_block, uint32_t count) = 0;
  virtual Result<std::vector<ExtentVersion>> extent_versions(const ChunkHandle& handle) = 0;
  virtual Result<ExtentImage> read_for_repair(const ChunkHandle& handle, uint32_t extent) = 0;
  virtual Result<void> write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) = 0;
  virtual Result<void> snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) = 0;
  // flush, then (only if it succeeded) snapshot at the same flush number, with nothing between.
  virtual Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                  const SnapId& snap) = 0;
  virtual Result<ChunkHandle> open_snapshot(const ChunkId& chunk, const SnapId& snap) = 0;
  virtual Result<void> delete_snapshot(const ChunkId& chunk, const SnapId& snap) = 0;
  // Default: Unsupported with kRestoreSnapshotUnsupported.
  virtual Result<void> restore_snapshot(const ChunkId& chunk, const SnapId& snap);
  // Makes chunk `target` from snapshot `snap` of chunk `source`.
  virtual Result<void> clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) = 0;
  virtual Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle& handle) = 0;
  virtual Result<Usage> usage(const ChunkHandle& handle) = 0;
  virtual Result<ScrubReport> scrub(const ChunkHandle& handle) = 0;
  // Answers at once; default none.
  virtual std::optional<ReplicaHealth> replica_health() const { return std::nullopt; }

  // Beyond the operations above: flush, and also make every extent below `extent_limit` (clamped
  // to the chunk's extents) stand at the same flush number and generation as it holds, whether it
  // has changes or not; an extent already at those numbers or above is left as it is (Engine::flush:
  // one record for the chunk, not a commit of each extent). A replica so stamps what it holds as
  // the state at that flush. The default is Unsupported.
  virtual Result<void> flush_every_extent(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                          uint32_t extent_limit);

  // Beyond the operations above: removes the files that writes never committed left in the
  // chunk's directory (Engine::remove_uncommitted, whose caller's duty applies) and gives how
  // many. The default removes nothing: a store without such files.
  virtual Result<uint32_t> remove_uncommitted(const ChunkHandle& handle);

  // Beyond the operations above: the blocks read gives (the answer and the errors are read's),
  // in runs that follow each other in block order, each run's blocks back to back in one buffer,
  // with the CRC-32C of each block where the store takes it. The default is one run of what
  // read gives.
  virtual Result<std::vector<ReadRun>> read_runs(const ChunkHandle& handle, uint64_t start_block, uint32_t count);

  // Several writes, each answered as write or write_unwritten would answer it, in order, taking
  // the data where it lies. A store may have the writes' data on its way to the disk (or the
  // network) at once. The default makes each one a plain write.
  virtual void write_batch(std::span<BatchWrite> writes);
  // write_batch in two steps: the writes are on their way when it returns, and their results
  // are filled by the batch's finish(). The writes, and the data they name, stay in place until
  // then. Any other operation of the store may wait for the batches on their way to end. The
  // default runs write_batch at once and returns a finished batch.
  virtual std::unique_ptr<WriteBatchInFlight> begin_write_batch(std::span<BatchWrite> writes);
};

}  // namespace kovra::stor
