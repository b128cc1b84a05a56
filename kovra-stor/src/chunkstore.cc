#include "kovra/stor/chunkstore.h"

#include <algorithm>
#include <cstring>

#include "kovra/base/crc32c.h"

namespace kovra::stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
}

Result<JoinedBlocks> ChunkStore::read_joined(const ChunkHandle& handle, uint64_t start_block, uint32_t count) {
  auto blocks = read(handle, start_block, count);
  if (!blocks) return std::unexpected(blocks.error());
  auto bytes = std::make_shared<std::vector<uint8_t>>(blocks->size() * kBlockSize, 0);
  JoinedBlocks out;
  out.written.resize(blocks->size());
  out.crcs.resize(blocks->size());
  const bool any_enc = std::any_of(blocks->begin(), blocks->end(),
                                   [](const BlockWithCtx& b) { return b.enc && *b.enc != EncCtx{}; });
  if (any_enc) out.enc.resize(blocks->size());
  for (size_t i = 0; i < blocks->size(); ++i) {
    const BlockWithCtx& b = (*blocks)[i];
    if (!b.written()) continue;
    std::memcpy(bytes->data() + i * kBlockSize, b.data.data(), std::min<size_t>(b.data.size(), kBlockSize));
    out.written[i] = true;
    out.crcs[i] = kovra::crc32c(bytes->data() + i * kBlockSize, kBlockSize);
    if (any_enc) out.enc[i] = *b.enc;
  }
  out.data = *bytes;
  out.owner = std::move(bytes);
  return out;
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
