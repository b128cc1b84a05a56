// DirectChunkStore: one engine behind a lock; every operation runs to completion on the
// calling thread (a replica connection's thread, whose socket traffic shares the back end's
// ring: build the ConnRing from the back end before handing it over). Write batches may also be
// left on their way (begin_write_batch): their completions are taken by the next wait on the
// ring, ConnRing's included, and every other operation first finishes the batches on their way.
#pragma once

#include <memory>
#include <mutex>

#include "kovra/stor/backend.h"
#include "kovra/stor/chunkstore.h"
#include "kovra/stor/engine.h"

namespace kovra::stor {

class DirectChunkStore final : public ChunkStore {
 public:
  explicit DirectChunkStore(std::unique_ptr<Backend> backend, uint64_t cap = kDefaultExtentCap);

  Result<void> create(const ChunkId& chunk, uint64_t size_bytes) override;
  Result<ChunkHandle> open(const ChunkId& chunk) override;
  Result<void> close(const ChunkHandle& handle) override;
  Result<uint32_t> remove_uncommitted(const ChunkHandle& handle) override;
  Result<void> delete_chunk(const ChunkId& chunk) override;
  Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block, uint32_t count) override;
  Result<std::vector<ReadRun>> read_runs(const ChunkHandle& handle, uint64_t start_block, uint32_t count) override;
  Result<void> write(const ChunkHandle& handle, uint64_t start_block, const std::vector<BlockWithCtx>& blocks) override;
  Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start_block,
                               const std::vector<BlockWithCtx>& blocks) override;
  Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) override;
  Result<void> flush_every_extent(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                  uint32_t extent_limit) override;
  Result<void> discard(const ChunkHandle& handle, uint64_t start_block, uint32_t count) override;
  Result<std::vector<ExtentVersion>> extent_versions(const ChunkHandle& handle) override;
  Result<ExtentImage> read_for_repair(const ChunkHandle& handle, uint32_t extent) override;
  Result<void> write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) override;
  Result<void> snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) override;
  Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                          const SnapId& snap) override;
  Result<ChunkHandle> open_snapshot(const ChunkId& chunk, const SnapId& snap) override;
  Result<void> delete_snapshot(const ChunkId& chunk, const SnapId& snap) override;
  Result<void> restore_snapshot(const ChunkId& chunk, const SnapId& snap) override;
  Result<void> clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) override;
  Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle& handle) override;
  Result<Usage> usage(const ChunkHandle& handle) override;
  Result<ScrubReport> scrub(const ChunkHandle& handle) override;
  // The engine writes every write's data in one batch, straight from where it lies.
  void write_batch(std::span<BatchWrite> writes) override;
  std::unique_ptr<WriteBatchInFlight> begin_write_batch(std::span<BatchWrite> writes) override;
  // Finishes every batch on its way.
  ~DirectChunkStore() override;

 private:
  class Writes;
  // Finishes the batches on their way, oldest first. Caller holds mu_.
  void settle();

  std::mutex mu_;
  Engine engine_;
  std::vector<Writes*> in_flight_;  // begun and not finished, oldest first
};

}  // namespace kovra::stor
