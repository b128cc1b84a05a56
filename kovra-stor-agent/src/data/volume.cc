/*
 * Serves block reads, writes, flushes and checkpoints of one volume by cutting each block range at
 * chunk borders and passing the pieces to a replaceable chunk store. Guest I/O and flushes hold
 * the gate shared, while a store swap and changes of the cache-loss state hold it exclusively;
 * guest writes also lock their block range. Reads that meet never-written blocks may fetch them
 * from a source fill, store them and read again. Counters of completed and settled writes tell
 * whether a flush has covered what the guest wrote, and once the cache counts as lost, guest
 * flushes fail until the guest has started over.
 */
#include "kovra/stor_agent/data/volume.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "kovra/base/chunk_id.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

using kovra::stor::BlockWithCtx;
using kovra::stor::ChunkHandle;
using kovra::stor::Result;
using kovra::stor::StorError;
using kovra::stor::StorErrorKind;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::volume";

// One piece of a block range that lies inside a single chunk.
struct ChunkPiece {
  uint32_t chunk;
  uint64_t offset;  // block within the chunk
  uint64_t length;  // blocks
  uint64_t first;   // index of the piece's first block within the range
};

// Walks the range and ends each piece at a chunk border or at the end of the range. With 1048576
// blocks per chunk, start 1048570 and count 10 give chunk 0, offset 1048570, length 6, first 0,
// then chunk 1, offset 0, length 4, first 6. A count of 0 gives no pieces, so callers then touch
// no chunk. The sum of start and count must not overflow, so callers validate the range first.
std::vector<ChunkPiece> split_at_chunks(uint64_t start, uint64_t count) {
  std::vector<ChunkPiece> pieces;
  uint64_t done = 0;
  while (done < count) {
    uint64_t block = start + done;
    // The mask needs kChunkBlocks to be a power of two, and it agrees with the shift by 20 below
    // only if kChunkBlocks is 1 << 20.
    uint64_t offset = block & (kChunkBlocks - 1);
    uint64_t length = std::min(kChunkBlocks - offset, count - done);
    pieces.push_back({static_cast<uint32_t>(block >> 20), offset, length, done});
    done += length;
  }
  return pieces;
}

}  // namespace

// Copies the bytes into one block each, with a default encryption context. The length must be a
// whole number of blocks; anything else is a caller's error and throws instead of returning a
// Result.
std::vector<BlockWithCtx> split_blocks(const uint8_t* bytes, size_t len) {
  if (len % kVolumeBlockSize != 0) throw std::logic_error("block-sized chunk");
  std::vector<BlockWithCtx> blocks;
  blocks.reserve(len / kVolumeBlockSize);
  for (size_t off = 0; off < len; off += kVolumeBlockSize) {
    blocks.push_back(BlockWithCtx{std::vector<uint8_t>(bytes + off, bytes + off + kVolumeBlockSize),
                                  kovra::stor::EncCtx{}});
  }
  return blocks;
}

// ---- RangeLock ----------------------------------------------------------------------------

RangeGuard RangeLock::lock(uint64_t start, uint64_t count) {
  // An empty range overlaps nothing and is never recorded; unlock() skips a count of 0 in the same
  // way.
  if (count == 0) return RangeGuard(this, start, 0);
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] {
    return std::none_of(locked_.begin(), locked_.end(), [&](const BlockRun& held) {
      // Ranges are half-open, so neighbours do not conflict: with [4, 8) held, a request for [8,
      // 10) goes ahead, while one for [7, 9) waits.
      return held.start < start + count && start < held.start + held.count;
    });
  });
  locked_.push_back({start, count});
  return RangeGuard(this, start, count);
}

void RangeLock::unlock(uint64_t start, uint64_t count) {
  if (count == 0) return;
  {
    std::lock_guard lock(mu_);
    // Held ranges are disjoint, so this one is there exactly once.
    auto it = std::find_if(locked_.begin(), locked_.end(),
                           [&](const BlockRun& held) { return held.start == start && held.count == count; });
    // The order of locked_ carries no meaning, so the last entry fills the gap and the removal
    // moves nothing else.
    if (it != locked_.end()) {
      *it = locked_.back();
      locked_.pop_back();
    }
  }
  // All waiters are woken because each waits for a different range, and a single one woken might
  // still be blocked by another holder.
  released_.notify_all();
}

RangeGuard::~RangeGuard() {
  // A guard with a null lock_ has nothing to give back.
  if (lock_) lock_->unlock(start_, count_);
}

// ---- IoGate -------------------------------------------------------------------------------

void IoGate::lock_shared() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !writer_ && writers_waiting_ == 0; });
  ++readers_;
}

void IoGate::unlock_shared() {
  std::lock_guard lock(mu_);
  // Only writers wait for the reader count, and they need it at zero, so earlier releases wake
  // nobody.
  if (--readers_ == 0) cv_.notify_all();
}

void IoGate::lock() {
  std::unique_lock lock(mu_);
  // Announced before the wait, since this count is what holds new readers back while the present
  // ones drain.
  ++writers_waiting_;
  cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  // Both changes happen under one hold of mu_, so no reader can slip in between the end of the
  // waiting and the start of the writing.
  --writers_waiting_;
  writer_ = true;
}

bool IoGate::writer_waiting() {
  std::lock_guard lock(mu_);
  return writers_waiting_ > 0;
}

void IoGate::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  // Readers and writers share one condition variable, so all are woken and each checks its own
  // condition again.
  cv_.notify_all();
}

// ---- Volume -------------------------------------------------------------------------------

Result<std::shared_ptr<Volume>> Volume::open(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                             std::shared_ptr<kovra::stor::ChunkStore> store) {
  // Only the size is checked here. No chunk is opened, so a store that cannot serve shows up at
  // the first I/O.
  if (auto checked = check_size(size_bytes); !checked) return std::unexpected(checked.error());
  return std::shared_ptr<Volume>(new Volume(volume_id, size_bytes, std::move(store)));
}

Result<void> Volume::check_size(uint64_t size_bytes) {
  if (size_bytes == 0 || size_bytes % kVolumeBlockSize != 0) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("volume size {} must be a non-zero multiple of {}", size_bytes, kVolumeBlockSize)));
  }
  return {};
}

// Hands out a shared pointer, so an operation that took the store before a replacement keeps that
// store alive until it is done with it.
std::shared_ptr<kovra::stor::ChunkStore> Volume::store() const {
  std::lock_guard lock(store_mu_);
  return store_;
}

void Volume::replace_store(std::shared_ptr<kovra::stor::ChunkStore> store) {
  std::lock_guard lock(store_mu_);
  store_ = std::move(store);
}

namespace {

// Ends a store's I/O at once, where it has any that can wait (a local store has none).
void abort_store(const std::shared_ptr<kovra::stor::ChunkStore>& store) {
  // The cast gives null for a store that is not an AbortableStore, and such a store is left alone.
  if (auto* abortable = dynamic_cast<AbortableStore*>(store.get())) abortable->abort_io();
}

}  // namespace

// Marks the volume as aborted, then ends the I/O of the current store, of a store being activated
// by a swap, and of the source fill. It takes no gate, since the operations it has to end may be
// holding it.
void Volume::abort_io(const std::string& why) {
  std::shared_ptr<kovra::stor::ChunkStore> current, swapping;
  {
    std::lock_guard lock(store_mu_);
    // The first reason stays; later calls change nothing and do not abort the stores again.
    if (aborted_.load()) return;
    abort_why_ = why;
    aborted_.store(true);
    current = store_;
    swapping = swapping_;
  }
  kovra::tracing::warn(kTarget, "stor-agent: the volume's storage I/O is ended; what waits on it fails",
                       {{"volume", id_.to_string()}, {"why", why}});
  // Called after store_mu_ is released, so operations that need the store pointer or the abort
  // reason are not held up by the stores' own work.
  abort_store(current);
  abort_store(swapping);
  if (auto fill = source_fill()) fill->abort_io();
}

bool Volume::io_aborted() const { return aborted_.load(); }

// The check that I/O paths make before they use the store. The flag is read without the mutex to
// keep the normal case cheap; the mutex is needed only to read the reason text. Nothing here
// clears the flag, so an aborted volume keeps failing with ECANCELED.
Result<void> Volume::io_open() const {
  if (!aborted_.load()) return {};
  std::lock_guard lock(store_mu_);
  return kovra::stor::fail(StorError::io(ECANCELED, abort_why_));
}

// Accepts an empty range up to and including the end: with 100 blocks, start 100 and count 0 pass,
// while start 100 and count 1 fail.
Result<void> Volume::validate(uint64_t start, uint64_t count) const {
  uint64_t end;
  // Without this check a huge start could wrap around to a small end and pass the comparison
  // below.
  if (__builtin_add_overflow(start, count, &end))
    return kovra::stor::fail(StorError::invalid_argument("range overflow"));
  if (end > block_count()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("volume block range [{}, {}) exceeds volume block count {}", start, end, block_count())));
  }
  return {};
}

// Raises the numbers but never lowers them, so a stale or zero seed is harmless to the flush
// order.
void Volume::seed_flush_state(uint64_t flush_seed, uint64_t generation) {
  std::lock_guard lock(flush_state_mu_);
  flush_number_ = std::max(flush_number_, flush_seed);
  generation_ = std::max(generation_, generation);
}

void Volume::set_flush_numbers(std::shared_ptr<FlushNumberSource> numbers) {
  std::lock_guard lock(flush_state_mu_);
  numbers_ = std::move(numbers);
}

// Gives the next flush number and the generation to send with it. Its callers hold flush_mu_,
// without which two of them could read the same last number and both use its successor. With no
// source, 7 is followed by 8; a source picks the number itself. If the source fails, flush_number_
// stays as it was.
Result<std::pair<uint64_t, uint64_t>> Volume::take_flush_number() {
  uint64_t last, generation;
  std::shared_ptr<FlushNumberSource> numbers;
  {
    std::lock_guard lock(flush_state_mu_);
    last = flush_number_;
    generation = generation_;
    numbers = numbers_;
  }
  uint64_t next = last + 1;
  if (numbers) {
    // Outside the state mutex: a source may have to make its reservation durable first.
    auto taken = numbers->next(last);
    if (!taken) return std::unexpected(taken.error());
    next = *taken;
  }
  std::lock_guard lock(flush_state_mu_);
  // Takes the maximum because seed_flush_state() may have raised the number while flush_state_mu_
  // was free.
  flush_number_ = std::max(flush_number_, next);
  return std::pair{next, generation};
}

Result<uint64_t> Volume::take_flush_number_above(uint64_t above) {
  std::lock_guard flush_lock(flush_mu_);
  // A generation of 0 leaves the present one unchanged. With flush number 5 and above 9, the state
  // becomes 9 and, without a number source, 10 is returned.
  seed_flush_state(above, 0);
  auto numbered = take_flush_number();
  if (!numbered) return std::unexpected(numbered.error());
  return numbered->first;
}

std::pair<uint64_t, uint64_t> Volume::flush_state() const {
  std::lock_guard lock(flush_state_mu_);
  return {flush_number_, generation_};
}

void Volume::set_source_fill(std::shared_ptr<SourceFill> fill) {
  // Declared before the lock so that it is destroyed after the mutex is released: if this was the
  // last reference, the old fill's destructor runs without fill_mu_ held.
  std::shared_ptr<SourceFill> previous;
  std::lock_guard lock(fill_mu_);
  previous = std::exchange(fill_, std::move(fill));
}

std::shared_ptr<SourceFill> Volume::source_fill() const {
  std::lock_guard lock(fill_mu_);
  return fill_;
}

// Looks in the cache first, then opens the chunk and, if asked to, creates it. An empty optional
// means that the chunk does not exist and create was false. That answer is not cached, so a later
// write can still create the chunk and later reads will find it.
Result<std::optional<ChunkHandle>> Volume::chunk_handle(uint32_t chunk_index, bool create) {
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = cache_.find(chunk_index); it != cache_.end()) return it->second;
  }
  // Opening and creating go one at a time, while cache_mu_ is held only for the lookups, so hits
  // on other chunks need not wait for a slow open.
  std::lock_guard open_lock(open_mu_);
  {
    std::lock_guard lock(cache_mu_);
    // Looked up again because another thread may have opened this chunk while this one waited for
    // open_mu_.
    if (auto it = cache_.find(chunk_index); it != cache_.end()) return it->second;
  }
  auto store = this->store();
  auto chunk = kovra::ChunkId::of(id_, chunk_index);
  auto cache = [&](ChunkHandle h) {
    std::lock_guard lock(cache_mu_);
    cache_[chunk_index] = h;
    return std::optional<ChunkHandle>(h);
  };
  auto opened = store->open(chunk);
  if (opened) return cache(*opened);
  if (opened.error().kind() != StorErrorKind::ChunkNotFound) return std::unexpected(opened.error());
  if (!create) return std::optional<ChunkHandle>();
  if (auto created = store->create(chunk, kChunkSizeBytes);
      !created && created.error().kind() != StorErrorKind::ChunkExists) {
    return std::unexpected(created.error());
  }
  opened = store->open(chunk);
  if (!opened) return std::unexpected(opened.error());
  return cache(*opened);
}

// The order is gate, loss hold, then range lock, and the other guest write paths take them in the
// same order. The range lock keeps overlapping writes apart across all their chunks.
Result<void> Volume::write(uint64_t start, const Blocks& blocks) {
  std::shared_lock gate(gate_);
  // Checked before locking, so a bogus range never reaches the range lock.
  if (auto ok = validate(start, blocks.size()); !ok) return ok;
  auto held = begin_guest_write();
  auto range = range_lock_.lock(start, blocks.size());
  return write_locked(start, blocks);
}

// Writes from the caller's memory without copying it into blocks; each batch entry carries owner
// along to stand for that memory. The crcs are optional, but if given there must be one per block.
// Chunks are written one after another, so a failure can leave earlier pieces written.
Result<void> Volume::write_shared(uint64_t start, std::span<const uint8_t> data, std::shared_ptr<const void> owner,
                                  std::span<const uint32_t> crcs) {
  if (data.size() % kVolumeBlockSize != 0) throw std::logic_error("block-sized data");
  const uint64_t count = data.size() / kVolumeBlockSize;
  if (!crcs.empty() && crcs.size() != count) throw std::logic_error("one CRC per block");
  std::shared_lock gate(gate_);
  if (auto ok = validate(start, count); !ok) return ok;
  auto held = begin_guest_write();
  auto range = range_lock_.lock(start, count);
  if (auto open = io_open(); !open) return open;
  auto store = this->store();
  for (const auto& piece : split_at_chunks(start, count)) {
    auto handle = chunk_handle(piece.chunk, true);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) throw std::logic_error("create=true always resolves to a handle");
    kovra::stor::BatchWrite w;
    w.handle = **handle;
    w.start_block = piece.offset;
    w.data = data.subspan(piece.first * kVolumeBlockSize, piece.length * kVolumeBlockSize);
    w.owner = owner;
    // The checksums are cut the same way as the data: a piece with first 6 and length 4 takes
    // entries 6 to 9.
    if (!crcs.empty()) w.crcs = crcs.subspan(piece.first, piece.length);
    store->write_batch(std::span(&w, 1));
    if (!w.result) return w.result;
  }
  // Counted only after all pieces succeeded; a failed write was never reported as complete, so no
  // flush owes it anything.
  note_completed();
  return {};
}

Result<void> Volume::write_locked(uint64_t start, const Blocks& blocks) {
  return write_pieces(start, blocks, false);
}

// Shared by guest writes and fills. It takes no gate or range lock itself, so guest callers must
// already hold both. With unwritten set, the store writes only blocks that were never written.
Result<void> Volume::write_pieces(uint64_t start, const Blocks& blocks, bool unwritten) {
  if (auto ok = validate(start, blocks.size()); !ok) return ok;
  if (auto open = io_open(); !open) return open;
  auto store = this->store();
  for (const auto& piece : split_at_chunks(start, blocks.size())) {
    auto handle = chunk_handle(piece.chunk, true);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) throw std::logic_error("create=true always resolves to a handle");
    auto put = [&](const Blocks& part) {
      return unwritten ? store->write_unwritten(**handle, piece.offset, part) : store->write(**handle, piece.offset, part);
    };
    // A range inside one chunk (the common case) goes as it is; others are cut into copies.
    auto ok = piece.length == blocks.size()
                  ? put(blocks)
                  : put(Blocks(blocks.begin() + piece.first, blocks.begin() + piece.first + piece.length));
    if (!ok) return ok;
  }
  // A fill is not a write the guest was told about, so it must not make the cache look unflushed.
  if (!unwritten) note_completed();
  return {};
}

// Reads the covering blocks, lays the new bytes over them and writes the blocks back. For offset
// 5000 and 5000 bytes, end is 10000, so blocks 1 and 2 are used and the data starts at byte 904 of
// the buffer.
Result<void> Volume::write_bytes_unaligned(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return {};
  uint64_t end;
  if (__builtin_add_overflow(offset, data.size(), &end))
    return kovra::stor::fail(StorError::invalid_argument("range overflow"));
  uint64_t first = offset >> 12;
  // The last byte is end - 1; using end itself would take in one block too many whenever the data
  // ends on a block border.
  uint64_t count = ((end - 1) >> 12) - first + 1;
  std::shared_lock gate(gate_);
  if (auto ok = validate(first, count); !ok) return ok;
  auto held = begin_guest_write();
  // Held from the read to the write, otherwise another guest write to the same blocks could land
  // in between and be undone by the old bytes.
  auto range = range_lock_.lock(first, count);
  // The gate is already held: read without taking it again (a waiting swap would deadlock us).
  auto blocks = read_inner(first, count);
  if (!blocks) return std::unexpected(blocks.error());
  std::vector<uint8_t> buffer;
  buffer.reserve(count * kVolumeBlockSize);
  for (const auto& b : *blocks) buffer.insert(buffer.end(), b.data.begin(), b.data.end());
  std::copy(data.begin(), data.end(), buffer.begin() + (offset - first * kVolumeBlockSize));
  return write_locked(first, split_blocks(buffer.data(), buffer.size()));
}

Result<void> Volume::write_unwritten_bytes(uint64_t offset, const std::vector<uint8_t>& data) {
  if (offset % kVolumeBlockSize != 0) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("hydration fill at {} is not {}-block aligned", offset, kVolumeBlockSize)));
  }
  // Source data may run past the volume's end (a last image chunk larger than the volume's
  // tail): only what lies inside the volume is written.
  if (data.empty() || offset >= size_) return {};
  size_t len = std::min<uint64_t>(data.size(), size_ - offset);
  std::vector<uint8_t> padded(data.begin(), data.begin() + len);
  // Rounds up to whole blocks with zeros: 5000 bytes become 8192. The volume size is a multiple of
  // the block size, so the padding cannot reach past the end of the volume.
  padded.resize((len + kVolumeBlockSize - 1) / kVolumeBlockSize * kVolumeBlockSize, 0);
  // No gate and no range lock: the store writes only never-written blocks, so a fill cannot
  // overwrite guest data.
  return write_pieces(offset >> 12, split_blocks(padded.data(), padded.size()), true);
}

// Writes the given runs from source, whose byte 0 belongs to block first. Pieces are collected
// into one batch, so a chunk that cannot be opened fails the call before any data is written.
Result<void> Volume::write_unwritten_runs(uint64_t first, std::span<const uint8_t> source,
                                          std::shared_ptr<const void> owner, std::span<const BlockRun> runs) {
  if (auto open = io_open(); !open) return open;
  std::vector<kovra::stor::BatchWrite> writes;
  for (const BlockRun& run : runs) {
    // A run that begins before the source or past the volume's end is skipped whole; one that only
    // reaches past the end is shortened below.
    if (run.start < first || run.start >= block_count()) continue;
    const uint64_t count = std::min(run.count, block_count() - run.start);
    if (count == 0) continue;
    for (const auto& piece : split_at_chunks(run.start, count)) {
      auto handle = chunk_handle(piece.chunk, true);
      if (!handle) return std::unexpected(handle.error());
      if (!*handle) throw std::logic_error("create=true always resolves to a handle");
      const uint64_t from = (run.start + piece.first - first) * kVolumeBlockSize;
      const uint64_t len = piece.length * kVolumeBlockSize;
      // Bytes the source still has from this point. With first 0, a source of 10000 bytes and a
      // run of 2 blocks at block 1, from is 4096, len 8192 and held 5904. One whole block then
      // goes directly, and the second goes from a zeroed copy that receives the remaining 1808
      // bytes.
      const uint64_t held = from < source.size() ? source.size() - from : 0;
      // Whole blocks the source holds go from where they lie; a last partial block (and any past
      // the source's end) goes zero-padded from a copy.
      const uint64_t whole = std::min(len, held) / kVolumeBlockSize * kVolumeBlockSize;
      if (whole > 0) {
        kovra::stor::BatchWrite w;
        w.handle = **handle;
        w.start_block = piece.offset;
        w.data = source.subspan(from, whole);
        w.owner = owner;
        w.unwritten = true;
        writes.push_back(std::move(w));
      }
      if (whole < len) {
        auto tail = std::make_shared<std::vector<uint8_t>>(len - whole, 0);
        if (held > whole) std::copy_n(source.begin() + static_cast<ptrdiff_t>(from + whole), std::min(held, len) - whole, tail->begin());
        kovra::stor::BatchWrite w;
        w.handle = **handle;
        w.start_block = piece.offset + whole / kVolumeBlockSize;
        w.data = *tail;
        // The copy owns itself through the batch entry, so it outlives this loop until the batch
        // has been written.
        w.owner = tail;
        w.unwritten = true;
        writes.push_back(std::move(w));
      }
    }
  }
  if (writes.empty()) return {};
  // No gate and no range lock: the store writes only never-written blocks, so a fill cannot
  // overwrite guest data.
  store()->write_batch(writes);
  // The batch reports per entry, and the first failure in list order is returned even though other
  // entries may have been written.
  for (const auto& w : writes) {
    if (!w.result) return w.result;
  }
  return {};
}

// Reads what the store has, without asking the source fill. It does not take the gate, so callers
// hold it.
Result<Volume::Blocks> Volume::read_raw(uint64_t start, uint64_t count) {
  if (auto ok = validate(start, count); !ok) return std::unexpected(ok.error());
  if (auto open = io_open(); !open) return std::unexpected(open.error());
  auto store = this->store();
  Blocks out;
  out.reserve(count);
  for (const auto& piece : split_at_chunks(start, count)) {
    auto handle = chunk_handle(piece.chunk, false);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) {
      // A missing chunk reads as never-written blocks and is not created, so reading does not
      // allocate storage.
      for (uint64_t i = 0; i < piece.length; ++i) out.push_back(BlockWithCtx::unwritten());
      continue;
    }
    auto blocks = store->read(**handle, piece.offset, static_cast<uint32_t>(piece.length));
    if (!blocks) return std::unexpected(blocks.error());
    for (auto& b : *blocks) out.push_back(std::move(b));
  }
  return out;
}

// Passes the store's own buffers on without copying when it can. If some block was never written
// and a source fill is active, the runs are dropped and the whole range goes through read_inner()
// instead, which fills the gaps.
Result<std::vector<kovra::stor::ReadRun>> Volume::read_runs(uint64_t start, uint64_t count) {
  std::shared_lock gate(gate_);
  if (auto ok = validate(start, count); !ok) return std::unexpected(ok.error());
  if (auto open = io_open(); !open) return std::unexpected(open.error());
  auto store = this->store();
  std::vector<kovra::stor::ReadRun> out;
  bool cold = false;  // some block reads as never written
  for (const auto& piece : split_at_chunks(start, count)) {
    auto handle = chunk_handle(piece.chunk, false);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) {
      auto zeros = std::make_shared<std::vector<uint8_t>>(piece.length * kVolumeBlockSize, 0);
      kovra::stor::ReadRun none;
      // The span points into the vector's heap buffer, which stays put when the owning pointer is
      // moved on the next line.
      none.data = *zeros;
      none.owner = std::move(zeros);
      none.written.assign(piece.length, false);
      out.push_back(std::move(none));
      cold = true;
      continue;
    }
    auto runs = store->read_runs(**handle, piece.offset, static_cast<uint32_t>(piece.length));
    if (!runs) return std::unexpected(runs.error());
    for (auto& run : *runs) {
      cold = cold || std::find(run.written.begin(), run.written.end(), false) != run.written.end();
      out.push_back(std::move(run));
    }
  }
  auto fill = source_fill();
  if (!cold || !fill || !fill->active()) return out;
  auto blocks = read_inner(start, count);
  if (!blocks) return std::unexpected(blocks.error());
  out.clear();
  // The result is a single run built from the filled blocks, so the caller sees one run however
  // many chunks the range crosses.
  out.push_back(kovra::stor::run_of(*blocks));
  return out;
}

Result<Volume::Blocks> Volume::read(uint64_t start, uint64_t count) {
  std::shared_lock gate(gate_);
  return read_inner(start, count);
}

// Reads the range, has the source fill supply the never-written blocks, stores those and reads the
// range again. The caller holds the gate; taking it here could deadlock with a waiting writer.
Result<Volume::Blocks> Volume::read_inner(uint64_t start, uint64_t count) {
  using Clock = std::chrono::steady_clock;
  auto blocks = read_raw(start, count);
  if (!blocks) return blocks;
  auto fill = source_fill();
  if (!fill || !fill->active()) return blocks;
  std::vector<uint64_t> cold;
  for (uint64_t i = 0; i < blocks->size(); ++i) {
    // The fill works in byte offsets of the volume, not in block numbers: block 3 is listed as
    // 12288.
    if (!(*blocks)[i].written()) cold.push_back((start + i) * kVolumeBlockSize);
  }
  if (cold.empty()) return blocks;
  auto began = Clock::now();
  auto pieces = fill->fill_for(cold);
  auto fetched = Clock::now();
  if (!pieces) return std::unexpected(pieces.error());
  // The source has nothing for these blocks, so they stay never written and are returned that way.
  if (pieces->empty()) return blocks;

  std::unordered_set<uint64_t> filled;
  for (const auto& piece : *pieces) {
    const auto& bytes = *piece.bytes;
    uint64_t piece_end = piece.offset + bytes.size();
    // Runs of consecutive cold blocks inside this piece, in list order.
    size_t i = 0;
    while (i < cold.size()) {
      if (cold[i] < piece.offset || cold[i] >= piece_end) {
        ++i;
        continue;
      }
      // Grows the run while the offsets follow each other. With cold blocks at 8192, 12288 and
      // 20480 and a piece covering 8192 to 24576, the first run takes 8192 bytes and the second
      // begins at 20480.
      size_t j = i + 1;
      while (j < cold.size() && cold[j] == cold[j - 1] + kVolumeBlockSize && cold[j] < piece_end) ++j;
      uint64_t run_start = cold[i];
      uint64_t from = run_start - piece.offset;
      // A piece may end in the middle of a block, so the run stops at its last byte and
      // write_unwritten_bytes() pads the rest with zeros.
      uint64_t len = std::min<uint64_t>((j - i) * kVolumeBlockSize, bytes.size() - from);
      std::vector<uint8_t> run(bytes.begin() + from, bytes.begin() + from + len);
      if (auto ok = write_unwritten_bytes(run_start, run); !ok) return std::unexpected(ok.error());
      for (size_t k = i; k < j; ++k) filled.insert(cold[k] / kVolumeBlockSize);
      i = j;
    }
  }
  // The store is read again instead of using the fetched bytes, because a guest write may have
  // reached a block before the fill did, and then the guest's data must win.
  auto again = read_raw(start, count);
  if (!again) return again;
  auto ms = [](auto d) { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  kovra::tracing::info(kTarget, "stor-agent: guest read served by read-through (ADR-0058 D6)",
                      {{"volume", id_.to_string()},
                       {"block", start},
                       {"blocks", count},
                       {"cold", static_cast<uint64_t>(cold.size())},
                       {"chunks", static_cast<uint64_t>(pieces->size())},
                       {"fetch_ms", ms(fetched - began)},
                       {"total_ms", ms(Clock::now() - began)}});
  for (uint64_t i = 0; i < again->size(); ++i) {
    // Checked only for blocks the source supplied; a cold block that no piece covered may rightly
    // still be never written.
    if (!(*again)[i].written() && filled.contains(start + i)) {
      return kovra::stor::fail(StorError::io(
          EIO, fmt::format("read-through of volume block {} did not land (the fill was lost before it became "
                           "visible — a repair swap can discard an un-flushed fill); refusing to serve zeros for "
                           "data the source has",
                           start + i)));
    }
  }
  return again;
}

template <typename Op>
Result<void> Volume::for_handles(const std::vector<ChunkHandle>& handles, Op op) {
  if (handles.size() == 1) return op(handles.front());
  std::vector<std::future<Result<void>>> tasks;
  tasks.reserve(handles.size());
  for (const auto& h : handles) tasks.push_back(std::async(std::launch::async, [&op, h] { return op(h); }));
  Result<void> first = {};
  for (auto& t : tasks) {
    // Each task is awaited even after an error, because they all use op by reference and must be
    // finished before it goes out of scope.
    auto r = t.get();
    if (!r && first) first = std::move(r);
  }
  return first;
}

Result<void> Volume::flush() {
  std::shared_lock gate(gate_);
  return flush_inner();
}

namespace {

// The counters are plain integers in CacheState, which may lie in a CacheRecord instead of in this
// object. Going through atomic_ref lets threads that hold the gate shared update them together.
std::atomic_ref<uint64_t> completed_of(CacheState* c) { return std::atomic_ref<uint64_t>(c->completed); }
std::atomic_ref<uint64_t> settled_of(CacheState* c) { return std::atomic_ref<uint64_t>(c->settled); }
std::atomic_ref<uint32_t> lost_of(CacheState* c) { return std::atomic_ref<uint32_t>(c->lost); }
std::atomic_ref<uint32_t> left_of(CacheState* c) { return std::atomic_ref<uint32_t>(c->left); }

// Raises `count` to `to`.
template <typename Atomic>
void raise(Atomic&& count, uint64_t to) {
  uint64_t now = count.load();
  // A failed exchange reloads now, so the loop ends as soon as another thread has raised the count
  // far enough. Raising 5 to 3 does nothing.
  while (now < to && !count.compare_exchange_weak(now, to)) {
  }
}

// Raises the settled count to `to`.
void settle(CacheState* c, uint64_t to) { raise(settled_of(c), to); }

// The refusal of every flush while the cache counts as lost.
std::unexpected<StorError> lost_cache() {
  return kovra::stor::fail(StorError::io(
      EIO, "the volatile write cache was lost: writes completed before a flush covered them may not have reached "
           "the replicas (their sessions ended); every flush fails until the guest has started over (power the VM "
           "off and on, or reboot it under a hypervisor that connects its devices anew), then write them again"));
}

}  // namespace

void Volume::note_completed() { completed_of(guest_cache_.load()).fetch_add(1); }

// Must be called under the shared gate, and the result kept until the write has ended. While the
// cache is lost, it holds lost_mu_ shared, which keeps flush_inner() and checkpoint() from
// committing around a write in progress.
std::shared_lock<std::shared_mutex> Volume::begin_guest_write() {
  std::shared_lock held(lost_mu_, std::defer_lock);
  // The mark changes only under the exclusive gate, which the caller's shared hold keeps off.
  if (cache_lost()) held.lock();
  // Counted at the start and not at success, so a write that fails halfway, but may have left data
  // in the store, is still seen as held.
  held_begun_.fetch_add(1);
  return held;
}

void Volume::set_lost(bool lost) { lost_of(guest_cache_.load()).store(lost ? 1 : 0); }

// Moves the cache state into record. A loss already noted here is carried over, and writes not yet
// covered by a flush also mark the record as lost, since their counts are not added to its own.
void Volume::keep_cache_in(std::unique_ptr<CacheRecord> record) {
  std::unique_lock gate(gate_);
  CacheState* in_memory = guest_cache_.load();
  CacheState& kept = record->state();
  // What this volume saw before (nothing, when it is handed its record before it is served) adds
  // to what the record says.
  if (lost_of(in_memory).load() != 0) lost_of(&kept).store(1);
  if (completed_of(in_memory).load() > settled_of(in_memory).load()) lost_of(&kept).store(1);
  guest_cache_.store(&kept);
  // An old record is kept, not destroyed: cache_lost() and similar queries load the state pointer
  // without the gate and may still be reading through it.
  if (record_) released_.push_back(std::move(record_));
  record_ = std::move(record);
}

// Goes back to the state in memory and gives up the record's lock. The values are copied before
// the pointer changes, and the record is unlocked last, when this volume no longer updates it.
void Volume::release_cache_record() {
  std::unique_lock gate(gate_);
  if (!record_) return;
  CacheState* kept = guest_cache_.load();
  completed_of(&local_cache_).store(completed_of(kept).load());
  settled_of(&local_cache_).store(settled_of(kept).load());
  lost_of(&local_cache_).store(lost_of(kept).load());
  left_of(&local_cache_).store(left_of(kept).load());
  {
    std::lock_guard lock(front_end_mu_);
    local_front_end_ = record_->front_end();
  }
  guest_cache_.store(&local_cache_);
  record_->unlock();
  released_.push_back(std::move(record_));
}

void Volume::mark_cache_lost() {
  std::unique_lock gate(gate_);
  set_lost(true);
}

void Volume::clear_cache_lost() {
  std::unique_lock gate(gate_);
  clear_lost_locked();
}

// Ends the loss once the guest has started over; the caller holds the exclusive gate, so no guest
// write is under way. Writes begun since the loss are discarded if the store can do that.
void Volume::clear_lost_locked() {
  CacheState* c = guest_cache_.load();
  if (lost_of(c).load() == 0) return;
  const uint64_t completed = completed_of(c).load();
  const uint64_t held = held_begun_.load();
  if (held > held_settled_.load()) {
    // Written since the loss and never made durable: they go now, before the guest, which has
    // started over, reads or flushes anything.
    auto store = this->store();
    if (auto* volatile_store = dynamic_cast<VolatileStore*>(store.get())) {
      if (auto dropped = volatile_store->discard_unflushed(); !dropped) {
        kovra::tracing::warn(kTarget, "stor-agent: the replicas could not all be opened again after dropping the "
                                      "writes made since the cache was lost",
                             {{"volume", id_.to_string()}, {"error", dropped.error().message()}});
      }
      // Fills made since may have gone with them.
      swaps_.fetch_add(1);
      held_settled_.store(held);
      kovra::tracing::info(kTarget,
                           "stor-agent: the guest started over after its volatile cache was lost; what it wrote "
                           "since, never made durable, was dropped",
                           {{"volume", id_.to_string()}});
    }
  }
  // Treats all completed writes as settled: a guest that started over no longer counts on them,
  // and unflushed_writes() must not report them as owed.
  settle(c, completed);
  set_lost(false);
}

bool Volume::cache_lost() const { return lost_of(guest_cache_.load()).load() != 0; }

// True while the cache is lost and the front end has not left, since flushes then fail and no new
// front end has taken over.
bool Volume::guest_cannot_flush() const {
  CacheState* c = guest_cache_.load();
  return lost_of(c).load() != 0 && left_of(c).load() == 0;
}

// Only remembers who is connecting; front_end_started() makes the comparison and records the new
// identity.
void Volume::front_end_connected(std::pair<uint64_t, uint64_t> process) {
  std::lock_guard lock(front_end_mu_);
  connecting_ = process;
}

// Decides what a start of the rings means for the cache. Fresh rings from a new front end end a
// loss; resumed rings from a new front end cause one; fresh rings from a front end not shown to be
// new leave a loss in place. In the remaining cases the mark stays as it is.
void Volume::front_end_started(bool fresh) {
  std::unique_lock gate(gate_);
  std::lock_guard lock(front_end_mu_);
  CacheState* c = guest_cache_.load();
  const auto served = record_ ? record_->front_end() : local_front_end_;
  // A process is told from another by its pid and start time; one not known is not shown new.
  const bool other_process = connecting_.first != 0 && served.first != 0 && connecting_ != served;
  const bool left = left_of(c).load() != 0;
  const bool lost = lost_of(c).load() != 0;
  const bool new_front_end = left || other_process;
  if (fresh && new_front_end) {
    if (lost) {
      kovra::tracing::info(kTarget, "stor-agent: the guest started over on fresh rings of a new front end; its flushes "
                                    "hold again",
                           {{"volume", id_.to_string()}, {"front_end_left", left}, {"other_process", other_process}});
    }
    clear_lost_locked();
  } else if (!fresh && new_front_end && !lost) {
    // The rings were in use elsewhere since this agent served them last: what was completed there
    // and never flushed may be gone, and this record cannot show otherwise.
    kovra::tracing::warn(kTarget, "stor-agent: the front end resumes rings that were served elsewhere since this "
                                  "agent served them; its volatile cache counts as lost, and every flush fails until "
                                  "the guest has started over (power the VM off and on)",
                         {{"volume", id_.to_string()}, {"front_end_left", left}, {"other_process", other_process}});
    set_lost(true);
  } else if (fresh && lost) {
    kovra::tracing::warn(kTarget, "stor-agent: fresh rings after the guest's volatile cache was lost, from a front end "
                                  "that is not shown to be new (a suspend, a reset or reboot on the same connection, "
                                  "a driver rebound): every flush fails until the guest has started over (power the "
                                  "VM off and on, or reboot it under a hypervisor that connects its devices anew)",
                         {{"volume", id_.to_string()}});
  }
  // Cleared only after the decision above has used it; from here on the front end counts as
  // present.
  left_of(c).store(0);
  if (connecting_.first != 0) {
    if (record_) record_->set_front_end(connecting_);
    local_front_end_ = connecting_;
  }
}

void Volume::front_end_left() {
  std::unique_lock gate(gate_);
  left_of(guest_cache_.load()).store(1);
}

// True if guest writes have begun since the last point at which the held ones were settled and the
// cache is lost; such writes must not be committed by a flush.
bool Volume::holds_writes_since_loss() const { return cache_lost() && held_begun_.load() > held_settled_.load(); }

bool Volume::unflushed_writes() const {
  CacheState* c = guest_cache_.load();
  return completed_of(c).load() > settled_of(c).load();
}

// Stricter than flush(): while the cache is lost the guest is refused even if there is nothing to
// commit, because success would tell it that its earlier writes are durable.
Result<void> Volume::guest_flush() {
  std::shared_lock gate(gate_);
  if (cache_lost()) return lost_cache();
  return flush_inner();
}

Result<void> Volume::flush_inner() {
  // While the cache counts as lost, only a flush that commits no write of the guest (volume.h).
  std::unique_lock held_still(lost_mu_, std::defer_lock);
  if (cache_lost()) {
    // Waits for guest writes in progress and keeps new ones out until the flush is over, so the
    // comparison below stays true while the store commits.
    held_still.lock();
    if (held_begun_.load() > held_settled_.load()) return lost_cache();
  }
  CacheState* c = guest_cache_.load();
  // Read before the flush starts, as a write completed during it may not be covered. If the count
  // is 12 here and 13 at the end, only 12 are settled and unflushed_writes() remains true.
  const uint64_t covered = completed_of(c).load();
  const uint64_t held = held_begun_.load();
  auto r = flush_all();
  if (r) {
    settle(c, covered);
    raise(held_settled_, held);
  }
  return r;
}

Result<void> Volume::flush_all() {
  // Held through the whole flush, so one flush's number reaches the chunks before the next number
  // is taken.
  std::lock_guard flush_lock(flush_mu_);
  if (auto open = io_open(); !open) return open;
  auto numbered = take_flush_number();
  if (!numbered) return std::unexpected(numbered.error());
  const uint64_t flush_number = numbered->first, generation = numbered->second;
  auto store = this->store();
  std::vector<ChunkHandle> handles;
  {
    std::lock_guard lock(cache_mu_);
    // Written chunks have a cached handle, since each write gets one through chunk_handle(). The
    // handles are copied so that cache_mu_ is free during the flush.
    for (const auto& [idx, h] : cache_) handles.push_back(h);
  }
  return for_handles(handles, [&](const ChunkHandle& h) { return store->flush(h, flush_number, generation); });
}

// Commits all existing chunks under one flush number as snapshot snap and returns that number. It
// does its own loss check and settling because it does not go through flush_inner(). On failure
// nothing is settled, though some chunks may already have taken the checkpoint.
Result<uint64_t> Volume::checkpoint(const kovra::Uuid& snap) {
  std::shared_lock gate(gate_);
  std::unique_lock held_still(lost_mu_, std::defer_lock);
  if (cache_lost()) {
    held_still.lock();
    if (held_begun_.load() > held_settled_.load()) return std::unexpected(lost_cache().error());
  }
  CacheState* cache = guest_cache_.load();
  const uint64_t covered = completed_of(cache).load();
  const uint64_t held = held_begun_.load();
  std::lock_guard flush_lock(flush_mu_);
  if (auto open = io_open(); !open) return std::unexpected(open.error());
  auto numbered = take_flush_number();
  if (!numbered) return std::unexpected(numbered.error());
  const uint64_t flush_number = numbered->first, generation = numbered->second;
  // Every chunk that exists takes part, not only those this volume happened to open since it
  // was served: a checkpoint that silently left a chunk with data out would be reported as
  // whole. A chunk that was never created has nothing to keep.
  uint32_t chunks = static_cast<uint32_t>((size_ + kChunkSizeBytes - 1) / kChunkSizeBytes);
  std::vector<ChunkHandle> handles;
  for (uint32_t i = 0; i < chunks; ++i) {
    auto h = chunk_handle(i, false);
    if (!h) return std::unexpected(h.error());
    if (*h) handles.push_back(**h);
  }
  auto store = this->store();
  kovra::stor::SnapId snap_id(snap);
  auto r = for_handles(handles, [&](const ChunkHandle& h) { return store->checkpoint(h, flush_number, generation, snap_id); });
  if (!r) return std::unexpected(r.error());
  settle(cache, covered);
  raise(held_settled_, held);
  return flush_number;
}

// Replaces the store while no gated I/O is running. With a quorum and an intact cache the old
// store is flushed first; without a quorum the unflushed writes are given up and the cache may
// become lost. If the flush or the activation fails, the old store stays in place.
Result<void> Volume::quiesced_repair_swap(std::shared_ptr<kovra::stor::ChunkStore> fresh, bool old_had_quorum,
                                          const std::function<Result<void>()>& activate_fresh) {
  std::unique_lock gate(gate_);
  // Decided once, before the steps below can mark the cache as lost, because the end of the method
  // must know whether a flush was made.
  const bool flush_first = old_had_quorum && !cache_lost();
  if (holds_writes_since_loss()) {
    // Nothing may be committed, and dropping what the guest wrote since the loss would have it
    // read its own completed writes back older while it goes on.
    return kovra::stor::fail(StorError::io(EAGAIN,
        "the guest's volatile cache counts as lost and the current sessions hold what it wrote since, which "
        "a new replica set would not: the replica set is rebuilt once the guest has started over"));
  }
  if (cache_lost()) {
    // Nothing may be committed, and the current store holds no write of the guest.
    kovra::tracing::info(kTarget,
                         "stor-agent: the guest's volatile cache counts as lost: the store is swapped without a "
                         "flush (it holds no write of the guest's since the loss)",
                         {{"volume", id_.to_string()}});
  } else if (flush_first) {
    // Everything the guest was told is written becomes durable before the old store goes.
    if (auto flushed = flush_inner(); !flushed) return flushed;
  } else {
    kovra::tracing::warn(kTarget,
                        "stor-agent: current replica set is below write-quorum — skipping its (impossible) flush and "
                        "re-serving the fresh set from durable state (crash-consistent); un-flushed writes since the "
                        "last good flush are dropped (already failed EIO to the guest)");
    // Writes that completed before the quorum went are among them: no guest flush may succeed
    // until the guest has started over.
    if (unflushed_writes()) set_lost(true);
  }
  {
    // An abort meanwhile ends the fresh store's activation too.
    std::lock_guard lock(store_mu_);
    if (aborted_.load()) return kovra::stor::fail(StorError::io(ECANCELED, abort_why_));
    // Makes the fresh store reachable for abort_io(), which could otherwise not end an activation
    // that hangs.
    swapping_ = fresh;
  }
  // Runs without store_mu_, since abort_io() needs that mutex to reach the store being activated.
  auto activated = activate_fresh();
  {
    std::lock_guard lock(store_mu_);
    swapping_.reset();
    // An abort during the activation turns even a successful one into a failure, so the fresh
    // store is not put in place.
    if (activated && aborted_.load()) activated = kovra::stor::fail(StorError::io(ECANCELED, abort_why_));
  }
  if (!activated) return activated;
  replace_store(std::move(fresh));
  // Unflushed writes stay with the old store: the fresh one holds none.
  if (!flush_first) held_settled_.store(held_begun_.load());
  // Unflushed writes made through the old store may be gone: whoever counts on a flush having
  // covered them must see that a swap came in between.
  swaps_.fetch_add(1);
  return {};
}

}  // namespace kovra::stor_agent
