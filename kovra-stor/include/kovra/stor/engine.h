// Engine: keeps the chunks of one store directory and serves every chunk store operation on
// them. Writes go into the slot the committed record does not use and stay pending; flush
// commits each touched extent by syncing its data file, writing the other index region with a
// higher commit sequence and syncing the index file. A crash at any point leaves each extent at
// its previous or its new commit.
//
// What a commit costs: the touched extents of one flush commit together (every extent's data
// sync in flight at once, then every index page write in flight at once, then every index
// file's data sync at once: an extent's region is written only after its data is durable, and
// counts as committed once its index file is synced), the index file stays open, and only the
// pages of the region whose bytes differ from what that region holds on disk are written (its
// header page always, with the checksums over the whole region as before). Data slots are
// prepared a granule (kGranuleBlocks blocks of one slot) at a time before they are first
// written, and a slot superseded by a newer copy of its block stays allocated, so that the next
// write of the block overwrites allocated blocks; superseded slots that stay unused for
// `punch_after` commits of their extent are punched in rounds (every punch_after / 16
// commits), coalesced into ranges. Discarded blocks are punched at the commit that discards
// them.
//
// Open files: data files (and index files, to save opening them at every commit) stay open
// while their extent is loaded. The back end holds a bounded number of them at once (its
// registered-file table, and the process's descriptors); when an open finds that bound reached,
// the engine lets go of the files it used least recently (index files before data files, files
// of idle extents before those of extents with uncommitted writes, never those of extents an
// operation in progress holds pinned) and opens them again when they are next needed. So a
// connection may touch any number of extents without an operation failing for want of a file.
//
// A read plans its blocks against the in-memory index first, then reads every run of blocks lying
// back to back in one slot of one data file with one disk read, all the runs of the read in
// flight at once, and checks each block against its stamped CRC.
//
// Extent floors (floor.h): a flush of every extent below a limit (a stamp) commits the extents it
// touches as any flush does and records one band in the chunk's floor file for all the others,
// so it costs what was written, not what the chunk could hold. Every answer about an extent's
// version (extent versions, repair images) gives the higher of its own commit and the floor. A
// flush that finds extents whose committed index holds no written block, and whose version the
// floor gives them anyway, removes their files (the floor keeps their commit sequences).
//
// An engine has no internal locking: one caller at a time. An Io error in the middle of a
// write or flush poisons it; it then refuses most operations until a new engine is built.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/stor/backend.h"
#include "kovra/stor/chunkstore.h"
#include "kovra/stor/floor.h"
#include "kovra/stor/index.h"
#include "kovra/stor/types.h"

namespace kovra::stor {

// The extent cap the front-ends pass: extents of one open chunk loaded before loads evict.
inline constexpr uint64_t kDefaultExtentCap = 4096;
// Data slots are prepared this many blocks (256 KiB) of one slot at a time: the first write into
// a granule with holes also writes zeros over the granule's holes where nothing live lies, so
// that later writes there overwrite written blocks. A write into a hole costs the commit that
// follows it a journal write of the file system (allocation or extent conversion) and a cache
// flush more; the larger the granule, the fewer commits pay it, at the price of up to a
// granule of space per slot for a lone block.
inline constexpr uint32_t kGranuleBlocks = 64;
inline constexpr uint32_t kGranuleWords = kExtentBlocks / kGranuleBlocks / 64;
// Writes of a batch that meet end to end are joined up to this many pieces per write.
inline constexpr size_t kMaxMergedPieces = 256;
// A superseded slot is punched once its extent has committed this many times since. Punches
// go in rounds, every sixteenth of this many commits, each punching every copy then due: a
// punch changes the data file's allocation, which the file system's log must make durable at
// the next data sync (a log write and a cache flush more), and a later write of the block
// fills the hole again, with the same cost. Copies are kept long enough for a block rewritten
// among a thousand commits of its extent (a flush after every write or few) to find its
// other slot still allocated; the space they take is bounded by the blocks written in that many
// commits.
inline constexpr uint64_t kDefaultPunchAfter = 1024;
// Punch rounds come every this many commits for a given punch_after (at least every commit).
inline constexpr uint64_t punch_round(uint64_t punch_after) { return punch_after / 16 > 0 ? punch_after / 16 : 1; }

// One write of a batch (Engine::write_batch).
struct WriteRequest {
  ChunkHandle handle;
  uint64_t start_block = 0;
  std::vector<std::span<const uint8_t>> blocks;  // 4096 bytes each, in block order
  std::span<const uint32_t> raw_crcs;             // empty, or the CRC-32C of each block's bytes
  bool unwritten_only = false;
  Result<void> result;                            // filled by write_batch
};

// A change made since the extent's last commit.
struct PendingBlock {
  bool discard = false;
  uint32_t crc = 0;
  uint32_t slot = 0;
  uint64_t stamp = 0;
};

// One loaded extent of an open chunk.
struct ExtentState {
  std::optional<std::vector<BlockRecord>> records;  // as of the last commit; absent when evicted
  std::map<uint32_t, PendingBlock> pending;         // block-in-extent -> change
  RegionLayout layout;
  uint64_t generation = 0;
  uint64_t flush = 0;
  uint64_t last_stamp = 0;
  uint64_t commit_seq = 0;
  uint32_t block_count = 0;
  bool committed = false;
  uint8_t region = 0;
  bool unreadable = false;
  bool dirty = false;
  bool has_data = false;
  // When the extent's files were last used (Engine's use clock): files of extents used least
  // recently are let go first when the back end's file table is full.
  uint64_t last_use = 0;
  // The data file was created since the chunk directory was last synced.
  bool new_files = false;
  // The region that is not committed holds, on disk, exactly the records of the commit before
  // the committed one; `last_changed` are the blocks whose records that commit changed. The
  // next commit then writes only the pages these and its own changes touch.
  bool other_known = false;
  std::vector<uint32_t> last_changed;
  // Granules (kGranuleBlocks blocks of one slot) prepared since the extent was loaded, one bit
  // each, per slot: they held no hole then, apart from blocks punched since (discarded blocks
  // and unused superseded copies), which a later write of that very block fills.
  std::array<std::array<uint64_t, kGranuleWords>, 2> allocated{};
  // Blocks whose other slot (1 - record slot) still holds a superseded copy, with the commit
  // sequence at which it was superseded; `spare_order` lists them oldest first (entries whose
  // block was superseded again since are skipped).
  std::map<uint32_t, uint64_t> spare;
  std::deque<std::pair<uint64_t, uint32_t>> spare_order;
};

// One open handle.
struct OpenChunkState {
  std::string dir;
  std::map<uint32_t, ExtentState> extents;
  std::map<uint32_t, std::unique_ptr<BackendFile>> files;
  std::map<uint32_t, std::unique_ptr<BackendFile>> idx_files;  // index files, kept open like data files
  ChunkId chunk;
  uint64_t size_bytes = 0;
  uint64_t atomic_unit = 0;
  uint64_t max_flush = 0;
  uint32_t extent_count = 0;
  bool read_only = false;
  // The chunk's extent floor as its file holds it.
  FloorOnDisk floor;
  // A loaded extent's committed index holds no written block: a flush may remove its files.
  bool compactable = false;
  std::optional<SnapId> snap;  // a snapshot handle: the snapshot it reads
};

class Engine {
 public:
  Engine(std::unique_ptr<Backend> backend, uint64_t extent_cap = kDefaultExtentCap);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Backend& backend() { return *backend_; }

  // Makes the chunk's directory and superblock (durably). ChunkExists when "super" exists.
  Result<void> create(const ChunkId& chunk, uint64_t size_bytes);
  // Opens the live chunk, first completing or clearing an interrupted rollback.
  Result<ChunkHandle> open(const ChunkId& chunk);
  // Opens the chunk whose superblock is in `dir` as a new handle.
  Result<ChunkHandle> open_base(const ChunkId& chunk, const std::string& dir, bool read_only);
  // Drops the handle and its state; nothing is flushed. Unknown handles are ignored.
  void close(const ChunkHandle& handle);
  // Removes what writes that never committed left in the live chunk's directory: the data file
  // of an extent without an index (writes into an extent no commit had reached), and the
  // temporary index of a commit cut short. Extents any handle of this engine has changes
  // pending in are left alone. Only for a caller that knows no other engine will commit the
  // chunk's pending writes (the storage node calls it when a session takes over a chunk's files,
  // which no earlier session touches again): a data file removed under a writer that later
  // commits would lose that commit's blocks. Gives the number of files removed.
  Result<uint32_t> remove_uncommitted(const ChunkHandle& handle);
  // Removes the chunk and drops all its handles.
  Result<void> delete_chunk(const ChunkId& chunk);

  // Reads `count` blocks from `start_block`; pending writes are seen.
  Result<std::vector<BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block, uint32_t count);
  // The same blocks back to back in one buffer, with the CRC-32C of each. Blocks lying back to
  // back in one slot of one data file are read with one disk read (up to 1 MiB), every read of
  // the call in flight at once; each block is checked against its stamped CRC as it always is.
  Result<ReadRun> read_run(const ChunkHandle& handle, uint64_t start_block, uint32_t count);
  Result<Usage> usage(const ChunkHandle& handle);

  // Writes the blocks at start_block, start_block + 1, ...; durable only after a flush.
  Result<void> write(const ChunkHandle& handle, uint64_t start_block, std::span<const BlockWithCtx> blocks);
  // As write, but blocks that are already written keep their contents.
  Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start_block, std::span<const BlockWithCtx> blocks);
  // Several writes at once: their data goes to the disk in one batch (writes of one handle to
  // the same block are still applied in order). Each request gets its own result, as from
  // write or write_unwritten; `raw_crcs`, when given, saves reading the data once more.
  void write_batch(std::span<WriteRequest> requests);
  // write_batch in two steps. begin_writes plans the batch and puts its data on its way to the
  // disk without waiting for it; finish_writes waits for it where need be and fills every
  // request's result (the writes show in reads and commits only from then on). The requests, and
  // the data they name, stay in place until finish_writes. While batches are on their way, a
  // begin_writes whose blocks share a granule with one of them first finishes that one; every
  // other operation must wait until each batch begun has been finished (DirectChunkStore sees
  // to it).
  struct WritesInFlight;
  std::shared_ptr<WritesInFlight> begin_writes(std::span<WriteRequest> requests);
  // Whether the batch's disk work has ended, as far as the back end has taken its completions.
  bool writes_done(const WritesInFlight& writes) const;
  // Further calls return at once.
  void finish_writes(WritesInFlight& writes);
  size_t writes_in_flight() const { return in_flight_.size(); }
  // Marks the blocks unwritten from the next commit on.
  Result<void> discard(const ChunkHandle& handle, uint64_t start_block, uint32_t count);
  // Commits every touched extent at this flush number and generation. With `every_extent_below`
  // (clamped to the chunk's extents) every other extent below that index stands at these numbers
  // too, as it holds, unless it stands higher already: one band of the chunk's floor (floor.h),
  // written durably after the touched extents' commits, so an extent never written costs
  // nothing. An extent below it whose index is unreadable is committed as empty (its contents
  // cannot be read, so it is made what a replica that never held the extent holds). A replica so
  // stamps the contents it holds as the state at that flush.
  Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                     uint32_t every_extent_below = 0);

  // Snapshots (checkpoints), kept in the chunk's ".snap/<snap>" directory as reflinked copies.
  // The chunk must stand committed at `at_flush` (SnapshotFlushMismatch otherwise).
  Result<void> snapshot(const ChunkHandle& handle, const SnapId& snap, uint64_t at_flush);
  // flush then, only if it succeeded, snapshot at the same flush number.
  Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number, const SnapId& snap);
  // A read-only handle on the snapshot. What it reads (extent versions and commit sequences,
  // blocks, repair images) is answered only while the snapshot is whole: once its superblock is
  // gone, SnapshotNotFound, since its extent files may be going too.
  Result<ChunkHandle> open_snapshot(const ChunkId& chunk, const SnapId& snap);
  // Removes the snapshot, its superblock first: it is no snapshot any more before any of its
  // extent files goes.
  Result<void> delete_snapshot(const ChunkId& chunk, const SnapId& snap);
  // Rolls the chunk back in place to the snapshot, crash-safely (a marker makes the next open
  // complete an interrupted rollback). What each extent becomes is decided, and the snapshot's
  // files it takes held open, before anything changes: a snapshot found incomplete or going away
  // (its superblock gone) fails the rollback with the chunk as it was, and once begun the
  // rollback no longer depends on the snapshot's names.
  Result<void> restore_snapshot(const ChunkId& chunk, const SnapId& snap);
  // Makes a new chunk `target` from snapshot `snap` of `source`.
  Result<void> clone_chunk(const ChunkId& source, const SnapId& snap, const ChunkId& target);

  // Repair and scrub.
  Result<std::vector<ExtentVersion>> extent_versions(const ChunkHandle& handle);
  Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle& handle);
  Result<ExtentImage> read_for_repair(const ChunkHandle& handle, uint32_t extent);
  Result<void> write_repair(const ChunkHandle& handle, uint32_t extent, ExtentImage image);
  Result<ScrubReport> scrub(const ChunkHandle& handle);

  // One block of a planned read: a hole (zeros, nothing to read) or where to read it.
  struct BlockPlan {
    bool hole = true;
    uint32_t fixed_slot = 0;
    uint32_t extent = 0;
    uint32_t block_in_extent = 0;
    uint32_t crc = 0;
    uint64_t offset = 0;
    uint64_t stamp = 0;
  };
  // Plans a read against the in-memory index without reading block data.
  Result<std::vector<BlockPlan>> plan_read(const ChunkHandle& handle, uint64_t start_block, uint32_t count);
  // Extents with reads in flight are never evicted (their data files stay open).
  void pin_extent(uint64_t handle_id, uint32_t extent) { ++pins_[{handle_id, extent}]; }
  void unpin_extent(uint64_t handle_id, uint32_t extent);

  // Commits after which a superseded slot is punched, in the next punch round (tests lower it).
  void set_punch_after(uint64_t commits) { punch_after_ = commits; }

  // Records the first fatal error; later ones change nothing.
  void poison(const StorError& error);
  const std::optional<std::string>& poisoned() const { return poisoned_; }

  // Internals shared by the engine's modules and tests.
  OpenChunkState* find(const ChunkHandle& handle);
  Result<OpenChunkState*> oc(const ChunkHandle& handle);  // "stale or closed chunk handle"
  Result<void> load_extent(OpenChunkState& state, uint32_t extent, uint64_t cap);
  Result<void> reload_records(OpenChunkState& state, uint32_t extent);
  Result<void> ensure_data(OpenChunkState& state, uint32_t extent, bool create);
  Result<BlockWithCtx> read_block(BackendFile* file, const ExtentState& ext, const ChunkId& chunk, uint32_t extent,
                                  uint32_t block);
  static bool block_is_written(const ExtentState& ext, uint32_t block);
  // Whether the extent is loaded or has an index file: one that has neither was never committed
  // here (or its index was removed for the floor) and holds nothing, pending or committed.
  bool indexed(const OpenChunkState& state, uint32_t extent);
  Result<std::optional<CommittedRegion>> committed_index(const std::string& path, const RegionLayout& layout);
  static std::string idx_rel(std::string_view dir, uint32_t extent);
  static std::string snap_dir(const ChunkId& chunk, const SnapId& snap);
  uint64_t extent_cap() const { return extent_cap_; }
  std::map<uint64_t, OpenChunkState>& chunks() { return chunks_; }

 private:
  struct BlockRun;
  struct Commit;
  Result<void> write_impl(const ChunkHandle& handle, uint64_t start_block, std::span<const BlockWithCtx> blocks,
                          bool unwritten_only);
  Result<void> plan_write(OpenChunkState& state, WriteRequest& request, size_t index, std::vector<BlockRun>& runs);
  void write_runs(std::span<WriteRequest> requests, std::vector<BlockRun>& runs);
  // The runs' writes (and the zeros of fresh granules) on their way to the disk.
  std::shared_ptr<WritesInFlight> start_runs(std::span<WriteRequest> requests, std::vector<BlockRun>& runs);
  void prepare_granules(std::vector<BlockRun>& runs, std::vector<DiskOp>& ops);
  // Submits the writes of a batch (no chains), those that meet end to end in one file as one.
  void submit_merged(WritesInFlight& writes);
  Result<Commit> prepare_commit(OpenChunkState& state, uint32_t extent, uint64_t flush_number, uint64_t gen_number);
  // The commits of `fresh` (indices into `commits`), each of which makes a file (a data file or
  // an index file the extent did not have): together, with one directory sync for the new data
  // files and one for the new index files' names.
  Result<void> commit_fresh(OpenChunkState& state, std::vector<Commit>& commits, const std::vector<size_t>& fresh);
  void finish_commit(OpenChunkState& state, Commit& commit);
  // Adds `stamp` (if any) to the chunk's floor and removes the files of the loaded extents whose
  // committed index holds no written block and whose version the floor gives them anyway (with
  // an exact band for them where none does yet); the floor goes to disk before any file goes.
  Result<void> settle_floor(OpenChunkState& state, std::optional<FloorBand> stamp);
  // Raises a loaded extent's version to what the floor gives it.
  static void apply_floor(const OpenChunkState& state, uint32_t extent, ExtentState& ext);
  Result<BackendFile*> index_file(OpenChunkState& state, uint32_t extent);
  // Backend::open, letting go of files used least recently while the back end's file table
  // (or the process's descriptor table) is full.
  IoResult<std::unique_ptr<BackendFile>> open_file(std::string_view name, bool create);
  // Closes about a sixteenth of the open data and index files, least recently used first (see
  // the opening comment); false when every open file is pinned.
  bool let_go_files();
  // Runs `step`, a call that opens one file through the back end before it changes anything,
  // again after letting go of files while it fails because the file table is full.
  template <typename Step>
  auto with_room(Step&& step) -> decltype(step()) {
    for (;;) {
      auto r = step();
      if (r || r.error().kind() != StorErrorKind::Io) return r;
      const int err = r.error().io_error().value();
      if ((err != EMFILE && err != ENFILE) || !let_go_files()) return r;
    }
  }
  // Marks the extent's files as just used.
  void touch(OpenChunkState& state, uint32_t extent);
  // Pins extents for the length of an operation that holds several of their files at once.
  class Pins;
  void punch_blocks(BackendFile& data, ExtentState& ext, std::vector<std::pair<uint32_t, uint32_t>> slots);
  Result<void> check_range(const OpenChunkState& state, uint64_t start_block, uint64_t count) const;
  Result<void> finish_pending_restore(const ChunkId& chunk, const std::string& hex);
  struct Floors {
    uint64_t seq_floor = 0;
    uint64_t gen_floor = 0;
  };
  Result<Floors> restore_floors(const std::string& chunk_dir, const std::string& snap_dir, uint64_t size_bytes,
                                uint64_t atomic_unit);
  // What a rollback does to each extent, in extent order, with the snapshot's files it takes.
  struct RestoreStep {
    enum class Kind { Keep, FromSnapshot, Unwrite };
    Kind kind = Kind::Keep;
    std::unique_ptr<BackendFile> data, index;  // FromSnapshot: the snapshot's files, open
  };
  // The steps in extent order, and the snapshot's extent floor, read before anything changes.
  struct RestorePlan {
    std::vector<RestoreStep> steps;
    ExtentFloor floor;
  };
  Result<RestorePlan> plan_restore(const ChunkId& chunk, const SnapId& snap);
  Result<void> apply_restore(const ChunkId& chunk, RestorePlan& plan, uint64_t seq_floor,
                             uint64_t gen_floor);
  // SnapshotNotFound once a snapshot handle's snapshot has lost its superblock.
  Result<void> snapshot_intact(const OpenChunkState& state);
  Result<void> write_repair_impl(OpenChunkState& state, uint32_t extent, ExtentImage& image);
  void drop_dir_handles(const std::string& dir, bool truncate_files);
  std::optional<StorError> poison_error() const;
  uint64_t handle_of(const OpenChunkState& state) const;

  std::unique_ptr<Backend> backend_;
  std::vector<AlignedBuf> region_bufs_;  // reused for encoding index regions at commit
  AlignedBuf zeros_;                     // one granule of zeros
  std::optional<std::string> poisoned_;
  std::map<uint64_t, OpenChunkState> chunks_;
  uint64_t atomic_unit_;
  uint64_t extent_cap_;
  uint64_t next_handle_ = 1;
  uint64_t punch_after_ = kDefaultPunchAfter;
  uint64_t use_clock_ = 0;
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> pins_;
  std::vector<WritesInFlight*> in_flight_;  // begun and not finished, oldest first
};

// Holds extents pinned (Engine::pin_extent) until destroyed.
class Engine::Pins {
 public:
  explicit Pins(Engine& engine) : engine_(engine) {}
  ~Pins() {
    for (auto [handle, extent] : held_) engine_.unpin_extent(handle, extent);
  }
  Pins(const Pins&) = delete;
  Pins& operator=(const Pins&) = delete;
  void add(uint64_t handle, uint32_t extent) {
    engine_.pin_extent(handle, extent);
    held_.emplace_back(handle, extent);
  }

 private:
  Engine& engine_;
  std::vector<std::pair<uint64_t, uint32_t>> held_;
};

}  // namespace kovra::stor
