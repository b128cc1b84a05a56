// An in-memory ChunkStore for volume tests: chunks are maps of written blocks, flushes and
// checkpoints are recorded, and a test can make operations fail, slow down or lose data. Like a
// replicated store it can have its I/O ended (abort_io): every later read, write and flush fails,
// and `on_abort` lets a test release what it holds up.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra/stor/chunkstore.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent::testing {

// Keeps each chunk as a sparse map of blocks and serves the data calls through handles. create
// makes a chunk and open issues a numbered handle; reads, writes and flushes turn that number back
// into the chunk through find, and an unknown number gives a stale-handle error. One mutex guards
// the maps, and the calls append to the public records under it, so a test reads those vectors
// directly only when no call is in flight. After abort_io, create, open, close and delete_chunk
// still work, while data calls and flushes fail for good.
class MemChunkStore : public kovra::stor::ChunkStore, public AbortableStore {
 public:
  using ChunkId = kovra::stor::ChunkId;
  using ChunkHandle = kovra::stor::ChunkHandle;
  using BlockWithCtx = kovra::stor::BlockWithCtx;
  using StorError = kovra::stor::StorError;
  template <typename T>
  using Result = kovra::stor::Result<T>;

  // One successful flush or checkpoint; snap is empty for a plain flush and names the snapshot for
  // a checkpoint.
  struct FlushRecord {
    ChunkId chunk;
    uint64_t flush_number;
    uint64_t generation;
    std::optional<kovra::stor::SnapId> snap;
  };

  // Test hooks, set before use.
  std::set<ChunkId> fail_flush;                          // flush/checkpoint of these chunks fail
  std::function<void(uint64_t start)> before_write;      // runs inside write and write_unwritten, outside the lock
  std::atomic<bool> drop_unwritten{false};               // write_unwritten succeeds but stores nothing
  // The block numbers apply to every chunk, since the set carries no chunk id.
  std::set<uint64_t> fail_read;                          // a read covering one of these chunk blocks fails
  std::function<void(uint64_t start)> before_read;       // runs inside read, outside the lock
  std::function<void()> on_abort;                         // runs in abort_io

  void abort_io() override {
    // The flag is set before the hook runs, so a call that the hook releases finds it set and
    // fails instead of going on to the data.
    aborted_ = true;
    if (on_abort) on_abort();
  }
  bool aborted() const { return aborted_; }

  Result<void> create(const ChunkId& chunk, uint64_t size_bytes) override {
    std::lock_guard lock(mu_);
    // Counted before the duplicate check, so a refused create counts too; open counts its failed
    // attempts the same way.
    ++creates;
    if (chunks_.contains(chunk)) return kovra::stor::fail(StorError::chunk_exists(chunk));
    chunks_[chunk].size = size_bytes;
    return {};
  }
  Result<ChunkHandle> open(const ChunkId& chunk) override {
    std::lock_guard lock(mu_);
    ++opens;
    if (!chunks_.contains(chunk)) return kovra::stor::fail(StorError::chunk_not_found(chunk));
    ChunkHandle h{chunk, next_handle_++};
    handles_[h.id] = chunk;
    return h;
  }
  Result<void> close(const ChunkHandle& handle) override {
    std::lock_guard lock(mu_);
    handles_.erase(handle.id);
    return {};
  }
  Result<void> delete_chunk(const ChunkId& chunk) override {
    std::lock_guard lock(mu_);
    // Deleting a chunk that does not exist also succeeds.
    chunks_.erase(chunk);
    return {};
  }
  Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start, uint32_t count) override {
    if (before_read) before_read(start);
    // Checked after the hook, so a read held up in before_read fails if the store was aborted
    // meanwhile. The write paths keep the same order.
    if (aborted_) return ended();
    std::lock_guard lock(mu_);
    // lower_bound gives the first failing block at or after start, so one comparison settles the
    // whole range. With fail_read {3, 10}, a read of 4 blocks from 8 finds 10, which is below 12,
    // and fails naming block 10; a read of 2 blocks from 8 passes.
    if (auto it = fail_read.lower_bound(start); it != fail_read.end() && *it < start + count)
      return kovra::stor::fail(StorError::io(EIO, fmt::format("injected read failure at block {}", *it)));
    auto* c = find(handle);
    if (!c) return stale();
    std::vector<BlockWithCtx> out;
    for (uint64_t b = start; b < start + count; ++b) {
      auto it = c->blocks.find(b);
      // Gaps are returned as unwritten blocks, so a successful read has exactly count entries, in
      // block order.
      out.push_back(it == c->blocks.end() ? BlockWithCtx::unwritten() : it->second);
    }
    return out;
  }
  Result<void> write(const ChunkHandle& handle, uint64_t start, const std::vector<BlockWithCtx>& blocks) override {
    if (before_write) before_write(start);
    if (aborted_) return ended();
    std::lock_guard lock(mu_);
    auto* c = find(handle);
    if (!c) return stale();
    // Overwrites whatever the blocks held, unlike write_unwritten.
    for (size_t i = 0; i < blocks.size(); ++i) c->blocks[start + i] = blocks[i];
    writes.push_back({handle.chunk, start, blocks.size()});
    return {};
  }
  Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start,
                               const std::vector<BlockWithCtx>& blocks) override {
    if (before_write) before_write(start);
    if (aborted_) return ended();
    std::lock_guard lock(mu_);
    auto* c = find(handle);
    if (!c) return stale();
    // Recorded before the drop check, so a test still sees the fills whose data was dropped.
    fills.push_back({handle.chunk, start, blocks.size()});
    if (drop_unwritten) return {};
    // try_emplace leaves a block that is already present alone. If block 5 was written, a fill of
    // blocks 4 to 6 stores 4 and 6 and keeps the written 5.
    for (size_t i = 0; i < blocks.size(); ++i) c->blocks.try_emplace(start + i, blocks[i]);
    return {};
  }
  Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen) override {
    return commit(handle, flush_number, gen, std::nullopt);
  }
  Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen,
                          const kovra::stor::SnapId& snap) override {
    return commit(handle, flush_number, gen, snap);
  }
  Result<void> discard(const ChunkHandle&, uint64_t, uint32_t) override { return unsupported(); }
  Result<std::vector<kovra::stor::ExtentVersion>> extent_versions(const ChunkHandle&) override { return unsupported(); }
  Result<kovra::stor::ExtentImage> read_for_repair(const ChunkHandle&, uint32_t) override { return unsupported(); }
  Result<void> write_repair(const ChunkHandle&, uint32_t, kovra::stor::ExtentImage) override { return unsupported(); }
  Result<void> snapshot(const ChunkHandle&, const kovra::stor::SnapId&, uint64_t) override { return unsupported(); }
  Result<ChunkHandle> open_snapshot(const ChunkId&, const kovra::stor::SnapId&) override { return unsupported(); }
  Result<void> delete_snapshot(const ChunkId&, const kovra::stor::SnapId&) override { return unsupported(); }
  Result<void> clone(const ChunkId&, const kovra::stor::SnapId&, const ChunkId&) override { return unsupported(); }
  Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle&) override { return unsupported(); }
  Result<kovra::stor::Usage> usage(const ChunkHandle&) override { return unsupported(); }
  Result<kovra::stor::ScrubReport> scrub(const ChunkHandle&) override { return unsupported(); }

  // One record per call, not per block: a write of 3 blocks at 8 is stored as start 8, count 3.
  struct WriteRecord {
    ChunkId chunk;
    uint64_t start;
    size_t count;
  };
  std::vector<WriteRecord> writes;
  std::vector<WriteRecord> fills;  // write_unwritten calls
  std::vector<FlushRecord> flushes;
  int opens = 0;
  int creates = 0;

  size_t flush_count() {
    // Takes the lock so that a test can poll the count while other threads flush.
    std::lock_guard lock(mu_);
    return flushes.size();
  }
  bool exists(const ChunkId& chunk) {
    std::lock_guard lock(mu_);
    return chunks_.contains(chunk);
  }
  // Forgets a written block, as a replica set that never made it durable would.
  void lose_block(const ChunkId& chunk, uint64_t block) {
    std::lock_guard lock(mu_);
    // The block then reads as unwritten and a later write_unwritten can fill it again. Open
    // handles stay valid.
    if (auto c = chunks_.find(chunk); c != chunks_.end()) c->second.blocks.erase(block);
  }
  // Forgets every handle, as a store freshly built after a restart would.
  void forget_handles() {
    std::lock_guard lock(mu_);
    // The chunks and their data stay; a caller has to open a chunk again before it can use it.
    handles_.clear();
  }

 private:
  struct Chunk {
    uint64_t size = 0;
    std::map<uint64_t, BlockWithCtx> blocks;
  };

  // Call with mu_ held, and use the pointer only while holding it. Null means the handle was
  // closed, forgotten or never issued.
  Chunk* find(const ChunkHandle& h) {
    auto it = handles_.find(h.id);
    return it == handles_.end() ? nullptr : &chunks_[it->second];
  }
  static std::unexpected<StorError> stale() {
    return kovra::stor::fail(StorError::invalid_argument("stale chunk handle"));
  }
  static std::unexpected<StorError> unsupported() { return kovra::stor::fail(StorError::unsupported("memory store")); }
  // ECANCELED sets an aborted store apart from the injected failures, which report EIO.
  static std::unexpected<StorError> ended() { return kovra::stor::fail(StorError::io(ECANCELED, "memory store: I/O ended")); }

  Result<void> commit(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen,
                      std::optional<kovra::stor::SnapId> snap) {
    if (aborted_) return ended();
    std::lock_guard lock(mu_);
    if (!find(handle)) return stale();
    // Returns before the record is added, so flushes and flush_count show only commits that
    // succeeded.
    if (fail_flush.contains(handle.chunk)) return kovra::stor::fail(StorError::io(EIO, "injected flush failure"));
    flushes.push_back({handle.chunk, flush_number, gen, snap});
    return {};
  }

  // Atomic because the data calls and aborted() read it without the lock.
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  std::map<ChunkId, Chunk> chunks_;
  std::map<uint64_t, ChunkId> handles_;
  // Only ever grows, even across forget_handles, so an old handle can never match a newer one.
  uint64_t next_handle_ = 1;
};

}  // namespace kovra::stor_agent::testing
