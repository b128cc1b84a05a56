// The replica server at the socket level. `serve_with_registry` takes the store lock,
// starts the repair side channel and accepts replica connections, each served by a
// thread of its own whose io_uring ring carries both the socket and the chunk I/O.
// When a connection ends, every chunk session it held is released in the registry.
//
// A connection answers its requests in arrival order. Writes received in a row go to the
// store as one batch and stay on their way to the disk while the connection goes on
// receiving, starting further batches and sending the replies of batches that have ended;
// any other request, and a write that names a write still on its way, waits until every
// batch on its way has ended. For a peer that waits for each answer (a few single writes in a
// row, each finding the connection idle), a lone small write is written by the connection's
// thread itself before it goes on (the next requests wait in the socket meanwhile): a write the
// file system cannot do without blocking then costs no hand-off to a kernel worker thread and
// back. Past 16 MiB of requests on their way and replies not yet sent,
// the connection stops receiving until some have been answered.
//
// Threading: the accept loop runs on the caller's thread; the repair acceptor, the repair
// connections and the replica connections are tasks of the caller's `TaskGroup`. Stopping
// the group shuts the listeners and every connection's socket down, so each task ends
// after the request it is handling (and the writes it has on their way).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor/uring.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/transport/downstairs.h"
#include "kovra/stor_node/net/conn_slots.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_node/repair/repair.h"

namespace kovra::stor_node {

struct TransportOptions {
  RepairLimits repair_limits;           // of the pulls this node's connections make
  RepairServerLimits repair_server;     // of the repair listener
  // Replica connections at once (ConnSlots: while they are all taken, a connection that has not
  // sent a whole request, or else the one with no open chunk that has been idle longest, gives
  // way to a new one once idle for `evict_after`; with none to give way the newcomer is refused
  // with a log line). A connection costs a thread from its accept on, and its ring, store and
  // buffers only from its first bytes.
  size_t max_connections = 256;
  std::chrono::milliseconds evict_after{1000};  // how long a silent connection keeps its slot for sure
  // Called once the store lock is held and the repair side channel serves, before the first
  // replica connection is accepted: work on the store that must not run without the lock starts
  // here (as tasks of the same group, so that it ends before the lock is released).
  std::function<void()> on_serving;
};

// Creates the store directory and its missing parents (mode 0700); an existing one is kept as
// it is. The error names the path: "store directory {path}: cannot create it: {reason}".
NetResult<void> create_store_dir(const std::filesystem::path& store_dir);

// Serves the store until `tasks` is stopped (success) or accepting fails for good (that
// error). Transient accept and thread-start failures (descriptor or memory exhaustion,
// aborted connections) only close the affected stream, back off briefly and go on. The
// store lock ".noded.lock" is held until return: a second server on the same store fails
// at once with "another kovra-stor-noded already holds the store lock at {path}" (kind Os,
// EADDRINUSE).
//
// Whatever ends it, it stops and joins every task of `tasks` (those its caller started
// there too) before it releases the lock, so nothing the daemon runs on the store
// outlives the lock. It must not run on a task of `tasks`.
NetResult<void> serve_with_registry(kovra::UniqueFd listener, const std::filesystem::path& store_dir,
                                    const kovra::stor_wire::SocketAddr& repair_bind,
                                    std::shared_ptr<ChunkRegistry> registry, kovra::sync::TaskGroup& tasks,
                                    TransportOptions options = {});

// Serves one connection on `ring` until the peer goes away, a frame fails to decode or
// `stop` is raised (all a normal end); an error only when the ring itself fails.
// Releases the connection's sessions before returning.
// `slot`, if any, is told of every request once it has arrived and again before its reply can
// leave, with whether the connection then holds work (an open chunk, writes on their way); a slot
// given to a newcomer first ends the connection without that reply.
kovra::stor::IoResult<void> conn_loop(kovra::UniqueFd stream, Downstairs& downstairs, kovra::stor::ConnRing ring,
                                      std::stop_token stop = {}, ConnSlots::Slot* slot = nullptr);

}  // namespace kovra::stor_node
