#include "kovra/stor/direct.h"

namespace kovra::stor {

DirectChunkStore::DirectChunkStore(std::unique_ptr<Backend> backend, uint64_t cap) : engine_(std::move(backend), cap) {}

Result<void> DirectChunkStore::create(const ChunkId& chunk, uint64_t size_bytes) {
  std::lock_guard lock(mu_);
  return engine_.create(chunk, size_bytes);
}
Result<ChunkHandle> DirectChunkStore::open(const ChunkId& chunk) {
  std::lock_guard lock(mu_);
  return engine_.open(chunk);
}
Result<void> DirectChunkStore::close(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  engine_.close(handle);
  return {};
}
Result<void> DirectChunkStore::delete_chunk(const ChunkId& chunk) {
  std::lock_guard lock(mu_);
  return engine_.delete_chunk(chunk);
}
Result<std::vector<BlockWithCtx>> DirectChunkStore::read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  std::lock_guard lock(mu_);
  return engine_.read(handle, start, count);
}
Result<void> DirectChunkStore::write(const ChunkHandle& handle, uint64_t start, const std::vector<BlockWithCtx>& blocks) {
  std::lock_guard lock(mu_);  // the engine takes the data straight from the caller's blocks
  return engine_.write(handle, start, blocks);
}
Result<void> DirectChunkStore::write_unwritten(const ChunkHandle& handle, uint64_t start,
                                               const std::vector<BlockWithCtx>& blocks) {
  std::lock_guard lock(mu_);
  return engine_.write_unwritten(handle, start, blocks);
}
Result<void> DirectChunkStore::flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) {
  std::lock_guard lock(mu_);
  return engine_.flush(handle, flush_number, gen_number);
}
Result<void> DirectChunkStore::discard(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  std::lock_guard lock(mu_);
  return engine_.discard(handle, start, count);
}
Result<std::vector<ExtentVersion>> DirectChunkStore::extent_versions(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  return engine_.extent_versions(handle);
}
Result<ExtentImage> DirectChunkStore::read_for_repair(const ChunkHandle& handle, uint32_t extent) {
  std::lock_guard lock(mu_);
  return engine_.read_for_repair(handle, extent);
}
Result<void> DirectChunkStore::write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image) {
  std::lock_guard lock(mu_);
  return engine_.write_repair(handle, extent, std::move(image));
}
Result<void> DirectChunkStore::snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) {
  std::lock_guard lock(mu_);
  return engine_.snapshot(handle, snap, at_flush);
}
Result<void> DirectChunkStore::checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                          const SnapId& snap) {
  std::lock_guard lock(mu_);
  return engine_.checkpoint(handle, flush_number, gen_number, snap);
}
Result<ChunkHandle> DirectChunkStore::open_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  return engine_.open_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::delete_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  return engine_.delete_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::restore_snapshot(const ChunkId& chunk, const SnapId& snap) {
  std::lock_guard lock(mu_);
  return engine_.restore_snapshot(chunk, snap);
}
Result<void> DirectChunkStore::clone(const ChunkId& source, const SnapId& snap, const ChunkId& target) {
  std::lock_guard lock(mu_);
  return engine_.clone_chunk(source, snap, target);
}
Result<std::vector<uint64_t>> DirectChunkStore::extent_commit_seqs(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  return engine_.extent_commit_seqs(handle);
}
Result<Usage> DirectChunkStore::usage(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  return engine_.usage(handle);
}
Result<ScrubReport> DirectChunkStore::scrub(const ChunkHandle& handle) {
  std::lock_guard lock(mu_);
  return engine_.scrub(handle);
}

void DirectChunkStore::write_batch(std::span<BatchWrite> writes) {
  std::vector<WriteRequest> requests(writes.size());
  for (size_t i = 0; i < writes.size(); ++i) {
    const BatchWrite& w = writes[i];
    WriteRequest& r = requests[i];
    r.handle = w.handle;
    r.start_block = w.start_block;
    r.unwritten_only = w.unwritten;
    r.raw_crcs = w.crcs;
    if (w.data.size() % kBlockSize != 0) {
      r.blocks.push_back(w.data);  // refused by the engine as not block-sized
      continue;
    }
    r.blocks.reserve(w.data.size() / kBlockSize);
    for (size_t at = 0; at < w.data.size(); at += kBlockSize) r.blocks.push_back(w.data.subspan(at, kBlockSize));
  }
  {
    std::lock_guard lock(mu_);
    engine_.write_batch(requests);
  }
  for (size_t i = 0; i < writes.size(); ++i) writes[i].result = std::move(requests[i].result);
}

}  // namespace kovra::stor
