#include "kovra/stor_node/net/net.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kovra/base/error.h"

namespace kovra::stor_node {

using kovra::stor_wire::SocketAddr;

IoError os_error(int err) {
  if (err == EAGAIN || err == ETIMEDOUT) return IoError::with_text(err, "operation timed out");
  return IoError::with_text(err, kovra::errno_text(err));
}

IoResult<kovra::UniqueFd> bind_listener(const SocketAddr& addr) {
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(os_error(errno));
  if (::listen(fd.get(), 128) != 0) return std::unexpected(os_error(errno));
  return fd;
}

namespace {

IoResult<SocketAddr> name_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return std::unexpected(os_error(errno));
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!addr) return std::unexpected(other_error("socket is not an IP socket"));
  return *addr;
}

}  // namespace

IoResult<SocketAddr> local_addr(int fd) { return name_of(fd, false); }
IoResult<SocketAddr> peer_addr(int fd) { return name_of(fd, true); }

IoResult<kovra::UniqueFd> connect_tcp(const SocketAddr& addr, std::chrono::milliseconds limit) {
  kovra::UniqueFd fd(::socket(addr.domain(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(os_error(errno));
  sockaddr_storage ss;
  socklen_t len = addr.to_sockaddr(ss);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(os_error(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int timeout = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
    int rc;
    do {
      rc = ::poll(&p, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(os_error(errno));
    if (rc == 0) return std::unexpected(IoError::with_text(ETIMEDOUT, "connect timed out"));
    int err = 0;
    socklen_t errlen = sizeof(err);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errlen);
    if (err != 0) return std::unexpected(os_error(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void set_io_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void set_keepalive(int fd) {
  int one = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

IoResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer) {
  constexpr size_t kRecv = 65536;
  while (true) {
    auto decoded = kovra::stor_wire::framing::decode(buffer);
    if (!decoded) return std::unexpected(other_error(decoded.error().message()));
    if (decoded->has_value()) return ReadOutcome(std::move(**decoded));
    uint8_t* space = buffer.prepare(kRecv);
    ssize_t n = ::recv(fd, space, kRecv, 0);
    // A thread that also drives an io_uring ring sees EINTR whenever the ring posts task
    // work to it; that is no failure of the peer, so the receive is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return ReadOutcome(EndOfStream{});
    buffer.commit(static_cast<size_t>(n));
  }
}

namespace {

IoResult<void> send_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return std::unexpected(other_error("failed to write whole buffer"));
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

void set_thread_name(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

IoResult<void> write_msg(int fd, const kovra::stor_wire::Message& message) {
  auto frame = kovra::stor_wire::framing::encode(message);
  if (!frame) return std::unexpected(other_error(frame.error().message()));
  if (auto r = send_all(fd, frame->head.data(), frame->head.size()); !r) return r;
  return send_all(fd, frame->data.data(), frame->data.size());
}

}  // namespace kovra::stor_node
