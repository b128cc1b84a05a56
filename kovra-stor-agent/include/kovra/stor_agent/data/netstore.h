// NetworkChunkStore: the ChunkStore of one volume over the storage nodes that hold its chunk
// replicas. One pooled DownstairsClient per distinct node, all on one VolumeRing. Writes,
// flushes and checkpoints go to every replica not marked as needing repair and succeed at a
// majority of the chunk's placement (n / 2 + 1, marked replicas included); writes and flushes
// return at that majority, a checkpoint once every replica has answered it (a backup reads the
// checkpoint from one replica right after, which must not still be taking it); reads go to one
// replica at a time and are checked block by block. A replica that misses or fails an
// operation is marked and skipped by every later operation of this store; only a newly built
// store clears marks. Activation opens every chunk and levels lagging extents; a replica that
// fails to open or to be levelled is marked like an unreachable one, and the chunk is served by
// the majority left (Activation below).
//
// Corruption. A replica whose read returns corrupt data (a block failing its CRC-32C, or the node
// reporting corruption) is marked like any other failure, and the extents that read covered are
// remembered with the mark (corrupt_extents). Its extent versions do not show it: a flipped byte
// changes neither the flush number nor the fingerprint, so levelling alone would never touch it.
// A store built to replace this one takes the list over (inherit_corruption) before it is
// activated; its activation rewrites each listed extent on that replica from a replica that did
// not return it corrupt, with the node's own extent repair, and reads it back from that replica
// alone. Only a replica that passes serves unmarked in the new store; one that cannot be
// rewritten or still reads corrupt is marked there and listed again, so that no store reports it
// healthy while it is.
//
// Replica addresses are compared as the storage nodes they name (canonical below): a chunk must
// not name one node twice, in any spelling, and each node has one connection.
//
// Chunks that exist. The storage nodes create a chunk on its first write (and on a checkpointing
// flush), never on OpenChunk, and cannot tell an absent chunk from one without committed data.
// So for this store a chunk exists when this store created it (`create`) or when a replica holds
// committed state for it: `open` opens the chunk's sessions and then answers ChunkNotFound for a
// chunk that exists in neither sense, as the local stores do for a missing chunk. `open` never
// creates anything on a node; what activation learnt decides without a round trip, and a store
// that was not activated asks the unmarked replicas for their extent versions once (a quorum of
// them must answer). Volume::chunk_handle(i, false) therefore never creates a chunk, and a
// checkpoint covers exactly the chunks that hold data or that this store wrote.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor_agent/data/client.h"
#include "kovra/stor_agent/data/reconcile.h"
#include "kovra/stor_agent/data/volume.h"
#include "kovra/stor/chunkstore.h"

namespace kovra::stor_agent {

// One chunk's placement: replica addresses in placement order and the placement epoch.
struct ChunkReplicas {
  std::vector<kovra::stor_wire::SocketAddr> replicas;
  uint64_t epoch = 0;
};

// The address a connection to `addr` reaches: an IPv4-mapped IPv6 address ([::ffff:a.b.c.d], in
// any spelling) is the IPv4 address a.b.c.d, any other address is itself. Replica addresses are
// compared in this form, so that one storage node is one replica however its address is written;
// the store connects to each address as it was given.
inline kovra::stor_wire::SocketAddr canonical(const kovra::stor_wire::SocketAddr& addr) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.family != kovra::stor_wire::SocketAddr::Family::V6 ||
      !std::equal(kMapped.begin(), kMapped.end(), addr.octets.begin())) {
    return addr;
  }
  return kovra::stor_wire::SocketAddr::v4({addr.octets[12], addr.octets[13], addr.octets[14], addr.octets[15]},
                                          addr.port);
}

// Whether two replica addresses name the same storage node (the same canonical address).
inline bool same_node(const kovra::stor_wire::SocketAddr& a, const kovra::stor_wire::SocketAddr& b) {
  return canonical(a) == canonical(b);
}

// Orders socket addresses by family, address and port of their canonical form.
struct AddrLess {
  bool operator()(const kovra::stor_wire::SocketAddr& a, const kovra::stor_wire::SocketAddr& b) const {
    const auto ca = canonical(a), cb = canonical(b);
    return std::tie(ca.family, ca.octets, ca.port) < std::tie(cb.family, cb.octets, cb.port);
  }
};

// Orders (chunk, replica address) pairs.
struct ChunkAddrLess {
  bool operator()(const std::pair<kovra::stor::ChunkId, kovra::stor_wire::SocketAddr>& a,
                  const std::pair<kovra::stor::ChunkId, kovra::stor_wire::SocketAddr>& b) const {
    return a.first != b.first ? a.first < b.first : AddrLess()(a.second, b.second);
  }
};

// The replica client's error as a chunk store error: a fencing answer becomes Fenced with the
// node's generation and epoch, a node-reported corruption Io "downstairs reported corruption:
// {}", anything else Io with the client error's text.
kovra::stor::StorError map_client_err(const kovra::stor::ChunkId& chunk, const ClientError& error);

namespace detail {
struct RepairMarks;
struct Outstanding;
struct QuorumCall;
}  // namespace detail

class NetworkChunkStore : public kovra::stor::ChunkStore, public AbortableStore, public VolatileStore {
 public:
  using SocketAddr = kovra::stor_wire::SocketAddr;
  using ChunkId = kovra::stor::ChunkId;
  using ChunkHandle = kovra::stor::ChunkHandle;
  template <typename T>
  using Result = kovra::stor::Result<T>;

  // Connects every distinct replica address (first-seen order) and checks that each chunk has
  // a reachable majority; unreachable replicas are marked. No chunk is opened yet. A node that
  // does not answer a request within `deadline` (the ring's, VolumeRing::kDeadline unless a test
  // shortens it) counts as unreachable. A chunk that names one node twice is refused
  // (InvalidArgument) before anything is connected. The store's ring is a task of `ring_owner`:
  // stopping that ends every operation of the store at once (as `abort` does), and a store made
  // once it stops reaches no replica.
  static Result<std::shared_ptr<NetworkChunkStore>> from_placement(
      const kovra::Uuid& volume_id, uint64_t generation, std::vector<ChunkReplicas> chunks,
      std::chrono::milliseconds deadline = VolumeRing::kDeadline,
      kovra::sync::TaskGroup& ring_owner = VolumeRing::process_threads());
  ~NetworkChunkStore() override;

  // Where the number of an activation's stamp comes from (Stamping): a flush number above
  // `above` that no flush of the volume has used or will use (the volume's own numbering hands it
  // out). An error fails the activation.
  using StampNumber = std::function<Result<uint64_t>(uint64_t above)>;
  struct Stamping {
    StampNumber number;         // none: nothing is stamped
    uint64_t volume_bytes = 0;  // the volume's size: the extents of each chunk it covers (0: all)
  };

  // Activation: opens every chunk on its reachable replicas and reconciles them (reconcile.h).
  // A replica that fails to open or that the reconcile leaves out (its versions cannot be read,
  // it cannot be repaired, it disagrees with a quorum) is marked as needing repair and named in a
  // warning with its error; activation fails only when a chunk has no majority that opens and
  // agrees.
  //
  // The stamp. A replica this activation did not reach and level (down, unopened, left out) may
  // hold a flush that reached it alone, numbered above what the levelled replicas hold on some
  // extent, even one they hold nothing in. A later activation that reached it would level the
  // others from it, and a block this volume now serves could change without a write. So, with
  // `stamping`, every chunk whose placement was not reached and levelled whole has every extent
  // the volume covers stand on its levelled replicas, contents unchanged, at one flush number
  // from `stamping.number` (above every number any replica reported, and so above every number
  // sent before), before activation returns: a Flush with `extent_limit` set, which a storage node
  // takes as "every extent below it stands at this flush unless its own commit is newer" (one
  // record per chunk on the node, whatever the volume's size; a node of an older version ignores
  // it and commits nothing). A quorum of the chunk's placement must take it (a replica that fails
  // it is marked); every later quorum shares a replica with that one, so the levelled contents
  // stay the most advanced until a flush changes them. A chunk whose every replica was levelled
  // needs no stamp, unless a replica's extent was behind the most advanced version with the same
  // blocks (its fingerprint equal: that version came from a stamp): such an extent is not
  // repaired but levelled by stamping the chunk on every levelled replica, which costs a record
  // per chunk where a repair moves the extent's data; what a stamp leaves behind (a node that
  // takes no stamps) is repaired afterwards as before. Without `stamping` every lagging extent is
  // repaired.
  //
  // Afterwards flush_seed() is the highest flush number any replica reported or the stamp used,
  // and extents_with_data() the number of extents whose most advanced replica holds committed
  // blocks.
  Result<void> activate(const Stamping& stamping);
  Result<void> activate() { return activate(Stamping{}); }
  // Chunks the last activation stamped.
  uint64_t chunks_stamped() const { return chunks_stamped_.load(); }
  uint64_t flush_seed() const { return flush_seed_.load(); }
  uint64_t extents_with_data() const { return extents_with_data_.load(); }
  uint64_t generation() const { return generation_; }
  const kovra::Uuid& volume_id() const { return volume_id_; }

  // Every chunk has more than half of its placement on distinct nodes that are unmarked and whose
  // connection is alive.
  bool has_write_quorum() const;
  size_t needs_repair_count() const;
  // Distinct replica addresses of the placement, and those of them whose connection is alive.
  size_t expected_replicas() const;
  size_t live_replicas() const;
  bool is_marked(const ChunkId& chunk, const SocketAddr& addr) const;
  // Returns once every late-reply collector of this store has finished.
  void quiesce_background();
  // Ends the store's I/O for good: every operation waiting on a replica fails at once, and so
  // does every later one (its connections are closed). Returns without waiting.
  void abort_io() override;
  // Drops every write no flush has committed: each open chunk's sessions are closed (a storage
  // node drops what a session holds uncommitted when it closes, and a connection takes its
  // requests in order, so no later request of this store meets those writes) and opened again,
  // and the chunk's unflushed and outstanding writes are forgotten. A replica that does not open
  // again is marked; fails when a chunk has no majority open afterwards. The caller makes sure no
  // write, flush or read of the store runs meanwhile (Volume's gate, held exclusively).
  kovra::stor::Result<void> discard_unflushed() override;

  // The (chunk, replica) pairs that returned corruption, with the extents to rewrite on each:
  // those marked by this store's reads, and those taken over from an earlier store that this
  // store's activation has not rewritten yet.
  using CorruptExtents = std::map<std::pair<ChunkId, SocketAddr>, std::set<uint32_t>, ChunkAddrLess>;
  CorruptExtents corrupt_extents() const;
  // Takes over `from`'s corrupt extents (a store of the same volume that this one replaces), for
  // activation to rewrite and read back. Call before activate().
  void inherit_corruption(const NetworkChunkStore& from);

  Result<uint32_t> idx_of(const ChunkId& chunk) const;
  Result<kovra::stor_wire::SessionId> session_of(const ChunkId& chunk, const SocketAddr& addr) const;
  Result<DownstairsClient*> client_of(const SocketAddr& addr);

  // ChunkStore, in slot order.
  // Records that the chunk exists; the nodes create it on its first write.
  Result<void> create(const ChunkId& chunk, uint64_t size_bytes) override;
  // Opens the chunk's sessions on a majority; ChunkNotFound when the chunk does not exist (above).
  Result<ChunkHandle> open(const ChunkId& chunk) override;
  Result<void> close(const ChunkHandle& handle) override;
  Result<void> delete_chunk(const ChunkId& chunk) override;
  Result<std::vector<kovra::stor::BlockWithCtx>> read(const ChunkHandle& handle, uint64_t start_block,
                                                     uint32_t count) override;
  // The verified read with its blocks where the replies' data lies, no copy: one run, or one
  // run per part of a read spread over several replicas. CRCs are not given.
  Result<std::vector<kovra::stor::ReadRun>> read_runs(const ChunkHandle& handle, uint64_t start_block,
                                                      uint32_t count) override;
  Result<void> write(const ChunkHandle& handle, uint64_t start_block,
                     const std::vector<kovra::stor::BlockWithCtx>& blocks) override;
  Result<void> write_unwritten(const ChunkHandle& handle, uint64_t start_block,
                               const std::vector<kovra::stor::BlockWithCtx>& blocks) override;
  Result<void> flush(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number) override;
  Result<void> discard(const ChunkHandle& handle, uint64_t start_block, uint32_t count) override;
  Result<std::vector<kovra::stor::ExtentVersion>> extent_versions(const ChunkHandle& handle) override;
  Result<kovra::stor::ExtentImage> read_for_repair(const ChunkHandle& handle, uint32_t extent) override;
  Result<void> write_repair(const ChunkHandle& handle, uint32_t extent, kovra::stor::ExtentImage image) override;
  Result<void> snapshot(const ChunkHandle& handle, const kovra::stor::SnapId& snap, uint64_t at_flush) override;
  Result<void> checkpoint(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                          const kovra::stor::SnapId& snap) override;
  Result<ChunkHandle> open_snapshot(const ChunkId& chunk, const kovra::stor::SnapId& snap) override;
  Result<void> delete_snapshot(const ChunkId& chunk, const kovra::stor::SnapId& snap) override;
  Result<void> clone(const ChunkId& source, const kovra::stor::SnapId& snap, const ChunkId& target) override;
  Result<std::vector<uint64_t>> extent_commit_seqs(const ChunkHandle& handle) override;
  Result<kovra::stor::Usage> usage(const ChunkHandle& handle) override;
  Result<kovra::stor::ScrubReport> scrub(const ChunkHandle& handle) override;
  std::optional<kovra::stor::ReplicaHealth> replica_health() const override;
  // Each write as write or write_unwritten would do it, all queued to the replicas before the
  // first majority is awaited (in flight together); a write whose data has an owner is sent from
  // where it lies (one buffer for every replica, no copy), and given CRC-32Cs are used rather
  // than computed again.
  void write_batch(std::span<kovra::stor::BatchWrite> writes) override;

  // Packs blocks for the wire: their bytes back to back and one context each (CRC-32C, and the
  // encryption context when it is not all zero).
  static std::pair<kovra::stor_wire::Bytes, std::vector<kovra::stor_wire::BlockCtx>> to_wire(
      const std::vector<kovra::stor::BlockWithCtx>& blocks);

 private:
  struct ReplicaRead;
  struct ReadPass;

  NetworkChunkStore() = default;

  // A write queued to every unmarked replica, its majority still to be awaited.
  struct QueuedWrite {
    std::shared_ptr<detail::QuorumCall> call;
    size_t replicas = 0;
  };
  // The volume's ring (every client's), or nullptr without clients.
  VolumeRing* ring() const;
  // `data` is shared by the requests of every replica.
  Result<void> write_path(const ChunkHandle& handle, uint64_t start_block, kovra::stor_wire::Bytes data,
                          std::vector<kovra::stor_wire::BlockCtx> ctxs, bool unwritten);
  Result<QueuedWrite> queue_write(const ChunkHandle& handle, uint64_t start_block, kovra::stor_wire::Bytes data,
                                  std::vector<kovra::stor_wire::BlockCtx> ctxs, bool unwritten);
  Result<void> flush_path(const ChunkHandle& handle, uint64_t flush_number, uint64_t gen_number,
                          std::optional<kovra::stor::SnapId> snap);
  // Waits for a majority of n (a checkpoint: for every reply); leaves later replies to a
  // background collector.
  Result<void> quorum_ack(const std::shared_ptr<detail::QuorumCall>& call, const char* op, size_t n);
  void mark(const ChunkId& chunk, const SocketAddr& addr);
  // Opens the chunk on every unmarked replica without a session; the handle once a majority is open.
  Result<ChunkHandle> open_sessions(const ChunkId& chunk, uint32_t idx);
  // Whether the chunk exists, asking the replicas when it is not known yet.
  Result<bool> exists(const ChunkId& chunk, uint32_t idx);
  void set_known(const ChunkId& chunk, bool exists);
  std::optional<SocketAddr> dialled_repair_addr(const SocketAddr& addr, const DownstairsClient& client) const;
  // Opens chunk `idx` and reconciles its replicas (reconcile.h), marking those left out; the
  // outcome and the replicas levelled, in placement order.
  struct LevelledChunk {
    ReconcileOutcome outcome;
    std::vector<SocketAddr> levelled;
  };
  Result<LevelledChunk> level_chunk(uint32_t idx, bool level_equal_by_stamp);
  // Commits extents [0, extents) of chunk `idx` on `levelled` at `flush_number` (activate's stamp).
  // `required`: a replica that fails it is marked, and it fails when fewer than a quorum of the
  // placement take it; otherwise (it only levels replicas behind in their version, which a repair
  // levels as well) failures are only logged.
  Result<void> stamp(uint32_t idx, const std::vector<SocketAddr>& levelled, uint64_t flush_number, uint32_t extents,
                     bool required);

  // Verified reads, in steps. read() runs passes until one decides the read; a pass asks every
  // unmarked replica once, starting at the next one in turn (read_pass), and stops at the first
  // that serves or refuses the read; asking one replica is one Read request that depends on the
  // writes the replica has not answered yet (read_from), whose reply is checked block by block
  // against its CRC-32C (check_read_reply) or whose failure is classified (read_failed). A
  // replica that returns corrupt data is marked and the read fails after the pass; a dep-gated
  // replica makes the read try another pass, at most kMaxReadPasses in all.
  ReadPass read_pass(const ChunkId& chunk, const std::vector<SocketAddr>& replicas, uint64_t start_block,
                     uint32_t count, uint32_t attempt, std::optional<kovra::stor::StorError>& last);
  ReplicaRead read_from(const ChunkId& chunk, const SocketAddr& addr, uint64_t start_block, uint32_t count,
                        uint32_t attempt);
  // What a Read's reply (or its failure) means for the read.
  ReplicaRead read_answer(const ChunkId& chunk, const SocketAddr& addr, uint64_t start_block, uint32_t count,
                          ClientResult<kovra::stor_wire::Message> reply, uint32_t attempt);
  // A read of at least two parts of kSpreadMinBlocks blocks, while two or more replicas can
  // serve it and no more reads are in flight on the store than the chunk has replicas (busy
  // replicas gain nothing from more, smaller requests), is split over them, one part from each,
  // all asked at once, so that their disks and connections work side by side. It answers when
  // every part was served or when one answer ends the read (a fence); anything else (a replica
  // read around, dep-gated) leaves the whole read to the passes, which ask one replica at a
  // time, the spread counting as part of the first (`marked`: a part marked the replica it
  // asked).
  std::optional<Result<std::vector<kovra::stor::ReadRun>>> read_spread(const ChunkId& chunk,
                                                                       const std::vector<SocketAddr>& replicas,
                                                                       uint64_t start_block, uint32_t count,
                                                                       bool& marked);
  // Sends every request and waits for all their replies, taking replies off the ring's
  // connections on this thread while nobody else does.
  std::vector<ClientResult<kovra::stor_wire::Message>> ask_all(
      std::vector<std::pair<DownstairsClient*, kovra::stor_wire::Message>> asks);
  ReplicaRead check_read_reply(const ChunkId& chunk, const SocketAddr& addr, uint64_t start_block, uint32_t count,
                               const kovra::stor_wire::ReadAck& ack);
  ReplicaRead read_failed(const ChunkId& chunk, const SocketAddr& addr, uint64_t start_block, uint32_t count,
                          const ClientError& error, uint32_t attempt);
  // Reads `extent` back from one replica alone after its rewrite: nothing when every block comes
  // back whole, what was wrong otherwise.
  std::optional<std::string> read_back(const ReconcileReplica& replica, uint32_t extent);
  // Whether two replicas hold the same contents in `extent` (reconcile.h's SameContents), read
  // from each in pieces of 4 MiB, every piece checked as read_back checks it.
  std::expected<bool, std::string> same_contents(const ReconcileReplica& a, const ReconcileReplica& b,
                                                 uint32_t extent);
  // Blocks [at, at + count) of one replica's chunk, read by the reconcile: the reply, or what was
  // wrong (an error, a misshapen reply, a block that fails its CRC-32C; the range not named).
  std::expected<kovra::stor_wire::ReadAck, std::string> read_piece(const ReconcileReplica& replica, uint64_t at,
                                                                  uint32_t count);

  // ---- State, and what guards it.
  //
  // Fixed at construction, read without a lock: clients_, chunk_index_, chunks_, volume_id_,
  // generation_. The clients queue onto their VolumeRing, which has its own locking.
  // Atomics, no lock: next_job_, flush_seed_, extents_with_data_ and chunks_stamped_ (written by activate),
  // read_cursor_, reads_in_flight_.
  //
  //   sessions_mu_         sessions_
  //   needs_repair_->mu    the marks (shared with the late-reply collectors, which add marks after
  //                        the operation that queued them has returned), the corrupt extents of
  //                        marked pairs and the inherited ones still to rewrite
  //   unflushed_mu_        unflushed_jobs_
  //   outstanding_->mu     the outstanding write jobs (shared with the collectors)
  //   background_mu_       background_
  //   known_mu_            known_
  //   QuorumCall::mu       one write's or flush's replies: pending count, queued results, detached
  //   submit_lock_         no data: held while one write or flush is queued to every replica of
  //                        its chunk, so that all nodes see the store's writes and flushes in the
  //                        same order and a flush names only writes queued before it
  //
  // Lock order, outer first (a lock is only taken while holding locks before it):
  //   submit_lock_ -> background_mu_ -> QuorumCall::mu -> the leaves
  // The leaves, sessions_mu_, unflushed_mu_, outstanding_->mu, needs_repair_->mu and known_mu_,
  // are each held only around their own lookup or update, never two at once. QuorumCall::mu is taken by
  // whichever thread takes a reply off its connection (the ring thread, or a caller waiting in
  // quorum_ack, which holds no lock of this store meanwhile), or on the submitting thread, under
  // submit_lock_, when the ring is gone. No lock is held while waiting for a reply except QuorumCall::mu inside its
  // condition wait, and the ring's locks are never taken around a call into this store.
  std::vector<std::pair<SocketAddr, DownstairsClient>> clients_;
  std::map<ChunkId, uint32_t> chunk_index_;
  std::vector<ChunkReplicas> chunks_;
  mutable std::mutex sessions_mu_;
  std::map<std::pair<ChunkId, SocketAddr>, kovra::stor_wire::SessionId, ChunkAddrLess> sessions_;
  std::shared_ptr<detail::RepairMarks> needs_repair_;
  std::mutex unflushed_mu_;
  std::map<ChunkId, std::vector<uint64_t>> unflushed_jobs_;
  std::shared_ptr<detail::Outstanding> outstanding_;
  std::mutex background_mu_;
  std::vector<std::shared_ptr<detail::QuorumCall>> background_;
  kovra::Uuid volume_id_;
  uint64_t generation_ = 0;
  std::atomic<uint64_t> next_job_{1};
  std::atomic<uint64_t> flush_seed_{0};
  std::atomic<uint64_t> extents_with_data_{0};
  std::atomic<uint64_t> chunks_stamped_{0};
  std::atomic<uint64_t> read_cursor_{0};
  std::atomic<uint32_t> reads_in_flight_{0};  // verified reads running; read_spread splits only while few are
  std::mutex submit_lock_;
  // Per chunk: whether it exists (created by this store, or committed state on a replica), once
  // known. Guarded by known_mu_, a leaf.
  std::mutex known_mu_;
  std::map<ChunkId, bool> known_;
};

}  // namespace kovra::stor_agent
