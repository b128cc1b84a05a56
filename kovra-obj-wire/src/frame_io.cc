#include "frame_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kovra::obj_wire::detail {
namespace {

constexpr size_t kStep = size_t{1} << 20;

enum class Fill { Full, Eof };

// Reads exactly `len` bytes into `dst`.
WireResult<Fill> read_exact(int socket, uint8_t* dst, size_t len) {
  while (len > 0) {
    ssize_t n = ::recv(socket, dst, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return Fill::Eof;
    dst += n;
    len -= static_cast<size_t>(n);
  }
  return Fill::Full;
}

}  // namespace

WireResult<ReadOutcome> read_frame(int socket, std::vector<uint8_t>& body) {
  uint8_t prefix[4];
  auto got = read_exact(socket, prefix, sizeof prefix);
  if (!got) return std::unexpected(got.error());
  if (*got == Fill::Eof) return ReadOutcome::EndOfStream;
  uint64_t len = (uint64_t{prefix[0]} << 24) | (uint64_t{prefix[1]} << 16) | (uint64_t{prefix[2]} << 8) | prefix[3];
  if (len > kMaxFrame) return std::unexpected(frame_too_large(len));

  // Address space for the whole body, but pages are only touched as bytes arrive.
  body.clear();
  body.reserve(len);
  while (body.size() < len) {
    size_t filled = body.size();
    body.resize(filled + std::min<size_t>(len - filled, kStep));
    got = read_exact(socket, body.data() + filled, body.size() - filled);
    if (!got) return std::unexpected(got.error());
    if (*got == Fill::Eof) return ReadOutcome::EndOfStream;
  }
  return ReadOutcome::Frame;
}

WireResult<void> write_frame(int socket, const Frame& frame) {
  if (frame.body_size() > kMaxFrame) return std::unexpected(frame_too_large(frame.body_size()));
  std::vector<iovec> iov = frame.iov();
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, 1024);
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    auto sent = static_cast<size_t>(n);
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (sent > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return {};
}

}  // namespace kovra::obj_wire::detail
