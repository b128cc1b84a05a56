// The repair side channel: storage nodes copy committed extents to each other over TCP,
// one RepairReadRequest answered by one RepairReadResponse carrying an extent image. A peer
// may also ask this node to drop its copy of a checkpoint of a chunk (CheckpointDrop, answered
// by CheckpointDropAck): a checkpoint taken on every replica through the serving path is
// removed on every replica by whichever node is told to delete it. Only a peer of that chunk
// may: a host that the node agent's last keep-set (kept across restarts, control/keep_set_file.h)
// names as one of the chunk's repair peers, recognised by the connection's source address (which
// is why a node's own drops leave from its repair host, control/checkpoint_drops.h). A drop names
// the take it means (CheckpointDropIf): a peer first asks which take this node's copy is and how
// long ago it was answered "taken", then has it dropped only if it is still that take
// (registry/checkpoint.h), so no take answered after the peer's delete is ever removed.
// `serve_repair` answers from this node's store; `RepairConn` / `pull_extent` fetch from
// a peer. Both sides use the replica protocol's frames over blocking sockets; failures are
// `NetError`s (net.h).
//
// Threading: the server runs its accept loop on the caller's thread and every connection on a
// task of the caller's `TaskGroup`; stopping the group ends them all promptly. A `RepairConn`
// is used by one thread, which another may interrupt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
// silent peer cannot hold a connection thread past it.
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
// RepairReadRequest, a CheckpointDrop or a CheckpointDropIf, sends no complete request within `request_within` of
// the previous answer (or of the start), or `stop` is raised (the socket is shut down and the
// connection ends). The connection opens its chunk store only for its first read; `on_request`
// (if any) runs when a complete request has arrived, and a stop raised by the time it returns
// leaves that request unanswered.
NetResult<void> repair_conn(kovra::UniqueFd socket, const std::filesystem::path& store_dir,
                            std::stop_token stop = {},
                            std::chrono::milliseconds request_within = std::chrono::seconds(30),
                            const std::function<void()>& on_request = {},
                            const std::shared_ptr<ChunkRegistry>& registry = nullptr);

// The answer to a CheckpointDropIf sent from `from` (the connection's remote address). Refused,
// keeping the checkpoint, when `from` is no repair peer of the chunk in `registry` (none:
// always), while the chunk has an unfinished rollback (its marker names the checkpoint it is
// rebuilt from), while a checkpoint take or rollback holds the chunk's claim, and while a
// rollback or a backup reads the checkpoint. Otherwise, under the chunk's turn (so no take
// changes the copy meanwhile): a copy witnessed as the take `req.take` names is removed, and so
// is a copy no take was answered for (torn), and then `take` 0 is answered (also when there is
// no copy); a witnessed copy of any other take stays, and its take and how long ago it was last
// answered "taken" are answered. A copy witnessed before take records existed is named by its
// witness file and counts as taken when this process started (the latest an earlier one can
// have answered for it).
kovra::stor_wire::CheckpointDropIfAck answer_checkpoint_drop_if(const std::filesystem::path& store_dir,
                                                                ChunkRegistry* registry,
                                                                const std::optional<kovra::stor_wire::SocketAddr>& from,
                                                                const kovra::stor_wire::CheckpointDropIf& req);
// The answer to the older CheckpointDrop, which names no take: always refused (a stranger is
// told it is no repair peer; a peer, that it must send the drop that names a take), since the
// copy may be a take made after the sender's delete. Nothing is removed.
kovra::stor_wire::CheckpointDropAck answer_checkpoint_drop(const std::filesystem::path& store_dir,
                                                           ChunkRegistry* registry,
                                                           const std::optional<kovra::stor_wire::SocketAddr>& from,
                                                           const kovra::stor_wire::CheckpointDrop& req);

// The reply for one request, answered from `store` over `store_dir`. A chunk that a cold restore
// is still copying (its marker is present) is refused like a chunk that cannot be opened.
kovra::stor_wire::RepairReadResponse answer_repair_read(kovra::stor::ChunkStore& store,
                                                        const std::filesystem::path& store_dir,
                                                        const kovra::stor_wire::RepairReadRequest& req);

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
  NetResult<kovra::stor::ExtentImage> pull(const kovra::ChunkId& chunk, uint32_t extent);
  // Whether the peer holds any written block of `chunk`, extent by extent: false when it has no
  // such chunk or only empty extents, true at the first extent with blocks; an error when the
  // peer cannot tell (a chunk it is cold-restoring, a failing store) or the exchange failed.
  NetResult<bool> holds_data(const kovra::ChunkId& chunk);
  // What a peer answered about its copy of a checkpoint (CheckpointDropIf): `refused` when it
  // would not say (its reason); else `take` 0 when it holds no copy (any more), or the take its
  // copy is and how long ago, by its clock, it was last answered "taken".
  struct CopyAnswer {
    std::optional<std::string> refused;
    uint64_t take = 0;
    std::chrono::microseconds taken_ago{0};
  };
  // Asks the peer about its copy of `checkpoint` of `chunk` and to drop it if it is still take
  // `take` (0: only asks). An error when the exchange failed (the connection is of no further
  // use); a refusal leaves the connection usable.
  NetResult<CopyAnswer> drop_checkpoint_if(const kovra::ChunkId& chunk, const kovra::Uuid& checkpoint, uint64_t take);
  // Makes a pull that waits on the peer fail at once, from any thread, by shutting the
  // socket down; the connection is of no further use.
  void interrupt() const;

 private:
  explicit RepairConn(kovra::UniqueFd fd) : buffer_(65536), fd_(std::move(fd)) {}
  // Sends `request` and reads its one reply, which must be a `Reply`.
  template <typename Reply>
  NetResult<Reply> exchange(const kovra::stor_wire::Message& request);
  kovra::stor_wire::InputBuffer buffer_;
  kovra::UniqueFd fd_;
};

// Connects, pulls one extent, closes.
NetResult<kovra::stor::ExtentImage> pull_extent(const kovra::stor_wire::SocketAddr& addr, const kovra::ChunkId& chunk,
                                              uint32_t extent, RepairLimits limits = {});

}  // namespace kovra::stor_node
