// VolumeRing: one thread ("kovra-stor-uring") and one io_uring instance carrying every replica
// connection of one volume. Callers submit encoded request frames from any thread and wait for
// the reply; on each connection the n-th reply frame received answers the n-th request sent.
// A submitting thread sends its frame itself when nothing of that connection is waiting to be
// sent (one non-blocking vectored send, no hand-off to the ring thread); the ring thread sends
// what the socket does not take at once and whatever queued up behind it, and keeps the
// deadlines. While requests are outstanding it sleeps until a completion or the oldest
// request's deadline (or the moment a request counts as waiting long, below); with none, until a
// completion or a third of a deadline, and once that has passed with none, until a completion or
// the next request (whose submitter wakes it), so an idle volume's ring thread does not wake at
// all.
//
// Receiving. One thread at a time takes a connection's replies (its receive turn). A caller
// waiting in `wait_until` takes the turn of every connection with requests outstanding that
// nobody else holds and waits on those sockets itself, so that a reply wakes the caller
// directly. The ring thread watches the sockets of the connections whose turn nobody holds (an
// epoll interest per socket that reports once and is armed again by whoever lets go of the
// turn; a caller that takes the turn disarms it) and takes their replies: a reply that a
// waiting caller takes does not wake the ring thread too. Bytes that arrive after a caller's
// last receive are reported to the ring thread the moment the caller lets go, so nothing is
// left unread on a connection nobody watches, and a connection that nobody waits on is still
// watched for its peer closing it.
//
// A connection that fails, closes or leaves a request unanswered for more than 15 s is dead, and
// every request waiting on it fails at once. Before that, a request that has waited a third of
// that (answers normally take milliseconds) is named in one WARN event (target
// kovra_stor_agent::ring): the request (RequestLabel), the storage node it waits on, how long it
// has waited and why, as far as this end can tell (its bytes still wait for the node to take them,
// or earlier requests of the connection are still unanswered, or the node has answered nothing
// since); until the node answers again, no other request of that connection is named. The
// thread ends once every handle is gone and the connections are idle.
//
// The thread is a task of an owner `TaskGroup`, by default the process's group of ring threads,
// which reaps each thread when it ends and stops and joins those still running when the process
// exits. Stopping the owner ends a ring at once: requests still outstanding or queued fail with
// "volume ring thread dropped the request" and the sockets are closed. `abort` does the same to
// one ring.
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

// What a submitted request is, for the log event of one that waits long: the message's name and,
// for the requests of a session, the session and job. Costs no allocation.
struct RequestLabel {
  std::string_view kind;  // Message::name(), a static text; empty when not given
  std::optional<uint32_t> session;
  std::optional<uint64_t> job;

  static RequestLabel of(const kovra::stor_wire::Message& message);
  std::string to_string() const;
};

// Where the ring delivers one reply. It is called exactly once, on whichever thread holds the
// connection's receive turn (the ring thread or a caller in `wait_until`), or on the submitting
// thread when the connection is dead, its index invalid or the ring gone; a sink destroyed
// unanswered reports "volume ring thread dropped the request". It must not block, and it must
// not take a lock that a thread may hold while it calls `wait_until`.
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

// Wakes one thread out of `VolumeRing::wait_until`: an eventfd that the waiting thread polls
// beside the sockets it receives from. Each thread has its own (`mine()`); whoever answers a
// request that thread waits for calls `notify()`. A notification that finds the thread no
// longer waiting makes its next wait look once more, nothing else.
class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // The calling thread's own, created on first use.
  static const std::shared_ptr<Wakeup>& mine();

  void notify();
  // Whether this is the calling thread's own (a thread never needs to wake itself).
  bool is_mine() const;
  int fd() const { return fd_.get(); }
  // Takes the notifications counted so far.
  void clear();

 private:
  kovra::UniqueFd fd_;
};

namespace detail {
// Who holds a connection's receive turn.
enum class Receiver { None, Ring, Caller };

// One connection as the submitting threads and the ring thread share it. A submitter registers
// its reply sink and, when nothing of the connection is waiting to be sent, sends its frame
// itself (outside the mutex, holding the send turn); whatever the socket does not take at once
// is left at the head of `queued` for the ring thread.
struct ConnShared {
  // `watcher` is the ring thread's epoll instance; the socket is added to it, watched.
  ConnShared(int fd, size_t index, std::shared_ptr<kovra::UniqueFd> watcher);

  const int fd;
  const size_t index;  // in the ring's connection list; the epoll interest carries it
  std::atomic<bool> live{true};
  std::mutex mu;
  // The storage node at the other end ("address:port"), for log events.
  std::string peer;
  // The requests sent or queued, in wire order: the n-th reply answers the n-th.
  struct Waiting {
    std::chrono::steady_clock::time_point at;  // when it was submitted
    ReplySink sink;
    RequestLabel what;
    bool reported = false;  // named in the event of a request that waits long
  };
  std::deque<Waiting> pending;
  // When the node last answered a request of this connection (its creation until then).
  std::chrono::steady_clock::time_point last_answer = std::chrono::steady_clock::now();
  // A request has been named as waiting long since the node last answered: the requests that
  // wait behind it are not named one by one.
  bool stall_named = false;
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
  // Who takes the replies now.
  Receiver receiver = Receiver::None;
  // Whether the ring thread's epoll interest in the socket is armed (it disarms itself once it
  // has reported). Armed while nobody holds the receive turn.
  bool watched = false;
  const std::shared_ptr<kovra::UniqueFd> watcher;

  // Receive state, used only by the holder of the receive turn: received bytes not yet taken as
  // whole replies (the socket's bytes are received straight into it).
  kovra::stor_wire::InputBuffer read_buf;

  // Marks the connection dead and fails everything waiting on it; later submits are refused.
  // False when it was dead already.
  bool fail(const RingError& error);
  // Under `mu`: arm the ring thread's interest in the socket (a live connection whose turn nobody
  // holds), or disarm it (the turn is taken). Each costs a system call only when it changes
  // something.
  void watch();
  void unwatch();
  // Under `mu`: gives back a receive turn, arming the ring thread's interest.
  void let_go() {
    receiver = Receiver::None;
    watch();
  }
};

// What one turn at a connection's socket did.
enum class Received { Some, Nothing, Failed };
// Takes what the socket holds (one non-blocking receive, more while they fill the buffer) and
// hands each whole reply to the oldest request waiting; the caller holds the receive turn.
// A peer close, a socket error or a frame that does not decode fails the connection.
Received receive(ConnShared& c);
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
  // `what` names the request in the event of one that waits long.
  PendingReply submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame, RequestLabel what = {});
  PendingReply submit(size_t conn, std::vector<uint8_t> frame) { return submit(conn, whole(std::move(frame))); }
  // The same, delivering the reply to `sink`. When the ring thread is gone the sink is answered
  // at once with "volume ring thread is gone".
  void submit(size_t conn, kovra::stor_wire::framing::EncodedFrame frame, ReplySink sink, RequestLabel what = {});
  void submit(size_t conn, std::vector<uint8_t> frame, ReplySink sink, RequestLabel what = {}) {
    submit(conn, whole(std::move(frame)), std::move(sink), what);
  }

  // Returns once `done()` holds. Meanwhile the calling thread takes the receive turn of every
  // live connection with requests outstanding that nobody else holds (before each look at
  // `done`) and the replies that arrive on them, and otherwise sleeps until `wakeup` is notified
  // (by whoever answers what `done` waits for) or a socket it holds has bytes. `done` is called
  // with no lock of the ring held and must not block; `wakeup` must be the calling thread's own.
  void wait_until(const std::function<bool()>& done, Wakeup& wakeup);

  // While one is open on a thread, the frames that thread submits to this ring and would send
  // itself leave together when it closes, in one system call, rather than one send each: a
  // write to several replicas reaches all of them before the thread can be preempted by a
  // receiver its first send woke. Each connection's frames keep their order; what the sockets
  // do not take goes on through the ring thread as usual. Batches nest (the inner one sends).
  class SendBatch {
   public:
    explicit SendBatch(VolumeRing& ring);
    ~SendBatch();
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

   private:
    friend class VolumeRing;
    VolumeRing& ring_;
    SendBatch* outer_;
    std::vector<std::pair<detail::ConnShared*, kovra::stor_wire::framing::EncodedFrame>> frames_;
  };

  // While one is open on a thread, the receive turn of each connection that thread submits a
  // request to on this ring (when nobody else holds it) is the thread's from that submit on, so a
  // reply that arrives while the thread is still sending, or before it waits, is left for its
  // `wait_until` rather than taken by the ring thread, which would wake for it. The turns are let
  // go when the scope closes. Meanwhile nobody else takes replies from those connections, so the
  // thread must wait only through `wait_until` and soon after it submits (never through a
  // PendingReply). A scope opened inside another on the same ring is part of it; one opened on no
  // ring (nullptr) does nothing.
  class ReceiveScope {
   public:
    explicit ReceiveScope(VolumeRing* ring);
    ~ReceiveScope();
    ReceiveScope(const ReceiveScope&) = delete;
    ReceiveScope& operator=(const ReceiveScope&) = delete;

   private:
    friend class VolumeRing;
    VolumeRing* ring_;
    ReceiveScope* outer_;
    bool nested_;
    std::vector<detail::ConnShared*> held_;
  };

  // Ends the ring at once, as stopping its owner does: what is outstanding or queued fails, every
  // later submit is refused, the sockets are closed. Returns without waiting.
  void abort();

  size_t connections() const { return conns_.size(); }
  bool alive(size_t conn) const { return conn < conns_.size() && conns_[conn]->live.load(); }

 private:
  VolumeRing(std::shared_ptr<std::atomic<bool>> senders_gone, std::shared_ptr<std::atomic<bool>> aborted,
             std::shared_ptr<std::atomic<bool>> asleep, std::shared_ptr<kovra::UniqueFd> eventfd,
             std::vector<std::shared_ptr<detail::ConnShared>> conns, std::chrono::milliseconds deadline)
      : senders_gone_(std::move(senders_gone)), aborted_(std::move(aborted)), asleep_(std::move(asleep)),
        eventfd_(std::move(eventfd)), conns_(std::move(conns)), deadline_(deadline) {}

  static kovra::stor_wire::framing::EncodedFrame whole(std::vector<uint8_t> frame) {
    return {std::move(frame), {}};
  }
  void wake();
  // After a submitter's own send of `frame` (of which the socket took `sent` bytes): gives back
  // the send turn and leaves the rest to the ring thread; true when the ring thread must be woken.
  bool sent_directly(detail::ConnShared& c, kovra::stor_wire::framing::EncodedFrame frame, size_t sent);

  static thread_local SendBatch* open_batch;
  static thread_local ReceiveScope* open_scope;
  // The calling thread's open scope on this ring, if any.
  ReceiveScope* scope_here() const {
    return open_scope != nullptr && open_scope->ring_ == this ? open_scope : nullptr;
  }

  std::shared_ptr<std::atomic<bool>> senders_gone_;
  std::shared_ptr<std::atomic<bool>> aborted_;
  std::shared_ptr<std::atomic<bool>> asleep_;  // the thread sleeps with no deadline to watch
  std::shared_ptr<kovra::UniqueFd> eventfd_;  // shared with the thread; closed when both let go
  std::vector<std::shared_ptr<detail::ConnShared>> conns_;
  std::chrono::milliseconds deadline_;
};

}  // namespace kovra::stor_agent
