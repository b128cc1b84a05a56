#include "kovra/stor/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "kovra/base/crc32c.h"
#include "kovra/stor/crc.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor {
namespace {

constexpr std::string_view kTarget = "kovra_stor::engine";

// Chunks larger than this would overflow the 32-bit extent numbers.
constexpr uint64_t kMaxChunkBlocks = (uint64_t{1} << 32) * kExtentBlocks;

std::string tmp_index_name(uint32_t extent) { return index_file_name(extent) + ".tmp"; }

bool valid_atomic_unit(uint64_t unit) {
  return unit >= 4096 && unit <= (uint64_t{16} << 20) && (unit & (unit - 1)) == 0;
}

// An open refused because a table of open files is full: the back end's registered files or
// the process's (or the system's) descriptors.
bool file_table_full(const IoError& e) { return e.code == EMFILE || e.code == ENFILE; }

void put_le(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The stamped CRC of a block from the CRC of its bytes alone.
uint32_t stamped_from_raw(uint32_t raw, uint32_t extent, uint32_t block, uint64_t stamp) {
  uint8_t tail[16];
  put_le(tail, extent, 4);
  put_le(tail + 4, block, 4);
  put_le(tail + 8, stamp, 8);
  return kovra::crc32c_extend(raw, tail, sizeof tail);
}

}  // namespace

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

// ---- open files ----

void Engine::touch(OpenChunkState& state, uint32_t extent) {
  if (auto it = state.extents.find(extent); it != state.extents.end()) it->second.last_use = ++use_clock_;
}

IoResult<std::unique_ptr<BackendFile>> Engine::open_file(std::string_view name, bool create) {
  for (;;) {
    auto file = backend_->open(name, create);
    if (file || !file_table_full(file.error()) || !let_go_files()) return file;
  }
}

bool Engine::let_go_files() {
  struct Candidate {
    int rank;  // 0 index file of an idle extent, 1 its data file, 2 and 3 the same of a busy extent
    uint64_t used;
    OpenChunkState* state;
    uint32_t extent;
  };
  std::vector<Candidate> candidates;
  size_t open = 0;
  for (auto& [id, st] : chunks_) {
    for (int data = 0; data < 2; ++data) {
      for (const auto& [e, file] : data == 0 ? st.idx_files : st.files) {
        ++open;
        if (pins_.contains({id, e})) continue;
        auto ext = st.extents.find(e);
        const bool busy = ext != st.extents.end() && (ext->second.dirty || !ext->second.pending.empty());
        candidates.push_back(
            {(busy ? 2 : 0) + data, ext != st.extents.end() ? ext->second.last_use : 0, &st, e});
      }
    }
  }
  if (candidates.empty()) return false;
  // A sixteenth of what is open at a time, so that a full table costs one scan per many opens;
  // never the more recently used half of what may go.
  const size_t n = std::clamp<size_t>(open / 16, 1, std::max<size_t>(1, candidates.size() / 2));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<ptrdiff_t>(n), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      return a.rank != b.rank ? a.rank < b.rank : a.used < b.used;
                    });
  for (size_t i = 0; i < n; ++i) {
    Candidate& c = candidates[i];
    (c.rank % 2 == 0 ? c.state->idx_files : c.state->files).erase(c.extent);
  }
  return true;
}

// ---- create, open, close, delete ----

Result<void> Engine::create(const ChunkId& chunk, uint64_t size_bytes) {
  if (auto p = poison_error()) return fail(*p);
  const std::string hex = chunk.to_string();
  if (backend_->exists(rel_path(hex, kSuperName))) return fail(StorError::chunk_exists(chunk));
  if (chunk_blocks(size_bytes) >= kMaxChunkBlocks)
    return fail(StorError::invalid_argument(fmt::format("chunk size {} is too large", size_bytes)));
  if (auto d = backend_->create_dir_all(hex); !d) return fail(to_stor(d.error()));
  if (auto w = with_room([&] { return write_super(*backend_, hex, size_bytes, atomic_unit_); }); !w) return w;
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
  auto sb = with_room([&] { return read_super(*backend_, dir); });
  if (!sb) return fail(sb.error());
  if (!valid_atomic_unit(sb->atomic_unit))
    return fail(StorError::invalid_argument(fmt::format(
        "chunk {} superblock records atomic unit {}, not a power of two from 4096 to 16 MiB", chunk.to_string(),
        sb->atomic_unit)));
  if (chunk_blocks(sb->size_bytes) >= kMaxChunkBlocks)
    return fail(StorError::invalid_argument(
        fmt::format("chunk {} superblock records size {}, too large", chunk.to_string(), sb->size_bytes)));
  const uint32_t extent_count = extent_count_for(sb->size_bytes);
  auto floor = with_room([&] { return read_floor(*backend_, dir, extent_count); });
  if (!floor) return fail(floor.error());
  const uint64_t id = next_handle_++;
  OpenChunkState state;
  state.dir = dir;
  state.chunk = chunk;
  state.size_bytes = sb->size_bytes;
  state.atomic_unit = sb->atomic_unit;
  state.extent_count = extent_count;
  state.read_only = read_only;
  state.floor = std::move(*floor);
  chunks_.emplace(id, std::move(state));
  return ChunkHandle{chunk, id};
}

void Engine::close(const ChunkHandle& handle) {
  if (find(handle) != nullptr) chunks_.erase(handle.id);
}

Result<uint32_t> Engine::remove_uncommitted(const ChunkHandle& handle) {
  auto st = oc(handle);
  if (!st) return fail(st.error());
  const OpenChunkState& state = **st;
  if (state.read_only || state.snap) return fail(StorError::invalid_argument("not a writable handle of the live chunk"));
  auto pending_here = [&](uint32_t e) {
    for (const auto& [id, other] : chunks_) {
      if (other.dir != state.dir) continue;
      auto it = other.extents.find(e);
      if (it != other.extents.end() && (it->second.dirty || !it->second.pending.empty() || it->second.new_files))
        return true;
    }
    return false;
  };
  // One look at the directory: the cost follows the files there, not the chunk's size.
  auto names = backend_->list_dir(state.dir);
  if (!names) return fail(to_stor(names.error()));
  const std::set<std::string> present(names->begin(), names->end());
  uint32_t removed = 0;
  for (const std::string& name : present) {
    // "ext.NNNN" without "ext.NNNN.idx", or "ext.NNNN.idx.tmp".
    const bool tmp = name.ends_with(".idx.tmp");
    const std::string_view stem = std::string_view(name).substr(0, tmp ? name.size() - 8 : name.size());
    uint32_t e = 0;
    if (!stem.starts_with("ext.")) continue;
    if (auto [end, ec] = std::from_chars(stem.data() + 4, stem.data() + stem.size(), e);
        ec != std::errc() || end != stem.data() + stem.size() || data_file_name(e) != stem)
      continue;
    if (e >= state.extent_count || (!tmp && present.contains(index_file_name(e))) || pending_here(e)) continue;
    if (auto r = backend_->remove_path(rel_path(state.dir, name)); !r) return fail(to_stor(r.error()));
    ++removed;
  }
  return removed;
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
  auto file = open_file(path, false);
  if (!file) return fail(to_stor(file.error()));
  return read_committed(**file, layout);
}

bool Engine::indexed(const OpenChunkState& state, uint32_t e) {
  return state.extents.contains(e) || backend_->exists(idx_rel(state.dir, e));
}

uint64_t Engine::handle_of(const OpenChunkState& state) const {
  for (const auto& [id, s] : chunks_)
    if (&s == &state) return id;
  return 0;
}

Result<void> Engine::load_extent(OpenChunkState& state, uint32_t e, uint64_t cap) {
  if (auto it = state.extents.find(e); it != state.extents.end()) {
    it->second.last_use = ++use_clock_;
    if (!it->second.records) return reload_records(state, e);
    return {};
  }
  ExtentState ext;
  ext.block_count = extent_block_count(state.size_bytes, e);
  ext.layout = RegionLayout::make(state.atomic_unit, ext.block_count);
  const std::string idx_path = idx_rel(state.dir, e);
  std::optional<IndexRegions> regions;
  if (backend_->exists(idx_path)) {
    auto file = open_file(idx_path, false);
    if (!file) return fail(to_stor(file.error()));
    auto read = read_regions(**file, ext.layout);
    if (!read) return fail(read.error());
    regions = std::move(*read);
  }
  std::optional<CommittedRegion> committed;
  if (regions) committed = regions->take_committed();
  if (committed) {
    CommittedRegion& c = *committed;
    ext.records = std::move(c.decoded.records);
    ext.generation = c.decoded.header.generation;
    ext.flush = c.decoded.header.flush;
    ext.last_stamp = c.decoded.header.last_stamp;
    ext.commit_seq = c.decoded.header.commit_seq;
    ext.committed = true;
    ext.region = c.region;
    ext.has_data = true;
    // The other region, when it is the commit just before, needs only the pages that differ.
    const auto& other = regions->region[1 - c.region];
    if (other && other->header.commit_seq + 1 == ext.commit_seq && other->records.size() == ext.records->size()) {
      ext.other_known = true;
      for (uint32_t b = 0; b < ext.block_count; ++b)
        if (!(other->records[b] == (*ext.records)[b])) ext.last_changed.push_back(b);
    }
    state.compactable = state.compactable || std::none_of(ext.records->begin(), ext.records->end(),
                                                           [](const BlockRecord& r) { return r.written(); });
  } else {
    ext.records = std::vector<BlockRecord>(ext.block_count);
    // An index removed because the floor stands for it: later commits continue its sequence.
    ext.commit_seq = state.floor.floor.removed_seq(e);
    if (regions) {
      ext.unreadable = true;
      ext.has_data = true;
    }
  }
  apply_floor(state, e, ext);
  ext.last_use = ++use_clock_;
  state.extents.emplace(e, std::move(ext));

  if (state.extents.size() > cap) {
    const uint64_t hid = pins_.empty() ? 0 : handle_of(state);
    for (auto& [n, other] : state.extents) {
      if (n == e || other.dirty || !other.pending.empty() || !other.records || other.unreadable) continue;
      if (hid != 0 && pins_.contains({hid, n})) continue;  // reads in flight use its data file
      other.records.reset();
      state.files.erase(n);
      state.idx_files.erase(n);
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
  touch(state, e);
  if (state.files.contains(e)) return {};
  const std::string path = rel_path(state.dir, data_file_name(e));
  const bool existed = !create || backend_->exists(path);
  auto file = open_file(path, create);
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

namespace {

// Blocks read with one disk read at most: a run longer than this is cut, so that the reads of a
// long range overlap.
constexpr uint32_t kMaxReadRunBlocks = 256;

}  // namespace

Result<std::vector<BlockWithCtx>> Engine::read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  auto run = read_run(handle, start, count);
  if (!run) return fail(run.error());
  std::vector<ReadRun> runs;
  runs.push_back(std::move(*run));
  return blocks_of(runs);
}

// Extents the plan loads stay loaded, and their data files open, until the read has ended. The
// answer is the one reading block after block gives: the first failure in block order wins.
Result<ReadRun> Engine::read_run(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  if (auto p = poison_error()) return fail(*p);
  auto st = oc(handle);
  if (!st) return fail(st.error());
  OpenChunkState& state = **st;
  ReadRun out;
  if (count == 0) return out;
  if (auto r = check_range(state, start, count); !r) return fail(r.error());

  // A block that must be read: where it lies and what its record expects.
  struct Wanted {
    uint32_t index = 0;  // position in the answer
    uint32_t extent = 0;
    uint32_t block = 0;  // in its extent
    uint32_t crc = 0;
    uint64_t stamp = 0;
    uint64_t offset = 0;  // in the extent's data file
  };
  std::vector<Wanted> wanted;
  std::optional<StorError> planned_failure;  // ends the plan at the block it names
  Pins pins(*this);
  std::optional<uint32_t> last_extent;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t n = start + i;
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto b = static_cast<uint32_t>(n % kExtentBlocks);
    if (last_extent != e) {
      if (auto r = load_extent(state, e, extent_cap_); !r) {
        planned_failure = r.error();
        break;
      }
      pins.add(handle.id, e);
      last_extent = e;
    }
    ExtentState& ext = state.extents.at(e);
    if (ext.unreadable) {
      planned_failure = StorError::corruption(state.chunk, e, n, CorruptionKind::IndexUnreadable);
      break;
    }
    uint32_t crc = 0, slot = 0;
    uint64_t stamp = 0;
    if (auto it = ext.pending.find(b); it != ext.pending.end()) {
      if (it->second.discard) continue;
      crc = it->second.crc;
      slot = it->second.slot;
      stamp = it->second.stamp;
    } else {
      if (!ext.records || (*ext.records)[b].stamp == 0) continue;
      const BlockRecord& r = (*ext.records)[b];
      crc = r.crc;
      slot = r.slot;
      stamp = r.stamp;
    }
    // The data file is opened only for a block that is written (an extent holding none may have
    // none).
    if (ext.has_data && !state.files.contains(e)) {
      if (auto r = ensure_data(state, e, false); !r) {
        planned_failure = r.error();
        break;
      }
    }
    if (!state.files.contains(e)) {
      planned_failure = StorError::corruption(state.chunk, e, n, CorruptionKind::MissingContext);
      break;
    }
    wanted.push_back({i, e, b, crc, stamp, (uint64_t{slot} * ext.block_count + b) * kBlockSize});
  }
  // The files the plan reads from are open: found while the snapshot was whole, they stay so.
  if (auto r = snapshot_intact(state); !r) return fail(r.error());

  // Each block's bytes go to its place in the answer's buffer; a run of blocks back to back in
  // one file is one read into consecutive places.
  auto data = std::make_shared<AlignedBuf>(size_t{count} * kBlockSize,
                                           std::max<uint64_t>(4096, backend_->dio_align()), false);
  std::vector<ReadOp> ops;
  std::vector<size_t> op_of(wanted.size());
  for (size_t k = 0; k < wanted.size(); ++k) {
    const Wanted& w = wanted[k];
    const bool joins = k > 0 && w.index == wanted[k - 1].index + 1 && w.extent == wanted[k - 1].extent &&
                       w.offset == wanted[k - 1].offset + kBlockSize &&
                       ops.back().buffer.size() < kMaxReadRunBlocks * kBlockSize;
    if (joins) {
      ReadOp& op = ops.back();
      op.buffer = std::span<uint8_t>(op.buffer.data(), op.buffer.size() + kBlockSize);
    } else {
      ops.push_back(ReadOp{state.files.at(w.extent).get(), w.offset,
                           std::span<uint8_t>(data->data() + size_t{w.index} * kBlockSize, kBlockSize), uint64_t{0}});
    }
    op_of[k] = ops.size() - 1;
  }
  if (!ops.empty() && !backend_->read_batch(ops)) {
    // The kernel may still write into the buffer: it is never freed.
    (void)new std::shared_ptr<AlignedBuf>(std::move(data));
    for (const ReadOp& op : ops)
      if (!op.result) return fail(to_stor(op.result.error()));
    return fail(StorError::io(EIO, "read lost with its ring"));
  }

  out.written.assign(count, false);
  out.crcs.assign(count, 0);
  for (size_t k = 0; k < wanted.size(); ++k) {
    const Wanted& w = wanted[k];
    const ReadOp& op = ops[op_of[k]];
    if (!op.result) return fail(to_stor(op.result.error()));
    const uint8_t* bytes = data->data() + size_t{w.index} * kBlockSize;
    const uint32_t raw = kovra::crc32c(bytes, kBlockSize);
    if (stamped_from_raw(raw, w.extent, w.block, w.stamp) != w.crc)
      return fail(StorError::corruption(state.chunk, w.extent, uint64_t{w.extent} * kExtentBlocks + w.block,
                                        CorruptionKind::ChecksumMismatch));
    out.written[w.index] = true;
    out.crcs[w.index] = raw;
  }
  if (planned_failure) return fail(*planned_failure);
  for (uint32_t i = 0; i < count; ++i)
    if (!out.written[i]) std::memset(data->data() + size_t{i} * kBlockSize, 0, kBlockSize);
  out.data = std::span<const uint8_t>(data->data(), size_t{count} * kBlockSize);
  out.owner = std::move(data);
  return out;
}

Result<Usage> Engine::usage(const ChunkHandle& handle) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  Usage u;
  for (uint32_t e = 0; e < state->extent_count; ++e) {
    if (!indexed(*state, e)) continue;  // never committed here: it holds nothing
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    const ExtentState& ext = state->extents.at(e);
    if (!ext.has_data) continue;
    for (uint32_t b = 0; b < ext.block_count; ++b)
      if (block_is_written(ext, b)) ++u.written_blocks;
    for (const std::string& name : {data_file_name(e), index_file_name(e)}) {
      auto file = open_file(rel_path(state->dir, name), false);
      if (!file) continue;
      if (auto bytes = (*file)->allocated_bytes()) u.allocated_bytes += *bytes;
    }
  }
  u.logical_bytes = u.written_blocks * kBlockSize;
  return u;
}

// ---- write, discard, flush ----

namespace {

bool granule_known(const ExtentState& ext, uint32_t slot, uint32_t granule) {
  return (ext.allocated[slot][granule / 64] >> (granule % 64)) & 1;
}
void set_granule(ExtentState& ext, uint32_t slot, uint32_t granule, bool known) {
  const uint64_t bit = uint64_t{1} << (granule % 64);
  if (known) ext.allocated[slot][granule / 64] |= bit;
  else ext.allocated[slot][granule / 64] &= ~bit;
}

}  // namespace

struct Engine::BlockRun {
  OpenChunkState* state = nullptr;
  size_t request = 0;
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

Result<void> Engine::write(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks) {
  return write_impl(handle, start, blocks, false);
}

Result<void> Engine::write_unwritten(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks) {
  return write_impl(handle, start, blocks, true);
}

Result<void> Engine::write_impl(const ChunkHandle& handle, uint64_t start, std::span<const BlockWithCtx> blocks,
                                bool unwritten_only) {
  WriteRequest req;
  req.handle = handle;
  req.start_block = start;
  req.unwritten_only = unwritten_only;
  req.blocks.reserve(blocks.size());
  for (const BlockWithCtx& b : blocks) req.blocks.emplace_back(b.data);
  write_batch(std::span(&req, 1));
  return req.result;
}

// A batch between begin_writes and finish_writes.
struct Engine::WritesInFlight {
  std::span<WriteRequest> requests;
  std::vector<BlockRun> runs;
  std::vector<DiskOp> ops;        // zero writes first, then one per run that was not refused
  size_t zero_ops = 0;
  std::vector<size_t> op_run;     // run index of each op after the zero writes
  // When writes were joined: what went to the disk, and the group of `order` each op is in.
  std::vector<DiskOp> merged;
  std::vector<size_t> order;
  std::vector<size_t> group_start;
  std::unique_ptr<DiskBatch> disk;
  std::set<std::pair<ChunkId, uint64_t>> granules;  // (chunk, block / kGranuleBlocks) written
  std::vector<std::pair<uint64_t, uint32_t>> pins;  // (handle, extent) kept loaded meanwhile
  bool finished = false;
};

void Engine::write_batch(std::span<WriteRequest> requests) {
  auto writes = begin_writes(requests);
  finish_writes(*writes);
}

bool Engine::writes_done(const WritesInFlight& writes) const {
  return writes.finished || !writes.disk || writes.disk->done();
}

std::shared_ptr<Engine::WritesInFlight> Engine::begin_writes(std::span<WriteRequest> requests) {
  // The granules this batch writes in; a batch on its way that writes in one of them ends first,
  // so that no block (nor a granule's zeros) is written twice at once.
  std::set<std::pair<ChunkId, uint64_t>> granules;
  for (const WriteRequest& req : requests) {
    const OpenChunkState* state = find(req.handle);
    if (state == nullptr || req.blocks.empty()) continue;
    const uint64_t last = req.start_block + req.blocks.size() - 1;
    for (uint64_t g = req.start_block / kGranuleBlocks; g <= last / kGranuleBlocks; ++g) granules.insert({state->chunk, g});
  }
  for (size_t k = 0; k < in_flight_.size();) {
    WritesInFlight* other = in_flight_[k];
    const bool meets = std::any_of(granules.begin(), granules.end(), [&](const auto& g) { return other->granules.contains(g); });
    if (meets) {
      finish_writes(*other);  // takes it out of in_flight_
      k = 0;
      continue;
    }
    ++k;
  }
  std::vector<BlockRun> runs;
  std::set<std::pair<uint64_t, uint64_t>> planned;  // (handle, block) in `runs`
  for (size_t i = 0; i < requests.size(); ++i) {
    WriteRequest& req = requests[i];
    req.result = {};
    if (auto p = poison_error()) {
      req.result = fail(*p);
      continue;
    }
    OpenChunkState* state = find(req.handle);
    if (state == nullptr) {
      req.result = fail(StorError::invalid_argument("stale chunk handle"));
      continue;
    }
    if (state->read_only) {
      req.result = fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
      continue;
    }
    if (req.blocks.empty()) continue;
    if (auto r = check_range(*state, req.start_block, req.blocks.size()); !r) {
      req.result = r;
      continue;
    }
    // A block written twice in one batch: what is planned goes to the disk first, so that the
    // second write sees the first (its slot, and for write_unwritten whether it is written).
    bool overlaps = false;
    for (uint64_t n = req.start_block; n < req.start_block + req.blocks.size() && !overlaps; ++n)
      overlaps = planned.contains({req.handle.id, n});
    if (overlaps) {
      write_runs(requests, runs);
      planned.clear();
      if (auto p = poison_error()) {
        req.result = fail(*p);
        continue;
      }
      state = find(req.handle);
      if (state == nullptr) {
        req.result = fail(StorError::invalid_argument("stale chunk handle"));
        continue;
      }
    }
    auto r = plan_write(*state, req, i, runs);
    for (uint64_t n = req.start_block; n < req.start_block + req.blocks.size(); ++n) planned.insert({req.handle.id, n});
    if (!r) {
      req.result = r;
      if (r.error().kind() == StorErrorKind::Io) poison(r.error());
    }
  }
  auto writes = start_runs(requests, runs);
  writes->granules = std::move(granules);
  if (!writes->finished) in_flight_.push_back(writes.get());
  return writes;
}

Result<void> Engine::plan_write(OpenChunkState& state, WriteRequest& req, size_t index, std::vector<BlockRun>& runs) {
  BlockRun run;
  run.state = &state;
  run.request = index;
  auto close_run = [&] {
    if (!run.empty()) runs.push_back(std::move(run));
    run = BlockRun{};
    run.state = &state;
    run.request = index;
  };
  for (size_t i = 0; i < req.blocks.size(); ++i) {
    const uint64_t n = req.start_block + i;
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto b = static_cast<uint32_t>(n % kExtentBlocks);
    const std::span<const uint8_t> data = req.blocks[i];
    if (data.size() != kBlockSize) {
      close_run();
      return fail(StorError::invalid_argument("write block is not block-sized"));
    }
    if (auto r = load_extent(state, e, extent_cap_); !r) {
      close_run();
      return r;
    }
    ExtentState& ext = state.extents.at(e);
    if (ext.unreadable) {
      close_run();
      return fail(StorError::invalid_argument("extent needs repair before write"));
    }
    if (req.unwritten_only && block_is_written(ext, b)) {
      close_run();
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
    const uint32_t crc = i < req.raw_crcs.size() ? stamped_from_raw(req.raw_crcs[i], e, b, stamp)
                                                 : crc::block_crc(e, b, stamp, data);
    const bool extends = !run.empty() && run.extent == e && run.slot == slot &&
                         b == run.first + static_cast<uint32_t>(run.entries.size());
    if (!extends) {
      close_run();
      run.extent = e;
      run.first = b;
      run.slot = slot;
    }
    run.data.push_back(data);
    run.entries.push_back({b, crc, stamp});
  }
  close_run();
  return {};
}

void Engine::prepare_granules(std::vector<BlockRun>& runs, std::vector<DiskOp>& ops) {
  // The granules the runs write into, with the blocks the batch writes in each.
  struct Key {
    OpenChunkState* state;
    uint32_t extent, slot, granule;
    auto operator<=>(const Key&) const = default;
  };
  std::map<Key, std::set<uint32_t>> written;
  for (const BlockRun& run : runs) {
    if (!run.state->files.contains(run.extent)) continue;  // its data file could not be opened
    const ExtentState& ext = run.state->extents.at(run.extent);
    for (const auto& entry : run.entries) {
      const uint32_t g = entry.block / kGranuleBlocks;
      if (!granule_known(ext, run.slot, g)) written[{run.state, run.extent, run.slot, g}].insert(entry.block);
    }
  }
  if (written.empty()) return;
  if (zeros_.size() == 0) zeros_ = AlignedBuf(uint64_t{kGranuleBlocks} * kBlockSize, std::max<uint64_t>(4096, backend_->dio_align()));
  for (auto& [key, blocks] : written) {
    ExtentState& ext = key.state->extents.at(key.extent);
    BackendFile& file = *key.state->files.at(key.extent);
    const uint32_t lo = key.granule * kGranuleBlocks;
    const uint32_t hi = std::min(lo + kGranuleBlocks, ext.block_count);
    const uint64_t slot_base = uint64_t{key.slot} * ext.block_count;
    if (blocks.size() == hi - lo) {  // the batch writes the whole granule: nothing to zero
      set_granule(ext, key.slot, key.granule, true);
      continue;
    }
    // The granule's holes, as block ranges (all of it when the back end cannot tell).
    std::vector<std::pair<uint32_t, uint32_t>> holes;
    if (auto found = file.holes((slot_base + lo) * kBlockSize, uint64_t{hi - lo} * kBlockSize)) {
      for (auto [off, len] : *found) {
        const uint64_t b0 = off / kBlockSize - slot_base, b1 = (off + len + kBlockSize - 1) / kBlockSize - slot_base;
        holes.emplace_back(std::max<uint64_t>(b0, lo), std::min<uint64_t>(b1, hi));
      }
    } else {
      holes.emplace_back(lo, hi);
    }
    // Zeros over every block in a hole that nothing live uses in this slot and that this batch
    // does not write: never over committed or pending data. Blocks that hold something already
    // (a superseded copy, zeros from before) are left as they are.
    auto live = [&](uint32_t b) {
      if (blocks.contains(b)) return true;
      if (auto p = ext.pending.find(b); p != ext.pending.end() && !p->second.discard && p->second.slot == key.slot)
        return true;
      const BlockRecord r = ext.records ? (*ext.records)[b] : BlockRecord{};
      return r.stamp != 0 && r.slot == key.slot;
    };
    for (auto [h_lo, h_hi] : holes) {
      for (uint32_t b = h_lo; b < h_hi;) {
        if (live(b)) {
          ++b;
          continue;
        }
        uint32_t e = b;
        while (e < h_hi && !live(e)) ++e;
        DiskOp zero;
        zero.kind = DiskOp::Kind::Write;
        zero.file = &file;
        zero.offset = (slot_base + b) * kBlockSize;
        zero.pieces.push_back(zeros_.span().subspan(0, uint64_t{e - b} * kBlockSize));
        ops.push_back(std::move(zero));
        b = e;
      }
    }
    set_granule(ext, key.slot, key.granule, true);  // taken back below if a zero write fails
  }
}

void Engine::submit_merged(WritesInFlight& writes) {
  // Writes of one file that meet end to end (a fresh granule's zeros and the blocks written
  // into it, or runs of different requests that adjoin) go to the disk as one write, so that
  // where they land in a hole the file system allocates once rather than once per piece.
  std::vector<DiskOp>& ops = writes.ops;
  if (ops.size() < 2) {
    writes.disk = backend_->submit_batch(ops);
    return;
  }
  auto length = [](const DiskOp& op) {
    uint64_t n = 0;
    for (const auto& p : op.pieces) n += p.size();
    return n;
  };
  std::vector<size_t> order(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ops[a].file != ops[b].file ? std::less<>()(ops[a].file, ops[b].file) : ops[a].offset < ops[b].offset;
  });
  // Groups of `order`, as the index of each group's first member; only indices until a join
  // is found, so that a batch without one goes to the disk as it is.
  std::vector<size_t> group_start;
  uint64_t end = 0;     // where the current group ends
  size_t pieces = 0;    // pieces of the current group
  for (size_t k = 0; k < order.size(); ++k) {
    const DiskOp& op = ops[order[k]];
    const DiskOp* last = k > 0 ? &ops[order[k - 1]] : nullptr;
    const bool joins = last && op.kind == DiskOp::Kind::Write && last->kind == DiskOp::Kind::Write && !op.durable &&
                       !last->durable && last->file == op.file && end == op.offset &&
                       pieces + op.pieces.size() <= kMaxMergedPieces;
    if (!joins) {
      group_start.push_back(k);
      end = op.offset;
      pieces = 0;
    }
    end += length(op);
    pieces += op.pieces.size();
  }
  if (group_start.size() == ops.size()) {
    writes.disk = backend_->submit_batch(ops);
    return;
  }
  group_start.push_back(order.size());
  std::vector<DiskOp>& merged = writes.merged;
  merged.resize(group_start.size() - 1);
  for (size_t g = 0; g + 1 < group_start.size(); ++g) {
    const DiskOp& first = ops[order[group_start[g]]];
    DiskOp& m = merged[g];
    m.kind = first.kind;
    m.file = first.file;
    m.offset = first.offset;
    m.durable = first.durable;
    for (size_t k = group_start[g]; k < group_start[g + 1]; ++k) {
      const auto& p = ops[order[k]].pieces;
      m.pieces.insert(m.pieces.end(), p.begin(), p.end());
    }
  }
  writes.order = std::move(order);
  writes.group_start = std::move(group_start);
  writes.disk = backend_->submit_batch(merged);
}

void Engine::write_runs(std::span<WriteRequest> requests, std::vector<BlockRun>& runs) {
  auto writes = start_runs(requests, runs);
  finish_writes(*writes);
}

std::shared_ptr<Engine::WritesInFlight> Engine::start_runs(std::span<WriteRequest> requests,
                                                           std::vector<BlockRun>& in_runs) {
  auto writes = std::make_shared<WritesInFlight>();
  writes->requests = requests;
  if (in_runs.empty()) {
    writes->finished = true;
    return writes;
  }
  writes->runs = std::move(in_runs);
  in_runs.clear();
  std::vector<BlockRun>& runs = writes->runs;
  auto fail_request = [&](size_t i, const StorError& e) {
    if (requests[i].result) requests[i].result = fail(e);
    if (e.kind() == StorErrorKind::Io) poison(e);
  };
  // The runs' extents stay pinned until the batch is finished: their data files are on their
  // way to the disk with it, and opening one run's file never lets go of another's.
  for (const BlockRun& run : runs) {
    const std::pair<uint64_t, uint32_t> pin{requests[run.request].handle.id, run.extent};
    if (std::find(writes->pins.begin(), writes->pins.end(), pin) == writes->pins.end()) {
      writes->pins.push_back(pin);
      pin_extent(pin.first, pin.second);
    }
  }
  std::vector<size_t> failed_runs;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (auto d = ensure_data(*runs[r].state, runs[r].extent, true); !d) {
      fail_request(runs[r].request, d.error());
      failed_runs.push_back(r);
    }
  }
  // Zeros for fresh granules go in the same batch: they never overlap the runs.
  std::vector<DiskOp>& ops = writes->ops;
  prepare_granules(runs, ops);
  writes->zero_ops = ops.size();
  std::vector<size_t>& op_run = writes->op_run;
  for (size_t r = 0; r < runs.size(); ++r) {
    BlockRun& run = runs[r];
    if (std::find(failed_runs.begin(), failed_runs.end(), r) != failed_runs.end()) continue;
    ExtentState& ext = run.state->extents.at(run.extent);
    DiskOp op;
    op.kind = DiskOp::Kind::Write;
    op.file = run.state->files.at(run.extent).get();
    op.offset = (uint64_t{run.slot} * ext.block_count + run.first) * kBlockSize;
    op.pieces = std::move(run.data);
    ops.push_back(std::move(op));
    op_run.push_back(r);
  }
  submit_merged(*writes);
  return writes;
}

void Engine::finish_writes(WritesInFlight& writes) {
  if (writes.finished) return;
  writes.finished = true;
  std::erase(in_flight_, &writes);
  if (writes.disk) writes.disk->finish();
  if (!writes.group_start.empty()) {
    for (size_t g = 0; g + 1 < writes.group_start.size(); ++g)
      for (size_t k = writes.group_start[g]; k < writes.group_start[g + 1]; ++k)
        writes.ops[writes.order[k]].result = writes.merged[g].result;
  }
  for (const auto& [handle, extent] : writes.pins) unpin_extent(handle, extent);
  std::span<WriteRequest> requests = writes.requests;
  std::vector<BlockRun>& runs = writes.runs;
  std::vector<DiskOp>& ops = writes.ops;
  const size_t zero_ops = writes.zero_ops;
  const std::vector<size_t>& op_run = writes.op_run;
  auto fail_request = [&](size_t i, const StorError& e) {
    if (requests[i].result) requests[i].result = fail(e);
    if (e.kind() == StorErrorKind::Io) poison(e);
  };
  for (size_t k = 0; k < zero_ops; ++k) {
    if (ops[k].result) continue;
    // A granule whose zeros did not land is prepared again by its next write.
    for (auto& [id, st] : chunks_) {
      for (auto& [e, f] : st.files) {
        if (f.get() != ops[k].file) continue;
        ExtentState& ext = st.extents.at(e);
        const uint32_t b = static_cast<uint32_t>(ops[k].offset / kBlockSize % ext.block_count);
        const uint32_t slot = static_cast<uint32_t>(ops[k].offset / kBlockSize / ext.block_count);
        set_granule(ext, slot, b / kGranuleBlocks, false);
      }
    }
  }
  for (size_t k = zero_ops; k < ops.size(); ++k) {
    BlockRun& run = runs[op_run[k - zero_ops]];
    if (!ops[k].result) {
      fail_request(run.request, to_stor(ops[k].result.error()));
      continue;
    }
    ExtentState& ext = run.state->extents.at(run.extent);
    for (const auto& entry : run.entries)
      ext.pending[entry.block] = PendingBlock{false, entry.crc, run.slot, entry.stamp};
    ext.dirty = true;
  }
  runs.clear();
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

// One extent's commit: the region encoded, where to write it and what to do afterwards.
struct Engine::Commit {
  uint32_t extent = 0;
  uint8_t region = 0;
  uint64_t flush = 0;
  uint64_t generation = 0;
  AlignedBuf* buf = nullptr;        // the encoded region
  std::vector<uint32_t> changed;    // blocks whose records this commit changes
  std::vector<uint32_t> superseded; // blocks whose previous copy's slot is now spare
  std::vector<std::pair<uint32_t, uint32_t>> discarded;  // (block, slot) freed by discards
  bool index_new = false;           // the index file is made by this commit
  bool first = false;               // no region was committed before
  bool wrote = false;               // block data was written since the last commit
};

Result<BackendFile*> Engine::index_file(OpenChunkState& state, uint32_t e) {
  touch(state, e);
  if (auto it = state.idx_files.find(e); it != state.idx_files.end()) return it->second.get();
  auto idx = open_file(idx_rel(state.dir, e), false);
  if (!idx) return fail(to_stor(idx.error()));
  return state.idx_files.emplace(e, std::move(*idx)).first->second.get();
}

Result<void> Engine::flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                           uint32_t every_extent_below) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
  const uint32_t every_below = std::min(every_extent_below, state->extent_count);
  // The extents below the limit that have an index: one that does not read is committed as
  // empty. The others the floor's new band stands for.
  for (uint32_t e = 0; e < every_below; ++e) {
    if (!indexed(*state, e)) continue;
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
  }
  std::vector<uint32_t> touched;
  for (const auto& [e, ext] : state->extents)
    if (ext.dirty || !ext.pending.empty() || (e < every_below && ext.unreadable)) touched.push_back(e);
  // The commits hold the files of every touched extent at once.
  std::optional<Pins> pins(std::in_place, *this);
  for (uint32_t e : touched) pins->add(handle.id, e);
  auto io_ends = [&](Result<void> r) {
    if (!r && r.error().kind() == StorErrorKind::Io) poison(r.error());
    return r;
  };
  // Every refusal before anything changes: a fenced extent leaves the whole flush undone.
  for (uint32_t e : touched) {
    auto found = state->extents.find(e);
    if (found == state->extents.end()) return fail(StorError::invalid_argument("extent not loaded"));
    if (!found->second.records) {
      if (auto r = reload_records(*state, e); !r) return io_ends(r);
    }
    if (auto r = ensure_data(*state, e, true); !r) return io_ends(r);
    ExtentState& ext = state->extents.at(e);
    if (!ext.records) return fail(StorError::invalid_argument("extent records not resident at commit"));
    if (gen_number < ext.generation) return fail(StorError::fenced(state->chunk, ext.generation, 0));
  }
  // A band says the same of every extent below its limit as their commits would.
  if (every_below > 0) {
    for (const auto& [e, ext] : state->extents)
      if (e < every_below && gen_number < ext.generation) return fail(StorError::fenced(state->chunk, ext.generation, 0));
    for (const FloorBand& band : state->floor.floor.bands)
      if (gen_number < band.generation) return fail(StorError::fenced(state->chunk, band.generation, 0));
  }
  if (region_bufs_.size() < touched.size()) region_bufs_.resize(touched.size());
  std::vector<Commit> commits;
  commits.reserve(touched.size());
  for (size_t i = 0; i < touched.size(); ++i) {
    auto c = prepare_commit(*state, touched[i], flush_number, gen_number);
    if (!c) return io_ends(std::unexpected(c.error()));
    c->buf = &region_bufs_[i];
    commits.push_back(std::move(*c));
  }
  // Extents whose commit makes files commit after the others, together (commit_fresh); the
  // others commit together, in three waves: every extent's data sync at once; then, for each extent
  // whose data is durable, its index pages, all at once; then a data sync of each index file
  // whose pages were all written, all at once. An extent's region is written only after its
  // data is durable, and is committed only once its index file is synced. One sync per index
  // file rather than a durable write per page: where the device has no forced unit access,
  // every durable write costs a cache flush of its own. An extent whose changes are all
  // discards has no data to make durable and skips the first wave: its new records name no
  // block written since the last commit.
  std::optional<StorError> first_error;
  std::vector<size_t> batched;  // commits of the two waves
  std::vector<DiskOp> syncs;
  std::vector<size_t> sync_of;  // per batched commit: its data sync in `syncs`, or none
  constexpr size_t kNoSync = SIZE_MAX;
  for (size_t i = 0; i < commits.size(); ++i) {
    Commit& c = commits[i];
    ExtentState& ext = state->extents.at(c.extent);
    if (c.index_new || ext.new_files) continue;
    batched.push_back(i);
    if (!c.wrote) {
      sync_of.push_back(kNoSync);
      continue;
    }
    sync_of.push_back(syncs.size());
    DiskOp sync_data;
    sync_data.file = state->files.at(c.extent).get();
    syncs.push_back(std::move(sync_data));
  }
  // The regions are encoded while the data syncs are on their way (after all commits are
  // prepared: region_bufs_ may have grown). Encoding touches memory only; no page is written
  // before every data sync has ended.
  auto data_syncs = backend_->submit_batch(syncs);
  for (Commit& c : commits) {
    ExtentState& ext = state->extents.at(c.extent);
    RegionHeader h{c.region, c.extent, ext.block_count, c.generation, c.flush, ext.last_stamp, ext.commit_seq + 1};
    if (c.buf->size() < ext.layout.region_len)
      *c.buf = AlignedBuf(ext.layout.region_len, std::max<uint64_t>(4096, backend_->dio_align()), false);
    encode_region_into(h, *ext.records, ext.layout, c.buf->span());
  }
  data_syncs->finish();
  std::vector<DiskOp> pages;
  std::vector<std::pair<size_t, size_t>> page_ops;  // (commit, first op) per extent whose data synced
  for (size_t k = 0; k < batched.size(); ++k) {
    Commit& c = commits[batched[k]];
    if (sync_of[k] != kNoSync && !syncs[sync_of[k]].result) {
      if (!first_error) first_error = to_stor(syncs[sync_of[k]].result.error());
      continue;
    }
    ExtentState& ext = state->extents.at(c.extent);
    auto idx = index_file(*state, c.extent);
    if (!idx) {
      if (!first_error) first_error = idx.error();
      continue;
    }
    page_ops.emplace_back(batched[k], pages.size());
    const RegionLayout& l = ext.layout;
    const uint64_t base = uint64_t{c.region} * l.region_len;
    const std::span<const uint8_t> bytes = c.buf->span().subspan(0, l.region_len);
    auto write_pages = [&](uint64_t at, std::span<const uint8_t> part) {
      DiskOp w;
      w.kind = DiskOp::Kind::Write;
      w.file = *idx;
      w.offset = base + at;
      w.pieces.push_back(part);
      pages.push_back(std::move(w));
    };
    if (!ext.other_known) {
      write_pages(0, bytes);
      continue;
    }
    // The header page, then every records page holding a record that differs from what this
    // region holds (the previous commit's changes and this one's), in runs.
    const uint64_t page = l.records_off;
    std::set<uint64_t> touched_pages{0};
    for (uint32_t b : ext.last_changed) touched_pages.insert(1 + uint64_t{b} * 16 / page);
    for (uint32_t b : c.changed) touched_pages.insert(1 + uint64_t{b} * 16 / page);
    for (auto it = touched_pages.begin(); it != touched_pages.end();) {
      uint64_t lo = *it, hi = lo + 1;
      for (++it; it != touched_pages.end() && *it == hi; ++it) ++hi;
      write_pages(lo * page, bytes.subspan(lo * page, (hi - lo) * page));
    }
  }
  backend_->run_batch(pages);
  std::vector<DiskOp> index_syncs;
  std::vector<size_t> synced;  // the commit of each index sync
  for (size_t k = 0; k < page_ops.size(); ++k) {
    const auto [ci, first_op] = page_ops[k];
    const size_t end = k + 1 < page_ops.size() ? page_ops[k + 1].second : pages.size();
    std::optional<IoError> failed;
    for (size_t j = first_op; j < end && !failed; ++j)
      if (!pages[j].result) failed = pages[j].result.error();
    if (failed) {
      if (!first_error) first_error = to_stor(*failed);
      continue;
    }
    DiskOp sync_index;
    sync_index.file = pages[first_op].file;
    index_syncs.push_back(std::move(sync_index));
    synced.push_back(ci);
  }
  backend_->run_batch(index_syncs);
  for (size_t k = 0; k < synced.size(); ++k) {
    if (!index_syncs[k].result) {
      if (!first_error) first_error = to_stor(index_syncs[k].result.error());
      continue;
    }
    finish_commit(*state, commits[synced[k]]);
  }
  std::vector<size_t> fresh;  // commits that make files
  for (size_t i = 0; i < commits.size(); ++i) {
    if (commits[i].index_new || state->extents.at(commits[i].extent).new_files) fresh.push_back(i);
  }
  if (!fresh.empty() && !first_error) {
    if (auto r = commit_fresh(*state, commits, fresh); !r) first_error = r.error();
  }
  if (first_error) return io_ends(fail(*first_error));
  state->max_flush = std::max(state->max_flush, flush_number);
  pins.reset();
  // The band goes to disk only once every touched extent is committed: an extent whose commit
  // failed must not stand at these numbers with what it held before.
  std::optional<FloorBand> stamp;
  if (every_below > 0) stamp = FloorBand{every_below, gen_number, flush_number};
  if (stamp || state->compactable) {
    if (auto r = settle_floor(*state, stamp); !r) {
      if (stamp) return r;
      // Removing the files of empty extents can wait for a later flush; this one is done.
      kovra::tracing::warn(kTarget, "could not remove the files of extents without written blocks; a later flush tries again",
                           {{"chunk", state->chunk.to_string()}, {"error", r.error().message()}});
    }
  }
  return {};
}

void Engine::apply_floor(const OpenChunkState& state, uint32_t e, ExtentState& ext) {
  // An index that does not read shows no version (a peer repairs it), whatever the floor says.
  if (ext.unreadable) return;
  const ExtentStanding floor = state.floor.floor.at(e);
  if (ExtentStanding{ext.generation, ext.flush} < floor) std::tie(ext.generation, ext.flush) = floor;
}

Result<void> Engine::settle_floor(OpenChunkState& state, std::optional<FloorBand> stamp) {
  ExtentFloor next = state.floor.floor;
  bool changed = stamp && next.add(*stamp);
  // Extents whose committed index holds no written block, with nothing under way: the floor
  // keeps what their index says, and their files go.
  const uint64_t hid = handle_of(state);
  std::vector<uint32_t> removable;
  bool pinned = false;
  for (const auto& [e, ext] : state.extents) {
    if (!ext.committed || ext.unreadable || ext.dirty || !ext.pending.empty() || !ext.records) continue;
    if (pins_.contains({hid, e})) {
      pinned = true;  // a read in flight holds its files: a later flush
      continue;
    }
    if (std::any_of(ext.records->begin(), ext.records->end(), [](const BlockRecord& r) { return r.written(); }))
      continue;
    removable.push_back(e);
    next.removed[e] = RemovedIndex{ext.commit_seq, ext.generation, ext.flush};
    changed = true;
  }
  state.compactable = pinned;
  if (!changed) return {};
  if (auto w = with_room([&] { return write_floor(*backend_, state.dir, state.extent_count, next, state.floor); }); !w)
    return w;
  for (auto& [e, ext] : state.extents) apply_floor(state, e, ext);
  // The floor stands for them now: their files go, the data file first, so that a crash between
  // the two leaves an index that says what the floor says (no written block) and no data file
  // that nothing would ever remove.
  for (uint32_t e : removable) {
    state.extents.erase(e);
    state.files.erase(e);
    state.idx_files.erase(e);
    for (const std::string& name : {data_file_name(e), index_file_name(e)}) {
      if (auto r = backend_->remove_path(rel_path(state.dir, name)); !r) {
        kovra::tracing::warn(kTarget, "could not remove a file the extent floor stands for",
                             {{"chunk", state.chunk.to_string()}, {"file", name}, {"error", r.error().text}});
      }
    }
  }
  return {};
}

Result<Engine::Commit> Engine::prepare_commit(OpenChunkState& state, uint32_t e, uint64_t flush_number,
                                              uint64_t gen_number) {
  ExtentState& ext = state.extents.at(e);
  Commit c;
  c.extent = e;
  c.flush = flush_number;
  c.generation = gen_number;
  c.first = !ext.committed;
  c.index_new = !ext.committed && !ext.unreadable && !backend_->exists(idx_rel(state.dir, e));
  c.region = (ext.committed && ext.region == 0) ? 1 : 0;
  std::vector<BlockRecord>& records = *ext.records;
  c.changed.reserve(ext.pending.size());
  for (const auto& [b, p] : ext.pending) {
    BlockRecord& rec = records[b];
    c.changed.push_back(b);
    if (p.discard) {
      if (rec.stamp != 0) {
        c.discarded.emplace_back(b, rec.slot);
        rec = BlockRecord{};
      }
      continue;
    }
    if (rec.stamp != 0 && rec.slot != p.slot) c.superseded.push_back(b);
    rec = BlockRecord{p.stamp, p.crc, p.slot};
    c.wrote = true;
  }
  return c;
}

Result<void> Engine::commit_fresh(OpenChunkState& state, std::vector<Commit>& commits, const std::vector<size_t>& fresh) {
  // Their data first, all at once; then one directory sync, which makes every new data file
  // durable in the directory before an index that refers to it can be.
  std::vector<DiskOp> data_syncs;
  for (size_t i : fresh) {
    DiskOp sync;
    sync.file = state.files.at(commits[i].extent).get();
    data_syncs.push_back(std::move(sync));
  }
  backend_->run_batch(data_syncs);
  for (const DiskOp& op : data_syncs)
    if (!op.result) return fail(to_stor(op.result.error()));
  if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
  for (size_t i : fresh) state.extents.at(commits[i].extent).new_files = false;
  // Then the regions, all at once: into the index file where there is one, and otherwise into a
  // new file under a temporary name, which takes the index's name only once it is durable, so
  // that an index file appears whole or not at all (one holding no valid region would mark the
  // extent unreadable after a crash).
  std::vector<std::unique_ptr<BackendFile>> temporaries;
  std::vector<DiskOp> writes, syncs;
  for (size_t i : fresh) {
    const Commit& c = commits[i];
    const ExtentState& ext = state.extents.at(c.extent);
    BackendFile* file = nullptr;
    if (c.index_new) {
      const std::string tmp = rel_path(state.dir, tmp_index_name(c.extent));
      if (auto rm = backend_->remove_path(tmp); !rm) return fail(to_stor(rm.error()));
      auto idx = open_file(tmp, true);
      if (!idx) return fail(to_stor(idx.error()));
      file = idx->get();
      temporaries.push_back(std::move(*idx));
    } else {
      auto idx = index_file(state, c.extent);
      if (!idx) return fail(idx.error());
      file = *idx;
    }
    // A new index of an extent without a written block (a commit of an extent never written)
    // is its header page and a hole that reads as the zeros of its records.
    const bool empty = std::all_of(ext.records->begin(), ext.records->end(), [](const BlockRecord& r) { return r == BlockRecord{}; });
    uint64_t length = ext.layout.region_len;
    if (c.index_new && c.region == 0 && empty) {
      if (auto sized = file->set_len(ext.layout.region_len); !sized) return fail(to_stor(sized.error()));
      length = ext.layout.records_off;
    }
    DiskOp write;
    write.kind = DiskOp::Kind::Write;
    write.file = file;
    write.offset = uint64_t{c.region} * ext.layout.region_len;
    write.pieces.push_back(c.buf->span().subspan(0, length));
    writes.push_back(std::move(write));
    DiskOp sync;
    sync.file = file;
    syncs.push_back(std::move(sync));
  }
  backend_->run_batch(writes);
  for (const DiskOp& op : writes)
    if (!op.result) return fail(to_stor(op.result.error()));
  backend_->run_batch(syncs);
  for (const DiskOp& op : syncs)
    if (!op.result) return fail(to_stor(op.result.error()));
  temporaries.clear();
  bool renamed = false;
  for (size_t i : fresh) {
    const Commit& c = commits[i];
    if (!c.index_new) continue;
    state.idx_files.erase(c.extent);
    if (auto rn = backend_->rename(rel_path(state.dir, tmp_index_name(c.extent)), idx_rel(state.dir, c.extent)); !rn)
      return fail(to_stor(rn.error()));
    renamed = true;
  }
  if (renamed) {
    if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
  }
  for (size_t i : fresh) finish_commit(state, commits[i]);
  return {};
}

void Engine::finish_commit(OpenChunkState& state, Commit& c) {
  ExtentState& ext = state.extents.at(c.extent);
  ext.committed = true;
  // An unreadable extent is committed only by a flush that commits every extent, as empty: its
  // index reads again.
  ext.unreadable = false;
  ext.region = c.region;
  ext.commit_seq += 1;
  ext.flush = c.flush;
  ext.generation = c.generation;
  apply_floor(state, c.extent, ext);
  ext.pending.clear();
  ext.dirty = false;
  ext.has_data = true;
  // Discards may have left the extent without a written block.
  state.compactable = state.compactable || !c.discarded.empty();
  // The region just left holds the commit before this one, unless there was none.
  ext.other_known = !c.first;
  ext.last_changed = std::move(c.changed);

  BackendFile& data = *state.files.at(c.extent);
  std::vector<std::pair<uint32_t, uint32_t>> punch;  // (block, slot)
  // A discarded block is freed at once, its superseded copy with it.
  for (auto [b, slot] : c.discarded) {
    punch.emplace_back(b, slot);
    if (ext.spare.erase(b)) punch.emplace_back(b, 1 - slot);
  }
  for (uint32_t b : c.superseded) {
    ext.spare[b] = ext.commit_seq;
    ext.spare_order.emplace_back(ext.commit_seq, b);
  }
  // Entries of blocks superseded again since are skipped when they come up; when they crowd
  // the list (blocks rewritten at many commits while their copies are kept), it is rebuilt
  // from the live ones, so that it stays within twice the extent's blocks.
  if (ext.spare_order.size() > 2 * uint64_t{kExtentBlocks}) {
    std::vector<std::pair<uint64_t, uint32_t>> live;
    live.reserve(ext.spare.size());
    for (const auto& [b, seq] : ext.spare) live.emplace_back(seq, b);
    std::sort(live.begin(), live.end());
    ext.spare_order.assign(live.begin(), live.end());
  }
  // Superseded copies unused for punch_after commits are freed, all that are due together at
  // every punch round.
  const bool round = ext.commit_seq % punch_round(punch_after_) == 0;
  while (round && !ext.spare_order.empty() && ext.spare_order.front().first + punch_after_ <= ext.commit_seq) {
    auto [seq, b] = ext.spare_order.front();
    ext.spare_order.pop_front();
    auto it = ext.spare.find(b);
    if (it == ext.spare.end() || it->second != seq) continue;  // superseded again since, or freed
    const BlockRecord& rec = (*ext.records)[b];
    if (rec.stamp == 0 || ext.pending.contains(b)) {
      ext.spare.erase(it);
      continue;
    }
    punch.emplace_back(b, 1 - rec.slot);
    ext.spare.erase(it);
  }
  punch_blocks(data, ext, std::move(punch));
}

void Engine::punch_blocks(BackendFile& data, ExtentState& ext, std::vector<std::pair<uint32_t, uint32_t>> slots) {
  if (slots.empty()) return;
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  // Runs of neighbouring blocks in one slot become one punch.
  for (size_t i = 0; i < slots.size();) {
    const uint32_t slot = slots[i].second;
    uint32_t lo = slots[i].first, hi = lo + 1;
    size_t j = i + 1;
    for (; j < slots.size() && slots[j].second == slot && slots[j].first <= hi; ++j) hi = std::max(hi, slots[j].first + 1);
    // The granule stays prepared: its other blocks are still allocated, and only a write of
    // these very blocks finds a hole (the write would allocate just the same had the hole been
    // filled with zeros beforehand, and a block punched as unused may never be written again).
    (void)data.punch_hole((uint64_t{slot} * ext.block_count + lo) * kBlockSize, uint64_t{hi - lo} * kBlockSize);
    i = j;
  }
}

}  // namespace kovra::stor
