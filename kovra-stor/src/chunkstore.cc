#include "kovra/stor/chunkstore.h"

namespace kovra::stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
}

void ChunkStore::write_batch(std::span<BatchWrite> writes) {
  for (BatchWrite& w : writes) {
    if (w.data.size() % kBlockSize != 0) {
      w.result = fail(StorError::invalid_argument("write block is not block-sized"));
      continue;
    }
    std::vector<BlockWithCtx> blocks;
    blocks.reserve(w.data.size() / kBlockSize);
    for (size_t at = 0; at < w.data.size(); at += kBlockSize)
      blocks.push_back(BlockWithCtx{std::vector<uint8_t>(w.data.begin() + at, w.data.begin() + at + kBlockSize), EncCtx{}});
    w.result = w.unwritten ? write_unwritten(w.handle, w.start_block, blocks) : write(w.handle, w.start_block, blocks);
  }
}

namespace {

class FinishedWrites final : public WriteBatchInFlight {
 public:
  bool done() override { return true; }
  void finish() override {}
};

}  // namespace

std::unique_ptr<WriteBatchInFlight> ChunkStore::begin_write_batch(std::span<BatchWrite> writes) {
  write_batch(writes);
  return std::make_unique<FinishedWrites>();
}

}  // namespace kovra::stor
