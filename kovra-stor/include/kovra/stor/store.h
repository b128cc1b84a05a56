// XfsChunkStore: one engine owned by a thread of its own ("kovra-stor-io"). Every call becomes
// a job on the thread's queue and the caller waits for its reply. Jobs take effect in queue
// order; reads of all callers are planned against the in-memory index and kept up to 256 in
// flight on the back end's ring. Dropping the store lets the thread finish the queued jobs
// and waits until it has ended (so the store must not be dropped by a job of its own).
#pragma once

#include <filesystem>
#include <memory>

#include "kovra/base/sync/task_group.h"
#include "kovra/stor/backend.h"
#include "kovra/stor/chunkstore.h"
#include "kovra/stor/engine.h"

namespace kovra::stor {

namespace store {
struct Queue;
}  // namespace store

class XfsChunkStore final : public ChunkStore {
 public:
  // Opens a UringBackend on `dir` (created when missing) and starts the thread.
  static Result<std::unique_ptr<XfsChunkStore>> open(const std::filesystem::path& dir);
  static Result<std::unique_ptr<XfsChunkStore>> open_with_cap(const std::filesystem::path& dir, uint64_t cap);
  // The same over a back end the caller opened (tests pass one that injects faults).
  static Result<std::unique_ptr<XfsChunkStore>> over(std::unique_ptr<Backend> backend, uint64_t cap = kDefaultExtentCap);
  ~XfsChunkStore() override;

  Result<void> create(const ChunkId& chunk, uint64_t size_bytes) override;
  Result<ChunkHandle> open(const ChunkId& chunk) override;
  Result<void> close(const ChunkHandle& handle) override;
  Result<uint32_t> remove_uncommitted(const ChunkHandle& handle) override;
  Result<void> delete_chunk(const ChunkId& chunk) override;
  Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block, uint32_t count) override;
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

  // For tests: the most block reads the thread has had in flight at once.
  uint64_t max_in_flight() const;

 private:
  explicit XfsChunkStore(std::shared_ptr<store::Queue> queue) : queue_(std::move(queue)) {}
  template <typename T, typename F>
  Result<T> run(F&& step);

  std::shared_ptr<store::Queue> queue_;
  kovra::sync::TaskGroup thread_;  // the I/O thread; joined by the destructor
};

}  // namespace kovra::stor
