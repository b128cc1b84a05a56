/*
 * Serves blob requests over TCP with one thread per connection. BlobServer::serve accepts clients
 * and starts a thread for each, which runs serve_conn: wait for bytes, read a frame, decode it,
 * dispatch it to the store and write the answer before reading the next. Put, Delete and Fence
 * pass through a per-PG epoch floor, and large frames and blob answers draw on one FrameBudget
 * shared by the connections. The server's mu_ guards the connection list and the stop flag; stop()
 * wakes whatever may be blocked, and serve() joins the connection threads before it returns.
 */
#include "kovra/obj_wire/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <shared_mutex>

#include <fmt/format.h>

#include "frame_io.h"
#include "net.h"
#include "kovra/tracing/tracing.h"

namespace kovra::obj_wire {

// ---------------------------------------------------------------------------
// dispatch

namespace {

// Put and Delete use Refuse; Fence uses Admit, because a stale fence is still answered with the
// current floor.
enum class Below { Refuse, Admit };

// Raises the PG's floor to `epoch` when it is higher, then runs `write` with the
// floor. With Below::Refuse a request whose epoch is below the floor is answered
// Fenced and `write` does not run.
template <typename Write>
Resp under_floor(BlobStore& store, uint32_t pg, uint64_t epoch, Below below, Write&& write) {
  // Writes hold this gate shared while they run, and raising the floor holds it exclusively. Once
  // the floor has risen, no write admitted under the old one can still be running.
  std::shared_mutex& gate = store.writer_gate(pg);
  {
    std::shared_lock shared(gate);
    // Epoch 0 cannot raise a floor, so this call serves as a plain read of it.
    auto floor = store.fence(pg, 0);
    if (!floor) return resp::Err{floor.error().message()};
    if (epoch < *floor && below == Below::Refuse) return resp::Fenced{*floor};
    if (epoch <= *floor) return write(*floor);
  }
  // The floor rises: wait until every write admitted under the old floor is done.
  std::unique_lock exclusive(gate);
  // The shared lock was released before the exclusive one was taken, so another request may have
  // moved the floor in between. If epoch 5 saw floor 3 and another request then raised it to 7,
  // this returns 7 and a Put is answered Fenced.
  auto floor = store.fence(pg, epoch);
  if (!floor) return resp::Err{floor.error().message()};
  if (epoch < *floor && below == Below::Refuse) return resp::Fenced{*floor};
  return write(*floor);
}

Resp answer(BlobStore& store, const req::Put& r) {
  // kMaxFrame leaves 4 KiB above kMaxBlob for the other fields, so a frame of legal size can still
  // carry too large a payload.
  if (r.data.size() > kMaxBlob) return resp::Err{fmt::format("blob too large: {} bytes", r.data.size())};
  return under_floor(store, r.pg, r.epoch, Below::Refuse, [&](uint64_t) -> Resp {
    auto crc = store.put(r.pg, r.blob, r.data);
    if (!crc) return resp::Err{crc.error().message()};
    return resp::Done{*crc};
  });
}

Resp answer(BlobStore& store, const req::Get& r) {
  auto data = store.get(r.pg, r.blob);
  if (!data) return resp::Err{data.error().message()};
  // The outer result tells whether the store failed, the inner optional whether the blob exists.
  if (!*data) return resp::NotFound{};
  uint32_t crc = blob_crc(**data);
  return resp::Blob{std::move(**data), crc};
}

Resp answer(BlobStore& store, const req::Delete& r) {
  return under_floor(store, r.pg, r.epoch, Below::Refuse, [&](uint64_t) -> Resp {
    auto existed = store.remove(r.pg, r.blob);
    if (!existed) return resp::Err{existed.error().message()};
    return resp::Deleted{*existed};
  });
}

Resp answer(BlobStore& store, const req::Stat& r) {
  auto st = store.stat(r.pg, r.blob);
  if (!st) return resp::Err{st.error().message()};
  return resp::Stat{*st};
}

Resp answer(BlobStore& store, const req::List& r) {
  auto entries = store.list(r.pg);
  if (!entries) return resp::Err{entries.error().message()};
  return resp::List{std::move(*entries)};
}

Resp answer(BlobStore& store, const req::Fence& r) {
  // The callback only reports the floor, since under_floor has already done the raising.
  return under_floor(store, r.pg, r.epoch, Below::Admit, [](uint64_t floor) -> Resp { return resp::Epoch{floor}; });
}

}  // namespace

Resp dispatch(BlobStore& store, const Req& req) {
  // A fault inside the store is contained to its request.
  try {
    // The variant's alternative picks the answer overload, so a new request type does not compile
    // until it has one.
    return std::visit([&](const auto& r) { return answer(store, r); }, req);
  } catch (const std::exception& e) {
    return resp::Err{fmt::format("worker panicked: {}", e.what())};
  } catch (...) {
    return resp::Err{"worker panicked: unknown fault"};
  }
}

// ---------------------------------------------------------------------------
// FrameBudget

bool FrameBudget::take(uint64_t bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (bytes <= kSmallFrame) return true;
  std::unique_lock lock(mu_);
  // Being closed also satisfies the wait, so close() releases the waiters; they then return false
  // without taking anything.
  auto ready = [&] { return closed_ || free_ >= bytes; };
  if (deadline) {
    if (!freed_.wait_until(lock, *deadline, ready)) return false;
  } else {
    freed_.wait(lock, ready);
  }
  if (closed_) return false;
  free_ -= bytes;
  return true;
}

void FrameBudget::give(uint64_t bytes) {
  if (bytes <= kSmallFrame) return;
  {
    std::lock_guard lock(mu_);
    free_ += bytes;
  }
  // Waiters want different amounts, so waking just one could pick a thread whose need is still
  // unmet while another could go on.
  freed_.notify_all();
}

void FrameBudget::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

// ---------------------------------------------------------------------------
// serve_conn

namespace {

// The budget one request holds, given back when it is answered.
class Held {
 public:
  explicit Held(FrameBudget* budget) : budget_(budget) {}
  ~Held() {
    if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Waits until the budget has `bytes` free (false once it is closed).
  bool take(uint64_t bytes) {
    // Small amounts are not recorded in bytes_. Any nonzero total is therefore above kSmallFrame,
    // and give() does not skip it when the destructor returns it.
    if (budget_ == nullptr || bytes <= FrameBudget::kSmallFrame) return true;
    if (!budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  FrameBudget* budget_;
  uint64_t bytes_ = 0;
};

// Waits until `socket` has a byte to read, the peer went away, or `deadline` passed
// (false).
WireResult<bool> wait_readable(int socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return std::unexpected(io_error(errno));
    return rc > 0;
  }
}

}  // namespace

WireResult<void> serve_conn(int socket, BlobStore& store, const ConnOptions& options) {
  auto late = [&] {
    return std::unexpected(
        WireError(WireErrorKind::Io, fmt::format("io: no complete frame within {} ms", options.frame_timeout.count())));
  };
  std::vector<uint8_t> body;
  for (;;) {
    // One deadline covers both the wait for the first byte and the arrival of the frame, so a peer
    // that trickles bytes cannot extend it; only the gate below moves it.
    auto deadline = std::chrono::steady_clock::now() + options.frame_timeout;
    // The connection counts as waiting from here until its whole frame has been read, and may be
    // picked to make room for another client during that time.
    if (options.on_wait) options.on_wait(true);
    auto readable = wait_readable(socket, deadline);
    if (!readable) return std::unexpected(readable.error());
    if (!*readable) return late();
    // Scoped to one pass of the loop, so the budget goes back after the answer is written and also
    // on every early return.
    Held held(options.budget);
    bool stopping = false;
    // A large body is read only into memory taken from the budget; the time spent waiting for
    // it is not the peer's.
    auto gate = [&](uint64_t length, detail::Deadline& until) {
      if (held.take(length)) {
        until = std::max(*until, std::chrono::steady_clock::now() + options.frame_timeout);
        return true;
      }
      // A take without a deadline fails only when the budget is closed. read_frame reports that as
      // TimedOut, and this flag lets the connection end quietly instead of as a late peer.
      stopping = true;
      return false;
    };
    auto got = detail::read_frame(socket, body, deadline, gate);
    if (!got) return std::unexpected(got.error());
    if (*got == detail::ReadOutcome::EndOfStream || stopping) return {};
    if (*got == detail::ReadOutcome::TimedOut) return late();
    if (options.on_wait) options.on_wait(false);
    auto req = decode_req(std::move(body));
    body = {};
    if (!req) return std::unexpected(req.error());
    // A blob's answer holds the blob in memory: that too comes from the budget.
    if (const auto* get = std::get_if<req::Get>(&*req); get != nullptr && options.budget != nullptr) {
      // Stays 0 when the blob is absent or stat fails, and taking 0 bytes always succeeds;
      // dispatch then produces the actual answer.
      uint64_t size = 0;
      try {
        if (auto stat = store.stat(get->pg, get->blob); stat && *stat) size = (*stat)->size;
      } catch (...) {
        // dispatch answers the store's fault
      }
      if (!held.take(size)) return {};
    }
    // Must outlive the write below, because the encoded frame borrows a blob's payload from it
    // instead of copying.
    Resp resp = dispatch(store, *req);
    req = {};  // drop a Put's payload before the answer is written
    // An answer the peer does not take whole in time ends the connection, and what it holds of
    // the budget goes back.
    auto sent = detail::write_frame(socket, encode_frame(resp),
                                    std::chrono::steady_clock::now() + options.frame_timeout);
    if (!sent) return std::unexpected(sent.error());
    if (*sent == detail::WriteOutcome::TimedOut)
      return std::unexpected(WireError(
          WireErrorKind::Io, fmt::format("io: answer not taken within {} ms", options.frame_timeout.count())));
  }
}

// ---------------------------------------------------------------------------
// listeners

WireResult<UniqueFd> bind_listener(std::string_view address) {
  auto found = detail::resolve(address, true);
  if (!found) return std::unexpected(found.error());
  int last_error = 0;
  for (addrinfo* ai = found->get(); ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run are
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      last_error = errno;
      continue;
    }
    return fd;
  }
  return std::unexpected(io_error(last_error));
}

std::string format_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // The brackets keep the port apart from the address's own colons, in the same form that
    // resolve accepts.
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unknown";
}

uint16_t local_port(int socket) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Gives the port the kernel chose when the listener was bound to port 0; a result of 0 means
  // that it could not be determined.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

// ---------------------------------------------------------------------------
// BlobServer

BlobServer::BlobServer(UniqueFd listener, std::shared_ptr<BlobStore> store, ServerOptions options)
    : listener_(std::move(listener)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      store_(std::move(store)),
      options_(options),
      budget_(options.frame_budget) {
  // With a limit of 0 the wait for a free slot in serve() could end only by stopping.
  if (options_.max_connections == 0) options_.max_connections = 1;
}

BlobServer::~BlobServer() {
  stop();
  end_all_connections();
}

void BlobServer::stop() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  stopping_ = true;
  uint64_t one = 1;
  // The eventfd is never read back, so it stays readable and serve()'s poll returns even if it
  // starts after this write.
  if (wake_) {
    ssize_t n = ::write(wake_.get(), &one, sizeof one);  // a full counter still wakes the poll
    (void)n;
  }
  // The sockets are shut down, not closed: that wakes threads blocked on them while the
  // descriptors stay valid until run_conn releases them.
  for (Conn& c : conns_)
    if (c.socket) ::shutdown(c.socket.get(), SHUT_RDWR);
  // A thread waiting for budget is not blocked on its socket, so the shutdown above would not wake
  // it.
  budget_.close();
  slot_freed_.notify_all();
}

void BlobServer::run_conn(Conn* conn) {
  // The callback records the waiting time under mu_ because serve()'s thread reads it when
  // choosing an idle connection to end.
  ConnOptions options{options_.frame_timeout,
                      [this, conn](bool waiting) {
                        std::lock_guard lock(mu_);
                        if (waiting) conn->waiting_since = std::chrono::steady_clock::now();
                        else conn->waiting_since.reset();
                      },
                      &budget_};
  auto ended = serve_conn(conn->socket.get(), *store_, options);
  if (!ended)
    kovra::tracing::debug("kovra_obj_wire", "blob connection ended",
                         {{"peer", conn->peer}, {"error", ended.error().message()}});
  // Closing the socket under mu_ keeps stop() and the idle check from shutting down a descriptor
  // number that has since been reused. Nothing touches the Conn after the lock is released, so its
  // entry may be erased before the thread is joined.
  std::lock_guard lock(mu_);
  conn->socket.reset();
  conn->finished = true;
  slot_freed_.notify_all();
}

void BlobServer::reap_finished_locked(std::list<std::thread>& to_join) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->finished) {
      to_join.push_back(std::move(it->thread));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void BlobServer::end_all_connections() {
  // The joins happen without mu_, since each thread needs that lock to finish in run_conn. The
  // entries stay in conns_ until then because the threads still use them.
  std::list<std::thread> to_join;
  {
    std::lock_guard lock(mu_);
    for (Conn& c : conns_) {
      if (c.socket) ::shutdown(c.socket.get(), SHUT_RDWR);
      to_join.push_back(std::move(c.thread));
    }
  }
  for (auto& t : to_join)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  conns_.clear();
}

bool BlobServer::end_idle_connection_locked() {
  auto now = std::chrono::steady_clock::now();
  Conn* longest = nullptr;
  for (Conn& c : conns_) {
    // An entry already ended but not yet finished is passed over, so a later check can choose a
    // different connection.
    if (c.finished || c.ended || !c.waiting_since || !c.socket) continue;
    if (!longest || *c.waiting_since < *longest->waiting_since) longest = &c;
  }
  // If even the longest wait is shorter than evict_idle_after, no other connection qualifies
  // either.
  if (!longest || now - *longest->waiting_since < options_.evict_idle_after) return false;
  longest->ended = true;
  ::shutdown(longest->socket.get(), SHUT_RDWR);
  kovra::tracing::debug("kovra_obj_wire", "ending an idle blob connection for a waiting client",
                        {{"peer", longest->peer}});
  return true;
}

bool BlobServer::client_waiting() const {
  pollfd p{listener_.get(), POLLIN, 0};
  // The zero timeout makes this a pure check, which matters because serve() calls it while holding
  // mu_.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

WireResult<void> BlobServer::serve() {
  if (!wake_) return std::unexpected(io_error(errno));
  WireResult<void> outcome;
  constexpr auto kFullTick = std::chrono::milliseconds(50);
  for (;;) {
    {
      std::list<std::thread> to_join;
      std::unique_lock lock(mu_);
      // While every slot is taken, look now and then whether a client waits and an idle
      // connection can make room for it.
      while (!slot_freed_.wait_for(lock, kFullTick, [&] {
        // The predicate is tested before any sleep, so finished connections are collected on each
        // pass, even when slots are free.
        reap_finished_locked(to_join);
        return stopping_ || conns_.size() < options_.max_connections;
      })) {
        // Ending a connection frees no slot by itself; the slot opens when its thread finishes,
        // signals slot_freed_ and is reaped.
        if (client_waiting()) (void)end_idle_connection_locked();
      }
      bool stop_now = stopping_;
      lock.unlock();
      for (auto& t : to_join) t.join();
      if (stop_now) break;
    }

    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = std::unexpected(io_error(errno));
      break;
    }
    if (fds[1].revents) break;  // stop() was called
    // Error and hang-up states go on to accept4 as well, so that it reports the actual errno.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    UniqueFd socket(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    if (!socket) {
      // Failures that concern only the connection being accepted are skipped.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
      outcome = std::unexpected(io_error(errno));
      break;
    }
    std::lock_guard lock(mu_);
    // stop() may have run since the poll. Checking under the lock that also covers the insertion
    // means a connection is either dropped here or is in the list for stop() to shut down.
    if (stopping_) break;
    Conn& conn = conns_.emplace_back();
    conn.socket = std::move(socket);
    conn.peer = format_address(peer);
    try {
      // The thread keeps a pointer to this entry, so conns_ must never relocate its elements.
      // Because mu_ is held, the thread cannot mark itself finished before its handle is stored.
      conn.thread = std::thread([this, c = &conn] { run_conn(c); });
    } catch (const std::system_error&) {
      conns_.pop_back();  // the socket closes; the client sees its connection end
      continue;
    }
  }
  end_all_connections();
  return outcome;
}

WireResult<void> serve_blob(UniqueFd listener, std::shared_ptr<BlobStore> store) {
  // The server is local and nothing else can call its stop(), so this call blocks until serve()
  // fails.
  BlobServer server(std::move(listener), std::move(store));
  return server.serve();
}

}  // namespace kovra::obj_wire
