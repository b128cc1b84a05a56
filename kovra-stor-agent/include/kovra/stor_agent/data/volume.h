// Volume: a guest disk of a fixed number of 4096-byte blocks laid over a shared ChunkStore as
// consecutive 4 GiB chunks (2^20 blocks each). It opens chunks on first use and caches their
// handles, splits I/O at chunk boundaries, serialises overlapping writes with a block-range
// lock, numbers flushes with a strictly increasing flush number (taken from a FlushNumberSource
// when one is set), and while a fill hook is active serves never-written blocks by filling them
// from the hook's source first.
//
// Locks, outermost first: I/O gate (shared by guest reads, writes, flushes and checkpoints;
// exclusive for a store swap) -> range lock -> flush lock -> open lock -> cache mutex. A flush
// number source is asked with the flush lock held and no other lock of the volume.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor/chunkstore.h"
#include "kovra/stor_agent/data/cache_record.h"

namespace kovra::stor_agent {

inline constexpr uint64_t kVolumeBlockSize = 4096;
inline constexpr uint64_t kChunkBlocks = uint64_t{1} << 20;
inline constexpr uint64_t kChunkSizeBytes = uint64_t{1} << 32;

// The read-through hook of a volume that is being filled from a repository source.
class SourceFill {
 public:
  struct Piece {
    uint64_t offset = 0;                                // byte offset of the piece's first byte
    std::shared_ptr<const std::vector<uint8_t>> bytes;  // source data from that offset on
  };
  virtual ~SourceFill() = default;
  // False once the volume's fill has finished.
  virtual bool active() const = 0;
  // Source data for blocks that read back as never written (byte offsets, multiples of 4096).
  // A piece may cover several of them; blocks no piece covers stay as they are.
  virtual kovra::stor::Result<std::vector<Piece>> fill_for(const std::vector<uint64_t>& offsets) = 0;
  // Ends for good whatever the source waits on outside the process (a repository that does not
  // answer): a fill_for waiting fails at once, and so does every later one. Volume::abort_io calls
  // it. Returns without waiting.
  virtual void abort_io() {}
};

// Where a volume's flush numbers come from when more than the volume itself must agree on them.
// A replica that missed a flush can come back at a later activation, and two replicas holding
// one (generation, flush number) with different contents cannot be levelled: so no number may be
// sent twice for different contents, not by this volume, another volume over the same replicas,
// nor a process before this one. A source hands out each number once, above every number it
// handed out before.
class FlushNumberSource {
 public:
  virtual ~FlushNumberSource() = default;
  // The number of the next flush: above `after` (the volume's last number) and above every
  // number this source handed out before. An error fails the flush before anything is sent.
  // Called with the volume's flush lock held, so flushes of one volume ask one at a time.
  virtual kovra::stor::Result<uint64_t> next(uint64_t after) = 0;
};

// A store that holds writes no flush has made durable yet (the replicas' uncommitted state) and
// can drop them. Volume::clear_cache_lost calls it when a front end that lost its volatile cache
// resets its device.
class VolatileStore {
 public:
  // Drops every write no flush has committed, so that no later flush commits it and no later read
  // sees it: the store serves what its replicas hold committed, as after a restart. Fails when the
  // store cannot serve afterwards (what it could not reopen); the writes are dropped either way.
  virtual kovra::stor::Result<void> discard_unflushed() = 0;

 protected:
  ~VolatileStore() = default;
};

// A store whose operations can wait on something outside the process (storage nodes that do not
// answer). `abort_io` ends them: every operation waiting fails at once, and so does every later
// one. Returns without waiting. Volume::abort_io calls it on the stores it uses.
class AbortableStore {
 public:
  virtual void abort_io() = 0;

 protected:
  ~AbortableStore() = default;
};

class RangeLock;

// Blocks [start, start + count) of a volume.
struct BlockRun {
  uint64_t start = 0;
  uint64_t count = 0;
};

// A held block range; releasing it (destruction) unlocks the range and wakes every waiter.
class RangeGuard {
 public:
  RangeGuard(RangeLock* lock, uint64_t start, uint64_t count) : lock_(lock), start_(start), count_(count) {}
  RangeGuard(RangeGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), start_(other.start_), count_(other.count_) {}
  RangeGuard(const RangeGuard&) = delete;
  RangeGuard& operator=(const RangeGuard&) = delete;
  RangeGuard& operator=(RangeGuard&&) = delete;
  ~RangeGuard();

 private:
  RangeLock* lock_;
  uint64_t start_;
  uint64_t count_;
};

// Lock over block ranges: disjoint ranges never wait for each other; a range waits until none of
// its blocks is held. No order among waiters; a range of 0 blocks is granted at once. The held
// ranges are kept as ranges (a large write costs one entry, not one per block).
class RangeLock {
 public:
  RangeGuard lock(uint64_t start, uint64_t count);

 private:
  friend class RangeGuard;
  void unlock(uint64_t start, uint64_t count);

  std::mutex mu_;
  std::condition_variable released_;
  std::vector<BlockRun> locked_;  // held ranges, pairwise disjoint
};

// Reader-writer gate that prefers writers: once a writer waits, new readers wait behind it, so
// a store swap cannot be starved by a steady stream of guest I/O. Not re-entrant. Works with
// std::shared_lock and std::unique_lock.
class IoGate {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  bool writer_waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t readers_ = 0;
  uint64_t writers_waiting_ = 0;
  bool writer_ = false;
};

class Volume {
 public:
  using Blocks = std::vector<kovra::stor::BlockWithCtx>;

  // Size must be a non-zero multiple of 4096.
  static kovra::stor::Result<std::shared_ptr<Volume>> open(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                          std::shared_ptr<kovra::stor::ChunkStore> store);
  // The size check of open: InvalidArgument "volume size {} must be a non-zero multiple of {}".
  static kovra::stor::Result<void> check_size(uint64_t size_bytes);

  const kovra::Uuid& id() const { return id_; }
  uint64_t size_bytes() const { return size_; }
  uint64_t block_count() const { return size_ >> 12; }

  std::shared_ptr<kovra::stor::ChunkStore> store() const;
  // Replaces the current store. The caller holds io_gate() exclusively, and every cached handle
  // must be valid for the new store.
  void replace_store(std::shared_ptr<kovra::stor::ChunkStore> store);

  // Ends the volume's storage I/O for good (its serving is being stopped and a request waits on
  // storage nodes that do not answer): every operation waiting on a replica of its store, or of
  // a store a repair is swapping in, fails at once, and every later read, write, flush,
  // checkpoint and swap fails (Io ECANCELED with `why`) without reaching a replica; a read through
  // the source fill waiting on its source fails too (SourceFill::abort_io). No flush
  // settles anything afterwards, so writes completed and not flushed before it stay unsettled in
  // the cache record, and the volume's next serving counts the cache as lost. Returns without
  // waiting; a second call does nothing.
  void abort_io(const std::string& why);
  bool io_aborted() const;
  IoGate& io_gate() { return gate_; }

  kovra::stor::Result<void> validate(uint64_t start, uint64_t count) const;
  // Raises the flush number and generation to at least the given values; never lowers them.
  void seed_flush_state(uint64_t flush_seed, uint64_t generation);
  // Numbers every later flush and checkpoint from `numbers` (none: one above the last, the
  // volume alone deciding).
  void set_flush_numbers(std::shared_ptr<FlushNumberSource> numbers);
  void set_source_fill(std::shared_ptr<SourceFill> fill);
  std::shared_ptr<SourceFill> source_fill() const;

  // The chunk's handle: the cached one, or else the store's `open`. When the store answers
  // ChunkNotFound: with `create` false, nullopt (nothing is created anywhere); with `create`
  // true, the store's `create` and a second `open`. "Does not exist" is the store's answer: the
  // local stores mean a chunk without a superblock, the replicated store a chunk that no replica
  // holds committed state for and that it did not create itself (netstore.h), and it never
  // creates a chunk on a storage node for an open. Reads of a chunk that does not exist give
  // unwritten blocks; checkpoints skip it.
  kovra::stor::Result<std::optional<kovra::stor::ChunkHandle>> chunk_handle(uint32_t chunk_index, bool create);

  kovra::stor::Result<void> write(uint64_t start, const Blocks& blocks);
  // Writes blocks whose range the caller has locked.
  kovra::stor::Result<void> write_locked(uint64_t start, const Blocks& blocks);
  // As write, for the blocks back to back in `data` (a whole number of 4096-byte blocks) that
  // `owner` keeps alive: the store may send them from where they lie, also after this returns.
  // `crcs`, when given, holds the CRC-32C of every block, which the store then need not compute.
  kovra::stor::Result<void> write_shared(uint64_t start, std::span<const uint8_t> data,
                                         std::shared_ptr<const void> owner, std::span<const uint32_t> crcs = {});
  // Read-modify-write of every block that [offset, offset + data.size()) touches.
  kovra::stor::Result<void> write_bytes_unaligned(uint64_t offset, std::span<const uint8_t> data);
  // Fill data for blocks that were never written; guest data is never overwritten.
  kovra::stor::Result<void> write_unwritten_bytes(uint64_t offset, const std::vector<uint8_t>& data);
  // Fill data for the blocks of `runs` that were never written, each block taking its bytes from
  // `source`, which holds the source data from block `first` on (bytes past its end read as
  // zeros); blocks past the volume's end are left out. The runs are sent from where they lie
  // (`owner` keeps `source` alive) and are in flight together; the first failure in run order is
  // the result. Guest data is never overwritten.
  kovra::stor::Result<void> write_unwritten_runs(uint64_t first, std::span<const uint8_t> source,
                                                 std::shared_ptr<const void> owner, std::span<const BlockRun> runs);
  // Guest read: the blocks, never-written ones filled through the hook while it is active.
  kovra::stor::Result<Blocks> read(uint64_t start, uint64_t count);
  // The blocks as the store holds them.
  kovra::stor::Result<Blocks> read_raw(uint64_t start, uint64_t count);
  // The guest read's blocks as read gives them, in runs (ChunkStore::read_runs): those the store
  // gives for each chunk the range touches, in block order (a replicated store leaves the blocks
  // where its replies lie). While the fill hook is active, a range with a block that reads as
  // never written goes through read, and its blocks make one run.
  kovra::stor::Result<std::vector<kovra::stor::ReadRun>> read_runs(uint64_t start, uint64_t count);
  kovra::stor::Result<void> flush();
  // The flush itself, for callers that already hold the gate.
  kovra::stor::Result<void> flush_inner();
  // A flush that also takes checkpoint `snap` of every chunk holding data; yields the flush
  // number it used.
  kovra::stor::Result<uint64_t> checkpoint(const kovra::Uuid& snap);

  // The repair loop's store swap. Takes the I/O gate exclusively (waits for the guest I/O in
  // flight and holds new I/O back), flushes through the current store when `old_had_quorum`
  // (when it has not, no flush can succeed: the fresh store then serves what the replicas hold
  // durably, as after a crash, and the cache counts as lost if a write was left unflushed) and
  // the cache does not count as lost (when it does, nothing may be committed, and a swap while the
  // current store holds a guest write no flush covered fails at once, Io EAGAIN "the guest's
  // volatile cache counts as lost ...": it would drop writes the guest saw complete and reads back; it
  // goes through once the guest has started over), runs `activate_fresh` (the fresh store's activation: opens every
  // chunk and levels lagging replicas), and only then makes `fresh` the current store. A failed
  // flush or activation releases the gate and leaves the current store in place. The flush
  // state is kept, so flush numbers continue. Cached chunk handles must be valid for `fresh`.
  // A swap adds one to swap_count().
  kovra::stor::Result<void> quiesced_repair_swap(std::shared_ptr<kovra::stor::ChunkStore> fresh, bool old_had_quorum,
                                                 const std::function<kovra::stor::Result<void>()>& activate_fresh);

  // The guest's volatile cache. Writes completed since the last flush are held by the replicas'
  // sessions uncommitted, as a disk holds writes in its volatile cache, and a storage node drops
  // them when the session ends. When such writes may have been lost without a flush failing for
  // them (a store swap that could not flush first, or a serving that takes the volume over from a
  // process or serving that may have left some behind, cache_record.h), the cache counts as lost,
  // and from then on every guest flush fails (Io "the volatile write cache was lost: ..."), not only
  // the first, until the guest has started over. So no flush answers success while a write it would
  // cover may be gone, whoever asks (another thread, another process, a database's fsync). The
  // completed writes are not made to survive the loss instead: a storage node drops a session's
  // uncommitted writes when the session ends, and keeping them would need the replicas' uncommitted
  // states, which differ (a write completes at a majority), levelled against each other at the next
  // activation, and new fencing rules on the storage nodes.
  //
  // What counts as a start-over (front_end_started): rings set up fresh (used index and used ring
  // all zeros) by a front end that is shown to be a new one: the front end of the last connection
  // served hung up (a hypervisor that tears its devices down at a reboot, or one powered off), or
  // the connection comes from another process than the one that set up the last rings served (a
  // hypervisor started anew). Fresh rings on the same connection, or from the same process on its
  // first connection after this agent started, are no start-over: a guest that suspends, reboots
  // under a hypervisor that keeps the connection, or rebinds its driver resets the device that way
  // while its memory, page cache and file systems may carry on, and a front end that reconnects
  // after the agent's restart brings fresh rings when its guest reset the device meanwhile. The
  // other way round, rings resumed after the last front end hung up, or by another process than
  // the one served, were served elsewhere since (the record speaks for this agent's servings only):
  // the cache counts as lost.
  //
  // While the cache counts as lost, nothing the guest writes is made durable: its writes are taken
  // and read back, but no flush commits them. The guest's own flushes fail; a flush of the volume's
  // own (a teardown, a stop, a fill's barrier, a checkpoint) goes through only while the store
  // holds no write of the guest that no flush covered (it then commits what fills wrote), and holds
  // the guest's writes back meanwhile, failing as the guest's do otherwise; a store swap waits
  // until the guest has started over while the store holds such writes (swapping would drop them,
  // and the guest would read its own completed writes back older); and when the guest starts over
  // on a volume that still holds what it wrote since the loss, that is dropped from the replicas
  // (VolatileStore) before the mark clears, as a disk's cache goes with a power cycle. A guest that
  // goes on after a flush failed as though it had succeeded (ext4 moves its journal's tail past
  // blocks whose flush failed) would otherwise have a later write of its own stand on the replicas
  // over the writes the loss took: the disk would say those are home when they are gone.
  //
  // The counts of completed and settled writes and the mark live in memory, or, once
  // keep_cache_in has handed the volume a record, in that record, where they survive the process.
  // Every change of them is made while holding io_gate() (shared or exclusive).
  void keep_cache_in(std::unique_ptr<CacheRecord> record);
  // From now on the state lives in memory again (the record's last word stays in its file) and the
  // record's file is let go for a later serving. Waits for the guest I/O in flight (takes the gate
  // exclusively).
  void release_cache_record();
  void mark_cache_lost();
  // The guest has started over: nothing it saw complete is at stake any more. Writes completed
  // since the cache was lost are dropped from the store first (VolatileStore; a store that cannot
  // drop them keeps them). Takes the gate exclusively.
  void clear_cache_lost();
  // A front end connected: its process (pid and start time; 0, 0 when unknown), which
  // front_end_started compares with the one of the last rings served.
  void front_end_connected(std::pair<uint64_t, uint64_t> process);
  // The connection's queue started for the first time, on fresh rings or on rings in use (above):
  // clears the mark at a start-over, raises it for rings served elsewhere since, and records the
  // front end as the one served. Takes the gate exclusively.
  void front_end_started(bool fresh);
  // The front end hung up (not this agent's own end of the connection): the guest it carried may
  // be gone or go on elsewhere. Takes the gate exclusively.
  void front_end_left();
  // Whether the cache counts as lost while the current store holds guest writes no flush covered.
  bool holds_writes_since_loss() const;
  bool cache_lost() const;
  // Whether a guest that a front end carries on meets the lost cache: the cache counts as lost and
  // the front end served last has not left. A volume no front end has set rings up for yet (a new
  // one, or one whose guest left) is not: the next new front end's fresh rings start over.
  bool guest_cannot_flush() const;
  // Whether a write has completed that no flush has made durable since.
  bool unflushed_writes() const;
  // The guest's flush: fails while the cache is lost, otherwise flush().
  kovra::stor::Result<void> guest_flush();

  // How many store swaps the volume has seen. Writes made under one count reached the store a
  // flush under the same count reaches; read it while holding io_gate() to keep it still.
  uint64_t swap_count() const { return swaps_.load(); }

  // Flush number and generation the next flush builds on (for tests and reports).
  std::pair<uint64_t, uint64_t> flush_state() const;
  // A flush number for a commit the volume does not make itself (the stamp of a store a repair
  // swap activates): the volume's next one, above `above` as well, so that no later flush of the
  // volume uses it again. Takes the flush lock; the caller holds no lock of the volume but the
  // I/O gate.
  kovra::stor::Result<uint64_t> take_flush_number_above(uint64_t above);

 private:
  Volume(const kovra::Uuid& id, uint64_t size, std::shared_ptr<kovra::stor::ChunkStore> store)
      : id_(id), size_(size), store_(std::move(store)) {}

  kovra::stor::Result<Blocks> read_inner(uint64_t start, uint64_t count);
  // Fails once abort_io has ended the volume's I/O.
  kovra::stor::Result<void> io_open() const;
  // flush_inner without the accounting of what it settled.
  kovra::stor::Result<void> flush_all();
  // The next flush's number (made the volume's own) and generation; the caller holds flush_mu_.
  kovra::stor::Result<std::pair<uint64_t, uint64_t>> take_flush_number();
  // Checks the range and writes the blocks chunk piece by chunk piece, creating chunks.
  kovra::stor::Result<void> write_pieces(uint64_t start, const Blocks& blocks, bool unwritten);
  // Runs `op` on every handle concurrently; the first failure in handle order.
  template <typename Op>
  kovra::stor::Result<void> for_handles(const std::vector<kovra::stor::ChunkHandle>& handles, Op op);

  kovra::Uuid id_;
  uint64_t size_;
  IoGate gate_;
  mutable std::mutex store_mu_;
  std::shared_ptr<kovra::stor::ChunkStore> store_;
  std::shared_ptr<kovra::stor::ChunkStore> swapping_;  // a store a repair swap activates (store_mu_)
  std::atomic<bool> aborted_{false};                  // set once, under store_mu_
  std::string abort_why_;                              // store_mu_
  std::mutex cache_mu_;
  std::map<uint32_t, kovra::stor::ChunkHandle> cache_;
  std::mutex open_mu_;
  std::mutex flush_mu_;
  mutable std::mutex flush_state_mu_;
  uint64_t flush_number_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<FlushNumberSource> numbers_;  // under flush_state_mu_
  mutable std::mutex fill_mu_;
  std::shared_ptr<SourceFill> fill_;
  RangeLock range_lock_;
  std::atomic<uint64_t> swaps_{0};
  // The guest cache state (`guest_cache_`): `local_cache_` or the one in `record_` (released records stay mapped in
  // `released_` until the volume goes, so that a pointer read before the switch stays valid).
  CacheState local_cache_;
  std::atomic<CacheState*> guest_cache_{&local_cache_};
  std::unique_ptr<CacheRecord> record_;
  std::vector<std::unique_ptr<CacheRecord>> released_;
  // Under front_end_mu_ (taken after the gate): without a record, the last front end served; the
  // front end of the current connection.
  std::mutex front_end_mu_;
  std::pair<uint64_t, uint64_t> local_front_end_{0, 0};
  std::pair<uint64_t, uint64_t> connecting_{0, 0};
  void note_completed();
  void set_lost(bool lost);
  // clear_cache_lost with the gate held exclusively.
  void clear_lost_locked();
  // Begins a write of the guest's data (the caller holds the gate): counts it as held and, while
  // the cache counts as lost, holds the volume's own flushes off until the returned lock goes.
  std::shared_lock<std::shared_mutex> begin_guest_write();
  // Writes of the guest begun through this volume's stores, and of them those that a flush settled
  // or that went with a store (a swap without a flush, a drop): while the first count is ahead,
  // the current store may hold a guest write no flush made durable. In memory only: a new
  // serving's store holds none. While the cache counts as lost, lost_mu_ (exclusive) keeps them
  // still for a flush of the volume's own.
  std::shared_mutex lost_mu_;
  std::atomic<uint64_t> held_begun_{0};
  std::atomic<uint64_t> held_settled_{0};
};

// Blocks of exactly 4096 bytes each with a plain context; `bytes` is a whole number of blocks.
std::vector<kovra::stor::BlockWithCtx> split_blocks(const uint8_t* bytes, size_t len);

}  // namespace kovra::stor_agent
