/*
 * Moves whole frames over a stream socket, looping over partial reads and writes and retrying
 * calls interrupted by a signal. Reading takes the 4-byte length, checks it against kMaxFrame,
 * asks the gate, then fills the body in steps. A deadline is an absolute time, so the loops
 * recompute what is left before each poll instead of restarting a full timeout.
 */
#include "frame_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kovra::obj_wire::detail {
namespace {

// The body buffer grows by at most 1 MiB at a time: a body of 2.5 MiB is read in steps of 1, 1 and
// 0.5 MiB.
constexpr size_t kStep = size_t{1} << 20;

enum class Fill { Full, Eof, TimedOut };

// Reads exactly `len` bytes into `dst`, by `deadline` if there is one.
WireResult<Fill> read_exact(int socket, uint8_t* dst, size_t len, const Deadline& deadline) {
  while (len > 0) {
    if (deadline) {
      // Rounded up, so that 0.3 ms left becomes a 1 ms poll; rounding down would give 0 and report
      // a timeout before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fill::TimedOut;
      pollfd p{socket, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(io_error(errno));
      if (rc == 0) return Fill::TimedOut;
    }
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

WireResult<ReadOutcome> read_frame(int socket, std::vector<uint8_t>& body, Deadline deadline, const BodyGate& gate) {
  uint8_t prefix[4];
  auto got = read_exact(socket, prefix, sizeof prefix, deadline);
  if (!got) return std::unexpected(got.error());
  if (*got == Fill::Eof) return ReadOutcome::EndOfStream;
  if (*got == Fill::TimedOut) return ReadOutcome::TimedOut;
  uint64_t len = (uint64_t{prefix[0]} << 24) | (uint64_t{prefix[1]} << 16) | (uint64_t{prefix[2]} << 8) | prefix[3];
  if (len > kMaxFrame) return std::unexpected(frame_too_large(len));
  // The gate runs before any buffer is reserved. A refusal leaves the body unread in the stream,
  // so the connection cannot carry another frame afterwards.
  if (gate && !gate(len, deadline)) return ReadOutcome::TimedOut;

  // Address space for the whole body, but pages are only touched as bytes arrive.
  body.clear();
  body.reserve(len);
  while (body.size() < len) {
    size_t filled = body.size();
    body.resize(filled + std::min<size_t>(len - filled, kStep));
    got = read_exact(socket, body.data() + filled, body.size() - filled, deadline);
    if (!got) return std::unexpected(got.error());
    if (*got == Fill::Eof) return ReadOutcome::EndOfStream;
    if (*got == Fill::TimedOut) return ReadOutcome::TimedOut;
  }
  return ReadOutcome::Frame;
}

WireResult<WriteOutcome> write_frame(int socket, const Frame& frame, Deadline deadline) {
  if (frame.body_size() > kMaxFrame) return std::unexpected(frame_too_large(frame.body_size()));
  std::vector<iovec> iov = frame.iov();
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // Linux accepts at most 1024 vectors in one call; a longer list goes out over several rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, 1024);
    // With a deadline, a send never blocks: the wait for room is a poll bounded by the deadline.
    ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WriteOutcome::TimedOut;
        pollfd p{socket, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX))) < 0 && errno != EINTR)
          return std::unexpected(io_error(errno));
        continue;
      }
      return std::unexpected(io_error(errno));
    }
    // Skips the vectors sent in full and trims the one cut short. With lengths 4 and 100 and 50
    // bytes sent, the first is dropped, and the second advances by 46 and keeps 54.
    auto sent = static_cast<size_t>(n);
    while (first < iov.size() && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (sent > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
  return WriteOutcome::Sent;
}

}  // namespace kovra::obj_wire::detail
