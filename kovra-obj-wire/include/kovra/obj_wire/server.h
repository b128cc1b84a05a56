// Blob protocol server. `dispatch` answers one request from a store; `serve_conn`
// serves one connection, strictly one request after the other; `BlobServer` accepts
// connections and runs each on a thread of its own, up to a bound, until it is
// stopped or accepting fails.
//
// No connection can hold the server: a slow sender holds only its own connection. A connection
// that sends no complete frame within the frame time limit (30 s) after its last answer, or does
// not take a whole answer within it from when the answer starts to leave, is closed. While a request is on its way it holds no more than its
// own thread and the bytes it has sent: the memory of large request bodies and blob answers is
// drawn from one budget of the server (`FrameBudget`), taken whole before the body is read (or
// the blob is read for its answer) and given back once the request is answered, so many slow
// senders cannot run the node out of memory; small frames need none of it. While every
// connection slot is taken and a client waits, the connection that has waited longest for a
// whole request (idle between requests, or still receiving one) gives its slot up once it has
// waited `evict_idle_after` (half a second). A connection whose whole request has arrived is
// never ended for another.
#pragma once

#include <sys/socket.h>

#include <algorithm>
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

// Bytes that a server's connections may hold at once for request bodies and blob answers above
// kSmallFrame (memory for them is taken whole before they are read). Shared by the threads of
// one server.
class FrameBudget {
 public:
  // Frames up to this size need no budget.
  static constexpr uint64_t kSmallFrame = 65536;

  explicit FrameBudget(uint64_t bytes) : free_(std::max(bytes, kMaxFrame)) {}
  // Takes `bytes` when above kSmallFrame, waiting until they are free; false when `deadline`
  // passes first, or once close() was called.
  bool take(uint64_t bytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void give(uint64_t bytes);
  // Fails every take from now on.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  uint64_t free_;
  bool closed_ = false;
};

struct ConnOptions {
  // Time for a whole request frame, counted from when the connection starts waiting for
  // it (a wait for the budget adds to it); also the time the peer has to take a whole answer,
  // counted from when the answer starts to leave ("io: answer not taken within {} ms").
  std::chrono::milliseconds frame_timeout{30000};
  // Told true when the connection starts waiting for a request, false once the whole request
  // has arrived.
  std::function<void(bool waiting)> on_wait;
  // Where large request bodies and blob answers take their memory from; none: no bound.
  FrameBudget* budget = nullptr;
};

// Serves one connected socket until the peer closes it (returns success), a frame is
// malformed, too large or late ("io: no complete frame within {} ms"), an answer is not taken
// in time or a write fails, or `socket` is shut down from elsewhere.
WireResult<void> serve_conn(int socket, BlobStore& store, const ConnOptions& options = {});

// A TCP listener on `address` ("host:port", "a.b.c.d:port" or "[v6]:port"): every
// resolved address is tried in turn, with address reuse and a backlog of 128.
WireResult<UniqueFd> bind_listener(std::string_view address);
// The port a bound socket listens on.
uint16_t local_port(int socket);
// "a.b.c.d:port" or "[v6]:port".
std::string format_address(const sockaddr_storage& address);

struct ServerOptions {
  // Connections served at once, each by a thread; further connections wait in the listen
  // backlog. Each holds at most one frame (64 MiB + 4 KiB) and one blob in memory, drawn from
  // `frame_budget` when above FrameBudget::kSmallFrame.
  size_t max_connections = 256;
  std::chrono::milliseconds frame_timeout{30000};
  std::chrono::milliseconds evict_idle_after{500};
  uint64_t frame_budget = 16 * kMaxFrame;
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
    std::optional<std::chrono::steady_clock::time_point> waiting_since;  // for its next whole request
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
  FrameBudget budget_;

  std::mutex mu_;
  std::condition_variable slot_freed_;
  std::list<Conn> conns_;
  bool stopping_ = false;
};

// Serves `store` on `listener` until accepting fails (the whole protocol service of
// a node in one call).
WireResult<void> serve_blob(UniqueFd listener, std::shared_ptr<BlobStore> store);

}  // namespace kovra::obj_wire
