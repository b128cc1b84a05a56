// VolumeRing: one thread ("kovra-stor-uring") and one io_uring instance carrying every replica
// connection of one volume. Callers submit encoded request frames from any thread and wait for
// the reply; on each connection the n-th reply frame received answers the n-th request sent.
// A connection that fails, closes or leaves a request unanswered for more than 15 s is dead, and
// every request waiting on it fails at once. The thread ends once every handle is gone and the
// connections are idle.
//
// The thread is a task of an owner `TaskGroup`, by default the process's group of ring threads,
// which reaps each thread when it ends and stops and joins those still running when the process
// exits. Stopping the owner ends a ring at once: requests still outstanding or queued fail with
// "volume ring thread dropped the request" and the sockets are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_agent {

enum class RingErrorKind { Other, TimedOut, Os };

// An I/O failure as callers see it: a kind, the operating-system error number for kind Os, and
// the display text.
struct RingError {
  RingErrorKind kind = RingErrorKind::Other;
  int os_error = 0;
  std::string text;

  static RingError other(std::string text) { return {RingErrorKind::Other, 0, std::move(text)}; }
  static RingError from_errno(int err);
};

using RingReply = std::expected<kovra::stor_wire::Message, RingError>;

// Where the ring delivers one reply. It is called exactly once, on the ring thread (or on the
// submitting thread when the ring is gone); a sink destroyed unanswered reports
// "volume ring thread dropped the request". It must not block.
class ReplySink {
 public:
  ReplySink() = default;
  explicit ReplySink(std::move_only_function<void(RingReply)> fn) : fn_(std::move(fn)) {}
  ReplySink(ReplySink&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ReplySink& operator=(ReplySink&& other) noexcept {
    if (this != &other) {
      drop();
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ~ReplySink() { drop(); }

  void send(RingReply reply) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(std::move(reply));
  }

 private:
  void drop() { send(std::unexpected(RingError::other("volume ring thread dropped the request"))); }
  std::move_only_function<void(RingReply)> fn_;
};

// The reply to one submitted frame.
class PendingReply {
 public:
  PendingReply(std::future<RingReply> reply, bool sent) : reply_(std::move(reply)), sent_(sent) {}
  // Blocks until the reply (or the connection's failure) arrives.
  RingReply wait();
  bool sent() const { return sent_; }

 private:
  std::future<RingReply> reply_;
  bool sent_;
};

namespace detail {
struct RingRequest {
  kovra::stor_wire::framing::EncodedFrame frame;
  size_t conn;
  ReplySink reply;
};
// The unbounded request channel between the handles and the ring thread.
struct RequestChannel {
  std::mutex mu;
  std::deque<RingRequest> queue;
  bool senders_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

class VolumeRing {
 public:
  static constexpr size_t kRecvBufferSize = 262144;
  static constexpr unsigned kRingEntries = 256;
  static constexpr std::chrono::seconds kDeadline{15};

  // Takes ownership of connected TCP sockets (closed by the ring thread when it ends), tunes them
  // (TCP_NODELAY, keepalive 10 s / 5 s / 3 probes) and starts the thread as a task of `owner`.
  // `deadline` is the request deadline; only tests shorten it, and give an owner of their own.
  static std::shared_ptr<VolumeRing> spawn(std::vector<int> sockets,
                                           std::chrono::milliseconds deadline = kDeadline,
                                           kovra::sync::TaskGroup& owner = process_threads());
  // The process's group of ring threads: joined at exit.
  static kovra::sync::TaskGroup& process_threads();

  ~VolumeRing();
  VolumeRing(const VolumeRing&) = delete;
  VolumeRing& operator=(const VolumeRing&) = delete;

  // Queues one encoded frame for connection `conn` without blocking. Frames submitted on one
  // connection go to the wire in submit order.
  // The frame's data tail stays shared until it is sent.
  PendingReply submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame);
  PendingReply submit(size_t conn, std::vector<uint8_t> frame) { return submit(conn, whole(std::move(frame))); }
  // The same, delivering the reply to `sink`. When the ring thread is gone the sink is answered
  // at once with "volume ring thread is gone".
  void submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame, ReplySink sink);
  void submit(size_t conn, std::vector<uint8_t> frame, ReplySink sink) {
    submit(conn, whole(std::move(frame)), std::move(sink));
  }

  size_t connections() const { return alive_.size(); }
  bool alive(size_t conn) const { return conn < alive_.size() && alive_[conn]->load(); }

 private:
  VolumeRing(std::shared_ptr<detail::RequestChannel> channel, std::shared_ptr<kovra::UniqueFd> eventfd,
             std::vector<std::shared_ptr<std::atomic<bool>>> alive)
      : channel_(std::move(channel)), eventfd_(std::move(eventfd)), alive_(std::move(alive)) {}

  static kovra::stor_wire::framing::EncodedFrame whole(std::vector<uint8_t> frame) {
    return {std::move(frame), {}};
  }
  // Queues a request (moved from only when queued); wakes the thread when the queue was empty (a non-empty queue already has
  // a wake-up on its way, and the thread takes the whole queue at once).
  bool enqueue(detail::RingRequest& request);
  void wake();

  std::shared_ptr<detail::RequestChannel> channel_;
  std::shared_ptr<kovra::UniqueFd> eventfd_;  // shared with the thread; closed when both let go
  std::vector<std::shared_ptr<std::atomic<bool>>> alive_;
};

}  // namespace kovra::stor_agent
