#include "kovra/stor_agent/data/uring_client.h"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "kovra/base/error.h"
#include "kovra/stor_wire/bytes.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/socket_addr.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "kovra_stor_agent::ring";
constexpr uint64_t kEventfdWord = ~uint64_t{0};
// The poll of the epoll instance through which the ring thread watches the sockets.
constexpr uint64_t kWatchWord = ~uint64_t{0} - 1;

using kovra::stor_wire::framing::EncodedFrame;

// Frames of one connection that go out in one vectored send, at most.
constexpr size_t kFramesPerSend = 32;

// Builds the vectored-send list of `frames`, the first `skip` bytes left out.
size_t fill_iov(const std::deque<EncodedFrame>& frames, size_t skip, std::span<iovec> iov) {
  size_t n = 0;
  for (const EncodedFrame& f : frames) {
    const std::span<const uint8_t> parts[2] = {f.head, f.data.span()};
    for (const auto& part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      if (n == iov.size()) return n;
      iov[n++] = iovec{const_cast<uint8_t*>(part.data() + skip), part.size() - skip};
      skip = 0;
    }
  }
  return n;
}

// One replica connection as the ring thread sees it; `shared` is what submitters see too.
struct Conn {
  explicit Conn(std::shared_ptr<detail::ConnShared> shared) : shared(std::move(shared)), fd(this->shared->fd) {}

  // The frames of the send in flight (or about to be sent), the first `send_offset` bytes of
  // the first one already sent. The kernel reads them through `iov`.
  std::deque<EncodedFrame> sending;
  size_t send_offset = 0;
  std::array<iovec, 2 * kFramesPerSend> iov{};
  msghdr msg{};
  std::shared_ptr<detail::ConnShared> shared;
  int fd;
  bool send_in_flight = false;

  bool live() const { return shared->live.load(); }

  bool idle() {
    std::lock_guard lock(shared->mu);
    return sending.empty() && shared->queued.empty() && shared->pending.empty();
  }

  // Takes over what submitters left queued (topping up a send of several frames). True when
  // there is something to send; otherwise gives the sending back to the submitters.
  bool take_queued() {
    std::lock_guard lock(shared->mu);
    if (shared->submitter_sending) return false;  // it hands over what queues behind it
    if (sending.empty()) {
      send_offset = std::exchange(shared->queued_offset, 0);
    }
    while (sending.size() < kFramesPerSend && !shared->queued.empty()) {
      sending.push_back(std::move(shared->queued.front()));
      shared->queued.pop_front();
    }
    shared->ring_sending = !sending.empty();
    return shared->ring_sending;
  }

  // Points `msg` at what is left to send: the rest of the first frame, then whole frames.
  void build_send() {
    msg = msghdr{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = fill_iov(sending, send_offset, iov);
  }

  // Takes `sent` bytes off the front of `sending`.
  void sent(size_t sent) {
    send_offset += sent;
    while (!sending.empty() && send_offset >= sending.front().size()) {
      send_offset -= sending.front().size();
      sending.pop_front();
    }
  }

  // When the oldest request was submitted, if any.
  std::optional<Clock::time_point> oldest() {
    std::lock_guard lock(shared->mu);
    if (shared->pending.empty()) return std::nullopt;
    return shared->pending.front().at;
  }

  // When the oldest request not yet named as waiting long was submitted, if any (none while a
  // request of the connection has been named and the node has not answered since).
  std::optional<Clock::time_point> oldest_unreported() {
    std::lock_guard lock(shared->mu);
    if (shared->stall_named) return std::nullopt;
    for (const auto& w : shared->pending) {
      if (!w.reported) return w.at;
    }
    return std::nullopt;
  }

  // Names the oldest request that has waited `slow` or longer without an answer in a WARN event,
  // with how many more have waited that long behind it; nothing more until the node answers.
  void report_slow(Clock::duration slow) {
    const auto now = Clock::now();
    std::string what, why;
    Clock::duration waited{}, silent{};
    size_t ahead = 0, behind = 0;
    {
      std::lock_guard lock(shared->mu);
      if (shared->stall_named) return;
      auto& pending = shared->pending;
      // Frames from this index on have not wholly reached the socket: the ring's send and the
      // submitters' queue hold them, in wire order, at the back.
      const size_t unsent = std::min(pending.size(), sending.size() + shared->queued.size());
      const size_t first_unsent = pending.size() - unsent;
      bool found = false;
      for (size_t i = 0; i < pending.size(); ++i) {
        auto& w = pending[i];
        if (w.reported) continue;
        if (now - w.at < slow) break;
        w.reported = true;
        if (found) {
          ++behind;
          continue;
        }
        found = true;
        what = w.what.to_string();
        waited = now - w.at;
        ahead = i;
        if (i >= first_unsent) {
          why = "not all of it has reached the node: the node takes no more bytes on this connection";
        } else if (i > 0) {
          why = fmt::format("sent; {} earlier request(s) on this connection are not answered yet", i);
        } else {
          why = "sent; nothing earlier waits on this connection";
        }
      }
      if (!found) return;
      shared->stall_named = true;
      silent = now - shared->last_answer;
    }
    auto secs = [](Clock::duration d) { return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count()); };
    kovra::tracing::warn(kTarget, "a request to a storage node has waited long for its answer",
                         {{"replica", shared->peer}, {"request", what}, {"waited", secs(waited)}, {"why", why},
                          {"last_answer", fmt::format("{} ago", secs(silent))}, {"ahead", ahead},
                          {"behind", behind}});
  }

  // Fails the connection (see ConnShared::fail); what it was sending is dropped once the kernel
  // no longer reads from it.
  void fail_all(const RingError& error) {
    shared->fail(error);
    drop_sends();
  }
  void drop_sends() {
    if (send_in_flight) return;  // dropped when the send completes
    sending.clear();
    send_offset = 0;
  }

  // The ring thread's interest reported the socket (and is disarmed now): it takes what arrived,
  // unless a caller holds the receive turn; that caller receives from the socket itself and
  // arms the interest again when it lets go.
  void arrived() {
    {
      std::lock_guard lock(shared->mu);
      shared->watched = false;
      if (!shared->live.load() || shared->receiver != detail::Receiver::None) return;
      shared->receiver = detail::Receiver::Ring;
    }
    (void)detail::receive(*shared);
    std::lock_guard lock(shared->mu);
    shared->let_go();
  }
};

// One non-blocking vectored send of a whole frame; the number of bytes the socket took.
size_t send_now(int fd, const EncodedFrame& frame) {
  std::array<iovec, 2> iov{};
  size_t n = 0;
  const std::span<const uint8_t> parts[2] = {frame.head, frame.data.span()};
  for (const auto& part : parts) {
    if (!part.empty()) iov[n++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  ssize_t rc;
  do {
    rc = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 ? static_cast<size_t>(rc) : 0;
}

void tune_socket(int fd) {
  int one = 1, idle = 10, intvl = 5, cnt = 3;
  // Best effort: a socket that refuses an option still works.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

class RingLoop {
 public:
  RingLoop(std::vector<std::shared_ptr<detail::ConnShared>> conns, std::shared_ptr<std::atomic<bool>> senders_gone,
           std::shared_ptr<std::atomic<bool>> aborted, std::shared_ptr<std::atomic<bool>> asleep,
           std::shared_ptr<kovra::UniqueFd> eventfd, std::shared_ptr<kovra::UniqueFd> watcher,
           std::chrono::milliseconds deadline)
      : senders_gone_(std::move(senders_gone)), aborted_(std::move(aborted)), asleep_(std::move(asleep)),
        eventfd_(std::move(eventfd)),
        watcher_(std::move(watcher)), deadline_(deadline) {
    for (auto& c : conns) conns_.push_back(std::make_unique<Conn>(std::move(c)));
  }

  void run(const std::stop_token& stop) {
    int rc = io_uring_queue_init(VolumeRing::kRingEntries, &ring_, 0);
    if (rc < 0) {
      setup_failed(RingError::from_errno(-rc));
      return;
    }
    // A stop wakes the wait below through the eventfd; teardown drops what is outstanding. The
    // callback holds its own reference: a stop can arrive while teardown lets go of ours.
    std::stop_callback wake(stop, [eventfd = eventfd_] {
      uint64_t one = 1;
      (void)!::write(eventfd->get(), &one, sizeof one);
    });
    bool quiet = false;  // the last wait passed its whole length with nothing outstanding
    for (;;) {
      arm();
      // Sleep until a completion (a reply, a send, a submitter's eventfd write) or the deadline
      // of the oldest request in flight (or the moment one counts as waiting long), whichever
      // comes first. With nothing in flight the sleep ends after a third of a deadline; a request
      // sent by its submitter meanwhile wakes nobody, and neither its deadline nor that moment is
      // earlier than that. After such a sleep with nothing in flight the thread sleeps until
      // something wakes it: it says so in `asleep_` first, and a submitter that finds it so wakes
      // it (submit), so no deadline goes unwatched.
      std::optional<std::chrono::nanoseconds> wait = until_deadline();
      bool idle_wait = !wait;
      if (!wait && !quiet) {
        wait = slow();
      } else if (!wait) {
        asleep_->store(true);
        if (outstanding()) {
          asleep_->store(false);
          wait = until_deadline().value_or(deadline_);
          idle_wait = false;
        }
      }
      if (wait) {
        io_uring_cqe* cqe = nullptr;
        const auto ns = wait->count();
        __kernel_timespec ts{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
        rc = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
      } else {
        rc = io_uring_submit_and_wait(&ring_, 1);
        asleep_->store(false);
      }
      quiet = idle_wait && rc == -ETIME;
      if (rc < 0 && rc != -ETIME && rc != -EINTR) {
        RingError error = RingError::from_errno(-rc);
        for (auto& c : conns_) c->fail_all(error);
        break;
      }
      reap();
      check_deadlines();
      if (stop.stop_requested() || aborted_->load()) break;
      if (finished()) break;
    }
    teardown();
  }

 private:
  void arm() {
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      if (!c.live()) {
        c.drop_sends();  // a caller may have failed it
        continue;
      }
      if (!c.send_in_flight && c.take_queued()) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
          c.build_send();
          io_uring_prep_sendmsg(sqe, c.fd, &c.msg, MSG_NOSIGNAL);
          io_uring_sqe_set_data64(sqe, 2 * i + 1);
          c.send_in_flight = true;
        }
      }
    }
    if (!watch_in_flight_) {
      // One poll of the epoll instance for the ring's life: it reports each time an armed
      // interest in a socket fires.
      if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
        io_uring_prep_poll_multishot(sqe, watcher_->get(), POLLIN);
        io_uring_sqe_set_data64(sqe, kWatchWord);
        watch_in_flight_ = true;
      }
    }
    if (!eventfd_in_flight_) {
      if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
        io_uring_prep_read(sqe, eventfd_->get(), &eventfd_slot_, sizeof eventfd_slot_, 0);
        io_uring_sqe_set_data64(sqe, kEventfdWord);
        eventfd_in_flight_ = true;
      }
    }
  }

  void reap() {
    io_uring_cqe* cqe;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      handle(io_uring_cqe_get_data64(cqe), cqe->res, cqe->flags);
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
  }

  void handle(uint64_t word, int res, unsigned flags) {
    if (word == kEventfdWord) {
      eventfd_in_flight_ = false;
      return;
    }
    if (word == kWatchWord) {
      if (!(flags & IORING_CQE_F_MORE)) watch_in_flight_ = false;  // armed again by the next arm()
      if (res >= 0) reported();
      return;
    }
    // A send on connection word / 2.
    Conn& c = *conns_[word / 2];
    c.send_in_flight = false;
    if (!c.live()) {
      c.drop_sends();
      return;
    }
    if (res < 0) {
      c.fail_all(RingError::from_errno(-res));
      return;
    }
    c.sent(static_cast<size_t>(res));
  }

  // The sockets whose interest fired, each taken (or left to the caller that holds its turn).
  void reported() {
    std::array<epoll_event, 16> events{};
    for (;;) {
      int n;
      do {
        n = ::epoll_wait(watcher_->get(), events.data(), static_cast<int>(events.size()), 0);
      } while (n < 0 && errno == EINTR);
      for (int k = 0; k < n; ++k) {
        const uint64_t i = events[static_cast<size_t>(k)].data.u64;
        if (i < conns_.size()) conns_[i]->arrived();
      }
      if (n < static_cast<int>(events.size())) return;
    }
  }

  // Time left until the oldest request in flight on any live connection passes its deadline,
  // or one not named yet has waited long enough to be (at least 1 ms, so an overdue one is seen
  // after one short wait); nothing when none waits.
  std::optional<std::chrono::nanoseconds> until_deadline() const {
    std::optional<Clock::time_point> first;
    for (const auto& c : conns_) {
      if (!c->live()) continue;
      auto oldest = c->oldest();
      if (!oldest) continue;
      auto at = *oldest + deadline_;
      if (auto unreported = c->oldest_unreported()) at = std::min(at, *unreported + slow());
      if (!first || at < *first) first = at;
    }
    if (!first) return std::nullopt;
    return std::max<std::chrono::nanoseconds>(*first - Clock::now(), std::chrono::milliseconds(1));
  }

  // Whether a request waits for its reply on a live connection.
  bool outstanding() const {
    for (const auto& c : conns_) {
      if (c->live() && c->oldest()) return true;
    }
    return false;
  }

  void check_deadlines() {
    auto now = Clock::now();
    for (auto& c : conns_) {
      if (!c->live()) continue;
      auto oldest = c->oldest();
      if (oldest && now - *oldest > deadline_) {
        c->fail_all({RingErrorKind::TimedOut, 0, "downstairs request deadline exceeded"});
      } else if (oldest) {
        c->report_slow(slow());
      }
    }
  }

  // How long a request waits before it is named as waiting long: a third of the deadline.
  Clock::duration slow() const { return deadline_ / 3; }

  // True when the loop should end: every handle is gone and nothing is left to send or to wait
  // for (no handle is left to submit more).
  bool finished() {
    if (!senders_gone_->load()) return false;
    for (auto& c : conns_) {
      if (!c->idle()) return false;
    }
    return true;
  }

  // Without a ring every connection is dead: submitters are told the set-up error.
  void setup_failed(const RingError& error) {
    for (auto& c : conns_) {
      {
        std::lock_guard lock(c->shared->mu);
        c->shared->refusal = error;
      }
      c->fail_all(error);
    }
    wait_out_submitters();
    close_sockets();
  }

  void teardown() {
    // No submitter sends from here on; what is outstanding or queued is dropped unanswered
    // (its callers see "volume ring thread dropped the request").
    for (auto& c : conns_) {
      std::deque<detail::ConnShared::Waiting> dropped;
      {
        std::lock_guard lock(c->shared->mu);
        c->shared->gone = true;
        c->shared->live.store(false);
        dropped.swap(c->shared->pending);
        c->shared->queued.clear();
        c->shared->ring_sending = false;
      }
    }
    wait_out_submitters();
    // Nothing the kernel still holds may point into our buffers once they are freed: shut the
    // sockets down so in-flight sends complete (and callers waiting on a socket wake up), wake
    // the eventfd read, reap them all. The polls point at nothing of ours; closing the ring
    // ends them.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    wait_out_receivers();
    uint64_t one = 1;
    (void)!::write(eventfd_->get(), &one, sizeof one);
    auto in_flight = [&] {
      if (eventfd_in_flight_) return true;
      for (auto& c : conns_) {
        if (c->send_in_flight) return true;
      }
      return false;
    };
    io_uring_submit(&ring_);
    while (in_flight()) {
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring_, &cqe) < 0) break;
      uint64_t word = io_uring_cqe_get_data64(cqe);
      io_uring_cqe_seen(&ring_, cqe);
      if (word == kEventfdWord) {
        eventfd_in_flight_ = false;
      } else if (word % 2 == 1) {
        conns_[word / 2]->send_in_flight = false;
      }
    }
    io_uring_queue_exit(&ring_);
    close_sockets();
  }

  // A submitter in its send call uses the socket without the mutex; once it has seen the
  // connection dead it never starts another. Its send does not block, so this is short.
  void wait_out_submitters() {
    for (auto& c : conns_) {
      for (;;) {
        {
          std::lock_guard lock(c->shared->mu);
          if (!c->shared->submitter_sending) break;
        }
        std::this_thread::yield();
      }
    }
  }

  // A caller holding a receive turn uses the socket too; it lets go once it sees the
  // connection dead (the shut-down socket wakes it), without waiting for anything else.
  void wait_out_receivers() {
    for (auto& c : conns_) {
      for (;;) {
        {
          std::lock_guard lock(c->shared->mu);
          if (c->shared->receiver != detail::Receiver::Caller) break;
        }
        std::this_thread::yield();
      }
    }
  }

  void close_sockets() {
    std::vector<int> fds;
    for (auto& c : conns_) fds.push_back(c->fd);
    conns_.clear();
    eventfd_.reset();
    for (int fd : fds) ::close(fd);
  }

  std::shared_ptr<std::atomic<bool>> senders_gone_;
  std::shared_ptr<std::atomic<bool>> aborted_;  // VolumeRing::abort: end as a stop does
  std::shared_ptr<std::atomic<bool>> asleep_;   // the thread sleeps with no deadline to watch
  std::shared_ptr<kovra::UniqueFd> eventfd_;
  std::shared_ptr<kovra::UniqueFd> watcher_;  // the epoll instance watching the sockets
  std::vector<std::unique_ptr<Conn>> conns_;
  std::chrono::milliseconds deadline_;
  io_uring ring_{};
  uint64_t eventfd_slot_ = 0;
  bool eventfd_in_flight_ = false;
  bool watch_in_flight_ = false;
};

}  // namespace

RequestLabel RequestLabel::of(const kovra::stor_wire::Message& message) {
  RequestLabel out;
  out.kind = message.name();
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.session.value; }) out.session = m.session.value;
        if constexpr (requires { m.job.value; }) out.job = m.job.value;
      },
      message.body());
  return out;
}

std::string RequestLabel::to_string() const {
  std::string out = kind.empty() ? std::string("request") : std::string(kind);
  if (session) out += fmt::format(" session {}", *session);
  if (job) out += fmt::format(" job {}", *job);
  return out;
}

namespace {

// "address:port" of the socket's peer, or "?" when the system cannot say.
std::string peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  auto addr = kovra::stor_wire::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  return addr ? addr->to_string() : std::string("?");
}

}  // namespace

namespace detail {

ConnShared::ConnShared(int fd, size_t index, std::shared_ptr<kovra::UniqueFd> watcher)
    : fd(fd), index(index), peer(peer_of(fd)), watcher(std::move(watcher)), read_buf(VolumeRing::kRecvBufferSize) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = index;
  // A socket the epoll instance refuses is watched by nobody but its callers; the first request
  // on it then finds the failure out (and without a way to watch, the ring can do no better).
  watched = ::epoll_ctl(this->watcher->get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void ConnShared::watch() {
  if (watched || gone || !live.load()) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = index;
  watched = ::epoll_ctl(watcher->get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ConnShared::unwatch() {
  if (!watched) return;
  // Errors and hang-ups are reported whatever the mask: one report at most, which the ring thread
  // leaves to the caller holding the turn.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = index;
  (void)::epoll_ctl(watcher->get(), EPOLL_CTL_MOD, fd, &ev);
  watched = false;
}

bool ConnShared::fail(const RingError& error) {
  std::deque<Waiting> waiting;
  {
    std::lock_guard lock(mu);
    if (!live.load()) return false;
    live.store(false);
    if (!refusal) refusal = RingError::other("downstairs connection is dead");
    waiting.swap(pending);
    queued.clear();
    queued_offset = 0;
    ring_sending = false;
  }
  for (auto& w : waiting) w.sink.send(std::unexpected(error));
  return true;
}

namespace {

// Bytes to receive next: the rest of the frame that has begun arriving when that is more than a
// small reply's worth, so that a large reply lands in one place without being moved; else as
// much as the read buffer holds without moving to fresh storage in the common case (replies
// taken earlier may still hold its storage).
size_t receive_size(const kovra::stor_wire::InputBuffer& in) {
  constexpr size_t kSmall = 65536;
  if (in.size() < 4) return kSmall;
  const auto head = in.view();
  const uint64_t total = uint64_t{head[0]} | uint64_t{head[1]} << 8 | uint64_t{head[2]} << 16 | uint64_t{head[3]} << 24;
  if (total > kovra::stor_wire::framing::kMaxFrame) return kSmall;  // decode refuses it
  return std::max<size_t>(kSmall, 4 + total - std::min<uint64_t>(in.size(), 4 + total));
}

}  // namespace

Received receive(ConnShared& c) {
  Received result = Received::Nothing;
  for (;;) {
    // Straight into the read buffer: a reply's bytes are copied out of the socket once.
    const size_t want = receive_size(c.read_buf);
    uint8_t* into = c.read_buf.prepare(want);
    ssize_t got;
    do {
      got = ::recv(c.fd, into, want, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return result;
    if (got < 0) {
      c.fail(RingError::from_errno(errno));
      return Received::Failed;
    }
    if (got == 0) {
      c.fail(RingError::other("downstairs closed the connection"));
      return Received::Failed;
    }
    result = Received::Some;
    c.read_buf.commit(static_cast<size_t>(got));
    for (;;) {
      auto decoded = kovra::stor_wire::framing::decode(c.read_buf);
      if (!decoded) {
        c.fail(RingError::other(fmt::format("frame decode: {}", decoded.error().message())));
        return Received::Failed;
      }
      if (!decoded->has_value()) break;
      std::optional<ReplySink> sink;
      {
        std::lock_guard lock(c.mu);
        if (!c.pending.empty()) {
          sink = std::move(c.pending.front().sink);
          c.pending.pop_front();
          c.last_answer = Clock::now();
          c.stall_named = false;
        }
      }
      // A reply nobody waits for is dropped.
      if (sink) sink->send(std::move(**decoded));
    }
    // A receive that did not fill the buffer took all there was; whatever comes later is seen
    // by the next poll.
    if (static_cast<size_t>(got) < want) return result;
  }
}

}  // namespace detail

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_.get() < 0) throw std::runtime_error(fmt::format("eventfd(2) failed: {}", kovra::errno_text(errno)));
}

namespace {
thread_local const Wakeup* this_threads_wakeup = nullptr;
}  // namespace

const std::shared_ptr<Wakeup>& Wakeup::mine() {
  thread_local const std::shared_ptr<Wakeup> wakeup = [] {
    auto w = std::make_shared<Wakeup>();
    this_threads_wakeup = w.get();
    return w;
  }();
  return wakeup;
}

bool Wakeup::is_mine() const { return this_threads_wakeup == this; }

void Wakeup::notify() {
  uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Wakeup::clear() {
  uint64_t count;
  (void)!::read(fd_.get(), &count, sizeof count);
}

RingError RingError::from_errno(int err) { return {RingErrorKind::Os, err, kovra::errno_text(err)}; }

RingReply PendingReply::wait() {
  if (!sent_) return std::unexpected(RingError::other("volume ring thread is gone"));
  try {
    return reply_.get();
  } catch (const std::future_error&) {
    return std::unexpected(RingError::other("volume ring thread dropped the request"));
  }
}

kovra::sync::TaskGroup& VolumeRing::process_threads() {
  static kovra::sync::TaskGroup group;
  return group;
}

std::shared_ptr<VolumeRing> VolumeRing::spawn(std::vector<int> sockets, std::chrono::milliseconds deadline,
                                              kovra::sync::TaskGroup& owner) {
  int epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) throw std::runtime_error(fmt::format("epoll_create1(2) failed: {}", kovra::errno_text(errno)));
  auto watcher = std::make_shared<kovra::UniqueFd>(epfd);
  std::vector<std::shared_ptr<detail::ConnShared>> conns;
  for (int fd : sockets) {
    tune_socket(fd);
    conns.push_back(std::make_shared<detail::ConnShared>(fd, conns.size(), watcher));
  }
  auto senders_gone = std::make_shared<std::atomic<bool>>(false);
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) throw std::runtime_error(fmt::format("eventfd(2) failed: {}", kovra::errno_text(errno)));
  auto eventfd = std::make_shared<kovra::UniqueFd>(efd);

  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto asleep = std::make_shared<std::atomic<bool>>(false);
  auto loop = std::make_unique<RingLoop>(conns, senders_gone, aborted, asleep, eventfd, watcher, deadline);
  auto started = owner.spawn("kovra-stor-uring", [loop = std::move(loop)](std::stop_token stop) { loop->run(stop); });
  if (!started) {
    // The loop that would have closed them never ran.
    for (int fd : sockets) ::close(fd);
    throw std::runtime_error(fmt::format("spawn volume ring thread: {}", started.error().message()));
  }
  return std::shared_ptr<VolumeRing>(new VolumeRing(std::move(senders_gone), std::move(aborted), std::move(asleep),
                                                    std::move(eventfd), std::move(conns), deadline));
}

void VolumeRing::abort() {
  aborted_->store(true);
  wake();
}

VolumeRing::~VolumeRing() {
  senders_gone_->store(true);
  wake();
}

void VolumeRing::wake() {
  uint64_t one = 1;
  (void)!::write(eventfd_->get(), &one, sizeof one);
}

namespace {

// Frames at most in one batched send call.
constexpr unsigned kBatchEntries = 8;

// The calling thread's own small io_uring, used only to hand several sends to the kernel in one
// call; absent where io_uring cannot be set up (the sends then go one by one).
class SendRing {
 public:
  SendRing() { ok_ = set_up_ = io_uring_queue_init(kBatchEntries, &ring_, 0) == 0; }
  ~SendRing() {
    if (set_up_) io_uring_queue_exit(&ring_);
  }
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  static SendRing& mine() {
    thread_local SendRing ring;
    return ring;
  }

  // Sends each frame with one non-blocking vectored send, all in one system call; the bytes each
  // socket took.
  std::vector<size_t> send(std::span<const std::pair<detail::ConnShared*, EncodedFrame>> frames) {
    std::vector<size_t> sent(frames.size(), 0);
    for (size_t first = 0; first < frames.size(); first += kBatchEntries) {
      const size_t n = std::min<size_t>(kBatchEntries, frames.size() - first);
      if (!ok_) {
        for (size_t i = 0; i < n; ++i) sent[first + i] = send_now(frames[first + i].first->fd, frames[first + i].second);
        continue;
      }
      std::array<std::array<iovec, 2>, kBatchEntries> iovs{};
      std::array<msghdr, kBatchEntries> msgs{};
      for (size_t i = 0; i < n; ++i) {
        const EncodedFrame& f = frames[first + i].second;
        size_t parts = 0;
        for (std::span<const uint8_t> part : {std::span<const uint8_t>(f.head), f.data.span()}) {
          if (!part.empty()) iovs[i][parts++] = iovec{const_cast<uint8_t*>(part.data()), part.size()};
        }
        msgs[i].msg_iov = iovs[i].data();
        msgs[i].msg_iovlen = parts;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        // MSG_DONTWAIT: a socket that is full answers at once with what it took (or EAGAIN)
        // instead of the send waiting for room.
        io_uring_prep_sendmsg(sqe, frames[first + i].first->fd, &msgs[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, i);
      }
      int rc;
      do {
        rc = io_uring_submit(&ring_);
      } while (rc == -EINTR);
      // The kernel takes the entries in order and may stop early; each entry it took completes
      // (one it refused, with its error) and is sent by it, and only the others may be sent
      // here, or a frame would reach the wire twice. This ring is not used again after a short
      // submit: what it did not take is still queued in it.
      const size_t taken = rc > 0 ? std::min<size_t>(static_cast<size_t>(rc), n) : 0;
      if (taken < n) ok_ = false;
      // Non-blocking sends complete within the submitting call; each is reaped before the
      // buffers above go.
      for (size_t done = 0; done < taken;) {
        io_uring_cqe* cqe = nullptr;
        if (io_uring_wait_cqe(&ring_, &cqe) < 0) continue;  // only interrupted
        const uint64_t i = io_uring_cqe_get_data64(cqe);
        if (cqe->res > 0) sent[first + i] = static_cast<size_t>(cqe->res);
        io_uring_cqe_seen(&ring_, cqe);
        ++done;
      }
      for (size_t i = taken; i < n; ++i) sent[first + i] = send_now(frames[first + i].first->fd, frames[first + i].second);
    }
    return sent;
  }

  bool ok() const { return ok_; }

 private:
  io_uring ring_{};
  bool set_up_ = false;
  bool ok_ = false;  // set up, and every entry handed to it so far was taken
};

}  // namespace

thread_local VolumeRing::SendBatch* VolumeRing::open_batch = nullptr;
thread_local VolumeRing::ReceiveScope* VolumeRing::open_scope = nullptr;

VolumeRing::ReceiveScope::ReceiveScope(VolumeRing* ring)
    : ring_(ring), outer_(open_scope), nested_(ring == nullptr || ring->scope_here() != nullptr) {
  if (!nested_) open_scope = this;
}

VolumeRing::ReceiveScope::~ReceiveScope() {
  if (nested_) return;
  open_scope = outer_;
  for (auto* c : held_) {
    std::lock_guard lock(c->mu);
    c->let_go();
  }
}

VolumeRing::SendBatch::SendBatch(VolumeRing& ring) : ring_(ring), outer_(open_batch) { open_batch = this; }

VolumeRing::SendBatch::~SendBatch() {
  open_batch = outer_;
  if (frames_.empty()) return;
  std::vector<size_t> sent;
  if (frames_.size() > 1 && SendRing::mine().ok()) {
    sent = SendRing::mine().send(frames_);
  } else {
    for (const auto& [c, frame] : frames_) sent.push_back(send_now(c->fd, frame));
  }
  bool wake_ring = false;
  for (size_t i = 0; i < frames_.size(); ++i) {
    wake_ring = ring_.sent_directly(*frames_[i].first, std::move(frames_[i].second), sent[i]) || wake_ring;
  }
  if (wake_ring) ring_.wake();
}

bool VolumeRing::sent_directly(detail::ConnShared& c, EncodedFrame frame, size_t sent) {
  std::lock_guard lock(c.mu);
  c.submitter_sending = false;
  // Anything short of the whole frame (the socket is full, or failing) is the ring thread's:
  // it sends the rest ahead of what queued up meanwhile, or meets the failure and fails the
  // connection. A connection failed meanwhile has answered this request already.
  if (sent < frame.size() && c.live.load()) {
    c.queued.push_front(std::move(frame));
    c.queued_offset = sent;
  }
  return !c.queued.empty() && !c.ring_sending;
}

PendingReply VolumeRing::submit(size_t conn, EncodedFrame frame, RequestLabel what) {
  auto promise = std::make_shared<std::promise<RingReply>>();
  auto future = promise->get_future();
  submit(conn, std::move(frame), ReplySink([promise](RingReply reply) { promise->set_value(std::move(reply)); }),
         what);
  return PendingReply(std::move(future), true);
}

void VolumeRing::submit(size_t conn, EncodedFrame frame, ReplySink sink, RequestLabel what) {
  if (conn >= conns_.size()) {
    sink.send(std::unexpected(RingError::other("invalid connection index")));
    return;
  }
  detail::ConnShared& c = *conns_[conn];
  std::optional<RingError> refused;
  bool wake_ring = false;
  bool direct = false;
  {
    std::lock_guard lock(c.mu);
    if (c.gone) {
      refused = RingError::other("volume ring thread is gone");
    } else if (!c.live.load()) {
      refused = c.refusal.value_or(RingError::other("downstairs connection is dead"));
    } else {
      // The sink goes in first: the reply can arrive before the send call returns.
      c.pending.push_back({Clock::now(), std::move(sink), what});
      // A thread that will wait for the reply takes the replies from now on.
      if (ReceiveScope* scope = scope_here(); scope != nullptr && c.receiver == detail::Receiver::None) {
        c.receiver = detail::Receiver::Caller;
        c.unwatch();
        scope->held_.push_back(&c);
      }
      if (c.queued.empty() && !c.ring_sending && !c.submitter_sending) {
        // Nothing ahead of this frame: send it from here, without waiting for the ring thread.
        c.submitter_sending = true;
        direct = true;
      } else {
        c.queued.push_back(std::move(frame));
        wake_ring = !c.ring_sending && !c.submitter_sending;
      }
    }
  }
  // A ring thread asleep with no deadline to watch must watch this request's (the request is
  // pending before this looks; the thread looks at the pending requests after it says it sleeps).
  if (!refused && asleep_->load() && asleep_->exchange(false)) wake();
  if (direct) {
    if (open_batch != nullptr && &open_batch->ring_ == this) {
      // Sent with the rest of the batch when it closes; the send turn stays ours until then.
      open_batch->frames_.emplace_back(&c, std::move(frame));
      return;
    }
    const size_t sent = send_now(c.fd, frame);
    wake_ring = sent_directly(c, std::move(frame), sent);
  }
  if (refused) {
    sink.send(std::unexpected(std::move(*refused)));
    return;
  }
  if (wake_ring) wake();
}

void VolumeRing::wait_until(const std::function<bool()>& done, Wakeup& wakeup) {
  // Connections whose receive turn this thread holds: those its scope took at submit (the scope
  // lets go of them), then those taken here (let go on the way out).
  ReceiveScope* scope = scope_here();
  std::vector<detail::ConnShared*> held;
  if (scope != nullptr) held = scope->held_;
  std::vector<pollfd> fds;
  bool ring_to_wake = false;  // a connection this thread failed: the ring thread drops its sends

  auto let_go = [scope](detail::ConnShared& c) {
    if (scope != nullptr) std::erase(scope->held_, &c);
    std::lock_guard lock(c.mu);
    c.let_go();
  };

  for (;;) {
    // Take the turn of every live connection with requests outstanding that nobody receives
    // from, then look.
    for (auto& shared : conns_) {
      detail::ConnShared& c = *shared;
      if (std::find(held.begin(), held.end(), &c) != held.end()) continue;
      std::lock_guard lock(c.mu);
      if (c.live.load() && c.receiver == detail::Receiver::None && !c.pending.empty()) {
        c.receiver = detail::Receiver::Caller;
        c.unwatch();
        held.push_back(&c);
      }
    }
    if (done()) break;
    fds.clear();
    for (auto* c : held) fds.push_back(pollfd{c->fd, POLLIN, 0});
    fds.push_back(pollfd{wakeup.fd(), POLLIN, 0});
    // The bound only keeps a fault from hanging: every failure and every deadline answers the
    // requests `done` waits for, which wakes this thread.
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(deadline_.count(), 60'000)));
    if (n <= 0) continue;
    if (fds.back().revents != 0) wakeup.clear();
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (detail::receive(*held[i]) == detail::Received::Failed) ring_to_wake = true;
    }
    // Dead connections are let go at once (the ring thread's teardown waits for that).
    std::erase_if(held, [&](detail::ConnShared* c) {
      if (c->live.load()) return false;
      let_go(*c);
      return true;
    });
  }
  for (auto* c : held) {
    if (scope == nullptr || std::find(scope->held_.begin(), scope->held_.end(), c) == scope->held_.end()) let_go(*c);
  }
  if (ring_to_wake) wake();
}

}  // namespace kovra::stor_agent
