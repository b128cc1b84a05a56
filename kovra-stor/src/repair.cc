// Extent versions and fingerprints, commit sequences, whole-extent repair reads and writes,
// scrub, and read planning for the store thread.
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "kovra/stor/crc.h"
#include "kovra/stor/engine.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor {
namespace {

constexpr std::string_view kTarget = "kovra_stor::engine";
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool all_zero(std::span<const uint8_t> b) {
  for (uint8_t x : b)
    if (x != 0) return false;
  return true;
}

}  // namespace

Result<std::vector<ExtentVersion>> Engine::extent_versions(const ChunkHandle& handle) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  std::vector<ExtentVersion> out;
  for (uint32_t e = 0; e < state->extent_count; ++e) {
    if (!indexed(*state, e)) {
      // Never committed here (or its index removed): it holds no block and stands where the
      // floor puts it, which needs no records in memory.
      const ExtentStanding at = state->floor.floor.at(e);
      out.push_back(ExtentVersion{e, at.first, at.second, 0, false});
      continue;
    }
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    const ExtentState& ext = state->extents.at(e);
    uint64_t h = kFnvBasis;
    bool any = false;
    for (uint32_t b = 0; b < ext.block_count; ++b) {
      const BlockRecord r = ext.records ? (*ext.records)[b] : BlockRecord{};
      h = ((h ^ uint64_t{r.crc}) * kFnvPrime ^ r.stamp) * kFnvPrime;
      any = any || block_is_written(ext, b);
    }
    out.push_back(ExtentVersion{e, ext.generation, ext.flush, any ? h : 0, ext.dirty || ext.unreadable});
  }
  if (auto r = snapshot_intact(*state); !r) return fail(r.error());
  return out;
}

Result<std::vector<uint64_t>> Engine::extent_commit_seqs(const ChunkHandle& handle) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  std::vector<uint64_t> out;
  for (uint32_t e = 0; e < state->extent_count; ++e) {
    if (!indexed(*state, e)) {
      out.push_back(state->floor.floor.removed_seq(e));
      continue;
    }
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    out.push_back(state->extents.at(e).commit_seq);
  }
  if (auto r = snapshot_intact(*state); !r) return fail(r.error());
  return out;
}

Result<ExtentImage> Engine::read_for_repair(const ChunkHandle& handle, uint32_t e) {
  if (auto p = poison_error()) return fail(*p);
  auto st = oc(handle);
  if (!st) return fail(st.error());
  OpenChunkState& state = **st;
  if (e >= state.extent_count) return fail(StorError::invalid_argument("extent out of range"));
  if (auto r = load_extent(state, e, extent_cap_); !r) return fail(r.error());
  {
    const ExtentState& ext = state.extents.at(e);
    bool any = false;
    for (uint32_t b = 0; b < ext.block_count && !any; ++b) any = block_is_written(ext, b);
    // The data file is needed only for written blocks (an extent holding none may have none).
    if (any && ext.has_data && !ext.unreadable) {
      if (auto r = ensure_data(state, e, false); !r) return fail(r.error());
    }
    if (ext.unreadable) return fail(StorError::corruption(state.chunk, e, 0, CorruptionKind::IndexUnreadable));
  }
  const ExtentState& ext = state.extents.at(e);
  ExtentImage image{e, ext.generation, ext.flush, {}};
  auto f = state.files.find(e);
  BackendFile* file = f == state.files.end() ? nullptr : f->second.get();
  for (uint32_t b = 0; b < ext.block_count; ++b) {
    if (!block_is_written(ext, b)) continue;
    auto p = ext.pending.find(b);
    const uint64_t stamp = p != ext.pending.end() ? p->second.stamp : (*ext.records)[b].stamp;
    auto block = read_block(file, ext, state.chunk, e, b);
    if (!block) return fail(block.error());
    image.blocks.push_back(RepairBlock{b, stamp, std::move(block->data), block->enc.value_or(EncCtx{})});
  }
  if (auto r = snapshot_intact(state); !r) return fail(r.error());
  return image;
}

Result<void> Engine::write_repair(const ChunkHandle& handle, uint32_t e, ExtentImage image) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("chunk is read-only (snapshot)"));
  if (e >= state->extent_count) return fail(StorError::invalid_argument("extent out of range"));
  // The floor cannot be lowered for one extent: an image older than what it gives the extent
  // would leave the extent standing there with the image's blocks.
  if (const ExtentStanding at = state->floor.floor.at(e); ExtentStanding{image.gen_number, image.flush_number} < at)
    return fail(StorError::invalid_argument(fmt::format(
        "repair image of extent {} at generation {} flush {} is older than the chunk's floor there (generation {} "
        "flush {})",
        e, image.gen_number, image.flush_number, at.first, at.second)));
  // Every block is checked before anything is written.
  const uint32_t g = extent_block_count(state->size_bytes, e);
  for (const RepairBlock& rb : image.blocks) {
    if (rb.data.size() != kBlockSize) return fail(StorError::invalid_argument("repair block not block-sized"));
    if (rb.block >= g)
      return fail(StorError::invalid_argument(
          fmt::format("repair block {} outside extent {} of {} blocks", rb.block, e, g)));
  }
  Pins pins(*this);  // the extent's data file is held across the index write
  pins.add(handle.id, e);
  auto r = write_repair_impl(*state, e, image);
  if (!r) {
    // Memory may be ahead of the disk: drop the extent's state so it is read again from its
    // committed index (its pending changes were dropped by the repair already).
    state->extents.erase(e);
    state->files.erase(e);
    state->idx_files.erase(e);
  }
  return r;
}

Result<void> Engine::write_repair_impl(OpenChunkState& state, uint32_t e, ExtentImage& image) {
  if (auto r = load_extent(state, e, extent_cap_); !r) return r;
  if (!state.extents.at(e).records) {
    if (auto r = reload_records(state, e); !r) return r;
  }
  if (auto r = ensure_data(state, e, true); !r) return r;
  ExtentState& ext = state.extents.at(e);
  const uint32_t g = ext.block_count;
  ext.unreadable = false;
  std::vector<BlockRecord> old = ext.records ? std::move(*ext.records) : std::vector<BlockRecord>(g);
  old.resize(g);
  ext.pending.clear();
  ext.records = std::vector<BlockRecord>(g);
  std::vector<BlockRecord>& recs = *ext.records;
  BackendFile& data = *state.files.at(e);
  std::set<uint32_t> in_image;
  std::vector<uint64_t> punch;
  for (const RepairBlock& rb : image.blocks) {
    const uint32_t b = rb.block;
    const uint32_t slot = old[b].stamp != 0 ? 1 - old[b].slot : 0;
    if (auto w = data.write_at((uint64_t{slot} * g + b) * kBlockSize, rb.data); !w) return fail(to_stor(w.error()));
    recs[b] = BlockRecord{rb.stamp, crc::block_crc(e, b, rb.stamp, rb.data), slot};
    ext.last_stamp = std::max(ext.last_stamp, rb.stamp);
    if (old[b].stamp != 0) punch.push_back((uint64_t{old[b].slot} * g + b) * kBlockSize);
    in_image.insert(b);
  }
  for (uint32_t b = 0; b < g; ++b)
    if (old[b].stamp != 0 && !in_image.contains(b)) punch.push_back((uint64_t{old[b].slot} * g + b) * kBlockSize);
  if (auto s = data.datasync(); !s) return fail(to_stor(s.error()));

  const bool index_new = !ext.committed && !backend_->exists(idx_rel(state.dir, e));
  if (ext.new_files || index_new) {
    if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
    ext.new_files = false;
  }
  const uint8_t region = ext.committed ? (ext.region == 0 ? 1 : 0) : 0;
  RegionHeader h{region, e, g, image.gen_number, image.flush_number, ext.last_stamp, ext.commit_seq + 1};
  AlignedBuf buf(ext.layout.region_len, std::max<uint64_t>(4096, backend_->dio_align()), false);
  encode_region_into(h, recs, ext.layout, buf.span());
  {
    auto idx = open_file(idx_rel(state.dir, e), true);
    if (!idx) return fail(to_stor(idx.error()));
    const RegionLayout& l = ext.layout;
    const uint64_t base = uint64_t{region} * l.region_len;
    if (image.blocks.empty()) {
      // No written block: the records area is a hole, which reads as the zeros the header's
      // checksum covers, and only the header page is written.
      if (auto r = (*idx)->set_len(2 * l.region_len); !r) return fail(to_stor(r.error()));
      if (auto r = (*idx)->punch_hole(base + l.records_off, l.records_len); !r) return fail(to_stor(r.error()));
      if (auto w = (*idx)->write_at(base, buf.span().subspan(0, l.records_off)); !w) return fail(to_stor(w.error()));
    } else if (auto w = (*idx)->write_at(base, buf.span()); !w) {
      return fail(to_stor(w.error()));
    }
    if (auto s = (*idx)->datasync(); !s) return fail(to_stor(s.error()));
  }
  if (index_new) {
    if (auto s = backend_->sync_dir(state.dir); !s) return fail(to_stor(s.error()));
  }
  ext.committed = true;
  ext.region = region;
  ext.commit_seq += 1;
  ext.generation = image.gen_number;
  ext.flush = image.flush_number;
  apply_floor(state, e, ext);
  ext.dirty = false;
  ext.has_data = true;
  state.compactable = state.compactable || image.blocks.empty();
  // The whole region was written: the next commit writes the other one whole. Superseded
  // copies kept for reuse are the repair's to free (scrub takes any it leaves).
  ext.other_known = false;
  ext.last_changed.clear();
  ext.spare.clear();
  ext.spare_order.clear();
  ext.allocated = {};
  for (uint64_t off : punch) (void)data.punch_hole(off, kBlockSize);
  return {};
}

Result<ScrubReport> Engine::scrub(const ChunkHandle& handle) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  ScrubReport report;
  AlignedBuf live(kBlockSize, std::max<uint64_t>(4096, backend_->dio_align()));
  AlignedBuf spare(kBlockSize, std::max<uint64_t>(4096, backend_->dio_align()));
  for (uint32_t e = 0; e < state->extent_count; ++e) {
    if (!indexed(*state, e)) continue;  // never committed here: nothing to check
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    const ExtentState& ext = state->extents.at(e);
    if (ext.unreadable) {
      report.damaged.push_back({e, 0, CorruptionKind::IndexUnreadable});
      continue;
    }
    if (!ext.has_data) continue;
    // An extent whose index names no written block may have no data file.
    if (!backend_->exists(rel_path(state->dir, data_file_name(e)))) {
      bool any = false;
      for (uint32_t b = 0; b < ext.block_count && !any; ++b) any = block_is_written(ext, b);
      if (!any) continue;
    }
    auto file = open_file(rel_path(state->dir, data_file_name(e)), false);
    if (!file) return fail(to_stor(file.error()));
    BackendFile& f = **file;
    const uint32_t g = ext.block_count;
    for (uint32_t b = 0; b < g; ++b) {
      // A block with a pending change has its committed copy in a slot the change does not
      // describe; punching either slot could lose committed data, so such blocks are left alone.
      if (ext.pending.contains(b)) continue;
      const BlockRecord rec = ext.records ? (*ext.records)[b] : BlockRecord{};
      const uint32_t slot = rec.stamp != 0 ? rec.slot : 0;
      ++report.blocks_checked;
      const uint64_t live_off = (uint64_t{slot} * g + b) * kBlockSize;
      if (auto r = f.read_at(live_off, live.span()); !r) return fail(to_stor(r.error()));
      if (rec.stamp != 0) {
        if (crc::block_crc(e, b, rec.stamp, live.span()) != rec.crc)
          report.damaged.push_back({e, b, CorruptionKind::ChecksumMismatch});
      } else if (!all_zero(live.span())) {
        (void)f.punch_hole(live_off, kBlockSize);
        ++report.holes_punched;
        report.strays.push_back({e, b, CorruptionKind::StrayInHole});
        kovra::tracing::warn(kTarget,
                             "scrub reclaimed an unexpected hole-with-backing (lost discard punch or stray write)",
                             {{"extent", e}, {"block", b}});
      }
      const uint64_t spare_off = (uint64_t{1 - slot} * g + b) * kBlockSize;
      if (auto r = f.read_at(spare_off, spare.span()); !r) return fail(to_stor(r.error()));
      if (!all_zero(spare.span())) {
        (void)f.punch_hole(spare_off, kBlockSize);
        ++report.holes_punched;
      }
    }
    // Slots are holes again where scrub punched: allocated anew when next written.
    ExtentState& scrubbed = state->extents.at(e);
    scrubbed.allocated = {};
    scrubbed.spare.clear();
    scrubbed.spare_order.clear();
  }
  return report;
}

Result<std::vector<Engine::BlockPlan>> Engine::plan_read(const ChunkHandle& handle, uint64_t start, uint32_t count) {
  if (auto p = poison_error()) return fail(*p);
  // The same lookup, and so the same answer, as the engine's own read.
  auto st = oc(handle);
  if (!st) return fail(st.error());
  OpenChunkState* state = *st;
  std::vector<BlockPlan> out;
  if (count == 0) return out;
  if (auto r = check_range(*state, start, count); !r) return fail(r.error());
  out.reserve(count);
  for (uint64_t n = start; n < start + count; ++n) {
    const auto e = static_cast<uint32_t>(n / kExtentBlocks);
    const auto i = static_cast<uint32_t>(n % kExtentBlocks);
    if (auto r = load_extent(*state, e, extent_cap_); !r) return fail(r.error());
    const ExtentState& ext = state->extents.at(e);
    if (ext.unreadable) return fail(StorError::corruption(state->chunk, e, n, CorruptionKind::IndexUnreadable));
    uint32_t crc = 0, slot = 0;
    uint64_t stamp = 0;
    if (auto p = ext.pending.find(i); p != ext.pending.end()) {
      if (p->second.discard) {
        out.push_back(BlockPlan{});
        continue;
      }
      crc = p->second.crc;
      slot = p->second.slot;
      stamp = p->second.stamp;
    } else {
      const BlockRecord& r = (*ext.records)[i];
      if (r.stamp == 0) {
        out.push_back(BlockPlan{});
        continue;
      }
      crc = r.crc;
      slot = r.slot;
      stamp = r.stamp;
    }
    if (ext.has_data) {
      if (auto r = ensure_data(*state, e, false); !r) return fail(r.error());
    }
    auto f = state->files.find(e);
    if (f == state->files.end()) return fail(StorError::corruption(state->chunk, e, n, CorruptionKind::MissingContext));
    out.push_back(BlockPlan{false, f->second->fixed_slot(), e, i, crc,
                            (uint64_t{slot} * ext.block_count + i) * kBlockSize, stamp});
  }
  // The files the plan reads from are open: found while the snapshot was whole, they stay so.
  if (auto r = snapshot_intact(*state); !r) return fail(r.error());
  return out;
}

}  // namespace kovra::stor
