/*
 * Puts one engine behind a mutex and lets write batches overlap with the caller's other work.
 * Apart from begin_write_batch, the store's operations take mu_, settle the batches on their way
 * and then call the engine, so they see those batches' outcome. A started batch is a Writes object
 * listed in in_flight_; it leaves the list when it is finished by its owner, by its destructor or
 * by settle. Results reach the caller's BatchWrite entries only at that point.
 */
#include "kovra/stor/direct.h"

namespace kovra::stor {

DirectChunkStore::DirectChunkStore(std::unique_ptr<Backend> backend, uint64_t cap) : engine_(std::move(backend), cap) {}

Result<void> DirectChunkStore::create(const ChunkId& chunk, uint64_t size_bytes) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.create(chunk, size_bytes);
}
Result<ChunkHandle> DirectChunkStore::open(const ChunkId& chunk) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.open(chunk);
}
Result<uint32_t> DirectChunkStore::remove_uncommitted(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.remove_uncommitted(handle);
}
Result<void> DirectChunkStore::close(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  // Must precede the close: the runs of a batch on its way point at the open chunk's state, which
  // closing erases. The same holds for deleting the chunk.
  settle();
  // The engine ignores a stale handle, so closing twice also succeeds.
  engine_.close(handle);
  return {};
}
Result<void> DirectChunkStore::delete_chunk(const ChunkId& chunk) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.delete_chunk(chunk);
}
Result<std::vector<BlockWithCtx>> DirectChunkStore::read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.read(handle, start, count);
}
Result<std::vector<ReadRun>> DirectChunkStore::read_runs(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  std::lock_guard lock(mu_);
  settle();
  auto run = engine_.read_run(handle, start, count);
  if (!run) return std::unexpected(run.error());
  std::vector<ReadRun> runs;
  runs.push_back(std::move(*run));
  return runs;
}
Result<void> DirectChunkStore::write(const ChunkHandle& handle, uint64_t start, const std::vector<BlockWithCtx>& blocks) {
  std::lock_guard lock(mu_);  // the engine takes the data straight from the caller's blocks
  settle();
  return engine_.write(handle, start, blocks);
}
Result<void> DirectChunkStore::write_unwritten(const ChunkHandle& handle, uint64_t start,
                                               const std::vector<BlockWithCtx>& blocks) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.write_unwritten(handle, start, blocks);
}
Result<void> DirectChunkStore::flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) {
  std::lock_guard lock(mu_);
  // The engine records written blocks as pending only when their batch finishes, so without this
  // the flush would leave them out of the commit.
  settle();
  return engine_.flush(handle, flush_number, gen_number);
}
Result<void> DirectChunkStore::flush_every_extent(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                                  uint32_t extent_limit) {
  std::lock_guard lock(mu_);
  settle();
  // The same engine flush with a limit: extents numbered below extent_limit are covered even if
  // nothing was written to them, and the engine caps the limit at the chunk's extent count.
  return engine_.flush(handle, flush_number, gen_number, extent_limit);
}
Result<void> DirectChunkStore::discard(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.discard(handle, start, count);
}
Result<std::vector<ExtentVersion>> DirectChunkStore::extent_versions(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.extent_versions(handle);
}
Result<ExtentImage> DirectChunkStore::read_for_repair(const ChunkHandle& handle, uint32_t extent) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.read_for_repair(handle, extent);
}
Result<void> DirectChunkStore::write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.write_repair(handle, extent, std::move(image));
}
Result<void> DirectChunkStore::snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.snapshot(handle, snap, at_flush);
}
Result<void> DirectChunkStore::checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                          const SnapId& snap) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.checkpoint(handle, flush_number, gen_number, snap);
}
Result<ChunkHandle> DirectChunkStore::open_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.open_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::delete_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.delete_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::restore_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.restore_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.clone_chunk(source, snap, target);
}
Result<std::vector<uint64_t>> DirectChunkStore::extent_commit_seqs(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.extent_commit_seqs(handle);
}
Result<Usage> DirectChunkStore::usage(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.usage(handle);
}
Result<ScrubReport> DirectChunkStore::scrub(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  settle();
  return engine_.scrub(handle);
}

namespace {

// The engine's requests for a store batch: the data where it lies, cut into blocks.
std::vector<WriteRequest> requests_of(std::span<BatchWrite> writes) {
  std::vector<WriteRequest> requests(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const BatchWrite& w = writes[i];
    WriteRequest& r = requests[i];
    r.handle = w.handle;
    r.start_block = w.start_block;
    r.unwritten_only = w.unwritten;
    // Where a CRC is given, the engine derives the stamped one from it instead of hashing the
    // block, so it must match the data or later reads of that block fail their checksum. Blocks
    // beyond the end of the list are hashed.
    r.raw_crcs = w.crcs;
    if (w.data.size() % kBlockSize != 0) {
      r.blocks.push_back(w.data);  // refused by the engine as not block-sized
      continue;
    }
    r.blocks.reserve(w.data.size() / kBlockSize);
    // The pieces are views into the caller's memory, which must stay valid and unchanged until the
    // batch has finished. Empty data yields no pieces, and the engine then writes nothing.
    for (size_t at = 0; at < w.data.size(); at += kBlockSize) r.blocks.push_back(w.data.subspan(at, kBlockSize));
  }
  return requests;
}

}  // namespace

void DirectChunkStore::write_batch(std::span<BatchWrite> writes) {
  std::vector<WriteRequest> requests = requests_of(writes);
  {
    std::lock_guard lock(mu_);
    settle();
    engine_.write_batch(requests);
  }
  // The engine is done with the local requests by now, so the results are handed over without
  // holding mu_.
  for (size_t i = 0; i < writes.size(); ++i) writes[i].result = std::move(requests[i].result);
}

// A batch of this store on its way.
class DirectChunkStore::Writes final : public WriteBatchInFlight {
 public:
  Writes(DirectChunkStore& store, std::span<BatchWrite> writes)
      : store_(store), writes_(writes), requests_(requests_of(writes)) {}
  // Finishing here keeps the engine from using requests_ after it is freed and removes this
  // object's pointer from in_flight_.
  ~Writes() override { finish(); }

  bool done() override {
    std::lock_guard lock(store_.mu_);
    // The engine may have ended the batch itself to make way for one writing in the same granule;
    // it then reports done, yet the results are copied out only by finish_locked.
    return finished_ || store_.engine_.writes_done(*engine_);
  }
  void finish() override {
    std::lock_guard lock(store_.mu_);
    finish_locked();
  }
  void begin_locked() { engine_ = store_.engine_.begin_writes(requests_); }
  // Needs mu_ held, so that settle can call it under the lock it already has. A repeated call
  // returns at once, which lets settle, finish and the destructor each reach the same batch.
  void finish_locked() {
    if (finished_) return;
    finished_ = true;
    // Leaving the list here is what lets the loop in settle come to an end.
    std::erase(store_.in_flight_, this);
    // Waits for the disk and fills requests_, so it has to come before the results are copied.
    store_.engine_.finish_writes(*engine_);
    for (size_t i = 0; i < writes_.size(); ++i) writes_[i].result = std::move(requests_[i].result);
  }

 private:
  DirectChunkStore& store_;
  std::span<BatchWrite> writes_;
  // The engine keeps a span over these from begin_locked until the batch finishes, so the vector
  // must not be resized or replaced meanwhile.
  std::vector<WriteRequest> requests_;
  std::shared_ptr<Engine::WritesInFlight> engine_;
  bool finished_ = false;
};

// Does not settle, so several batches can be on their way at once; the engine first ends an
// earlier one that writes in the same granule. The returned batch must be destroyed before the
// store, because its destructor locks the store's mu_ even when it is already finished. The writes
// span must outlive the batch's finish, which stores the results there.
std::unique_ptr<WriteBatchInFlight> DirectChunkStore::begin_write_batch(std::span<BatchWrite> writes) {
  auto batch = std::make_unique<Writes>(*this, writes);
  std::lock_guard lock(mu_);
  batch->begin_locked();
  in_flight_.push_back(batch.get());
  return batch;
}

// Needs mu_ held. Batches finish oldest first: with A and B listed, finishing A leaves B at the
// front, and finishing B empties the list.
void DirectChunkStore::settle() {
  while (!in_flight_.empty()) in_flight_.front()->finish_locked();
}

DirectChunkStore::~DirectChunkStore() {
  std::lock_guard lock(mu_);
  // Ends the remaining batches while the engine still exists, so their results still reach the
  // callers' entries.
  settle();
}

}  // namespace kovra::stor
