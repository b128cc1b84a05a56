// The repair side channel: storage nodes copy committed extents to each other over TCP,
// one RepairReadRequest answered by one RepairReadResponse carrying an extent image; a
// RepairVersionsRequest is answered with the versions every extent of a chunk stands at. A peer
// may also ask this node about its copy of a checkpoint of a chunk and have it dropped
// (CheckpointDropIfTake, answered by CheckpointDropIfTakeAck): a checkpoint taken on every
// replica through the serving path is removed on every replica by whichever node is told to
// delete it. Only a peer of that chunk may ask: a host that the node agent's last keep-set (kept
// across restarts, control/keep_set_file.h) names as one of the chunk's repair peers, recognised
// by the connection's source address (which is why a node's own drops leave from its repair host,
// control/checkpoint_drops.h). This node answers which take its copy is (registry/checkpoint.h)
// and how long ago it was taken, and drops the copy only for a request that names that very take,
// so the peer decides which take it means and nothing taken in between is ever removed. The
// older forms (CheckpointDrop, which names no take, and CheckpointDropIf, whose sender judged
// takes by clocks alone) are refused and remove nothing.
// `serve_repair` answers from this node's store; `RepairConn` / `pull_extent` fetch from
// a peer. Both sides use the replica protocol's frames over blocking sockets; failures are
// `NetError`s (net.h).
//
// Threading: the server runs its accept loop on the caller's thread and every connection on a
// task of the caller's `TaskGroup`; stopping the group ends them all promptly. A `RepairConn`
// is used by one thread, which another may interrupt.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

#include "kovra/base/chunk_id.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

// Time limits of a pull. They stay below the storage agent's 15 s request deadline, so a
// silent peer cannot hold a connection thread past it: `io` bounds each send and receive, and
// also the whole of each reply, however slowly its bytes trickle in.
struct RepairLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds io{10000};
};

// Limits of the repair server: connections at once (see ConnSlots: while all are taken, the
// oldest connection that has not sent a whole request gives way to a new one once silent for a
// second; one that has sent a request keeps its slot, and with none to give way the newcomer is
// refused with a log line) and how long a connection may take to send each complete request
// before it is closed.
struct RepairServerLimits {
  size_t max_connections = 128;
  std::chrono::milliseconds request_within{30000};
};

// Accepts repair connections until `tasks` is stopped (success) or accepting fails (that
// error). Each connection is served by a task "kovra-stor-repair" of `tasks`, which go on
// serving after an accept failure; the group's owner joins them. A connection that cannot get
// a slot or a task is closed, and accepting goes on. `registry` (the node's) names the peers
// whose checkpoint drops are honoured and keeps the drops away from checkpoints in use; without
// one every drop is refused.
NetResult<void> serve_repair(kovra::UniqueFd listener, const std::filesystem::path& store_dir,
                             kovra::sync::TaskGroup& tasks, RepairServerLimits limits = {},
                             std::shared_ptr<ChunkRegistry> registry = nullptr);

// Serves one repair connection until the peer ends it, sends anything but a
// RepairReadRequest or one of the checkpoint drops, sends no complete request within `request_within` of
// the previous answer (or of the start), or `stop` is raised (the socket is shut down and the
// connection ends). The connection opens its chunk store only for its first read; `on_request`
// (if any) runs when a complete request has arrived, and a stop raised by the time it returns
// leaves that request unanswered.
NetResult<void> repair_conn(kovra::UniqueFd socket, const std::filesystem::path& store_dir,
                            std::stop_token stop = {},
                            std::chrono::milliseconds request_within = std::chrono::seconds(30),
                            const std::function<void()>& on_request = {},
                            const std::shared_ptr<ChunkRegistry>& registry = nullptr);

// The answer to a CheckpointDropIfTake sent from `from` (the connection's remote address).
// Refused when `from` is no repair peer of the chunk in `registry` (none: always). Otherwise, under
// the chunk's turn (so no take changes the copy meanwhile), the copy is looked at: none (then
// `copy` none); a directory with no witness at all (a take that never completed: Unfinished); a
// witnessed take (a witness from before take records existed is named by its file; no age is
// answered: identities alone decide a drop); a witness that is there but cannot be read is refused (the copy may be any take; it stays). With
// `req.drop` naming the copy's take, the copy is removed and `copy` none answered, unless the chunk
// has an unfinished rollback (its marker names the checkpoint it is rebuilt from), a checkpoint
// take or rollback holds the chunk's claim, or a rollback or a backup reads the checkpoint: then
// refused, the copy kept. A `drop` naming any other take removes nothing and answers the copy.
kovra::stor_wire::CheckpointDropIfTakeAck answer_checkpoint_drop_if_take(
    const std::filesystem::path& store_dir, ChunkRegistry* registry,
    const std::optional<kovra::stor_wire::SocketAddr>& from, const kovra::stor_wire::CheckpointDropIfTake& req);
// This node's own part of a delete that covers `take` of `checkpoint` of `chunk` (a flush's take
// another replica showed covered): under the chunk's turn, removes the copy if it is still that
// take, as a peer's drop naming it would. Gives the take the copy is afterwards (none: no copy any
// more), or why it stays (a rollback, a take or a reader holds it: try again later).
std::expected<std::optional<TakeId>, std::string> drop_own_copy_if_take(const std::filesystem::path& store_dir,
                                                                       ChunkRegistry& registry,
                                                                       const kovra::ChunkId& chunk,
                                                                       const kovra::Uuid& checkpoint,
                                                                       const TakeId& take);
// The answers to the older forms, CheckpointDrop (which names no take) and CheckpointDropIf (whose
// sender decides by the clocks of two hosts which take to drop): always refused (a stranger is
// told it is no repair peer; a peer, that it must be updated), since the copy may be a take made
// after the sender's delete. Nothing is removed.
kovra::stor_wire::CheckpointDropAck answer_checkpoint_drop(const std::filesystem::path& store_dir,
                                                           ChunkRegistry* registry,
                                                           const std::optional<kovra::stor_wire::SocketAddr>& from,
                                                           const kovra::stor_wire::CheckpointDrop& req);
kovra::stor_wire::CheckpointDropIfAck answer_checkpoint_drop_if(const std::filesystem::path& store_dir,
                                                                ChunkRegistry* registry,
                                                                const std::optional<kovra::stor_wire::SocketAddr>& from,
                                                                const kovra::stor_wire::CheckpointDropIf& req);

// What a repair read's refusal of a chunk the store lacks adds when the store cannot show it never
// held the chunk (a lost copy; a new or adopted store; no keep-set, or one that does not name the
// chunk): a peer's restore does not take such a peer
// for one that shows no quorum flushed the chunk.
inline constexpr std::string_view kCannotShowNeverHeld = "this store cannot show it never held it";

// The reply for one request, answered from `store` over `store_dir`. A chunk that a cold restore
// is still copying (its marker is present) is refused like a chunk that cannot be opened. With
// `history`, the reply says the lowest placement epoch the copy's data may have been written under,
// and the refusal of a chunk the store lacks says when it cannot show it never held it.
kovra::stor_wire::RepairReadResponse answer_repair_read(kovra::stor::ChunkStore& store,
                                                        const std::filesystem::path& store_dir,
                                                        const kovra::stor_wire::RepairReadRequest& req,
                                                        const StoreHistory* history = nullptr);

// The reply to a RepairVersionsRequest, answered from `store` over `store_dir`: refused like a
// repair read for a chunk that cannot be opened or is being cold-restored, and with a text that
// holds kRollingBack while a rollback works on the chunk (its claim in `registry`, or its marker).
inline constexpr std::string_view kRollingBack = "is being rolled back on this node";
kovra::stor_wire::RepairVersionsResponse answer_repair_versions(kovra::stor::ChunkStore& store,
                                                                const std::filesystem::path& store_dir,
                                                                const kovra::stor_wire::RepairVersionsRequest& req,
                                                                const ChunkRegistry* registry = nullptr);

// Image <-> reply, entry i at position i; hashes are sent as 0 and ignored on receipt.
kovra::stor_wire::RepairReadResponse image_to_response(const kovra::stor::ExtentImage& image);
// "repair source error: {}" for an error reply; "malformed repair image: ..." when the
// counts disagree.
NetResult<kovra::stor::ExtentImage> response_to_image(const kovra::stor_wire::RepairReadResponse& reply);

class RepairConn {
 public:
  static NetResult<RepairConn> connect(const kovra::stor_wire::SocketAddr& addr, RepairLimits limits = {});
  // The same, leaving from `source` (see ConnectOptions); a raised `stop` ends the connect.
  static NetResult<RepairConn> connect(const kovra::stor_wire::SocketAddr& addr, RepairLimits limits,
                                       const std::optional<kovra::stor_wire::SocketAddr>& source,
                                       std::stop_token stop = {});
  // One extent of the peer's copy; `data_since`, when given, learns the lowest placement epoch
  // the peer says its copy's data may have been written under (none: it cannot tell).
  NetResult<kovra::stor::ExtentImage> pull(const kovra::ChunkId& chunk, uint32_t extent,
                                           std::optional<uint64_t>* data_since = nullptr);
  // Whether the peer holds any written block of `chunk`, extent by extent: false when it has no
  // such chunk or only empty extents, true at the first extent with blocks; an error when the
  // peer cannot tell (a chunk it is cold-restoring, a failing store) or the exchange failed.
  NetResult<bool> holds_data(const kovra::ChunkId& chunk);
  // The (generation, flush number) an extent of the peer's replica stands at.
  struct Version {
    uint64_t gen = 0;
    uint64_t flush = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
  };
  struct Versions {
    std::vector<Version> extents;        // in extent order
    std::optional<uint64_t> copy_flush;  // the asked checkpoint's witnessed copy, frozen at
  };
  // The versions of every extent of the peer's replica of `chunk`, and with `checkpoint` the flush
  // its copy of it was frozen at; none when the peer holds no such chunk; an error when it cannot
  // tell (a chunk it is cold-restoring or rolling back, a failing store) or the exchange failed (a
  // node of an older version closes the connection).
  NetResult<std::optional<Versions>> versions(const kovra::ChunkId& chunk,
                                              const std::optional<kovra::Uuid>& checkpoint = std::nullopt);
  // What a peer answered about its copy of a checkpoint (CheckpointDropIfTake): `refused` when it
  // would not say, or not drop (its reason); else `copy` none when it holds no copy (any more), or
  // the take its copy is.
  struct CopyAnswer {
    std::optional<std::string> refused;
    std::optional<TakeId> copy;
  };
  // Asks the peer which take its copy of `checkpoint` of `chunk` is, and with `drop` to drop the
  // copy if it is still that take. An error when the exchange failed (the connection is of no
  // further use; a node of an older version closes it); a refusal leaves the connection usable.
  NetResult<CopyAnswer> ask_copy(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint,
                                 const std::optional<TakeId>& drop);
  // Makes a pull that waits on the peer fail at once, from any thread, by shutting the
  // socket down; the connection is of no further use.
  void interrupt() const;

 private:
  RepairConn(kovra::UniqueFd fd, std::chrono::milliseconds reply_limit)
      : buffer_(65536), fd_(std::move(fd)), reply_limit_(reply_limit) {}
  // Sends `request` and reads its one reply, which must be a `Reply`.
  template <typename Reply>
  NetResult<Reply> exchange(const kovra::stor_wire::Message& request);
  kovra::stor_wire::InputBuffer buffer_;
  kovra::UniqueFd fd_;
  std::chrono::milliseconds reply_limit_;  // a reply not whole by then fails (zero: none)
};

// Connects, pulls one extent, closes.
NetResult<kovra::stor::ExtentImage> pull_extent(const kovra::stor_wire::SocketAddr& addr, const kovra::ChunkId& chunk,
                                              uint32_t extent, RepairLimits limits = {},
                                              std::optional<uint64_t>* data_since = nullptr);

}  // namespace kovra::stor_node
