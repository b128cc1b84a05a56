#include "kovra/stor/engine.h"

#include <fmt/format.h>

#include <cstring>

#include "kovra/stor/crc.h"

namespace kovra::stor {
namespace {

// Chunks larger than this would overflow the 32-bit extent numbers.
constexpr uint64_t kMaxChunkBlocks = (uint64_t{1} << 32) * kExtentBlocks;

std::string tmp_index_name(uint32_t extent) { return index_file_name(extent) + ".tmp"; }

bool valid_atomic_unit(uint64_t unit) {
  return unit >= 4096 && unit <= (uint64_t{16} << 20) && (unit & (unit - 1)) == 0;
}

}  // namespace

struct Engine::BlockRun {
  uint32_t extent = 0;
  uint32_t first = 0;
  uint32_t slot = 0;
  std::vector<std::span<const uint8_t>> data;  // the caller's block data, in order
  struct Entry {
    uint32_t block;
    uint32_t crc;
    uint64_t stamp;
  };
  std::vector<Entry> entries;
  bool empty() const { return entries.empty(); }
};

Engine::Engine(std::unique_ptr<Backend> backend, uint64_t extent_cap)
    : backend_(std::move(backend)), atomic_unit_(backend_->atomic_unit()), extent_cap_(extent_cap) {}

Engine::~Engine() = default;

void Engine::poison(const StorError& error) {
  if (!poisoned_) poisoned_ = error.message();
}

std::optional<StorError> Engine::poison_error() const {
  if (poisoned_) return StorError::poisoned(*poisoned_);
  return std::nullopt;
}

OpenChunkState* Engine::find(const ChunkHandle& handle) {
  auto it = chunks_.find(handle.id);
  if (it == chunks_.end() || it->second.chunk != handle.chunk) return nullptr;
  return &it->second;
}

Result<OpenChunkState*> Engine::oc(const ChunkHandle& handle) {
  if (auto* s = find(handle)) return s;
  return fail(StorError::invalid_argument("stale or closed chunk handle"));
}

std::string Engine::idx_rel(std::string_view dir, uint32_t extent) { return rel_path(dir, index_file_name(extent)); }

// ---- create, open, close, delete ----

Result<void> Engine::create(const ChunkId& chunk, uint64_t size_bytes) {
  if (auto p = poison_error()) return fail(*p);
  const std::string hex = chunk.to_string();
  if (backend_->exists(rel_path(hex, kSuperName))) return fail(StorError::chunk_exists(chunk));
  if (chunk_blocks(size_bytes) >= kMaxChunkBlocks)
    return fail(StorError::invalid_argument(fmt::format("chunk size {} is too large", size_bytes)));
  if (auto d = backend_->create_dir_all(hex); !d) return fail(to_stor(d.error()));
  if (auto w = write_super(*backend_, hex, size_bytes, atomic_unit_); !w) return w;
  // The superblock's entry, then the chunk directory's entry in the store, become durable.
  if (auto s = backend_->sync_dir(hex); !s) return fail(to_stor(s.error()));
  if (auto s = backend_->sync_dir(""); !s) return fail(to_stor(s.error()));
  return {};
}

Result<ChunkHandle> Engine::open(const ChunkId& chunk) {
  const std::string hex = chunk.to_string();
  if (backend_->exists(rel_path(hex, kSuperName))) {
    if (auto r = finish_pending_restore(chunk, hex); !r) return fail(r.error());
  }
  return open_base(chunk, hex, false);
}

std::string Engine::snap_dir(const ChunkId& chunk, const SnapId& snap) {
  return rel_path(rel_path(chunk.to_string(), kSnapDirName), snap.to_string());
}

void Engine::unpin_extent(uint64_t handle_id, uint32_t extent) {
  auto it = pins_.find({handle_id, extent});
  if (it != pins_.end() && --it->second == 0) pins_.erase(it);
}

void Engine::drop_dir_handles(const std::string& dir, bool truncate_files) {
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (it->second.dir == dir) {
      if (truncate_files)
        for (auto& [e, file] : it->second.files) (void)file->set_len(0);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<ChunkHandle> Engine::open_base(const ChunkId& chunk, const std::string& dir, bool read_only) {
  if (!backend_->exists(rel_path(dir, kSuperName))) return fail(StorError::chunk_not_found(chunk));
  auto sb = read_super(*backend_, dir);
  if (!sb) return fail(sb.error());
  if (!valid_atomic_unit(sb->atomic_unit))
    return fail(StorError::invalid_argument(fmt::format(
        "chunk {} superblock records atomic unit {}, not a power of two from 4096 to 16 MiB", chunk.to_string(),
        sb->atomic_unit)));
  if (chunk_blocks(sb->size_bytes) >= kMaxChunkBlocks)
    return fail(StorError::invalid_argument(
        fmt::format("chunk {} superblock records size {}, too large", chunk.to_string(), sb->size_bytes)));
  const uint64_t id = next_handle_++;
  OpenChunkState state;
  state.dir = dir;
  state.chunk = chunk;
  state.size_bytes = sb->size_bytes;
  state.atomic_unit = sb->atomic_unit;
  state.extent_count = extent_count_for(sb->size_bytes);
  state.read_only = read_only;
  chunks_.emplace(id, std::move(state));
  return ChunkHandle{chunk, id};
}

void Engine::close(const ChunkHandle& handle) {
  if (find(handle) != nullptr) chunks_.erase(handle.id);
}

Result<void> Engine::delete_chunk(const ChunkId& chunk) {
  const std::string hex = chunk.to_string();
  if (!backend_->exists(rel_path(hex, kSuperName))) return fail(StorError::chunk_not_found(chunk));
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    if (it->second.chunk == chunk) {
      for (auto& [e, file] : it->second.files) (void)file->set_len(0);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
  // The superblock goes first and durably, so a crash part-way through the removal leaves
  // no chunk rather than a chunk with missing files.
  if (auto r = backend_->remove_path(rel_path(hex, kSuperName)); !r) return fail(to_stor(r.error()));
  if (auto s = backend_->sync_dir(hex); !s) return fail(to_stor(s.error()));
  if (auto r = backend_->remove_path(hex); !r) return fail(to_stor(r.error()));
  if (auto s = backend_->sync_dir(""); !s) return fail(to_stor(s.error()));
  return {};
}

// ---- extents ----

Result<std::optional<CommittedRegion>> Engine::committed_index(const std::string& path, const RegionLayout& layout) {
  if (!backend_->exists(path)) return std::optional<CommittedRegion>{};
  auto file = backend_->open(path, false);
  if (!file) return fail(to_stor(file.error()));
  return read_committed(**file, layout);
}

uint64_t Engine::handle_of(const OpenChunkState& state) const {
  for (const auto& [id, s] : chunks_)
    if (&s == &state) return id;
  return 0;
}

Result<void> Engine::load_extent(OpenChunkState& state, uint32_t e, uint64_t cap) {
  if (auto it = state.extents.find(e); it != state.extents.end()) {
    if (!it->second.records) return reload_records(state, e);
    return {};
  }
  ExtentState ext;
  ext.block_count = extent_block_count(state.size_bytes, e);
  ext.layout = RegionLayout::make(state.atomic_unit, ext.block_count);
  auto committed = committed_index(idx_rel(state.dir, e), ext.layout);
  if (!committed) return fail(committed.error());
  const bool index_exists = backend_->exists(idx_rel(state.dir, e));
  if (*committed) {
    CommittedRegion& c = **committed;
    ext.records = std::move(c.decoded.records);
    ext.generation = c.decoded.header.generation;
    ext.flush = c.decoded.header.flush;
    ext.last_stamp = c.decoded.header.last_stamp;
    ext.commit_seq = c.decoded.header.commit_seq;
    ext.committed = true;
    ext.region = c.region;
    ext.has_data = true;
  } else {
    ext.records = std::vector<BlockRecord>(ext.block_count);
    if (index_exists) {
      ext.unreadable = true;
      ext.has_data = true;
    }
  }
  state.extents.emplace(e, std::move(ext));

  if (state.extents.size() > cap) {
    const uint64_t hid = pins_.empty() ? 0 : handle_of(state);
    for (auto& [n, other] : state.extents) {
      if (n == e || other.dirty || !other.pending.empty() || !other.records || other.unreadable) continue;
      if (hid != 0 && pins_.contains({hid, n})) continue;  // reads in flight use its data file
      other.records.reset();
      state.files.erase(n);
      break;
    }
  }
  return {};
}

Result<void> Engine::reload_records(OpenChunkState& state, uint32_t e) {
  ExtentState& ext = state.extents.at(e);
  ext.layout = RegionLayout::make(state.atomic_unit, ext.block_count);
  auto committed = committed_index(idx_rel(state.dir, e), ext.layout);
  if (!committed) return fail(committed.error());
  if (*committed) {
    ext.records = std::move((*committed)->decoded.records);
  } else {
    ext.records = std::vector<BlockRecord>(ext.block_count);
    if (backend_->exists(idx_rel(state.dir, e))) ext.unreadable = true;
  }
  return {};
}

Result<void> Engine::ensure_data(OpenChunkState& state, uint32_t e, bool create) {
  if (state.files.contains(e)) return {};
  const std::string path = rel_path(state.dir, data_file_name(e));
  const bool existed = !create || backend_->exists(path);
  auto file = backend_->open(path, create);
  if (!file) return fail(to_stor(file.error()));
  auto ext = state.extents.find(e);
  if (create) {
    const uint64_t g = extent_block_count(state.size_bytes, e);
    if (auto r = (*file)->set_len(2 * g * kBlockSize); !r) return fail(to_stor(r.error()));
    if (ext != state.extents.end()) {
      ext->second.has_data = true;
      if (!existed) ext->second.new_files = true;
    }
  }
  state.files.emplace(e, std::move(*file));
  return {};
}

bool Engine::block_is_written(const ExtentState& ext, uint32_t b) {
  if (auto it = ext.pending.find(b); it != ext.pending.end()) return !it->second.discard;
  if (!ext.records) return false;
  return (*ext.records)[b].stamp != 0;
}

Result<BlockWithCtx> Engine::read_block(BackendFile* file, const ExtentState& ext, const ChunkId& chunk, uint32_t e,
                                        uint32_t b) {
  const uint64_t n = uint64_t{e} * kExtentBlocks + b;
  if (ext.unreadable) return fail(StorError::corruption(chunk, e, n, CorruptionKind::IndexUnreadable));
  uint32_t crc = 0, slot = 0;
  uint64_t stamp = 0;
  if (auto it = ext.pending.find(b); it != ext.pending.end()) {
    if (it->second.discard) return BlockWithCtx::unwritten();
    crc = it->second.crc;
    slot = it->second.slot;
    stamp = it->second.stamp;
  } else {
    if (!ext.records || (*ext.records)[b].stamp == 0) return BlockWithCtx::unwritten();
    const BlockRecord& r = (*ext.records)[b];
    crc = r.crc;
    slot = r.slot;
    stamp = r.stamp;
  }
  if (file == nullptr) return fail(StorError::corruption(chunk, e, n, CorruptionKind::MissingContext));
  std::vector<uint8_t> data(kBlockSize);
  const uint64_t off = (uint64_t{slot} * ext.block_count + b) * kBlockSize;
  if (auto r = file->read_at(off, data); !r) return fail(to_stor(r.error()));
  if (crc::block_crc(e, b, stamp, data) != crc)
    return fail(StorError::corruption(chunk, e, n, CorruptionKind::ChecksumMismatch));
  return BlockWithCtx{std::move(data), EncCtx{}};
}

// ---- read and usage ----

Result<void> Engine::check_range(const OpenChunkState& state, uint64_t start, uint64_t count) const {
  uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) return fail(StorError::invalid_argument("range overflow"));
  const uint64_t blocks = chunk_blocks(state.size_bytes);
  if (end > blocks)
    return fail(StorError::invalid_argument(
        fmt::format("block range [{}, {}) exceeds chunk block count {}", start, end, blocks)));
  return {};
}

Result<std::vector<BlockWithCtx>> Engine::read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  if (auto p = poison_error()) return fail(*p);
  auto st = oc(handle);
  if (!st) return fail(st.error());
  OpenChunkState& state = **st;
  std::vector<BlockWithCtx> out;
  if (count == 0) return out;
  if (auto r = check_range(state, start, count); !r) return fail(r.error());
  out.reserve(count);
  for (uint64_t n = start; n < start + count; ++n) {
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto b = static_cast<uint32_t>(n % kExtentBlocks);
    if (auto r = load_extent(state, e, extent_cap_); !r) return fail(r.error());
    ExtentState& ext = state.extents.at(e);
    if (ext.has_data && !ext.unreadable) {
      if (auto r = ensure_data(state, e, false); !r) return fail(r.error());
    }
    auto f = state.files.find(e);
    auto block = read_block(f == state.files.end() ? nullptr : f->second.get(), ext, state.chunk, e, b);
    if (!block) return fail(block.error());
    out.push_back(std::move(*block));
  }
  return out;
}

Result<Usage> Engine::usage(const ChunkHandle& handle) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  Usage u;
  for (uint32_t e = 0; e < state->extent_count; ++e) {
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    const ExtentState& ext = state->extents.at(e);
    if (!ext.has_data) continue;
    for (uint32_t b = 0; b < ext.block_count; ++b)
      if (block_is_written(ext, b)) ++u.written_blocks;
    for (const std::string& name : {data_file_name(e), index_file_name(e)}) {
      auto file = backend_->open(rel_path(state->dir, name), false);
      if (!file) continue;
      if (auto bytes = (*file)->allocated_bytes()) u.allocated_bytes += *bytes;
    }
  }
  u.logical_bytes = u.written_blocks * kBlockSize;
  return u;
}

// ---- write, discard, flush ----

Result<void> Engine::write(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks) {
  return write_impl(handle, start, blocks, false);
}

Result<void> Engine::write_unwritten(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks) {
  return write_impl(handle, start, blocks, true);
}

Result<void> Engine::write_impl(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks,
                                bool unwritten_only) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
  if (blocks.empty()) return {};
  if (auto r = check_range(*state, start, blocks.size()); !r) return r;
  auto r = write_blocks(*state, start, blocks, unwritten_only);
  if (!r && r.error().kind() == StorErrorKind::Io) poison(r.error());
  return r;
}

Result<void> Engine::write_blocks(OpenChunkState& state, uint64_t start, std::span<const BlockWithCtx> blocks,
                                  bool unwritten_only) {
  BlockRun run;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t n = start + i;
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto b = static_cast<uint32_t>(n % kExtentBlocks);
    const BlockWithCtx& blk = blocks[i];
    if (blk.data.size() != kBlockSize) return fail(StorError::invalid_argument("write block is not block-sized"));
    if (auto r = load_extent(state, e, extent_cap_); !r) return r;
    ExtentState& ext = state.extents.at(e);
    if (ext.unreadable) return fail(StorError::invalid_argument("extent needs repair before write"));
    if (unwritten_only && block_is_written(ext, b)) {
      if (!run.empty()) {
        if (auto r = flush_run(state, run); !r) return r;
      }
      continue;
    }
    uint32_t slot = 0;
    auto pend = ext.pending.find(b);
    if (pend != ext.pending.end() && !pend->second.discard) {
      slot = pend->second.slot;
    } else if (ext.records && (*ext.records)[b].stamp != 0) {
      slot = 1 - (*ext.records)[b].slot;
    }
    const uint64_t stamp = ++ext.last_stamp;
    const uint32_t crc = crc::block_crc(e, b, stamp, blk.data);
    const bool extends = !run.empty() && run.extent == e && run.slot == slot &&
                         b == run.first + static_cast<uint32_t>(run.entries.size());
    if (!extends) {
      if (!run.empty()) {
        if (auto r = flush_run(state, run); !r) return r;
      }
      run.extent = e;
      run.first = b;
      run.slot = slot;
    }
    run.data.push_back(blk.data);
    run.entries.push_back({b, crc, stamp});
  }
  if (!run.empty()) return flush_run(state, run);
  return {};
}

Result<void> Engine::flush_run(OpenChunkState& state, BlockRun& run) {
  if (auto r = ensure_data(state, run.extent, true); !r) return r;
  ExtentState& ext = state.extents.at(run.extent);
  const uint64_t off = (uint64_t{run.slot} * ext.block_count + run.first) * kBlockSize;
  auto w = state.files.at(run.extent)->write_pieces_at(off, run.data);
  if (!w) return fail(to_stor(w.error()));
  for (const auto& entry : run.entries) ext.pending[entry.block] = PendingBlock{false, entry.crc, run.slot, entry.stamp};
  ext.dirty = true;
  run.data.clear();
  run.entries.clear();
  return {};
}

Result<void> Engine::discard(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
  if (count == 0) return {};
  if (auto r = check_range(*state, start, count); !r) return r;
  for (uint64_t n = start; n < start + count; ++n) {
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto b = static_cast<uint32_t>(n % kExtentBlocks);
    if (auto r = load_extent(*state, e, extent_cap_); !r) return r;
    ExtentState& ext = state->extents.at(e);
    if (ext.unreadable) continue;
    ext.pending[b] = PendingBlock{true, 0, 0, 0};
    ext.dirty = true;
  }
  return {};
}

Result<void> Engine::flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
  std::vector<uint32_t> touched;
  for (const auto& [e, ext] : state->extents)
    if (ext.dirty || !ext.pending.empty()) touched.push_back(e);
  for (uint32_t e : touched) {
    auto r = commit_extent(*state, e, flush_number, gen_number);
    if (!r) {
      if (r.error().kind() == StorErrorKind::Io) poison(r.error());
      return r;
    }
  }
  state->max_flush = std::max(state->max_flush, flush_number);
  return {};
}

Result<void> Engine::commit_extent(OpenChunkState& state, uint32_t e, uint64_t flush_number, uint64_t gen_number) {
  auto found = state.extents.find(e);
  if (found == state.extents.end()) return fail(StorError::invalid_argument("extent not loaded"));
  if (!found->second.records) {
    if (auto r = reload_records(state, e); !r) return r;
  }
  if (auto r = ensure_data(state, e, true); !r) return r;
  ExtentState& ext = state.extents.at(e);
  if (!ext.records) return fail(StorError::invalid_argument("extent records not resident at commit"));
  if (gen_number < ext.generation) return fail(StorError::fenced(state.chunk, ext.generation, 0));

  BackendFile& data = *state.files.at(e);
  if (auto s = data.datasync(); !s) return fail(to_stor(s.error()));

  // A first commit creates the index file; any new data file must be durable in the
  // directory before an index that refers to it can be.
  const bool index_new = !ext.committed && !ext.unreadable && !backend_->exists(idx_rel(state.dir, e));
  if (ext.new_files || index_new) {
    if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
    ext.new_files = false;
  }

  std::vector<BlockRecord>& records = *ext.records;
  std::vector<uint32_t> punch;  // block-in-extent x 2 + slot
  for (const auto& [b, p] : ext.pending) {
    BlockRecord& rec = records[b];
    if (p.discard) {
      if (rec.stamp != 0) {
        punch.push_back(b * 2 + rec.slot);
        rec = BlockRecord{};
      }
      continue;
    }
    if (rec.stamp != 0 && rec.slot != p.slot) punch.push_back(b * 2 + rec.slot);
    rec = BlockRecord{p.stamp, p.crc, p.slot};
  }

  const uint8_t r = (ext.committed && ext.region == 0) ? 1 : 0;
  RegionHeader h{r, e, ext.block_count, gen_number, flush_number, ext.last_stamp, ext.commit_seq + 1};
  if (region_buf_.size() < ext.layout.region_len)
    region_buf_ = AlignedBuf(ext.layout.region_len, std::max<uint64_t>(4096, backend_->dio_align()), false);
  const std::span<const uint8_t> region_bytes = region_buf_.span().subspan(0, ext.layout.region_len);
  encode_region_into(h, records, ext.layout, region_buf_.span());

  if (index_new) {
    // The index file appears whole or not at all: written under a temporary name, synced,
    // renamed into place and the rename made durable. An index file holding no valid region
    // would otherwise mark the extent unreadable after a crash.
    const std::string tmp = rel_path(state.dir, tmp_index_name(e));
    if (auto rm = backend_->remove_path(tmp); !rm) return fail(to_stor(rm.error()));
    {
      auto idx = backend_->open(tmp, true);
      if (!idx) return fail(to_stor(idx.error()));
      if (auto w = (*idx)->write_at(uint64_t{r} * ext.layout.region_len, region_bytes); !w) return fail(to_stor(w.error()));
      if (auto s = (*idx)->datasync(); !s) return fail(to_stor(s.error()));
    }
    if (auto rn = backend_->rename(tmp, idx_rel(state.dir, e)); !rn) return fail(to_stor(rn.error()));
    if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
  } else {
    auto idx = backend_->open(idx_rel(state.dir, e), true);
    if (!idx) return fail(to_stor(idx.error()));
    if (auto w = (*idx)->write_at(uint64_t{r} * ext.layout.region_len, region_bytes); !w) return fail(to_stor(w.error()));
    if (auto s = (*idx)->datasync(); !s) return fail(to_stor(s.error()));
  }

  ext.committed = true;
  ext.region = r;
  ext.commit_seq += 1;
  ext.flush = flush_number;
  ext.generation = gen_number;
  ext.pending.clear();
  ext.dirty = false;
  ext.has_data = true;

  for (uint32_t p : punch) {
    const uint64_t off = (uint64_t{p & 1} * ext.block_count + p / 2) * kBlockSize;
    (void)data.punch_hole(off, kBlockSize);
  }
  return {};
}

}  // namespace kovra::stor
