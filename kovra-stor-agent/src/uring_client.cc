#include "kovra/stor_agent/uring_client.h"

#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include <fmt/format.h>

#include "kovra/base/error.h"
#include "kovra/stor_wire/bytes.h"
#include "kovra/stor_wire/framing.h"

namespace kovra::stor_agent {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kEventfdWord = ~uint64_t{0};

using kovra::stor_wire::framing::EncodedFrame;

// Frames of one connection that go out in one vectored send, at most.
constexpr size_t kFramesPerSend = 32;

// One replica connection as the ring thread sees it.
struct Conn {
  explicit Conn(int fd, std::shared_ptr<std::atomic<bool>> live)
      : recv_buf(VolumeRing::kRecvBufferSize, 0), read_buf(VolumeRing::kRecvBufferSize), alive(std::move(live)), fd(fd) {}

  std::vector<uint8_t> recv_buf;
  std::deque<std::pair<Clock::time_point, ReplySink>> pending;
  std::deque<EncodedFrame> outgoing;
  // The frames of the send in flight (or about to be sent), the first `send_offset` bytes of
  // the first one already sent. The kernel reads them through `iov`.
  std::deque<EncodedFrame> sending;
  size_t send_offset = 0;
  std::array<iovec, 2 * kFramesPerSend> iov{};
  msghdr msg{};
  // Frames discarded by fail_all while the kernel still reads from them; freed on completion.
  std::deque<EncodedFrame> orphan_send;
  kovra::stor_wire::InputBuffer read_buf;
  std::shared_ptr<std::atomic<bool>> alive;
  int fd;
  bool recv_in_flight = false;
  bool send_in_flight = false;

  bool idle() const { return outgoing.empty() && sending.empty() && pending.empty(); }

  // Points `msg` at what is left to send: the rest of the first frame, then whole frames.
  void build_send() {
    while (sending.size() < kFramesPerSend && !outgoing.empty()) {
      sending.push_back(std::move(outgoing.front()));
      outgoing.pop_front();
    }
    size_t n = 0;
    size_t skip = send_offset;
    for (const EncodedFrame& f : sending) {
      const std::span<const uint8_t> parts[2] = {f.head, f.data.span()};
      for (const auto& part : parts) {
        if (skip >= part.size()) {
          skip -= part.size();
          continue;
        }
        iov[n++] = iovec{const_cast<uint8_t*>(part.data() + skip), part.size() - skip};
        skip = 0;
      }
    }
    msg = msghdr{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = n;
  }

  // Takes `sent` bytes off the front of `sending`.
  void sent(size_t sent) {
    if (sending.empty()) return;  // discarded by fail_all
    send_offset += sent;
    while (!sending.empty() && send_offset >= sending.front().size()) {
      send_offset -= sending.front().size();
      sending.pop_front();
    }
  }

  void fail_all(const RingError& error) {
    alive->store(false);
    while (!pending.empty()) {
      pending.front().second.send(std::unexpected(error));
      pending.pop_front();
    }
    outgoing.clear();
    if (send_in_flight) orphan_send = std::move(sending);
    sending.clear();
    send_offset = 0;
  }
};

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
  RingLoop(std::vector<int> sockets, std::shared_ptr<detail::RequestChannel> channel,
           std::shared_ptr<kovra::UniqueFd> eventfd, std::vector<std::shared_ptr<std::atomic<bool>>> alive,
           std::chrono::milliseconds deadline)
      : sockets_(std::move(sockets)), channel_(std::move(channel)), eventfd_(std::move(eventfd)), deadline_(deadline) {
    for (size_t i = 0; i < sockets_.size(); ++i) conns_.push_back(std::make_unique<Conn>(sockets_[i], alive[i]));
  }

  void run(const std::stop_token& stop) {
    int rc = io_uring_queue_init(VolumeRing::kRingEntries, &ring_, 0);
    if (rc < 0) {
      setup_failed(RingError::from_errno(-rc), stop);
      return;
    }
    // A stop wakes the wait below through the eventfd; teardown drops what is outstanding. The
    // callback holds its own reference: a stop can arrive while teardown lets go of ours.
    std::stop_callback wake(stop, [eventfd = eventfd_] {
      uint64_t one = 1;
      (void)!::write(eventfd->get(), &one, sizeof one);
    });
    bool stopping = false;
    for (;;) {
      arm();
      // Sleep until a completion (a reply, a send, a submit's eventfd write) or the deadline of
      // the oldest request in flight, whichever comes first; with nothing in flight, no timeout.
      io_uring_cqe* cqe = nullptr;
      if (auto wait = until_deadline()) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
        __kernel_timespec ts{.tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000};
        rc = io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
      } else {
        rc = io_uring_submit_and_wait(&ring_, 1);
      }
      if (rc < 0 && rc != -ETIME && rc != -EINTR) {
        RingError error = RingError::from_errno(-rc);
        for (auto& c : conns_) c->fail_all(error);
        break;
      }
      reap();
      check_deadlines();
      if (stop.stop_requested()) break;
      if (drain_requests(stopping)) break;
    }
    teardown();
  }

 private:
  void arm() {
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      if (!c.alive->load()) continue;
      if (!c.recv_in_flight) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
          io_uring_prep_recv(sqe, c.fd, c.recv_buf.data(), c.recv_buf.size(), 0);
          io_uring_sqe_set_data64(sqe, 2 * i);
          c.recv_in_flight = true;
        }
      }
      if (!c.send_in_flight && (!c.sending.empty() || !c.outgoing.empty())) {
        if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) {
          c.build_send();
          io_uring_prep_sendmsg(sqe, c.fd, &c.msg, MSG_NOSIGNAL);
          io_uring_sqe_set_data64(sqe, 2 * i + 1);
          c.send_in_flight = true;
        }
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
      handle(io_uring_cqe_get_data64(cqe), cqe->res);
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
  }

  void handle(uint64_t word, int res) {
    if (word == kEventfdWord) {
      eventfd_in_flight_ = false;
      return;
    }
    Conn& c = *conns_[word / 2];
    if (word % 2 == 1) {
      c.send_in_flight = false;
      c.orphan_send.clear();
      if (res < 0) {
        if (c.alive->load()) c.fail_all(RingError::from_errno(-res));
        return;
      }
      c.sent(static_cast<size_t>(res));  // nothing left when fail_all discarded them
      return;
    }
    c.recv_in_flight = false;
    if (res < 0) {
      if (c.alive->load()) c.fail_all(RingError::from_errno(-res));
      return;
    }
    if (res == 0) {
      if (c.alive->load()) c.fail_all(RingError::other("downstairs closed the connection"));
      return;
    }
    c.read_buf.append(c.recv_buf.data(), static_cast<size_t>(res));
    for (;;) {
      auto decoded = kovra::stor_wire::framing::decode(c.read_buf);
      if (!decoded) {
        if (c.alive->load()) c.fail_all(RingError::other(fmt::format("frame decode: {}", decoded.error().message())));
        return;
      }
      if (!decoded->has_value()) return;
      if (!c.pending.empty()) {
        c.pending.front().second.send(std::move(**decoded));
        c.pending.pop_front();
      }
    }
  }

  // Time left until the oldest request in flight on any live connection passes its deadline
  // (at least 1 ms, so an overdue one is seen after one short wait); none when nothing waits.
  std::optional<std::chrono::nanoseconds> until_deadline() const {
    std::optional<Clock::time_point> first;
    for (const auto& c : conns_) {
      if (!c->alive->load() || c->pending.empty()) continue;
      const auto at = c->pending.front().first + deadline_;
      if (!first || at < *first) first = at;
    }
    if (!first) return std::nullopt;
    return std::max<std::chrono::nanoseconds>(*first - Clock::now(), std::chrono::milliseconds(1));
  }

  void check_deadlines() {
    auto now = Clock::now();
    for (auto& c : conns_) {
      if (!c->alive->load() || c->pending.empty()) continue;
      if (now - c->pending.front().first > deadline_) {
        c->fail_all({RingErrorKind::TimedOut, 0, "downstairs request deadline exceeded"});
      }
    }
  }

  // Moves queued requests onto their connections. Returns true when the loop should end: every
  // handle is gone and nothing is left to send or to wait for.
  bool drain_requests(bool& stopping) {
    std::deque<detail::RingRequest> batch;
    {
      std::lock_guard lock(channel_->mu);
      batch.swap(channel_->queue);
      if (channel_->senders_gone) stopping = true;
    }
    for (auto& req : batch) {
      if (req.conn >= conns_.size()) {
        req.reply.send(std::unexpected(RingError::other("invalid connection index")));
        continue;
      }
      Conn& c = *conns_[req.conn];
      if (!c.alive->load()) {
        req.reply.send(std::unexpected(RingError::other("downstairs connection is dead")));
        continue;
      }
      c.pending.emplace_back(Clock::now(), std::move(req.reply));
      c.outgoing.push_back(std::move(req.frame));
    }
    if (!stopping) return false;
    for (auto& c : conns_) {
      if (!c->idle()) return false;
    }
    return true;
  }

  void setup_failed(const RingError& error, const std::stop_token& stop) {
    for (auto& c : conns_) c->fail_all(error);
    std::stop_callback wake(stop, [this] {
      uint64_t one = 1;
      (void)!::write(eventfd_->get(), &one, sizeof one);
    });
    // Without a ring, answer every request with the set-up error until the handles are gone.
    for (;;) {
      std::deque<detail::RingRequest> batch;
      bool gone;
      {
        std::lock_guard lock(channel_->mu);
        batch.swap(channel_->queue);
        gone = channel_->senders_gone;
      }
      for (auto& req : batch) req.reply.send(std::unexpected(error));
      if (gone || stop.stop_requested()) break;
      uint64_t v;
      (void)!::read(eventfd_->get(), &v, sizeof v);  // blocks until a submit wakes us
    }
    close_channel_and_sockets();
  }

  void teardown() {
    // Nothing the kernel still holds may point into our buffers once they are freed: shut the
    // sockets down so in-flight receives and sends complete, wake the eventfd read, reap them all.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    uint64_t one = 1;
    (void)!::write(eventfd_->get(), &one, sizeof one);
    auto in_flight = [&] {
      if (eventfd_in_flight_) return true;
      for (auto& c : conns_) {
        if (c->recv_in_flight || c->send_in_flight) return true;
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
      } else {
        conns_[word / 2]->recv_in_flight = false;
      }
    }
    io_uring_queue_exit(&ring_);
    conns_.clear();
    close_channel_and_sockets();
  }

  void close_channel_and_sockets() {
    std::deque<detail::RingRequest> dropped;
    {
      std::lock_guard lock(channel_->mu);
      channel_->receiver_gone = true;
      dropped.swap(channel_->queue);
    }
    dropped.clear();  // their callers see "volume ring thread dropped the request"
    eventfd_.reset();
    for (int fd : sockets_) ::close(fd);
  }

  std::vector<int> sockets_;
  std::shared_ptr<detail::RequestChannel> channel_;
  std::shared_ptr<kovra::UniqueFd> eventfd_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::chrono::milliseconds deadline_;
  io_uring ring_{};
  uint64_t eventfd_slot_ = 0;
  bool eventfd_in_flight_ = false;
};

}  // namespace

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
  for (int fd : sockets) tune_socket(fd);
  std::vector<std::shared_ptr<std::atomic<bool>>> alive;
  for (size_t i = 0; i < sockets.size(); ++i) alive.push_back(std::make_shared<std::atomic<bool>>(true));
  auto channel = std::make_shared<detail::RequestChannel>();
  int efd = ::eventfd(0, EFD_CLOEXEC);
  if (efd < 0) throw std::runtime_error(fmt::format("eventfd(2) failed: {}", kovra::errno_text(errno)));
  auto eventfd = std::make_shared<kovra::UniqueFd>(efd);

  auto loop = std::make_unique<RingLoop>(std::move(sockets), channel, eventfd, alive, deadline);
  auto started = owner.spawn("kovra-stor-uring", [loop = std::move(loop)](std::stop_token stop) { loop->run(stop); });
  if (!started) throw std::runtime_error("spawn volume ring thread");
  return std::shared_ptr<VolumeRing>(new VolumeRing(std::move(channel), std::move(eventfd), std::move(alive)));
}

VolumeRing::~VolumeRing() {
  {
    std::lock_guard lock(channel_->mu);
    channel_->senders_gone = true;
  }
  wake();
}

bool VolumeRing::enqueue(detail::RingRequest& request) {
  bool was_empty;
  {
    std::lock_guard lock(channel_->mu);
    if (channel_->receiver_gone) return false;
    was_empty = channel_->queue.empty();
    channel_->queue.push_back(std::move(request));
  }
  if (was_empty) wake();
  return true;
}

void VolumeRing::wake() {
  uint64_t one = 1;
  (void)!::write(eventfd_->get(), &one, sizeof one);
}

PendingReply VolumeRing::submit(size_t conn, EncodedFrame frame) {
  auto promise = std::make_shared<std::promise<RingReply>>();
  auto future = promise->get_future();
  detail::RingRequest request{std::move(frame), conn,
                              ReplySink([promise](RingReply reply) { promise->set_value(std::move(reply)); })};
  // When the thread is gone the sink is dropped unanswered; wait() then reports "gone".
  const bool queued = enqueue(request);
  return PendingReply(std::move(future), queued);
}

void VolumeRing::submit(size_t conn, EncodedFrame frame, ReplySink sink) {
  detail::RingRequest request{std::move(frame), conn, std::move(sink)};
  if (!enqueue(request)) request.reply.send(std::unexpected(RingError::other("volume ring thread is gone")));
}

}  // namespace kovra::stor_agent
