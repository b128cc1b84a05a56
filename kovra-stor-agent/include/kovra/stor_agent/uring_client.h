// VolumeRing: one thread ("kovra-stor-uring") and one io_uring instance carrying every replica
// connection of one volume. Callers submit encoded request frames from any thread and wait for
// the reply; on each connection the n-th reply frame received answers the n-th request sent.
// A submitting thread sends its frame itself when nothing of that connection is waiting to be
// sent (one non-blocking vectored send, no hand-off to the ring thread); the ring thread sends
// what the socket does not take at once and whatever queued up behind it, receives every reply
// and keeps the deadlines. While requests are outstanding it sleeps until a completion or the
// oldest request's deadline; with none, until a completion or one deadline's length.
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
#include <optional>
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
// submitting thread when the connection is dead, its index invalid or the ring gone); a sink
// destroyed unanswered reports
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
// One connection as the submitting threads and the ring thread share it. A submitter registers
// its reply sink and, when nothing of the connection is waiting to be sent, sends its frame
// itself (outside the mutex, holding the send turn); whatever the socket does not take at once
// is left at the head of `queued` for the ring thread.
struct ConnShared {
  explicit ConnShared(int fd) : fd(fd) {}

  const int fd;
  std::atomic<bool> live{true};
  std::mutex mu;
  // Sinks of the requests sent or queued, in wire order: the n-th reply answers the n-th.
  std::deque<std::pair<std::chrono::steady_clock::time_point, ReplySink>> pending;
  // Frames not yet handed to the kernel, the first `queued_offset` bytes of the first one sent.
  std::deque<kovra::stor_wire::framing::EncodedFrame> queued;
  size_t queued_offset = 0;
  // Who holds the send turn: the ring thread, or one submitter in its send call. Whoever does
  // not hold it queues behind.
  bool ring_sending = false;
  bool submitter_sending = false;
  // The ring thread has ended (submitters are told so) ...
  bool gone = false;
  // ... or, for a dead connection, what submitters are told.
  std::optional<RingError> refusal;
};
}  // namespace detail

class VolumeRing {
 public:
  static constexpr size_t kRecvBufferSize = 262144;
  static constexpr unsigned kRingEntries = 256;
  static constexpr std::chrono::seconds kDeadline{15};

  // Takes ownership of connected TCP sockets (closed by the ring thread when it ends), tunes them
  // `deadline` is the request deadline; only tests shorten it, and give an owner of their own.
  static std::shared_ptr<VolumeRing> spawn(std::vector<int> sockets,
                                           std::chrono::milliseconds deadline = kDeadline,
                                           kovra::sync::TaskGroup& owner = process_threads());
  // The process's group of ring threads: joined at exit.
  static kovra::sync::TaskGroup& process_threads();

  ~VolumeRing();
  VolumeRing(const VolumeRing&) = delete;
  VolumeRing& operator=(const VolumeRing&) = delete;

  // Sends one encoded frame on connection `conn`, or queues it for the ring thread, without
  // blocking. Frames submitted on one connection go to the wire in submit order.
  // The frame's data tail stays shared until it is sent.
  PendingReply submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame);
  PendingReply submit(size_t conn, std::vector<uint8_t> frame) { return submit(conn, whole(std::move(frame))); }
  // The same, delivering the reply to `sink`. When the ring thread is gone the sink is answered
  // at once with "volume ring thread is gone".
  void submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame, ReplySink sink);
  void submit(size_t conn, std::vector<uint8_t> frame, ReplySink sink) {
    submit(conn, whole(std::move(frame)), std::move(sink));
  }

  size_t connections() const { return conns_.size(); }
  bool alive(size_t conn) const { return conn < conns_.size() && conns_[conn]->live.load(); }

 private:
  VolumeRing(std::shared_ptr<std::atomic<bool>> senders_gone, std::shared_ptr<kovra::UniqueFd> eventfd,
             std::vector<std::shared_ptr<detail::ConnShared>> conns)
      : senders_gone_(std::move(senders_gone)), eventfd_(std::move(eventfd)), conns_(std::move(conns)) {}

  static kovra::stor_wire::framing::EncodedFrame whole(std::vector<uint8_t> frame) {
    return {std::move(frame), {}};
  }
  void wake();

  std::shared_ptr<std::atomic<bool>> senders_gone_;
  std::shared_ptr<kovra::UniqueFd> eventfd_;  // shared with the thread; closed when both let go
  std::vector<std::shared_ptr<detail::ConnShared>> conns_;
};

}  // namespace kovra::stor_agent
