/*
 * Moves vhost-user messages over a Unix socket: a fixed header, a payload whose length the header
 * gives, and file descriptors as ancillary data. Receiving takes the header and descriptors in one
 * recvmsg, then reads the rest of the header, if it came short, and the payload. Sending joins
 * header and payload in one buffer and attaches the descriptors to its first bytes. A peer that
 * leaves between messages is a normal end, while one that leaves inside a message is an error. The
 * eventfd helper stands apart from the socket.
 */
#include "kovra/stor_agent/vhost_user/message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kovra::stor_agent::vhost_user {

namespace {

// Reads exactly n bytes of a message already begun; the peer closing first is a protocol error.
Result<void> read_exact(int sock, uint8_t* dst, size_t n, const char* what) {
  while (n > 0) {
    ssize_t r = ::recv(sock, dst, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return os_error(fmt::format("read {}", what), errno);
    if (r == 0) return protocol(fmt::format("connection closed inside a message {}", what));
    dst += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// An empty optional means the front end has gone. Descriptors received are owned by the message
// from the start, so the error returns below close them.
Result<std::optional<Message>> recv_message(int sock) {
  Message m;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  iovec iov{&m.header, sizeof m.header};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // Close-on-exec is set as the descriptors arrive, leaving no moment in which a child started
    // by another thread could inherit them.
    got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // A front end that resets the connection has left as surely as one that closes it.
  if (got < 0 && errno == ECONNRESET) return std::optional<Message>{};
  if (got < 0) return os_error("recvmsg", errno);
  // Descriptors are taken into ownership before anything else can fail.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length counts the control header too: on a 64-bit system two descriptors give 24 bytes,
    // less 16 for the header, which leaves 8 bytes or 2 ints.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      // Copied bytewise, since CMSG_DATA is not promised to be aligned for an int.
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      m.fds.emplace_back(fd);
    }
  }
  if (got == 0) {
    if (!m.fds.empty()) return protocol("descriptors without a message");
    return std::optional<Message>{};
  }
  if (msg.msg_flags & MSG_CTRUNC) return protocol(fmt::format("more than {} descriptors with one message", kMaxFds));
  if (static_cast<size_t>(got) < sizeof m.header) {
    auto r = read_exact(sock, reinterpret_cast<uint8_t*>(&m.header) + got, sizeof m.header - static_cast<size_t>(got),
                        "header");
    if (!r) return std::unexpected(r.error());
  }
  // Checked before the resize, so a length sent by the peer cannot ask for more than kMaxPayload
  // bytes of memory.
  if (m.header.size > kMaxPayload)
    return protocol(fmt::format("request {} with a {}-byte payload (at most {})", m.header.request, m.header.size,
                                kMaxPayload));
  m.payload.resize(m.header.size);
  if (!m.payload.empty()) {
    auto r = read_exact(sock, m.payload.data(), m.payload.size(), "payload");
    if (!r) return std::unexpected(r.error());
  }
  return std::optional<Message>(std::move(m));
}

Result<void> send_message(int sock, Header header, std::span<const uint8_t> payload, std::span<const int> fds) {
  if (payload.size() > kMaxPayload) return other(fmt::format("payload of {} bytes is too large", payload.size()));
  if (fds.size() > kMaxFds) return other(fmt::format("{} descriptors are too many", fds.size()));
  // Whatever size the caller put in the header is replaced by the payload's real length.
  header.size = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> bytes(sizeof header + payload.size());
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
  return send_bytes(sock, bytes, fds);
}

// With descriptors to pass, bytes must not be empty: the loop would not run and nothing would be
// sent.
Result<void> send_bytes(int sock, std::span<const uint8_t> bytes, std::span<const int> fds) {
  // Counted in 64-bit words, rounded up, because a byte vector would not promise the alignment: 24
  // bytes of control space take 3 words.
  std::vector<uint64_t> control((CMSG_SPACE(sizeof(int) * fds.size()) + 7) / 8);  // aligned for cmsghdr
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, a front end that has closed its end would raise SIGPIPE instead of
    // giving EPIPE.
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("sendmsg", errno);
    sent += static_cast<size_t>(n);
    // A short send: the descriptors went with the first byte; the rest goes plainly.
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    // msg still points at iov, so changing it here is what the next sendmsg sees.
    iov.iov_base = const_cast<uint8_t*>(bytes.data()) + sent;
    iov.iov_len = bytes.size() - sent;
  }
  return {};
}

Result<void> notify_eventfd(int fd) {
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // An eventfd takes its 8-byte count whole, so any other length is reported as an I/O error.
  if (n != static_cast<ssize_t>(sizeof one)) return os_error("write eventfd", n < 0 ? errno : EIO);
  return {};
}

}  // namespace kovra::stor_agent::vhost_user
