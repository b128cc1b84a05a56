/*
 * Supplies generic chunk-store operations built on plain per-block calls, plus the conversions
 * between single blocks and contiguous read runs. A ranged read goes through read and run_of, and
 * a batch becomes one write call after another, each leaving its outcome in its own entry. In a
 * run, block i starts at byte i * kBlockSize and has index i in written, and in crcs and enc when
 * those are filled.
 */
#include "kovra/stor/chunkstore.h"

#include <algorithm>
#include <cstring>

#include "kovra/base/crc32c.h"

namespace kovra::stor {

Result<void> ChunkStore::restore_snapshot(const ChunkId&, const SnapId&) {
  return fail(StorError::unsupported(kRestoreSnapshotUnsupported));
}

Result<void> ChunkStore::flush_every_extent(const ChunkHandle&, uint64_t, uint64_t, uint32_t) {
  return fail(StorError::unsupported("committing every extent of a chunk at a flush"));
}

// Zero reports that nothing was removed, so this default succeeds without looking at the handle.
Result<uint32_t> ChunkStore::remove_uncommitted(const ChunkHandle&) { return 0u; }

ReadRun run_of(const std::vector<BlockWithCtx>& blocks) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(blocks.size() * kBlockSize, 0);
  ReadRun out;
  out.written.resize(blocks.size());
  out.crcs.resize(blocks.size());
  const bool any_enc =
      std::any_of(blocks.begin(), blocks.end(), [](const BlockWithCtx& b) { return b.enc && *b.enc != EncCtx{}; });
  // The contexts are stored only if some block has a non-default one; an empty enc tells blocks_of
  // to use EncCtx{} throughout.
  if (any_enc) out.enc.resize(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BlockWithCtx& b = blocks[i];
    if (!b.written()) continue;
    // The buffer starts zeroed, so a block shorter than kBlockSize is padded with zeros and a
    // longer one is cut. The CRC below covers the padded block, not just the bytes supplied.
    std::memcpy(bytes->data() + i * kBlockSize, b.data.data(), std::min<size_t>(b.data.size(), kBlockSize));
    out.written[i] = true;
    out.crcs[i] = kovra::crc32c(bytes->data() + i * kBlockSize, kBlockSize);
    if (any_enc) out.enc[i] = *b.enc;
  }
  // Taken before the move, which leaves bytes null; the vector itself stays put, so the view
  // remains valid while owner lives.
  out.data = *bytes;
  out.owner = std::move(bytes);
  return out;
}

std::vector<BlockWithCtx> blocks_of(const std::vector<ReadRun>& runs) {
  std::vector<BlockWithCtx> out;
  for (const ReadRun& run : runs) {
    for (size_t i = 0; i < run.written.size(); ++i) {
      if (!run.written[i]) {
        out.push_back(BlockWithCtx::unwritten());
        continue;
      }
      const auto bytes = run.data.subspan(i * kBlockSize, kBlockSize);
      out.push_back(
          BlockWithCtx{std::vector<uint8_t>(bytes.begin(), bytes.end()), run.enc.empty() ? EncCtx{} : run.enc[i]});
    }
  }
  return out;
}

ReadRun joined(std::vector<ReadRun> runs) {
  if (runs.size() == 1) return std::move(runs.front());
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  ReadRun out;
  // CRCs survive only if each run has one per block, since a partial list would no longer line up
  // with written.
  const bool crcs =
      std::all_of(runs.begin(), runs.end(), [](const ReadRun& r) { return r.crcs.size() == r.written.size(); });
  const bool enc = std::any_of(runs.begin(), runs.end(), [](const ReadRun& r) { return !r.enc.empty(); });
  for (const ReadRun& run : runs) {
    bytes->insert(bytes->end(), run.data.begin(), run.data.end());
    out.written.insert(out.written.end(), run.written.begin(), run.written.end());
    if (crcs) out.crcs.insert(out.crcs.end(), run.crcs.begin(), run.crcs.end());
    // Default contexts fill the gap of a run without any: joining 2 blocks without contexts to 3
    // with them gives 5 entries, the first 2 default.
    if (enc && run.enc.empty()) out.enc.insert(out.enc.end(), run.written.size(), EncCtx{});
    else if (enc) out.enc.insert(out.enc.end(), run.enc.begin(), run.enc.end());
  }
  // The view is taken after the last insert, because growing the vector can move its storage.
  out.data = *bytes;
  out.owner = std::move(bytes);
  return out;
}

Result<std::vector<ReadRun>> ChunkStore::read_runs(const ChunkHandle& handle, uint64_t start_block, uint32_t count) {
  auto blocks = read(handle, start_block, count);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<ReadRun> runs;
  runs.push_back(run_of(*blocks));
  return runs;
}

void ChunkStore::write_batch(std::span<BatchWrite> writes) {
  for (BatchWrite& w : writes) {
    if (w.data.size() % kBlockSize != 0) {
      // Only this entry is refused; the loop goes on with the remaining writes.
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

// Handed out after write_batch has already filled in each result, so there is nothing left to wait
// for.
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
