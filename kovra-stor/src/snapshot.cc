// Snapshots (checkpoints), in-place rollback to a snapshot, and clones: every copy is a
// reflink of whole extent files. The rollback writes a marker first and removes it last;
// an open that finds the marker completes the rollback before anything else.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kovra/stor/engine.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor {
namespace {

constexpr std::string_view kTarget = "kovra_stor::engine";

// Reflinks the file `name` of `from` into `to`, if it exists there, and syncs the copy.
Result<void> copy_file(Backend& backend, const std::string& from, const std::string& to, std::string_view name) {
  // A missing file is no error: an extent that was never committed may have none, and a chunk may
  // have no floor file.
  if (!backend.exists(rel_path(from, name))) return {};
  if (auto r = backend.reflink(rel_path(from, name), rel_path(to, name)); !r) return fail(to_stor(r.error()));
  auto copy = backend.open(rel_path(to, name), false);
  if (!copy) return fail(to_stor(copy.error()));
  // This makes the copied contents durable, not the new name; the callers sync the target
  // directory after the last copy.
  if (auto r = (*copy)->datasync(); !r) return fail(to_stor(r.error()));
  return {};
}

// Reflinks the extent files that exist in `from`, and its extent floor, into `to` and syncs
// each copy.
Result<void> copy_extent_files(Backend& backend, const std::string& from, const std::string& to, uint32_t extents) {
  for (uint32_t e = 0; e < extents; ++e) {
    for (const std::string& name : {data_file_name(e), index_file_name(e)}) {
      if (auto r = copy_file(backend, from, to, name); !r) return r;
    }
  }
  // The floor goes along because an extent without an index takes its generation and flush from
  // it.
  return copy_file(backend, from, to, kFloorName);
}

// Writes one index region into the index file at `path` and syncs it.
Result<void> write_region(Backend& backend, const std::string& path, bool create, const RegionHeader& h,
                          std::span<const BlockRecord> records, const RegionLayout& layout) {
  // The buffer may start out unzeroed, since encode_region_into sets every byte of the region.
  AlignedBuf buf(layout.region_len, std::max<uint64_t>(4096, backend.dio_align()), false);
  encode_region_into(h, records, layout, buf.span());
  auto f = backend.open(path, create);
  if (!f) return fail(to_stor(f.error()));
  // The header's region number picks the half of the file: with regions of 20480 bytes, region 1
  // starts at byte 20480. The other half is not touched, so a write torn here leaves what was
  // committed there readable.
  if (auto r = (*f)->write_at(uint64_t{h.region} * layout.region_len, buf.span()); !r) return fail(to_stor(r.error()));
  if (auto r = (*f)->datasync(); !r) return fail(to_stor(r.error()));
  return {};
}

// `e`, or SnapshotNotFound when the snapshot has lost its superblock meanwhile: a removal
// under way, which is what made whatever failed fail.
StorError unless_removed(Backend& backend, const ChunkId& chunk, const SnapId& snap, StorError e) {
  if (backend.exists(rel_path(Engine::snap_dir(chunk, snap), kSuperName))) return e;
  return StorError::snapshot_not_found(chunk, snap);
}

}  // namespace

Result<void> Engine::snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush) {
  if (auto p = poison_error()) return fail(*p);
  OpenChunkState* state = find(handle);
  if (state == nullptr) return fail(StorError::invalid_argument("stale chunk handle"));
  if (state->read_only) return fail(StorError::invalid_argument("cannot snapshot a read-only handle"));
  // The copies are taken from the files, so a change that is still only in memory would be missing
  // from the snapshot. The caller has to flush first.
  for (const auto& [e, ext] : state->extents)
    if (ext.dirty || !ext.pending.empty()) return fail(StorError::snapshot_flush_mismatch(at_flush, state->max_flush));
  // The snapshot must stand for exactly the flush the caller names: asking for 12 while the chunk
  // is at 11 fails before anything is created.
  if (at_flush != state->max_flush) return fail(StorError::snapshot_flush_mismatch(at_flush, state->max_flush));

  const std::string chunk_dir = state->dir;
  const std::string snaps = rel_path(chunk_dir, kSnapDirName);
  const std::string dir = rel_path(snaps, snap.to_string());
  auto io = [](const IoError& e) { return fail(to_stor(e)); };
  // A directory without "super" is an interrupted earlier attempt, never a snapshot.
  if (backend_->exists(dir) && !backend_->exists(rel_path(dir, kSuperName))) {
    if (auto r = backend_->remove_path(dir); !r) return io(r.error());
  }
  if (auto r = backend_->create_dir_all(dir); !r) return io(r.error());
  // Two syncs, because two names may be new: the snapshot's in the directory of snapshots, and
  // that directory's in the chunk directory.
  if (auto r = backend_->sync_dir(snaps); !r) return io(r.error());
  if (auto r = backend_->sync_dir(chunk_dir); !r) return io(r.error());
  if (auto r = copy_extent_files(*backend_, chunk_dir, dir, state->extent_count); !r) return r;
  // The superblock comes last: a snapshot exists once it is there, and then it is whole.
  if (auto w = with_room([&] { return write_super(*backend_, dir, state->size_bytes, state->atomic_unit); }); !w)
    return w;
  // Makes the renamed superblock and the names of the copied files durable; before this, a crash
  // may still undo the snapshot.
  if (auto r = backend_->sync_dir(dir); !r) return io(r.error());
  return {};
}

// If the flush fails no snapshot is tried. If the snapshot fails the flush still stands, so the
// chunk may be at `flush_number` without having the snapshot.
Result<void> Engine::checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                                const SnapId& snap) {
  if (auto r = flush(handle, flush_number, gen_number); !r) return r;
  return snapshot(handle, snap, flush_number);
}

Result<ChunkHandle> Engine::open_snapshot(const ChunkId& chunk, const SnapId& snap) {
  const std::string dir = snap_dir(chunk, snap);
  if (!backend_->exists(rel_path(dir, kSuperName))) return fail(StorError::snapshot_not_found(chunk, snap));
  auto handle = open_base(chunk, dir, true);
  // Remembering the snapshot in the open state is what lets snapshot_intact notice later that it
  // was removed; a handle on the live chunk has none and passes that check at once.
  if (handle) chunks_.at(handle->id).snap = snap;
  return handle;
}

// Meant to be called after the files were looked up, not before. Removal takes the superblock
// first, so if it is still there now, the files found missing earlier were really absent and not
// just deleted.
Result<void> Engine::snapshot_intact(const OpenChunkState& state) {
  if (!state.snap || backend_->exists(rel_path(state.dir, kSuperName))) return {};
  return fail(StorError::snapshot_not_found(state.chunk, *state.snap));
}

Result<void> Engine::delete_snapshot(const ChunkId& chunk, const SnapId& snap) {
  const std::string dir = snap_dir(chunk, snap);
  if (!backend_->exists(rel_path(dir, kSuperName))) return fail(StorError::snapshot_not_found(chunk, snap));
  // The engine's own handles into this directory go before the files they refer to.
  drop_dir_handles(dir, true);
  // The superblock first: a reader that still finds it has found every extent file.
  if (auto r = backend_->remove_path(rel_path(dir, kSuperName)); !r) return fail(to_stor(r.error()));
  // A crash before this finishes leaves a directory without a superblock, which no longer counts
  // as a snapshot; snapshot() clears it when the same id is used again.
  if (auto r = backend_->remove_path(dir); !r) return fail(to_stor(r.error()));
  return {};
}

// Finds the highest commit sequence and generation that the live chunk or the snapshot has
// reached, over committed indexes and floors alike. The rollback numbers its own commits above the
// first and not below the second, so the extents it rewrites do not go back in either. With live
// commits up to 9 and snapshot commits up to 4, the sequence floor is 9 and the rollback commits
// at 10 or higher.
Result<Engine::Floors> Engine::restore_floors(const std::string& chunk_dir, const std::string& snap_dir,
                                               uint64_t size_bytes, uint64_t atomic_unit) {
  Floors f;
  const uint32_t extents = extent_count_for(size_bytes);
  // The extent floors count as the commits they stand for.
  for (const std::string* dir : {&chunk_dir, &snap_dir}) {
    auto floor = with_room([&] { return read_floor(*backend_, *dir, extents); });
    if (!floor) return fail(floor.error());
    // A band adds only its generation here; commit sequences come from the removed indexes and
    // from the index files.
    for (const FloorBand& band : floor->floor.bands) f.gen_floor = std::max(f.gen_floor, band.generation);
    for (const auto& [e, index] : floor->floor.removed) {
      f.seq_floor = std::max(f.seq_floor, index.commit_seq);
      f.gen_floor = std::max(f.gen_floor, index.generation);
    }
  }
  for (uint32_t e = 0; e < extents; ++e) {
    const RegionLayout layout = RegionLayout::make(atomic_unit, extent_block_count(size_bytes, e));
    for (const std::string* dir : {&chunk_dir, &snap_dir}) {
      auto c = committed_index(idx_rel(*dir, e), layout);
      if (!c) return fail(c.error());
      // No committed region in this directory, so the extent adds nothing to the floors; a failed
      // read, in contrast, ends the call.
      if (!*c) continue;
      f.seq_floor = std::max(f.seq_floor, (*c)->decoded.header.commit_seq);
      f.gen_floor = std::max(f.gen_floor, (*c)->decoded.header.generation);
    }
  }
  return f;
}

// Decides per extent what the rollback has to do, and writes nothing. An extent with an index in
// the snapshot is taken from there, one with files only in the live chunk is emptied, and one with
// files on neither side keeps its default step.
Result<Engine::RestorePlan> Engine::plan_restore(const ChunkId& chunk, const SnapId& snap) {
  const std::string cdir = chunk.to_string();
  const std::string sdir = snap_dir(chunk, snap);
  auto sb = with_room([&] { return read_super(*backend_, cdir); });
  if (!sb) return fail(sb.error());
  // A snapshot is removed superblock first: while it is still there after every file below was
  // looked for, what was found is the whole snapshot.
  auto failed = [&](StorError e) { return fail(unless_removed(*backend_, chunk, snap, std::move(e))); };
  RestorePlan out;
  std::vector<RestoreStep>& plan = out.steps;
  plan.resize(extent_count_for(sb->size_bytes));
  auto floor = with_room([&] { return read_floor(*backend_, sdir, extent_count_for(sb->size_bytes)); });
  if (!floor) return failed(floor.error());
  out.floor = std::move(floor->floor);
  for (uint32_t e = 0; e < plan.size(); ++e) {
    const std::string sn = rel_path(sdir, data_file_name(e)), sx = rel_path(sdir, index_file_name(e));
    RestoreStep& step = plan[e];
    // The index decides whether the snapshot holds the extent. A data file alone does not count,
    // because without an index nothing says which of its blocks are written.
    if (backend_->exists(sx)) {
      if (!backend_->exists(sn))
        return failed(StorError::invalid_argument(fmt::format(
            "checkpoint {} of chunk {} is incomplete: extent {} has an index but no data file — refusing to restore "
            "an extent whose bytes are missing",
            snap.to_string(), chunk.to_string(), e)));
      // Held open, so that the rollback can finish from them whatever becomes of their names.
      auto data = open_file(sn, false);
      if (!data) return failed(to_stor(data.error()));
      auto index = open_file(sx, false);
      if (!index) return failed(to_stor(index.error()));
      step = {RestoreStep::Kind::FromSnapshot, std::move(*data), std::move(*index)};
    } else if (backend_->exists(rel_path(cdir, data_file_name(e))) ||
               backend_->exists(rel_path(cdir, index_file_name(e)))) {
      // Either live file is enough: a data file without an index, or an index without its data,
      // must be emptied too.
      step.kind = RestoreStep::Kind::Unwrite;
    }
  }
  // An absent file raises no error above. Without this check, a snapshot being removed during the
  // loop would look like one that never held some extents, and their live blocks would be emptied.
  if (!backend_->exists(rel_path(sdir, kSuperName))) return fail(StorError::snapshot_not_found(chunk, snap));
  return out;
}

// Carries out the plan on the live files. The marker must be durable before the call, because a
// crash in the middle leaves some extents rolled back and others not. Running it again from the
// start with the same floors brings every planned extent to the same contents; only the commit
// sequences may come out higher.
Result<void> Engine::apply_restore(const ChunkId& chunk, RestorePlan& restore, uint64_t seq_floor,
                                   uint64_t gen_floor) {
  std::vector<RestoreStep>& plan = restore.steps;
  const std::string cdir = chunk.to_string();
  auto sb = with_room([&] { return read_super(*backend_, cdir); });
  if (!sb) return fail(sb.error());
  auto io = [](const IoError& e) { return fail(to_stor(e)); };
  for (uint32_t e = 0; e < plan.size(); ++e) {
    RestoreStep& step = plan[e];
    const uint32_t g = extent_block_count(sb->size_bytes, e);
    const RegionLayout layout = RegionLayout::make(sb->atomic_unit, g);
    const std::string cn = rel_path(cdir, data_file_name(e)), cx = rel_path(cdir, index_file_name(e));
    if (step.kind == RestoreStep::Kind::FromSnapshot) {
      // A: the extent comes from the snapshot.
      if (backend_->exists(cn)) {
        auto f = open_file(cn, false);
        if (!f) return io(f.error());
        // Cutting the file to zero gives its space back even if something still holds it open
        // after the name is gone.
        if (auto r = (*f)->set_len(0); !r) return io(r.error());
      }
      if (auto r = backend_->remove_path(cn); !r) return io(r.error());
      if (auto r = backend_->remove_path(cx); !r) return io(r.error());
      // Copied from the handles the plan holds open, not by name, so the copy does not depend on
      // the snapshot's names still being there.
      if (auto r = backend_->reflink_file(*step.data, cn); !r) return io(r.error());
      if (auto r = backend_->reflink_file(*step.index, cx); !r) return io(r.error());
      {
        auto f = open_file(cn, false);
        if (!f) return io(f.error());
        // The data is synced before the new index region is written, since that region's records
        // point into it.
        if (auto r = (*f)->datasync(); !r) return io(r.error());
      }
      auto c = committed_index(cx, layout);
      if (!c) return fail(c.error());
      // The extent number is part of the check because an index of another extent would describe
      // other blocks, even if its checksums are right.
      if (!*c || (*c)->decoded.header.extent != e)
        return fail(StorError::corruption(chunk, e, 0, CorruptionKind::IndexUnreadable));
      const RegionHeader& old = (*c)->decoded.header;
      // The new header goes into the region the copied index does not use, so the copied commit
      // stays readable until the new one, with its higher sequence, is complete.
      const uint8_t region = (*c)->region == 0 ? 1 : 0;
      // The records stay as the snapshot had them and only the numbering moves. With the
      // snapshot's extent at commit 4 and generation 3, and floors of 9 and 6, the new region gets
      // commit max(5, 10) = 10 and generation 6; the flush number stays the snapshot's.
      RegionHeader h{region, e, g, std::max(old.generation, gen_floor), old.flush, old.last_stamp,
                     std::max(old.commit_seq + 1, seq_floor + 1)};
      auto written = with_room([&] { return write_region(*backend_, cx, false, h, (*c)->decoded.records, layout); });
      if (!written) return written;
    } else if (step.kind == RestoreStep::Kind::Unwrite) {
      // B: the extent was first written after the snapshot: every block becomes unwritten.
      auto c = committed_index(cx, layout);
      if (!c) return fail(c.error());
      // Without a committed index the old values are all zero: the new header goes to region 0
      // with a commit sequence just above the floor.
      RegionHeader old{};
      uint8_t region = 0;
      if (*c) {
        old = (*c)->decoded.header;
        region = (*c)->region == 0 ? 1 : 0;
      }
      {
        // Opened with creation allowed, because the live chunk may have the index but not the data
        // file.
        auto f = open_file(cn, true);
        if (!f) return io(f.error());
        // Each block has two slots, so an extent of 1000 blocks takes 2000 block lengths. The file
        // is set to that length and then punched as a whole, which leaves both slots of every
        // block reading as zeros.
        const uint64_t len = uint64_t{g} * 2 * kBlockSize;
        if (auto r = (*f)->set_len(len); !r) return io(r.error());
        if (len > 0) {
          if (auto r = (*f)->punch_hole(0, len); !r) return io(r.error());
        }
        if (auto r = (*f)->datasync(); !r) return io(r.error());
      }
      // A record with stamp 0 means an unwritten block, so a region of empty records makes the
      // whole extent read as never written.
      std::vector<BlockRecord> zeros(g);
      // The flush goes to 0 because the snapshot holds nothing of this extent. The last stamp is
      // carried over and not reset, so stamps do not start again from the beginning.
      RegionHeader h{region, e, g, std::max(old.generation, gen_floor), 0, old.last_stamp,
                     std::max(old.commit_seq + 1, seq_floor + 1)};
      if (auto r = with_room([&] { return write_region(*backend_, cx, true, h, zeros, layout); }); !r)
        return r;
    }
    // The snapshot's files were held open for this extent alone; letting go here keeps the number
    // of open files falling as the rollback proceeds.
    step.data.reset();
    step.index.reset();
  }
  // The floor, as the extents' own commits would have been rolled back had the floor been their
  // indexes: what the snapshot's floor stands for comes back from the snapshot (a band, or the
  // removed index of an extent the snapshot holds no files of), raised to the generation floor
  // like every extent that does; what only the live floor stood for becomes unwritten (flush 0)
  // at it. The commit sequences of removed indexes only grow. Applied again after a crash, it
  // gives the same floor.
  const uint32_t extents = static_cast<uint32_t>(plan.size());
  auto live = with_room([&] { return read_floor(*backend_, cdir, extents); });
  if (!live) return fail(live.error());
  ExtentFloor rolled;
  // With a generation floor of 6, a snapshot band at generation 3 and flush 8 becomes generation 6
  // and flush 8, while a live band at flush 12 becomes generation 6 and flush 0.
  for (const FloorBand& band : restore.floor.bands) rolled.add({band.limit, gen_floor, band.flush});
  for (const FloorBand& band : live->floor.bands) rolled.add({band.limit, gen_floor, 0});
  for (uint32_t e = 0; e < extents; ++e) {
    const auto mine = live->floor.removed.find(e);
    const auto theirs = restore.floor.removed.find(e);
    const bool from_snapshot = plan[e].kind == RestoreStep::Kind::FromSnapshot;
    // The sequence is kept for extents restored from the snapshot as well: if the live floor says
    // 7 and the snapshot's says 5, the entry keeps 7. Generation and flush stay 0 for those, as
    // their own index now states them.
    RemovedIndex index{std::max(live->floor.removed_seq(e), restore.floor.removed_seq(e)), 0, 0};
    // The snapshot's entry is asked first, so when both floors name the extent its flush comes
    // from the snapshot. An extent named by the live floor alone gets the generation but keeps
    // flush 0.
    if (theirs != restore.floor.removed.end() && !from_snapshot) {
      index.generation = gen_floor;
      index.flush = theirs->second.flush;
    } else if (mine != live->floor.removed.end() && !from_snapshot) {
      index.generation = gen_floor;
    }
    // An entry that is all defaults says nothing about its extent and is left out, which lets the
    // floor come out empty.
    if (index != RemovedIndex{}) rolled.removed[e] = index;
  }
  // An existing floor file is rewritten even when the result is empty, or its old entries would
  // outlive the rollback. With no file and nothing to record, none is created.
  if (live->exists || !rolled.empty()) {
    if (auto w = with_room([&] { return write_floor(*backend_, cdir, extents, rolled, *live); }); !w) return w;
  }
  // The removed and newly linked names must be durable before the caller takes the marker away;
  // after that, nothing would repeat the work.
  if (auto r = backend_->sync_dir(cdir); !r) return io(r.error());
  return {};
}

Result<void> Engine::restore_snapshot(const ChunkId& chunk, const SnapId& snap) {
  if (auto p = poison_error()) return fail(*p);
  const std::string cdir = chunk.to_string();
  const std::string sdir = snap_dir(chunk, snap);
  if (!backend_->exists(rel_path(cdir, kSuperName))) return fail(StorError::chunk_not_found(chunk));
  if (!backend_->exists(rel_path(sdir, kSuperName))) return fail(StorError::snapshot_not_found(chunk, snap));
  auto live = with_room([&] { return read_super(*backend_, cdir); });
  if (!live) return fail(live.error());
  auto snap_sb = with_room([&] { return read_super(*backend_, sdir); });
  if (!snap_sb) return fail(snap_sb.error());
  // Extent counts and region layouts are computed from the live superblock and then applied to the
  // snapshot's files, so both must agree on size and atomic unit.
  if (live->size_bytes != snap_sb->size_bytes || live->atomic_unit != snap_sb->atomic_unit)
    return fail(StorError::invalid_argument(fmt::format(
        "snapshot {} geometry {}/au {} does not match chunk {} geometry {}/au {} — refusing an in-place restore",
        snap.to_string(), Geometry{snap_sb->size_bytes}.debug_string(), snap_sb->atomic_unit, chunk.to_string(),
        Geometry{live->size_bytes}.debug_string(), live->atomic_unit)));
  // Open state for the chunk describes files that are about to be replaced, so it is dropped
  // before the rollback starts.
  drop_dir_handles(cdir, false);
  // The floors are read while the live indexes are still in place; the rollback replaces those,
  // and their sequences could not be found again.
  auto floors = restore_floors(cdir, sdir, live->size_bytes, live->atomic_unit);
  if (!floors) return fail(unless_removed(*backend_, chunk, snap, floors.error()));
  // Planned before the marker is written: a snapshot found incomplete or gone here leaves the live
  // files as they were and no marker behind.
  auto plan = plan_restore(chunk, snap);
  if (!plan) return fail(plan.error());
  if (auto w = write_restore_marker(*backend_, cdir, RestoreMarker{snap, floors->seq_floor, floors->gen_floor}); !w)
    return w;
  if (auto r = apply_restore(chunk, *plan, floors->seq_floor, floors->gen_floor); !r) {
    // An I/O error in the middle leaves a mixture on disk, so the engine is poisoned and methods
    // that check for it refuse further work. The marker stays after any failure here, and the next
    // open tries again.
    if (r.error().kind() == StorErrorKind::Io) poison(r.error());
    return r;
  }
  if (auto r = backend_->remove_path(rel_path(cdir, kRestoreName)); !r) return fail(to_stor(r.error()));
  // If the removal were lost in a crash, the marker would be back at the next open, and the
  // rollback would run again over whatever had been committed since.
  if (auto r = backend_->sync_dir(cdir); !r) return fail(to_stor(r.error()));
  return {};
}

// Brings a chunk directory with a marker back to one consistent state before use. No marker means
// nothing to do, an all-zero one is cleared, a readable one has its rollback run again from the
// start, and any other makes the call fail with the marker left in place.
Result<void> Engine::finish_pending_restore(const ChunkId& chunk, const std::string& hex) {
  const std::string marker_path = rel_path(hex, kRestoreName);
  if (!backend_->exists(marker_path)) return {};
  AlignedBuf buf(kBlockSize, std::max<uint64_t>(4096, backend_->dio_align()));
  {
    auto f = open_file(marker_path, false);
    if (!f) return fail(to_stor(f.error()));
    if (auto r = (*f)->read_at(0, buf.span()); !r) return fail(to_stor(r.error()));
  }
  // The rollback touches the chunk only after the marker was written and synced, so a marker
  // without contents shows that no extent was changed. An empty file looks the same, as reads past
  // the end give zeros.
  if (std::all_of(buf.data(), buf.data() + buf.size(), [](uint8_t b) { return b == 0; })) {
    kovra::tracing::warn(
        kTarget, "clearing an empty rollback marker (its write never reached media, so no rollback had started)",
        {{"dir", hex}});
    if (auto r = backend_->remove_path(marker_path); !r) return fail(to_stor(r.error()));
    if (auto r = backend_->sync_dir(hex); !r) return fail(to_stor(r.error()));
    return {};
  }
  auto marker = decode_restore_marker(buf.span());
  // Without a readable marker neither the snapshot nor the floors are known, so the rollback can
  // be neither finished nor ruled out.
  if (!marker)
    return fail(StorError::invalid_argument(fmt::format(
        "chunk dir {} carries an unreadable rollback marker — the chunk may hold a half-restored mixture; refusing to "
        "use it",
        hex)));
  if (!backend_->exists(rel_path(snap_dir(chunk, marker->snap), kSuperName)))
    return fail(StorError::invalid_argument(fmt::format(
        "chunk {} was interrupted mid-rollback to checkpoint {}, and that checkpoint no longer exists — the chunk "
        "holds a mixture of the pre-rollback and the checkpoint's content that cannot be completed. Refusing to open "
        "it.",
        chunk.to_string(), marker->snap.to_string())));
  kovra::tracing::warn(kTarget, "completing an interrupted checkpoint rollback before opening the chunk",
                      {{"chunk", chunk.to_string()}, {"checkpoint", marker->snap.to_string()}});
  drop_dir_handles(hex, false);
  // The plan is made afresh and covers extents the first attempt had already finished; doing those
  // again gives the same blocks.
  auto plan = plan_restore(chunk, marker->snap);
  // The floors come from the marker and are not computed again, because live indexes may already
  // be replaced. If an extent at commit 9 was overwritten by the snapshot's copy at 4, a fresh
  // scan could find 4 and number the new commit 5, below one already used.
  Result<void> applied =
      plan ? apply_restore(chunk, *plan, marker->seq_floor, marker->gen_floor) : Result<void>(fail(plan.error()));
  if (!applied) {
    if (applied.error().kind() == StorErrorKind::Io) poison(applied.error());
    return applied;
  }
  if (auto r = backend_->remove_path(marker_path); !r) return fail(to_stor(r.error()));
  if (auto r = backend_->sync_dir(hex); !r) return fail(to_stor(r.error()));
  return {};
}

// Builds a new chunk from a snapshot, not from the source's live state, so changes made after the
// snapshot are not in it.
Result<void> Engine::clone_chunk(const ChunkId& source, const SnapId& snap, const ChunkId& target) {
  if (auto p = poison_error()) return fail(*p);
  const std::string sdir = snap_dir(source, snap);
  const std::string tdir = target.to_string();
  if (!backend_->exists(rel_path(sdir, kSuperName))) return fail(StorError::snapshot_not_found(source, snap));
  // An existing chunk is never overwritten. The test is on the superblock, so a leftover directory
  // without one gets past it and is cleared below.
  if (backend_->exists(rel_path(tdir, kSuperName))) return fail(StorError::chunk_exists(target));
  auto sb = with_room([&] { return read_super(*backend_, sdir); });
  if (!sb) return fail(sb.error());
  auto io = [](const IoError& e) { return fail(to_stor(e)); };
  // A target directory without "super" is an interrupted earlier clone, never a chunk.
  if (backend_->exists(tdir)) {
    if (auto r = backend_->remove_path(tdir); !r) return io(r.error());
  }
  if (auto r = backend_->create_dir_all(tdir); !r) return io(r.error());
  // The empty path is the store's own directory; syncing it makes the new chunk directory's name
  // durable.
  if (auto r = backend_->sync_dir(""); !r) return io(r.error());
  // Files are copied unchanged, so the clone starts with the snapshot's generations, flushes and
  // commit sequences. Block checksums are computed from extent, block, stamp and data, not from
  // the chunk's id, so they still match in the clone.
  if (auto r = copy_extent_files(*backend_, sdir, tdir, extent_count_for(sb->size_bytes)); !r) return r;
  // The superblock comes last: the target is a chunk once it is there, and then it is whole.
  if (auto w = with_room([&] { return write_super(*backend_, tdir, sb->size_bytes, sb->atomic_unit); }); !w)
    return w;
  // Until this sync a crash may lose the superblock's name, and the directory then counts as an
  // interrupted clone that the next attempt removes.
  if (auto r = backend_->sync_dir(tdir); !r) return io(r.error());
  return {};
}

}  // namespace kovra::stor
