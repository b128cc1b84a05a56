// CheckpointDrops: the copies of deleted checkpoints that this node asks its peers to drop, until
// they have.
//
// DeleteCheckpoint removes a checkpoint from this node's chunks and asks each chunk's other
// replicas (the repair peers the keep-set names) to drop theirs over the repair side channel. A
// peer may refuse for a passing reason (a rollback or a backup reads its copy, a checkpoint
// operation holds the chunk, it has not been told its keep-set yet) or be out of reach. Such a
// drop stays on the list and is asked again, backing off from `first_retry` to `max_retry`
// between tries, until the peer has no copy covered by a delete (it dropped it, or has none),
// until the peer's copy is a take the delete cannot be shown to cover (which stays), or until
// the keep-set no longer names the peer as a replica of the chunk (the peer then no longer holds
// the chunk, as it reclaims it with its checkpoints, or no longer takes this node's word for it).
// A peer the keep-set names again on another port of the same host is asked there.
//
// Takes: one checkpoint id names different takes over time, and a drop may reach a peer long
// after its delete, when the checkpoint has been taken again there. A take is named by the
// request that made it (registry/checkpoint.h): a checkpointing flush is the same take on every
// replica that took it, a TakeCheckpoint take is one node's own. A drop removes a copy only when
// the copy's take identity shows it is a take the delete covers:
// - a take this drop knows (`takes`): the one this node's own copy was (a flush's, so the peer's
//   copy of that flush is the same take), the takes that copy refused, what a peer answered while
//   the delete itself asked it (its own copy, and a flush's take another peer answered);
// - a flush's take this node's own records name as deleted (registry/deleted_takes.h);
// - a copy with no witness at all (a take that never completed).
// Nothing else ever removes a copy: no clock, boot record or elapsed time (a host can be paused,
// restored from a snapshot or moved with its store, and no count of time it keeps survives all of
// that). A copy that none of these names stays: when the peer's copy is another take than the one
// it showed after the delete (`seen`), it was taken after the delete and the drop ends quietly;
// any other copy no identity orders is kept, and this node says so once at WARN, naming the chunk,
// the checkpoint and the take and what removes it (deleting the checkpoint again here, which
// covers the copy the peer then answers, when nobody took it again), and stops asking about it.
// A take learned while a try was under way (another peer's answer showed it covered) is looked
// up again before a drop ends: a copy of it is asked again at once, never left.
//
// A flush's take found covered (a peer answered it while the delete asked, or it was shown older)
// is that take on every replica, this node included: before the peer is asked to drop it, this
// node remembers it (registry/deleted_takes.h) and drops its own copy of it, and the drop of every
// other peer of the chunk learns it (one whose drop was done is listed again, named for that take
// alone), all saved; so a kill at any point leaves a list that finishes the job (this node's own
// copies of remembered takes are looked for again when the retry loop starts). A drop that ended
// "no copy" while a take was learned is asked again to name it.
//
// Late flushes: a checkpointing flush is one take on every replica, and it may reach a replica
// after the delete (held back in the network or behind a slow disk). The drop names each flush's
// take it covers to the peer even when the peer holds no copy (or has just dropped it); the peer
// remembers it as deleted (repair/repair.h) and a checkpointing flush of that take that arrives
// later keeps no copy. So a delete's OK covers the copies its flushes could still leave. So do the
// takes this node's own copy refused as a re-take at another flush before the delete (its witness
// keeps them, registry/checkpoint.h): the delete names them too.
// The peer drops a copy only while it is still the take the drop names (repair/repair.h).
//
// Deletes of one copy are one state: each delete adds the takes it knows and moves the drop's
// delete moment on (the later delete covers every take before it); a try looks at what the drop
// was when it began, and its finding ends the drop only if no later delete listed the copy
// meanwhile (that delete's own try answers for it). A delete's own try always asks the peer, and
// its answer to the delete is what that try found: the copy is gone only when the peer answered
// that it holds none (any more); a copy taken while it was being dropped stays and is reported.
//
// The list survives restarts: it is saved in "<store>/.checkpoint-drops" (replaced crash-safely),
// with each drop's delete moment, known takes and the copy seen after the delete, before a drop
// is first asked and whenever one changes or leaves it, so a node restarted before its retries
// finished still removes the copies. A drop whose saving fails is not kept (`add` tells its
// caller, who keeps its own copy so that the delete is asked for again); a list that could not be
// saved after drops left it is saved again by the retry loop until that succeeds. It holds at most
// `kMaxDrops` drops and `kMaxTakes` takes per drop (bounded memory and file); a drop that finds it
// full is not kept, and its caller is told; a take that finds its drop full pushes out one from
// the middle (the oldest takes are those of a peer that was down since, the newest those of a
// peer that keeps taking again), with a warning. A drop without the moment of its delete (saved by
// an earlier version, or listed again for a learned take) removes only copies of the takes it
// names; any other copy that was answered "taken" stays (left for the checkpoint's next delete).
// Lists saved by earlier versions are read, the moments of their deletes passed over. The moment
// field is written as "-", so that an earlier version that reads the list removes by identity
// alone too.
//
// Tries: the peers of one try are asked at once, each on a connection of its own (at most
// `kMaxAskers` at a time, on threads the try owns and joins), and the whole try ends within one
// bound (the repair limits' connect and I/O time): what a peer has not answered by then counts
// as not done.
//
// Identity: a peer honours a drop only from a host its keep-set names as a repair peer of the
// chunk, comparing the connection's source address. Keep-sets name repair addresses, so every
// drop connection leaves from this node's repair host (`source`, the repair address without
// its port; none when that is the wildcard address, which leaves the choice to the kernel).
//
// Threading: every member may be called from any thread. `run` is the retry loop, run by its
// owner on a task and ended by that task's stop token; a raised token also ends a try under way
// (its connects and its exchanges). `try_now` runs on its caller's thread (and threads of its
// own). Tries of both may overlap on one drop, which the peer answers the same way twice. The
// list's mutex is never held across network I/O; it is held across the file's replacement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_node {

inline constexpr std::string_view kCheckpointDropsFile = ".checkpoint-drops";

// How long a drop that is not done waits before it is asked again: `first` after the first try,
// doubling after each further one, at most `max`.
struct CheckpointDropRetry {
  std::chrono::milliseconds first{500};
  std::chrono::milliseconds max{15000};
};

class CheckpointDrops {
 public:
  static constexpr size_t kMaxDrops = 4096;
  // Peers asked at once by one try.
  static constexpr size_t kMaxAskers = 16;
  // The largest saved list read at start: far more than kMaxDrops lines take.
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;
  // Takes known of one drop.
  static constexpr size_t kMaxTakes = 16;

  // One peer's copy of one checkpoint of one chunk, to be dropped if it is a take a delete covers,
  // with what this node knows of it.
  struct Drop {
    kovra::stor_wire::SocketAddr peer;
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    // Takes of the copy that a delete covers (see Takes).
    std::vector<TakeId> takes;
    // The copy as the peer showed it after the latest delete, when it was not shown older.
    std::optional<TakeId> seen;
    // The same copy: what is known of it is not compared.
    friend bool operator==(const Drop& a, const Drop& b) {
      return a.peer == b.peer && a.chunk == b.chunk && a.checkpoint == b.checkpoint;
    }
  };
  // A drop that is not done, and why; `kept` says whether it stays on the list to be asked again.
  // `later_take`: the peer's copy is a take made after the delete, which stays (the drop has
  // ended). `kept`: false also for a copy no identity shows covered, which stays (named at WARN).
  struct NotDone {
    Drop drop;
    std::string why;
    bool kept = true;
    bool later_take = false;
  };
  using Retry = CheckpointDropRetry;
  // The repair peers of each chunk, as the keep-set names them.
  using Peers = std::unordered_map<kovra::ChunkId, std::vector<kovra::stor_wire::SocketAddr>>;

  // `registry`: this node's (its deleted takes and its copies' turns), for the part of a learned
  // take that is this node's own; none (tests): that part is left out.
  CheckpointDrops(std::filesystem::path store_dir, std::optional<kovra::stor_wire::SocketAddr> source,
                  RepairLimits limits = {}, Retry retry = {}, std::shared_ptr<ChunkRegistry> registry = nullptr);

  // Replaces the list with the saved one (none saved: empty). Lines that cannot be read are
  // skipped, counted in one WARN that shows the first few; every loaded drop is due at once.
  // An error (naming the file, saying what to do) when the file is no regular file, is larger
  // than kMaxFileBytes or cannot be read: the list is then left as it was.
  std::expected<void, std::string> load();
  // Removes the temporary files that saves interrupted by a crash left in the store directory.
  // Call once this process holds the store.
  void remove_stale_saves();

  // The keep-set changed: drops whose peer it no longer names for the chunk leave the list (a
  // peer named on another port of the same host is asked there). Until the first call nothing
  // leaves the list for this reason.
  void set_peers(const Peers& peers);

  // A delete: puts the drops on the list (saved before return) and gives those that could not be
  // kept: the list was full, or could not be saved (then none of the new ones is kept). A drop
  // already on the list gains the takes this one knows and the later delete's moment. The retry
  // loop leaves a new drop alone for `first_retry`, the time its caller has to ask.
  std::vector<NotDone> add(const std::vector<Drop>& drops);
  // The delete's own try: asks for the drops now, the peers at once, and gives those that are not
  // done (`kept`: on the list, to be asked again). What a peer answers is taken as seen at the
  // delete: that copy is covered. A flush's take one peer answered is this node's and the chunk's
  // other peers' too (see above): those that were done before it was known are asked again in
  // this try, a few rounds at most.
  std::vector<NotDone> try_now(const std::vector<Drop>& drops, std::stop_token stop = {});

  // The retry loop: asks for every drop that is due, grouped by peer, and waits for the next one
  // (or a new drop, or a keep-set) until `stop` is raised.
  void run(std::stop_token stop);

  // The drops on the list, in the list's order.
  std::vector<Drop> pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  // One try's outcome for one drop.
  struct Outcome {
    // Dropped: the peer holds no copy (any more). LaterTake: its copy is a take made after the
    // delete. Kept: its copy is a take no identity shows the delete covers, which stays (named at
    // WARN). Failed: not asked, not answered, or refused.
    enum class Kind { Dropped, LaterTake, Kept, Failed };
    Kind kind = Kind::Failed;
    std::string why;      // all but Dropped
    bool broken = false;  // Failed: the connection is of no further use
    // The copy the peer first answered in this try, and whether it was found covered.
    std::optional<TakeId> seen;
    bool covered = false;
  };
  using Outcomes = std::vector<Outcome>;
  // What a try asks about one drop: the drop as it was when the try began.
  struct Asked {
    Drop drop;
    uint64_t version = 0;    // the entry's, when the try began (0: not on the list)
    bool at_delete = false;  // the delete's own try
  };
  struct Entry {
    Drop drop;
    uint64_t version = 1;     // one more for each delete that listed it
    Clock::time_point due{};  // the next try by `run`
    uint32_t failures = 0;
    uint32_t trying = 0;              // tries under way; `run` leaves such a drop alone
    std::optional<Outcome> finished;  // done: kept until no try is under way
  };
  // This node's own copy of a take a delete covers, that could not be removed yet.
  struct OwnCopy {
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    TakeId take;
    Clock::time_point due{};
    uint32_t failures = 0;
  };
  // The list's order: by chunk and checkpoint, so that the drops of one copy's chunk are together.
  using Key = std::tuple<kovra::ChunkId, kovra::Uuid, std::string>;

  // The drops of one try, grouped by peer.
  using ByPeer = std::vector<std::pair<kovra::stor_wire::SocketAddr, std::vector<Asked>>>;
  // Whether a drop is still to be sent, looked at just before it is.
  using Wanted = std::function<bool(const Asked&)>;

  static Key key_of(const Drop& drop);
  // Asks `peer` for every drop of `asked` (all of that peer) on one connection.
  Outcomes ask(const kovra::stor_wire::SocketAddr& peer, const std::vector<Asked>& asked, std::stop_token stop,
               const Wanted& wanted);
  // Asks every peer of `by_peer` at once (see Tries above); one Outcomes per peer.
  std::vector<Outcomes> ask_all(const ByPeer& by_peer, std::stop_token stop, const Wanted& wanted);
  // Asks `conn`'s peer about one drop.
  Outcome ask_one(RepairConn& conn, const Asked& asked);
  // Whether `take` of the drop's copy is one a delete covers, by what this node knows now: the
  // drop's takes as the list has them, and the flushes' takes it remembers as deleted.
  bool known_covered(const Drop& drop, const TakeId& take) const;
  // A flush's take of the drop's copy found covered, which the drop did not name: remembered by
  // this node (its own copy of it dropped), and learned by the drop of every peer of the chunk
  // (listed again where it was done), all saved, before the peer is asked to drop its copy. Why
  // not, when it cannot be.
  std::optional<std::string> cover(const Drop& drop, const TakeId& take);
  // This node's own copies of covered takes: those of every remembered take when `sweep` (at the
  // start of the retry loop), else those due on `own_`. Call without mu_.
  void drop_own_copies(bool sweep);
  // One own copy: true when it is gone (or another take), else it is (re)listed on `own_`.
  bool drop_own_copy(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, const TakeId& take);
  // Names to `conn`'s peer each flush's take the drop covers, so that a checkpointing flush of
  // it that arrives later keeps no copy there; the peer drops a copy of such a take it holds.
  // Gives what the peer answered when it was not "no copy" (a refusal, or a copy it holds).
  static std::optional<Outcome> name_flush_takes(RepairConn& conn, const Drop& drop);
  // Records what a try found and gives what its caller is to report (a try that did not get its
  // answer reports what another try finished meanwhile). Sets `changed` when the saved list
  // changed. Holds mu_.
  Outcome record(const Asked& asked, Outcome outcome, bool by_run, bool& changed);
  // Adds a take the copy is known to be covered by; true when it was not known. A take pushed out
  // of a full drop is named in a warning.
  static bool learn(std::vector<TakeId>& takes, const TakeId& take, const Drop* of = nullptr);
  // Saves the list; a failure is logged, the error given, and the retry loop saves again
  // later. Holds mu_.
  std::expected<void, std::string> save();
  std::vector<Drop> pending_locked() const;

  const std::filesystem::path store_dir_;
  const std::optional<kovra::stor_wire::SocketAddr> source_;
  const RepairLimits limits_;
  const Retry retry_;
  const std::shared_ptr<ChunkRegistry> registry_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool woken_ = false;
  std::map<Key, Entry> entries_;
  std::optional<Clock::time_point> save_again_;  // the last save failed: when to try again
  Peers peers_;                                  // the last keep-set's, by chunk
  std::vector<OwnCopy> own_;
};

}  // namespace kovra::stor_node
