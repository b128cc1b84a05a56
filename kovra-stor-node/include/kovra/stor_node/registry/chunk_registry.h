// ChunkRegistry: the process-wide record of which chunks are in use on this node.
// Every replica connection, the control service and cold restores share one. It
// counts open sessions per chunk, holds the control service's exclusive claims, and
// keeps each chunk's current fencing pair (generation, epoch): the pair of the last
// open that passed the fence check. Pairs live in memory only and never go down.
//
// It also orders the sessions that work on a chunk's files. Every replica connection has an
// engine of its own, and an engine keeps its own copy of each open chunk's index, so two of
// them working on one chunk in turn would each overwrite what the other has committed. Hence:
// - a request works on a chunk only while it holds the chunk's turn (take_turns), so no two
//   requests of different connections (nor a request and a cold restore) touch the chunk's files
//   at once;
// - the chunk's files belong to the latest-opened writable session that has used them
//   (use_store); an earlier writable session of the chunk is refused from then on (superseded),
//   even with an equal fencing pair, since its engine's copy of the index no longer matches the
//   files. A newer session loads the chunk afresh from what is committed on disk;
// - a read-only session supersedes no one: it loads the chunk again whenever a writable session
//   has used it since its last load.
// This is what lets a volume be attached again at the same generation (a restarted agent, a
// rebuilt replica set) while a node is still applying the previous attachment's queued requests.
//
// Checkpoints have holds of their own, apart from sessions and claims (a backup reads a checkpoint
// of a chunk that sessions serve): a rollback or a backup holds each checkpoint it reads for
// reading, and a removal (DeleteCheckpoint, a peer's CheckpointDrop) holds the checkpoint alone.
// Neither waits for the other: a removal is refused while the checkpoint is read, and a reader is
// refused while it is being removed, so no reader ever sees a checkpoint's files go from under it.
//
// Last, it keeps the repair peers that the node agent's last keep-set names for each chunk: the
// hosts whose checkpoint drops the repair port honours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kovra/stor_node/registry/deleted_takes.h"
#include "kovra/stor_node/registry/store_history.h"
#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_wire/message.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_node {

// What an exclusive claim of the control service is for; an open refused for a claim names it.
enum class ClaimKind {
  Rollback,    // an in-place rollback to a checkpoint (or the completion of an interrupted one)
  Checkpoint,  // a checkpoint taken on the chunk's files directly
  Reclaim,     // removal of a chunk the keep-set no longer names
};

struct ChunkUse {
  uint64_t open = 0;     // sessions on all connections that have the chunk open
  bool claimed = false;  // exclusive claim of the control service
  ClaimKind claim = ClaimKind::Rollback;  // what the claim is for, while `claimed`
};

struct FencePair {
  uint64_t generation = 0;
  uint64_t epoch = 0;
  friend bool operator==(const FencePair&, const FencePair&) = default;
};

class ChunkRegistry {
 public:
  enum class OpenRefusal { Claimed, Fenced };
  struct Refused {
    OpenRefusal why;
    kovra::stor_wire::FenceReason reason = kovra::stor_wire::FenceReason::StaleGeneration;
    FencePair current;
    ClaimKind claim = ClaimKind::Rollback;  // the claim that holds the chunk (Claimed)
  };

  // Counts a new session on `chunk` after the claim and fence checks. A claimed chunk
  // is refused without counting; a stale pair (lower generation, or equal-or-higher
  // generation with a lower epoch) is refused and the count undone. A passing pair
  // becomes the chunk's current pair.
  std::optional<Refused> open_session(const kovra::ChunkId& chunk, FencePair pair);

  // The fence check of a session opened with `pair`: nullopt when it passes.
  std::optional<Refused> check_fence(const kovra::ChunkId& chunk, FencePair pair) const;

  // One session of the chunk ended. Never goes below zero.
  void release(const kovra::ChunkId& chunk);
  // Claims the chunk for `kind` when no session has it open and nobody holds a claim.
  bool try_claim_exclusive(const kovra::ChunkId& chunk, ClaimKind kind = ClaimKind::Rollback);
  void release_exclusive(const kovra::ChunkId& chunk);
  // True while the chunk is open in any session or claimed.
  bool is_open(const kovra::ChunkId& chunk) const;
  // True while the control service holds the chunk's exclusive claim.
  bool is_claimed(const kovra::ChunkId& chunk) const;
  // True while the control service holds the chunk's exclusive claim for `kind`.
  bool is_claimed_for(const kovra::ChunkId& chunk, ClaimKind kind) const;

  // A number for a newly opened session: later opens get larger numbers.
  uint64_t next_serial();

  // The turns of a set of chunks, held until destroyed.
  class Turns {
   public:
    Turns() = default;
    Turns(Turns&& other) noexcept;
    Turns& operator=(Turns&& other) noexcept;
    ~Turns();

   private:
    friend class ChunkRegistry;
    Turns(ChunkRegistry* registry, std::vector<kovra::ChunkId> chunks);
    ChunkRegistry* registry_ = nullptr;
    std::vector<kovra::ChunkId> chunks_;
  };
  // Waits until no one else holds the turn of any of `chunks`, then holds them all. Turns are
  // taken in one order by everyone, so holders of several never wait on each other in a ring.
  // Held only for the length of one request (or one batch of them) on a connection thread, or of
  // one extent's write (or the removal of a partial copy) by a cold restore. `who` says what
  // takes them (a request and its peer): a taker that has waited kSlowTurn is named in a WARN
  // event (target kovra_stor_node::registry) with the chunk and what has held its turn since when.
  Turns take_turns(std::vector<kovra::ChunkId> chunks, std::string_view who = {});
  static constexpr std::chrono::seconds kSlowTurn{2};
  // Whether a later-opened writable session than `serial` has used the chunk's files.
  bool superseded(const kovra::ChunkId& chunk, uint64_t serial) const;
  // Session `serial` works on the chunk's files (the caller holds the chunk's turn). Gives the
  // number of uses by writable sessions so far, counting this one: a read-only session whose
  // copy of the chunk was loaded at another count loads it again.
  uint64_t use_store(const kovra::ChunkId& chunk, uint64_t serial, bool read_only);

  // One checkpoint of one chunk.
  struct CheckpointRef {
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    friend auto operator<=>(const CheckpointRef&, const CheckpointRef&) = default;
  };
  // Holds on checkpoints, given back when destroyed.
  class CheckpointHold {
   public:
    CheckpointHold() = default;
    CheckpointHold(CheckpointHold&& other) noexcept;
    CheckpointHold& operator=(CheckpointHold&& other) noexcept;
    ~CheckpointHold();

   private:
    friend class ChunkRegistry;
    CheckpointHold(ChunkRegistry* registry, std::vector<CheckpointRef> refs, bool removal);
    ChunkRegistry* registry_ = nullptr;
    std::vector<CheckpointRef> refs_;
    bool removal_ = false;
  };
  // Holds every checkpoint of `refs` for reading (several readers may hold one), or none: the
  // first one that is being removed is given instead.
  std::expected<CheckpointHold, CheckpointRef> hold_for_reading(std::vector<CheckpointRef> refs);
  // Holds the checkpoint for its removal, unless it is being read or removed already.
  std::optional<CheckpointHold> hold_for_removal(const CheckpointRef& ref);

  // The repair peers of each chunk, as the last keep-set names them; replaces the previous set.
  void set_repair_peers(std::unordered_map<kovra::ChunkId, std::vector<kovra::stor_wire::SocketAddr>> peers);
  // Whether the last keep-set names a repair peer of `chunk` on `host`'s address (the ports are
  // not compared; an IPv4-mapped IPv6 address is its IPv4 address).
  bool is_repair_peer(const kovra::ChunkId& chunk, const kovra::stor_wire::SocketAddr& host) const;

  // The flushes' takes whose checkpoints peers deleted (registry/deleted_takes.h): set once the
  // store is this process's; none before (a peer's drop that names one is then refused, and a
  // checkpointing flush keeps its copy as ever).
  void set_deleted_takes(std::shared_ptr<DeletedFlushTakes> takes);
  std::shared_ptr<DeletedFlushTakes> deleted_takes() const;

  // What the store can show of the chunks it lacks (registry/store_history.h): set once the store
  // is this process's; none before (every chunk it lacks is then one it cannot show it never
  // held, and a chunk cannot be made).
  void set_history(std::shared_ptr<StoreHistory> history);
  std::shared_ptr<StoreHistory> history() const;

  // Whether the last keep-set names `chunk`: this node is to hold a copy of it.
  bool named_by_keep_set(const kovra::ChunkId& chunk) const;

  // What the running cold restore of `chunk` waits for ("waits for ... since ..."), which the
  // refusals of the chunk's use quote; cleared when the restore ends.
  void set_restore_status(const kovra::ChunkId& chunk, std::string status);
  void clear_restore_status(const kovra::ChunkId& chunk);
  std::optional<std::string> restore_status(const kovra::ChunkId& chunk) const;

  // For tests and diagnostics.
  uint64_t open_count(const kovra::ChunkId& chunk) const;
  std::optional<FencePair> current_pair(const kovra::ChunkId& chunk) const;

 private:
  mutable std::shared_mutex fences_mu_;
  std::unordered_map<kovra::ChunkId, FencePair> fences_;
  mutable std::shared_mutex uses_mu_;
  std::unordered_map<kovra::ChunkId, ChunkUse> uses_;

  struct StoreUse {
    bool busy = false;    // a request holds the chunk's turn
    std::string holder;   // what holds it (take_turns' `who`), and since when
    std::chrono::steady_clock::time_point since;
    uint64_t latest = 0;  // serial of the latest-opened writable session that has used the files
    uint64_t uses = 0;    // uses by writable sessions
  };
  void give_back(const std::vector<kovra::ChunkId>& chunks);
  mutable std::mutex store_mu_;
  std::condition_variable turn_free_;
  std::unordered_map<kovra::ChunkId, StoreUse> store_uses_;
  uint64_t next_serial_ = 1;

  mutable std::mutex deleted_takes_mu_;
  std::shared_ptr<DeletedFlushTakes> deleted_takes_;
  std::shared_ptr<StoreHistory> history_;  // under deleted_takes_mu_

  struct CheckpointUse {
    uint32_t readers = 0;
    bool removing = false;
  };
  void give_back(const std::vector<CheckpointRef>& refs, bool removal);
  std::mutex checkpoints_mu_;
  std::map<CheckpointRef, CheckpointUse> checkpoint_uses_;  // only checkpoints held now

  mutable std::mutex peers_mu_;
  std::unordered_map<kovra::ChunkId, std::vector<kovra::stor_wire::SocketAddr>> repair_peers_;

  mutable std::mutex restores_mu_;
  std::unordered_map<kovra::ChunkId, std::string> restore_status_;
};

}  // namespace kovra::stor_node
