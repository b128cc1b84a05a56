#include "kovra/stor_node/transport/transport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include <poll.h>

#include "kovra/stor/direct.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::stor_wire::InputBuffer;
using kovra::stor_wire::Message;
using kovra::stor_wire::SocketAddr;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::transport";
constexpr size_t kRecvSize = 262144;

// Creates the missing directories of `dir` with mode 0700.
std::error_code make_store_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto e = make_store_dir(dir.parent_path())) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  // Something else than a directory may have the name.
  if (!std::filesystem::is_directory(dir, ec)) return {ENOTDIR, std::generic_category()};
  return {};
}

// Bytes a connection holds for its peer: requests whose writes are on their way to the disk and
// replies not yet sent. Past this, or past kMaxFlights batches on their way (each may keep a
// receive buffer of its own alive), it stops receiving until some are answered.
constexpr size_t kMaxHeldBytes = size_t{16} << 20;
constexpr size_t kMaxFlights = 64;
// What a request costs besides its data tail, for that count.
constexpr size_t kRequestOverhead = 128;
// Replies up to this size are copied behind the one being sent, up to this many bytes a send.
constexpr size_t kJoinedReply = 4096;
constexpr size_t kJoinedSend = 65536;
// A write is written on the connection's thread, without a worker hand-off, once this many
// write batches in a row were a single write that found the connection idle (nothing on its way,
// every reply sent): a peer waiting for each answer. A peer that keeps several requests
// outstanding would have the writes arriving meanwhile wait behind it instead of starting.
constexpr uint32_t kLoneStreak = 4;

// The buffers of one connection. They are freed only once no receive or send of the
// ring still points into them.
struct ConnBuffers {
  std::vector<uint8_t> recv = std::vector<uint8_t>(kRecvSize, 0);
  InputBuffer input{kRecvSize};
  std::deque<std::vector<uint8_t>> queue;
  std::vector<uint8_t> current;
  bool has_current = false;
  size_t offset = 0;
  bool recv_outstanding = false;
  bool send_outstanding = false;
};

// One connection's loop. Requests are handled in arrival order and answered in that order.
// Writes that follow one another go to the store as one batch and are left on their way to the
// disk while the connection goes on receiving, starting later batches and sending the replies
// of earlier ones; a batch's replies are queued once it has ended and every earlier request is
// answered. Any other request, and a write that names a job still on its way (or whose chunk
// the batches on their way do not hold), first waits until every batch on its way has ended.
// A reply queued while nothing of the connection is on its way to the peer is sent at once with
// one non-blocking vectored send of its head and data tail; only what the socket does not take
// then is joined into one buffer and sent through the ring.
class Connection {
 public:
  Connection(int fd, Downstairs& downstairs, kovra::stor::ConnRing& ring, ConnBuffers& b, ConnSlots::Slot* slot)
      : fd_(fd), ds_(downstairs), ring_(ring), b_(b), slot_(slot) {}

  kovra::stor::IoResult<void> run() {
    while (!ended_) {
      pump();
      if (ended_) break;
      if (!b_.recv_outstanding && !full())
        b_.recv_outstanding = ring_.push_recv(fd_, b_.recv.data(), kRecvSize);
      if (!b_.has_current && !b_.queue.empty()) {
        b_.current = std::move(b_.queue.front());
        b_.queue.pop_front();
        b_.has_current = true;
        b_.offset = 0;
        // Small replies queued behind it leave with it, in the same send.
        while (!b_.queue.empty() && b_.queue.front().size() <= kJoinedReply &&
               b_.current.size() + b_.queue.front().size() <= kJoinedSend) {
          b_.current.insert(b_.current.end(), b_.queue.front().begin(), b_.queue.front().end());
          b_.queue.pop_front();
        }
      }
      if (b_.has_current && !b_.send_outstanding)
        b_.send_outstanding = ring_.push_send(fd_, b_.current.data() + b_.offset,
                                              static_cast<uint32_t>(b_.current.size() - b_.offset));
      auto completions = ring_.submit_and_wait();
      if (!completions) return std::unexpected(completions.error());
      // Every completion of the batch is looked at, also after the connection ended, so
      // that no receive or send the kernel has finished is taken for outstanding.
      for (auto [user_data, result] : *completions) dispatch(user_data, result);
    }
    return {};
  }

  // Waits for the disk work of every batch still on its way and drops its replies.
  void abandon_flights() {
    while (!flights_.empty()) {
      (void)ds_.finish_writes(state_, *flights_.front().writes);
      flights_.pop_front();
    }
    held_ = 0;
  }

  // Waits out a receive or send the kernel still holds, after shutting the socket so
  // that both complete promptly. False when the ring failed meanwhile.
  bool quiesce() {
    ::shutdown(fd_, SHUT_RDWR);
    while (b_.recv_outstanding || b_.send_outstanding) {
      for (auto [user_data, result] : ring_.drain_stashed()) settle(user_data);
      if (!b_.recv_outstanding && !b_.send_outstanding) break;
      auto completions = ring_.submit_and_wait();
      if (!completions) return false;
      for (auto [user_data, result] : *completions) settle(user_data);
    }
    return true;
  }

 private:
  // A batch of writes on its way, with its jobs and the bytes it holds.
  struct Flight {
    std::shared_ptr<Downstairs::WritesInFlight> writes;
    std::vector<uint64_t> jobs;
    size_t bytes = 0;
  };

  // Takes every socket completion set aside meanwhile, answers the batches that have ended and
  // handles the whole frames received, until none of that moves anything. Nothing is taken from
  // the ring between its last look at the set-aside completions and the next wait.
  void pump() {
    for (;;) {
      bool moved = false;
      for (auto [user_data, result] : ring_.drain_stashed()) {
        dispatch(user_data, result);
        moved = true;
      }
      if (ended_) return;
      moved |= answer_ended();
      moved |= frame_step();
      if (ended_ || !moved) return;
    }
  }

  void dispatch(uint64_t user_data, int32_t result) {
    if (ended_) settle(user_data);
    else if (user_data == kovra::stor::kRecvUserData) on_recv(result);
    else if (user_data == kovra::stor::kSendUserData) on_send(result);
  }

  void settle(uint64_t user_data) {
    if (user_data == kovra::stor::kRecvUserData) b_.recv_outstanding = false;
    if (user_data == kovra::stor::kSendUserData) b_.send_outstanding = false;
  }

  void on_recv(int32_t result) {
    b_.recv_outstanding = false;
    if (result <= 0) {
      ended_ = true;
      return;
    }
    b_.input.append(b_.recv.data(), static_cast<size_t>(result));
  }

  void on_send(int32_t result) {
    b_.send_outstanding = false;
    if (result < 0) {
      ended_ = true;
      return;
    }
    b_.offset += static_cast<size_t>(result);
    if (b_.offset >= b_.current.size()) {
      held_ -= std::min(held_, b_.current.size());
      b_.current.clear();
      b_.has_current = false;
      b_.offset = 0;
    }
  }

  // Queues the replies of the oldest batches whose disk work has ended.
  bool answer_ended() {
    bool moved = false;
    while (!ended_ && !flights_.empty() && Downstairs::writes_done(*flights_.front().writes)) {
      answer_front();
      moved = true;
    }
    return moved;
  }

  void answer_front() {
    Flight f = std::move(flights_.front());
    flights_.pop_front();
    held_ -= std::min(held_, f.bytes);
    auto replies = ds_.finish_writes(state_, *f.writes);
    if (note_request()) queue_replies(std::move(replies));
  }

  // Answers every batch on its way, waiting for the disk where need be.
  void drain() {
    while (!flights_.empty()) answer_front();
  }

  bool full() const { return held_ >= kMaxHeldBytes || flights_.size() >= kMaxFlights; }

  bool names_flight(const kovra::stor_wire::Message& m) const {
    for (const Flight& f : flights_)
      if (!Downstairs::batchable(m, f.jobs)) return true;
    return false;
  }

  // Handles the whole frames received, in order, as far as the bytes held allow. Writes that
  // follow one another (and do not depend on each other) start as one batch.
  bool frame_step() {
    bool moved = false;
    std::vector<Message> writes;
    std::vector<uint64_t> write_jobs;
    size_t write_bytes = 0;
    auto start_writes = [&] {
      if (writes.empty()) return;
      const bool idle = writes.size() == 1 && flights_.empty() && b_.queue.empty() && !b_.has_current;
      lone_streak_ = idle ? lone_streak_ + 1 : 0;
      ring_.set_lone_writes(lone_streak_ >= kLoneStreak);
      Flight f{ds_.begin_writes(state_, std::move(writes)), std::move(write_jobs), write_bytes};
      flights_.push_back(std::move(f));
      writes.clear();
      write_jobs.clear();
      write_bytes = 0;
    };
    while (!ended_ && !full()) {
      auto decoded = kovra::stor_wire::framing::decode(b_.input);
      if (!decoded) {
        kovra::tracing::warn(kTarget, "decode frame", {{"error", decoded.error().message()}});
        ended_ = true;
        break;
      }
      if (!decoded->has_value()) break;
      Message m = std::move(**decoded);
      moved = true;
      const auto* w = m.get_if<kovra::stor_wire::Write>();
      const auto* u = m.get_if<kovra::stor_wire::WriteUnwritten>();
      if (w == nullptr && u == nullptr) {
        start_writes();
        drain();
        if (ended_ || !note_request(true)) break;
        auto replies = ds_.handle(state_, std::move(m));
        if (note_request()) queue_replies(std::move(replies));
        continue;
      }
      if (!note_request(true)) break;
      if (!Downstairs::batchable(m, write_jobs)) start_writes();
      if (names_flight(m) || !ds_.may_begin(state_, m)) {
        start_writes();
        drain();
      }
      write_jobs.push_back(w != nullptr ? w->job.value : u->job.value);
      const size_t bytes = m.data().size() + kRequestOverhead;
      write_bytes += bytes;
      held_ += bytes;
      writes.push_back(std::move(m));
    }
    start_writes();
    return moved;
  }

  // Tells the connection's slot of a request, once it has arrived whole (`busy`) and again before
  // its answer can leave, and whether the connection then holds work: a request being handled,
  // writes on their way or an open chunk (one that holds none gives its slot up to a newcomer once
  // idle long enough). False, with the connection ended, when the slot was given to a newcomer
  // first: the request is not answered.
  bool note_request(bool busy = false) {
    if (slot_ == nullptr) return true;
    if (slot_->active(busy || !flights_.empty() || !state_.sessions.empty())) return true;
    ended_ = true;
    return false;
  }

  void queue_replies(std::vector<Message> replies) {
    for (Message& reply : replies) {
      if (ended_) return;
      auto frame = kovra::stor_wire::framing::encode(reply);
      if (!frame) {
        kovra::tracing::warn(kTarget, "encode response", {{"error", frame.error().message()}});
        ended_ = true;
        return;
      }
      // With nothing of this connection on its way to the peer, the reply goes out at once from
      // its two parts (a read's data is never copied into a frame); the ring sends what the
      // socket does not take at once.
      size_t sent = 0;
      if (!b_.has_current && b_.queue.empty() && !b_.send_outstanding) {
        auto now = send_now(*frame);
        if (!now) {
          ended_ = true;
          return;
        }
        sent = *now;
        if (sent == frame->size()) continue;
      }
      b_.queue.push_back(unsent(*frame, sent));
      held_ += b_.queue.back().size();
    }
  }

  // One non-blocking vectored send of the frame's head and data; the bytes the socket took, or
  // nothing when the connection failed.
  std::optional<size_t> send_now(const kovra::stor_wire::framing::EncodedFrame& frame) {
    iovec parts[2] = {{const_cast<uint8_t*>(frame.head.data()), frame.head.size()},
                      {const_cast<uint8_t*>(frame.data.data()), frame.data.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = frame.data.empty() ? 1 : 2;
    ssize_t n;
    do n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return std::nullopt;
    }
    return static_cast<size_t>(n);
  }

  // The frame's bytes from `from` on, in one buffer.
  static std::vector<uint8_t> unsent(const kovra::stor_wire::framing::EncodedFrame& frame, size_t from) {
    std::vector<uint8_t> out;
    out.reserve(frame.size() - from);
    if (from < frame.head.size())
      out.insert(out.end(), frame.head.begin() + static_cast<std::ptrdiff_t>(from), frame.head.end());
    const size_t in_data = from > frame.head.size() ? from - frame.head.size() : 0;
    out.insert(out.end(), frame.data.data() + in_data, frame.data.data() + frame.data.size());
    return out;
  }

 public:
  SessionState state_;

 private:
  int fd_;
  Downstairs& ds_;
  kovra::stor::ConnRing& ring_;
  ConnBuffers& b_;
  ConnSlots::Slot* slot_;  // told of every request
  std::deque<Flight> flights_;  // oldest first
  size_t held_ = 0;             // bytes of requests on their way and of replies not yet sent
  uint32_t lone_streak_ = 0;    // write batches in a row that were one write finding the connection idle
  bool ended_ = false;
};

struct ConnInputs {
  std::filesystem::path store_dir;
  std::string peer;
  SocketAddr repair_addr;
  std::shared_ptr<ChunkRegistry> registry;
  kovra::UniqueFd stream;
  RepairLimits repair_limits;
  std::unique_ptr<ConnSlots::Slot> slot;
};

// Waits until the peer sends something (or goes away, or the connection is ended): a
// connection costs its store, ring and buffers only once it is used. False when it ended.
bool wait_for_first_bytes(int fd, const std::stop_token& stop) {
  std::stop_callback end_on_stop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || stop.stop_requested()) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
}

void connection_thread(ConnInputs in) {
  std::stop_token stop = in.slot->stop_token();
  if (!wait_for_first_bytes(in.stream.get(), stop)) return;
  auto backend = kovra::stor::UringBackend::open(in.store_dir);
  if (!backend) {
    kovra::tracing::error(kTarget, "failed to open store for connection",
                         {{"peer", in.peer}, {"error", kovra::stor::to_stor(backend.error()).message()}});
    return;
  }
  kovra::stor::ConnRing ring = (*backend)->conn_ring();
  auto store = std::make_shared<kovra::stor::DirectChunkStore>(std::move(*backend));
  Downstairs downstairs(in.store_dir, in.repair_addr, store, in.registry, in.repair_limits, in.peer);
  auto result = conn_loop(std::move(in.stream), downstairs, std::move(ring), std::move(stop), in.slot.get());
  if (!result)
    kovra::tracing::warn(kTarget, "downstairs connection ended", {{"peer", in.peer}, {"error", result.error().text}});
}


}  // namespace

kovra::stor::IoResult<void> conn_loop(kovra::UniqueFd stream, Downstairs& downstairs, kovra::stor::ConnRing ring,
                                      std::stop_token stop, ConnSlots::Slot* slot) {
  set_nodelay(stream.get());
  auto buffers = std::make_unique<ConnBuffers>();
  Connection conn(stream.get(), downstairs, ring, *buffers, slot);
  kovra::stor::IoResult<void> result;
  bool quiet = false;
  {
    // A stop ends the connection the way a peer that goes away does: the receive returns 0.
    std::stop_callback end_on_stop(stop, [fd = stream.get()] { ::shutdown(fd, SHUT_RDWR); });
    result = conn.run();
    conn.abandon_flights();
    quiet = result && conn.quiesce();
  }
  // Replies not yet sent are dropped; the socket closes before the sessions are released.
  stream.reset();
  downstairs.release_all(conn.state_);
  // Buffers the kernel may still hold (the ring failed) are never freed.
  if (!quiet) (void)buffers.release();
  return result;
}

namespace {

// Stops and joins a task group when it goes out of scope.
struct JoinOnReturn {
  kovra::sync::TaskGroup& tasks;
  ~JoinOnReturn() { tasks.stop_and_join(); }
};

}  // namespace

NetResult<void> create_store_dir(const std::filesystem::path& store_dir) {
  if (auto ec = make_store_dir(store_dir)) {
    return std::unexpected(
        NetError::os(ec.value(), fmt::format("store directory {}: cannot create it: {}", store_dir.string(), ec.message())));
  }
  return {};
}

NetResult<void> serve_with_registry(kovra::UniqueFd listener, const std::filesystem::path& store_dir,
                                    const SocketAddr& repair_bind, std::shared_ptr<ChunkRegistry> registry,
                                    kovra::sync::TaskGroup& tasks, TransportOptions options) {
  kovra::UniqueFd lock;  // declared before the join: released only after every task ended
  JoinOnReturn join{tasks};
  // Start-up failures name the path or the argument to fix.
  if (auto made = create_store_dir(store_dir); !made) return std::unexpected(made.error());
  auto lock_path = store_dir / ".noded.lock";
  lock.reset(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    int err = errno;
    return std::unexpected(
        NetError::os(err, fmt::format("store lock {}: cannot open it: {}", lock_path.string(), kovra::errno_text(err))));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(NetError::os(
        EADDRINUSE, fmt::format("another kovra-stor-noded already holds the store lock at {}", lock_path.string())));

  auto repair_listener = bind_listener(repair_bind);
  if (!repair_listener) {
    const auto& e = repair_listener.error();
    return std::unexpected(
        NetError::os(e.os_errno(), fmt::format("repair-addr {}: cannot listen: {}", repair_bind.to_string(), e.message())));
  }
  auto repair_addr = local_addr(repair_listener->get());
  if (!repair_addr) return std::unexpected(repair_addr.error());
  auto repair = tasks.spawn("kovra-stor-repair-accept", [dir = store_dir, l = std::move(*repair_listener), &tasks,
                                                         limits = options.repair_server,
                                                         registry](std::stop_token) mutable {
    auto served = serve_repair(std::move(l), dir, tasks, limits, registry);
    if (!served)
      kovra::tracing::error(kTarget, "repair side-channel server exited", {{"error", served.error().message()}});
  });
  if (!repair) {
    if (repair.error().kind() == kovra::sync::TaskError::Stopping) return {};
    return std::unexpected(NetError::no_thread(repair.error().message()));
  }
  if (options.on_serving) options.on_serving();

  std::stop_token stop = tasks.stop_token();
  // A shut-down listener makes the blocked accept return.
  std::stop_callback end_on_stop(stop, [fd = listener.get()] { ::shutdown(fd, SHUT_RDWR); });
  ConnSlots slots(ConnLimit{.listener = "replica", .cap = options.max_connections, .evict_after = options.evict_after});
  while (true) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (stop.stop_requested()) return {};
      if (!transient_accept_error(err)) return std::unexpected(NetError::os(err));
      accept_backoff(err);
      continue;
    }
    kovra::UniqueFd stream(fd);
    set_keepalive(fd);
    auto peer_addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), peer_len);
    std::string peer_text = peer_addr ? peer_addr->to_string() : std::string("?");
    auto slot = slots.admit(peer_text, stop);
    if (!slot) continue;  // refused: the stream closes here
    ConnInputs in{store_dir, std::move(peer_text), *repair_addr, registry, std::move(stream), options.repair_limits,
                  std::move(slot)};
    auto spawned = tasks.spawn("kovra-stor-noded-conn",
                               [in = std::move(in)](std::stop_token) mutable { connection_thread(std::move(in)); });
    if (!spawned) {
      // The task never started: its stream is closed already.
      if (spawned.error().kind() == kovra::sync::TaskError::Stopping) return {};
      kovra::tracing::warn(kTarget, "could not start a connection thread; backing off",
                           {{"error", spawned.error().message()}});
      accept_backoff(EAGAIN);
    }
  }
}

}  // namespace kovra::stor_node
