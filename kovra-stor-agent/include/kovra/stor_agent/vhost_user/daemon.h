// The vhost-user framework: a listening socket, a handler that runs one back end's queues, and a
// daemon that serves one front end on one thread.
//
//   Listener   the listening Unix socket (any stale file at the path is replaced).
//   Handler    built per connection around one Backend; it starts no thread. It watches the
//              queues' kick descriptors and the back end's exit event: events_fd() becomes
//              readable when one of them fired, and run_queues() then runs Backend::handle_event
//              for every kicked queue on the calling thread. An error from a pass stops the
//              handler serving the queues, and so does the exit event (a pass already running
//              ends first); later kicks are drained and ignored until the connection ends. A pass
//              that found the front end's memory faulted (memory.h) also ends the connection: the
//              handler shuts the socket down and the conversation ends with that fault, an error
//              of kind GuestMemory.
//   Daemon     accepts one front end and serves it on one thread: its own message thread (named
//              as the daemon), or the caller's (serve_here), under the same name meanwhile. That
//              thread waits for the front end's socket and the handler's events together and
//              takes them in turn: when both are ready, one message, then the passes of the kicked
//              queues. One dispatch table of small handlers, each refusing bad input up front. A
//              message the table does not know, or one that breaks the protocol, ends the
//              conversation with an error; a disconnect ends it plainly. When the conversation
//              ends the queues stop (no further pass starts). Once the exit event has stopped
//              the queues (and the pass that ran has finished its requests), the conversation
//              ends too, as after a disconnect: the front end is let go, free to take its rings
//              to another back end. Destroying the daemon shuts the connection down and joins
//              the message thread.
//
// Threads: a connection costs the one thread that serves it (a back end may run requests on
// helpers of its own); the Daemon joins its message thread in its destructor. A front-end message
// waits until a running pass has ended, and a pass waits for the message being handled, as both
// run on that thread; both also hold the handler's device lock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/backend.h"
#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/message.h"

namespace kovra::stor_agent::vhost_user {

class Listener {
 public:
  // A Unix stream socket listening at `path` with permission bits `mode`, replacing whatever file
  // is there. The socket is bound under a temporary name beside `path`, given its mode, set
  // listening and only then renamed over `path`: once the file is there, a front end can connect,
  // and never to a socket with looser permissions. (A path too long for a temporary name beside it
  // is bound in place instead: any old file removed, bound, mode set, listening.)
  static Result<Listener> bind(const std::filesystem::path& path, mode_t mode, int backlog = 16);

  int fd() const { return fd_.get(); }
  // Identity of the socket file this listener created, to tell it from a later one at the path.
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // Blocks until one front end connects.
  Result<UniqueFd> accept();

 private:
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class Handler {
 public:
  // Fails when the back end wants its queues on more than one thread, names no queue or gives no
  // exit event. With `record` (one section per queue at least), the queues keep what they take and
  // publish in it (inflight.h), and set their rings up from it.
  static Result<std::unique_ptr<Handler>> create(std::shared_ptr<Backend> backend,
                                                 std::shared_ptr<InflightRecord> record = nullptr);
  ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Readable when a queue was kicked, the queues were poked or the exit event fired; -1 once it
  // cannot be waited on (the queues are then no longer served).
  int events_fd() const { return events_broken_ ? -1 : epoll_.get(); }
  // Runs, on the calling thread and without waiting for anything new, a pass for every queue whose
  // kick fired (every queue after a poke); after the exit event or a failed pass only drains kicks.
  void run_queues();

  // One front-end message; the reply to send, if the request has one.
  Result<std::optional<std::vector<uint8_t>>> handle_message(Message& m);
  // The connection ended: no further pass starts.
  void stop_queues();
  // The front end's socket (a duplicate the handler keeps), shut down when a pass faults on guest
  // memory.
  void watch_connection(UniqueFd conn);
  // The guest-memory fault that ended the connection, if one did.
  std::optional<IoError> fault();
  // Whether the exit event has stopped the queues.
  bool exited();

  const std::shared_ptr<Backend>& backend() const { return backend_; }

 private:
  struct Entry;
  using Reply = std::optional<std::vector<uint8_t>>;
  static const Entry* find(uint32_t request);

  explicit Handler(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  void kicked(size_t q, uint32_t events, uint32_t gen);
  void poke();
  Result<Vring*> queue_of(uint64_t index);
  Result<void> set_kick(Vring& q, size_t index, UniqueFd fd);
  void drop_kick(Vring& q);

  Result<Reply> get_features(Message& m);
  Result<Reply> set_features(Message& m);
  Result<Reply> set_owner(Message& m);
  Result<Reply> reset_owner(Message& m);
  Result<Reply> set_mem_table(Message& m);
  Result<Reply> set_vring_num(Message& m);
  Result<Reply> set_vring_addr(Message& m);
  Result<Reply> set_vring_base(Message& m);
  Result<Reply> get_vring_base(Message& m);
  Result<Reply> set_vring_kick(Message& m);
  // SET_VRING_CALL and SET_VRING_ERR: a queue's descriptor, or none.
  Result<Reply> set_vring_fd(Message& m, std::string_view name, UniqueFd Vring::*field);
  Result<Reply> set_vring_call(Message& m);
  Result<Reply> set_vring_err(Message& m);
  Result<Reply> get_protocol_features(Message& m);
  Result<Reply> set_protocol_features(Message& m);
  Result<Reply> get_queue_num(Message& m);
  Result<Reply> set_vring_enable(Message& m);
  Result<Reply> get_config(Message& m);
  Result<Reply> set_config(Message& m);

  std::shared_ptr<Backend> backend_;
  std::shared_ptr<InflightRecord> record_;  // outlives the queues, which point into it
  std::mutex dev_mu_;  // the device lock
  size_t nqueues_ = 0;
  std::unique_ptr<Vring[]> queues_;
  std::vector<uint32_t> kick_gen_;  // bumped whenever a queue's kick descriptor changes
  std::shared_ptr<const GuestMemory> mem_;
  uint64_t acked_features_ = 0;
  uint64_t acked_protocol_features_ = 0;
  bool failed_ = false;   // a pass failed: the queues are no longer served
  bool exited_ = false;   // the exit event fired: the queues are no longer served
  bool events_broken_ = false;  // the events could not be read
  bool stopped_ = false;  // the connection ended
  std::optional<IoError> fault_;  // a pass faulted on guest memory
  UniqueFd conn_;                 // see watch_connection
  UniqueFd epoll_;
  UniqueFd poke_;          // makes run_queues look at every queue
  UniqueFd exit_consumer_;
};

class Daemon {
 public:
  Daemon(std::string name, std::unique_ptr<Handler> handler);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Accepts one front end on `listener` and starts the message thread on it.
  Result<void> start(Listener& listener);
  // Serves an already connected front end.
  Result<void> serve(UniqueFd conn);
  // Serves an already connected front end on the calling thread, which carries the daemon's name
  // meanwhile, and returns when the conversation has ended, as wait() would.
  Result<void> serve_here(UniqueFd conn);
  // Waits for the message thread: success after a plain disconnect, otherwise the error that
  // ended the conversation. Call once.
  Result<void> wait();
  // Shuts the connection down; the message thread then ends as on a disconnect. Thread-safe.
  void disconnect();
  // The connection's descriptor (-1 before start); valid until the daemon is destroyed.
  int connection() const { return conn_.get(); }

  Handler& handler() { return *handler_; }

 private:
  Result<void> attach(UniqueFd conn);
  void run();
  // Receives one message and answers it; false when the conversation has ended.
  bool handle_one();

  std::string name_;
  std::unique_ptr<Handler> handler_;
  UniqueFd conn_;
  std::optional<IoError> result_;
  std::thread thread_;
};

}  // namespace kovra::stor_agent::vhost_user
