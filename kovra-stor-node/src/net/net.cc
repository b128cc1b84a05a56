/*
 * Sets up TCP sockets and moves whole framed messages over them. An outgoing connection is made on
 * a nonblocking socket, so that poll can bound or cancel it, and is switched to blocking before it
 * is returned. Reads decode from the caller's InputBuffer first and receive only when no whole
 * message is there, so one buffer has to stay with one socket from call to call. Failures come
 * back as NetError values whose kind tells timeouts, framing errors and other system errors apart.
 */
#include "kovra/stor_node/net/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "kovra/base/sync/stop_event.h"
#include "kovra/stor_node/net/log_limit.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::stor_wire::SocketAddr;

std::string_view describe(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::Os: return "system call failed";
    case NetErrorKind::TimedOut: return "operation timed out";
    case NetErrorKind::WriteZero: return "failed to write whole buffer";
    case NetErrorKind::Frame: return "bad frame";
    case NetErrorKind::Peer: return "unusable answer from the peer";
    case NetErrorKind::NoThread: return "cannot start a thread";
  }
  return "network error";
}

NetError NetError::os(int err) {
  // EAGAIN is what a blocking socket reports when SO_RCVTIMEO or SO_SNDTIMEO runs out, so it and
  // ETIMEDOUT both become TimedOut with the code ETIMEDOUT.
  if (err == EAGAIN || err == ETIMEDOUT) return NetError(NetErrorKind::TimedOut, "operation timed out", ETIMEDOUT);
  return NetError(NetErrorKind::Os, kovra::errno_text(err), err);
}
// The kind stays Os whatever err is; only the form without a text maps timeouts.
NetError NetError::os(int err, std::string text) { return NetError(NetErrorKind::Os, std::move(text), err); }
NetError NetError::connect_timed_out() { return NetError(NetErrorKind::TimedOut, "connect timed out", ETIMEDOUT); }
NetError NetError::timed_out(std::string text) { return NetError(NetErrorKind::TimedOut, std::move(text), ETIMEDOUT); }
NetError NetError::write_zero() {
  return NetError(NetErrorKind::WriteZero, std::string(describe(NetErrorKind::WriteZero)), EIO);
}
NetError NetError::frame(std::string text) { return NetError(NetErrorKind::Frame, std::move(text), EIO); }
NetError NetError::peer(std::string text) { return NetError(NetErrorKind::Peer, std::move(text), EIO); }
NetError NetError::no_thread(std::string text) { return NetError(NetErrorKind::NoThread, std::move(text), EAGAIN); }

std::ostream& operator<<(std::ostream& os, const NetError& e) { return os << e.message(); }

NetResult<kovra::UniqueFd> bind_listener(const SocketAddr& addr) {
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(NetError::os(errno));
  // SO_REUSEADDR lets a restarted process bind the port while old connections still sit in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(NetError::os(errno));
  if (::listen(fd.get(), 128) != 0) return std::unexpected(NetError::os(errno));
  return fd;
}

// True when the error concerns one connection or a passing shortage, so accept can be called
// again; others, such as EBADF or EINVAL, give false.
bool transient_accept_error(int err) {
  switch (err) {
    // Exhaustion and aborted handshakes: the listener itself is fine.
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EAGAIN: case EPERM:
    // Network errors already pending on the new socket, which accept reports in its place.
    case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void accept_backoff(int err) {
  // These two need no pause. Under EMFILE, by contrast, the pending connection stays queued and
  // accept would fail again at once, in a busy loop.
  if (err == EINTR || err == ECONNABORTED) return;
  // One limiter serves the whole process. It thins out only the log line; the sleep below happens
  // either way.
  static LogLimit limit;
  if (auto held = limit.admit()) {
    kovra::tracing::warn("kovra_stor_node::transport", "accept failed; backing off",
                         {{"error", kovra::errno_text(err)}, {"suppressed", *held}});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

NetResult<SocketAddr> name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::unexpected(NetError::os(errno));
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!addr) return std::unexpected(NetError::os(EAFNOSUPPORT, "socket is not an IP socket"));
  return *addr;
}

}  // namespace

NetResult<SocketAddr> local_addr(int fd) { return name_of(fd, false); }
NetResult<SocketAddr> peer_addr(int fd) { return name_of(fd, true); }

NetResult<kovra::UniqueFd> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds limit) {
  return connect_tcp(addr, ConnectOptions{.limit = limit});
}

namespace {

// The source address to bind for a connection to `peer`, if one fits its family.
std::optional<SocketAddr> source_for(const SocketAddr& peer, const std::optional<SocketAddr>& source) {
  if (!source) return std::nullopt;
  SocketAddr out = *source;
  // Port 0 leaves the local port to the kernel; a port in the given source is dropped.
  out.port = 0;
  if (out.family == peer.family) return out;
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A V4 source fits a V6 peer only if that peer is IPv4-mapped, and it has to be mapped too,
  // since bind on a V6 socket needs a V6 address. Source bytes 10, 0, 0, 5 land in octets 12 to
  // 15, behind ten zeros and two 0xff.
  if (out.family == SocketAddr::Family::V4 &&
      std::equal(kMapped.begin(), kMapped.end(), peer.octets.begin())) {
    std::array<uint8_t, 16> mapped{};
    std::copy(kMapped.begin(), kMapped.end(), mapped.begin());
    std::copy_n(out.octets.begin(), 4, mapped.begin() + 12);
    return SocketAddr::v6(mapped, 0);
  }
  // No fit means no bind: the kernel then picks the source address by its routes.
  return std::nullopt;
}

}  // namespace

NetResult<kovra::UniqueFd> connect_tcp(const SocketAddr& addr, const ConnectOptions& options) {
  // Nonblocking, so that connect returns with EINPROGRESS and the waiting moves to poll, where the
  // limit and the stop apply.
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(NetError::os(errno));
  if (auto source = source_for(addr, options.source)) {
    // The port is picked at connect time, not at bind time, so sources do not run out of
    // ports that only differ in their peer.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    sockaddr_storage from;
    socklen_t from_len = source->to_sockaddr(from);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), from_len) != 0) {
      // Saved before the formatting calls, which may change errno.
      int err = errno;
      return std::unexpected(NetError::os(
          err, fmt::format("cannot leave from {}: {}", source->to_string(), kovra::errno_text(err))));
    }
  }
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(NetError::os(errno));
    std::optional<kovra::sync::StopEvent> stopped;
    if (options.stop.stop_possible()) {
      auto event = kovra::sync::StopEvent::create(options.stop);
      if (!event) return std::unexpected(NetError::os(EMFILE, event.error().message()));
      stopped.emplace(std::move(*event));
    }
    // poll ignores an entry with a negative fd, so without a stop the second slot's revents stays
    // 0.
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {stopped ? stopped->fd() : -1, POLLIN, 0}};
    // Fixed once, so a poll repeated after EINTR does not start the limit over.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    int rc;
    for (;;) {
      int timeout = -1;
      // A limit of zero or less means none: timeout stays -1 and poll waits as long as it takes.
      if (options.limit.count() > 0) {
        // Rounded up because poll counts whole milliseconds: 0.4 ms left becomes 1, where
        // truncation would give 0 and time out early. A passed deadline clamps to 0, so poll still
        // looks once.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
      }
      rc = ::poll(p, 2, timeout);
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc < 0) return std::unexpected(NetError::os(errno));
    // Tested before the timeout and the connect result, so a stop wins even over a connection
    // completed in the same poll.
    if (p[1].revents != 0) return std::unexpected(NetError::os(ECANCELED, "connect stopped"));
    if (rc == 0) return std::unexpected(NetError::connect_timed_out());
    // Being writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t errlen = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errlen);
    if (err != 0) return std::unexpected(NetError::os(err));
  }
  // Callers get a blocking socket. On a nonblocking one, a read or send that merely had to wait
  // would fail with EAGAIN and be reported as a timeout.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// 1500 ms becomes tv_sec 1 and tv_usec 500000. A limit of 0 gives a zero timeval, which the kernel
// takes as no timeout.
void set_io_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Turns off Nagle's algorithm: write_msg sends head and data in separate calls, and a small second
// piece could otherwise wait for the peer's ACK.
void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void set_keepalive(int fd) {
  // A silent peer is probed after 30 s of idling, then every 10 s; three unanswered probes end the
  // connection, about 60 s after the last traffic.
  int one = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

namespace {

NetResult<ReadOutcome> read_msg_until(int fd, kovra::stor_wire::InputBuffer& buffer,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr size_t kRecv = 65536;
  while (true) {
    // Decoding comes before receiving, so a message that arrived together with the previous one is
    // returned without waiting on the socket.
    auto decoded = kovra::stor_wire::framing::decode(buffer);
    if (!decoded) return std::unexpected(NetError::frame(decoded.error().message()));
    if (decoded->has_value()) return ReadOutcome(std::move(**decoded));
    if (deadline) {
      // Worked out anew each round against a fixed deadline, so a peer sending byte by byte cannot
      // stretch it. Once it has passed, rc is 0 without a poll and the call times out even if
      // bytes are waiting in the socket.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      int rc = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) : 0;
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(NetError::os(errno));
      if (rc == 0) return std::unexpected(NetError::timed_out("no complete request within the time limit"));
    }
    uint8_t* space = buffer.prepare(kRecv);
    ssize_t n = ::recv(fd, space, kRecv, 0);
    // A thread that also drives an io_uring ring sees EINTR whenever the ring posts task
    // work to it; that is no failure of the peer, so the receive is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(NetError::os(errno));
    if (n == 0) return ReadOutcome(EndOfStream{});
    buffer.commit(static_cast<size_t>(n));
  }
}

}  // namespace

NetResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer) {
  return read_msg_until(fd, buffer, std::nullopt);
}

NetResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer,
                                std::chrono::steady_clock::time_point deadline) {
  return read_msg_until(fd, buffer, deadline);
}

namespace {

NetResult<void> send_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE would by
    // default end the process. send may take fewer bytes than asked, hence the loop.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(NetError::os(errno));
    if (n == 0) return std::unexpected(NetError::write_zero());
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

NetResult<void> write_msg(int fd, const kovra::stor_wire::Message& message) {
  auto frame = kovra::stor_wire::framing::encode(message);
  // Nothing has been sent yet, so an encoding failure does not disturb the stream.
  if (!frame) return std::unexpected(NetError::frame(frame.error().message()));
  // A failure from here on can leave part of a frame on the wire, and the connection then has no
  // message boundary to resume from.
  if (auto r = send_all(fd, frame->head.data(), frame->head.size()); !r) return r;
  return send_all(fd, frame->data.data(), frame->data.size());
}

}  // namespace kovra::stor_node
