// Blob protocol server. `dispatch` answers one request from a store; `serve_conn`
// serves one connection, strictly one request after the other; `BlobServer` accepts
// connections and runs each on a thread of its own, up to a bound, until it is
// stopped or accepting fails.
//
// No connection can hold the server: one that sends no complete frame within the
// frame time limit (30 s) after its last answer, or does not take an answer within it,
// is closed; and while every slot is taken and a client waits, the connection that has
// been waiting for its next request longest gives its slot up once it has waited
// `evict_idle_after` (half a second), so a house full of idle connections delays a new
// client by about that much. A connection busy with a request is never ended for
// another.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kovra/base/unique_fd.h"
#include "kovra/obj_wire/blob_store.h"
#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire {

// Answers one request. Put/Delete/Fence raise the PG's floor to their epoch first;
// a Put or Delete below the floor is answered Fenced and changes nothing. Store
// failures, and exceptions thrown by the store, become Err responses.
Resp dispatch(BlobStore& store, const Req& req);

struct ConnOptions {
  // Time for a whole request frame, counted from when the connection starts waiting for
  // it; also the send time limit of each answer.
  std::chrono::milliseconds frame_timeout{30000};
  // Told true when the connection starts waiting for a request, false once its first
  // byte has arrived.
  std::function<void(bool waiting)> on_wait;
};

// Serves one connected socket until the peer closes it (returns success), a frame is
// malformed, too large or late ("io: no complete frame within {} ms"), a write fails,
// or `socket` is shut down from elsewhere.
WireResult<void> serve_conn(int socket, BlobStore& store, const ConnOptions& options = {});

// A TCP listener on `address` ("host:port", "a.b.c.d:port" or "[v6]:port"): every
// resolved address is tried in turn, with address reuse and a backlog of 128.
WireResult<UniqueFd> bind_listener(std::string_view address);
// The port a bound socket listens on.
uint16_t local_port(int socket);
// "a.b.c.d:port" or "[v6]:port".
std::string format_address(const sockaddr_storage& address);

struct ServerOptions {
  // Connections served at once; further connections wait in the listen backlog.
  // Each holds at most one frame (64 MiB + 4 KiB) and one blob in memory.
  size_t max_connections = 16;
  std::chrono::milliseconds frame_timeout{30000};
  std::chrono::milliseconds evict_idle_after{500};
};

class BlobServer {
 public:
  BlobServer(UniqueFd listener, std::shared_ptr<BlobStore> store, ServerOptions options = {});
  ~BlobServer();  // stops and waits
  BlobServer(const BlobServer&) = delete;
  BlobServer& operator=(const BlobServer&) = delete;

  // Accepts on the calling thread until stop() (success) or an accept failure (its
  // error). Either way every connection is ended and its thread joined on return.
  WireResult<void> serve();
  // Ends serve() soon: no further accepts, open connections shut down. Any thread, idempotent.
  void stop();

  uint16_t port() const { return local_port(listener_.get()); }

 private:
  struct Conn {
    UniqueFd socket;  // closed under mu_, so stop() never shuts down a reused descriptor
    std::string peer;
    std::thread thread;
    bool finished = false;
    bool ended = false;  // shut down to make room for a waiting client
    std::optional<std::chrono::steady_clock::time_point> waiting_since;  // for its next request
  };

  void run_conn(Conn* conn);
  void reap_finished_locked(std::list<std::thread>& to_join);
  // Ends the connection that has waited longest for a request, once it has waited long
  // enough; true when one was ended.
  bool end_idle_connection_locked();
  bool client_waiting() const;
  void end_all_connections();

  UniqueFd listener_;
  UniqueFd wake_;  // eventfd that interrupts the accept wait
  std::shared_ptr<BlobStore> store_;
  ServerOptions options_;

  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::list<Conn> conns_;
  bool stopping_ = false;
};

// Serves `store` on `listener` until accepting fails (the whole protocol service of
// a node in one call).
WireResult<void> serve_blob(UniqueFd listener, std::shared_ptr<BlobStore> store);

}  // namespace kovra::obj_wire
