// CheckpointDrops: the copies of deleted checkpoints that this node asks its peers to drop, until
// they have.
//
// DeleteCheckpoint removes a checkpoint from this node's chunks and asks each chunk's other
// replicas (the repair peers the keep-set names) to drop theirs over the repair side channel. A
// peer may refuse for a passing reason (a rollback or a backup reads its copy, a checkpoint
// operation holds the chunk, it has not been told its keep-set yet) or be out of reach. Such a
// drop stays on the list and is asked again, backing off from `first_retry` to `max_retry`
// between tries, until the peer drops its copy (or has none), until the peer's copy turns out to
// be a take answered after the delete (which stays: see Takes), or until the keep-set no longer
// names the peer as a replica of the chunk (the peer then no longer holds the chunk, as it
// reclaims it with its checkpoints, or no longer takes this node's word for it). A peer the
// keep-set names again on another port of the same host is asked there.
//
// Takes: one checkpoint id names different takes over time, and a drop may reach a peer long
// after its delete, when the checkpoint has been taken again there (also quietly: a take that
// finds the copy frozen at the same flush answers "taken" without touching the chunk). A drop
// therefore removes only a copy last answered "taken" before its delete was decided. It is asked
// in two steps on one connection (CheckpointDropIf): the peer first answers which take its copy
// is and how long ago, by its own clock, it last answered it "taken"; this node compares that
// with how long ago, by its own clock, it decided the delete, measured when the answer has
// arrived; only a copy that is older by more than the margin is then dropped, and the peer drops
// it only if it is still that take. No clock is compared with another host's: each host measures
// an interval on its own clock (registry/checkpoint.h: within a boot, the boot-time clock), and
// every uncertainty (the answer's transit, rates of clocks that differ by up to `kRateSlack`)
// makes the peer's take look newer, so an error can leave a copy in place but never remove a take
// answered after the delete. A copy left so stays listed on that peer, and its caller sees the
// checkpoint still there and deletes it again.
//
// The list survives restarts: it is saved in "<store>/.checkpoint-drops" (replaced crash-safely),
// with when each delete was decided, before a drop is first asked and whenever one leaves it, so
// a node restarted before its retries finished still removes the copies. A drop whose saving
// fails is not kept (`add` tells its caller, who keeps its own copy so that the delete is asked
// for again); a list that could not be saved after drops left it is saved again by the retry
// loop until that succeeds. It holds at most `kMaxDrops` drops (bounded memory and file); a drop
// that finds it full is not kept, and its caller is told. A drop saved by a version that did not
// record when its delete was decided removes no copy that was answered "taken" (it cannot tell
// when): such a copy is left for the checkpoint's next delete.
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
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_node/registry/checkpoint.h"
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

  // How much faster one host's clock may run than another's: a peer's take is older than a
  // delete only by more than this share of the delete's age.
  static constexpr int64_t kRateSlack = 1000;  // 1/1000

  // One peer's copy of one checkpoint of one chunk, to be dropped if it was last answered
  // "taken" before `decided` (none: a drop saved before that was recorded, see Takes).
  struct Drop {
    kovra::stor_wire::SocketAddr peer;
    kovra::ChunkId chunk;
    kovra::Uuid checkpoint;
    std::optional<HostInstant> decided;
    // The same copy: `decided` is not compared.
    friend bool operator==(const Drop& a, const Drop& b) {
      return a.peer == b.peer && a.chunk == b.chunk && a.checkpoint == b.checkpoint;
    }
  };
  // A drop that is not done, and why; `kept` says whether it stays on the list to be asked again.
  // `later_take`: the peer's copy is a take answered after the delete, which stays (the drop has
  // ended).
  struct NotDone {
    Drop drop;
    std::string why;
    bool kept = true;
    bool later_take = false;
  };
  using Retry = CheckpointDropRetry;
  // The repair peers of each chunk, as the keep-set names them.
  using Peers = std::unordered_map<kovra::ChunkId, std::vector<kovra::stor_wire::SocketAddr>>;

  CheckpointDrops(std::filesystem::path store_dir, std::optional<kovra::stor_wire::SocketAddr> source,
                  RepairLimits limits = {}, Retry retry = {});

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

  // Puts the drops on the list (saved before return) and gives those that could not be kept:
  // the list was full, or could not be saved (then none of the new ones is kept). A drop already
  // on the list takes the later delete's moment. The retry loop leaves a new drop alone for
  // `first_retry`, the time its caller has to ask.
  std::vector<NotDone> add(const std::vector<Drop>& drops);
  // Asks for the drops now, the peers at once, and gives those that are not done (`kept`: on the
  // list, to be asked again). A listed drop that another try did meanwhile counts as done.
  std::vector<NotDone> try_now(const std::vector<Drop>& drops, std::stop_token stop = {});

  // Whether a copy last answered "taken" `taken_ago` before its holder answered was taken before
  // a delete decided `decided_ago` before that answer arrived here (none: not known): only when
  // it is older by more than the margin (`kRateSlack`).
  static bool taken_before(std::chrono::microseconds taken_ago, std::optional<std::chrono::microseconds> decided_ago);

  // The retry loop: asks for every drop that is due, grouped by peer, and waits for the next one
  // (or a new drop, or a keep-set) until `stop` is raised.
  void run(std::stop_token stop);

  // The drops on the list, in the list's order.
  std::vector<Drop> pending() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Drop drop;
    Clock::time_point due{};  // the next try by `run`
    uint32_t failures = 0;
    uint32_t trying = 0;  // tries under way; `run` leaves such a drop alone
  };
  // One try's outcome for one drop.
  struct Outcome {
    enum class Kind { Dropped, LaterTake, Failed };
    Kind kind = Kind::Failed;
    std::string why;      // LaterTake, Failed
    bool broken = false;  // Failed: the connection is of no further use
  };
  using Outcomes = std::vector<Outcome>;

  // The drops of one try, grouped by peer.
  using ByPeer = std::vector<std::pair<kovra::stor_wire::SocketAddr, std::vector<Drop>>>;
  // Whether a drop is still to be sent, looked at just before it is.
  using Wanted = std::function<bool(const Drop&)>;

  static std::string key_of(const Drop& drop);
  // Asks `peer` for every drop of `drops` (all of that peer) on one connection.
  Outcomes ask(const kovra::stor_wire::SocketAddr& peer, const std::vector<Drop>& drops, std::stop_token stop,
               const Wanted& wanted) const;
  // Asks every peer of `by_peer` at once (see Tries above); one Outcomes per peer.
  std::vector<Outcomes> ask_all(const ByPeer& by_peer, std::stop_token stop, const Wanted& wanted) const;
  // Asks `conn`'s peer about one drop (both steps).
  static Outcome ask_one(RepairConn& conn, const Drop& drop);
  // Records what a try found; true when the list changed. Holds mu_.
  bool record(const Drop& drop, const Outcome& outcome, bool by_run);
  // Saves the list; a failure is logged, the error given, and the retry loop saves again
  // later. Holds mu_.
  std::expected<void, std::string> save();

  const std::filesystem::path store_dir_;
  const std::optional<kovra::stor_wire::SocketAddr> source_;
  const RepairLimits limits_;
  const Retry retry_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool woken_ = false;
  std::map<std::string, Entry> entries_;  // by key_of, which is also the saved line
  std::optional<Clock::time_point> save_again_;  // the last save failed: when to try again
};

}  // namespace kovra::stor_node
