/*
 * Waits for a guest to report that it is up by connecting to a Unix socket on the host. bind
 * creates the socket file and hands back a listener that owns both file and descriptor. wait uses
 * that listener up: it accepts one connection, waits for it to become readable and then removes
 * the socket, whatever the outcome. Both waiting phases share one deadline and poll in short
 * slices so that a cancelled request is noticed.
 */
#include "kovra/vmm/pod_service/ready_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::ready_listener";
// Upper bound of one poll slice, and so roughly the delay before a cancellation is seen.
constexpr auto kCancelProbe = std::chrono::milliseconds(100);
using Clock = std::chrono::steady_clock;

std::unexpected<ReadyError> io_error(int err) { return fail(ReadyErrorKind::Io, errno_text(err)); }

std::unexpected<ReadyError> timed_out() { return fail(ReadyErrorKind::TimedOut, "Timeout waiting for ready signal"); }

// Polls `fd` for input until the deadline, asking `cancelled` between slices; true when ready.
Result<bool, ReadyErrorKind> wait_input(int fd, Clock::time_point deadline, const std::function<bool()>& cancelled) {
  for (;;) {
    // Cancellation is asked before the deadline, so a request that is both cancelled and late
    // reports Cancelled.
    if (cancelled && cancelled()) return fail(ReadyErrorKind::Cancelled, "the request was cancelled");
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto slice = std::min<Clock::duration>(deadline - now, kCancelProbe);
    pollfd p{fd, POLLIN, 0};
    // Rounding up turns a rest of 0.4 ms into 1; rounding down would give 0 and spin until the
    // deadline.
    int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) return io_error(errno);
    if (n > 0) return true;
  }
}

}  // namespace

std::string_view describe(ReadyErrorKind kind) {
  switch (kind) {
    case ReadyErrorKind::Io: return "ready signal socket failed";
    case ReadyErrorKind::TimedOut: return "Timeout waiting for ready signal";
    case ReadyErrorKind::Cancelled: return "the request was cancelled";
  }
  return "ready signal error";
}

Result<ReadySignalListener, ReadyErrorKind> ReadySignalListener::bind(const std::filesystem::path& vsock_socket,
                                                                      uint32_t port) {
  // The port is appended to the VM's socket path: "/d/vsock.sock" and 1024 give
  // "/d/vsock.sock_1024".
  std::filesystem::path path = fmt::format("{}_{}", vsock_socket.string(), port);
  kovra::tracing::debug(kTarget, "Creating ready signal listener", {{"path", path.string()}});
  ::unlink(path.c_str());  // a stale socket of an earlier start; usually there is none
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that the memcpy copies along.
  if (path.native().size() >= sizeof addr.sun_path) return io_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return io_error(errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return io_error(errno);
  ReadySignalListener listener(path, std::move(fd));  // owns the file from here on
  ::chmod(path.c_str(), 0600);
  // On failure the listener's destructor removes the socket file and closes the descriptor.
  if (::listen(listener.fd_.get(), 1) != 0) return io_error(errno);
  kovra::tracing::info(kTarget, "Ready signal listener bound", {{"path", path.string()}});
  return listener;
}

ReadySignalListener::~ReadySignalListener() { close(); }

void ReadySignalListener::close() {
  // Clearing the path makes a second call harmless: the destructor that runs after wait() does not
  // unlink again, even if a new listener has since taken the same path.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

Result<void, ReadyErrorKind> ReadySignalListener::wait(std::chrono::milliseconds timeout,
                                                       const std::function<bool()>& cancelled) && {
  const auto deadline = Clock::now() + timeout;
  // The lambda gathers the exits of the loop into one result, so that each of them passes through
  // close() below.
  auto outcome = [&]() -> Result<void, ReadyErrorKind> {
    for (;;) {
      auto ready = wait_input(fd_.get(), deadline, cancelled);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return timed_out();
      // The listening socket is non-blocking, so a connection that has vanished gives EAGAIN here
      // instead of blocking past the deadline.
      UniqueFd guest(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!guest) {
        // The connection went away between poll and accept: keep waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR) continue;
        return fail(ReadyErrorKind::Io, fmt::format("Failed to accept: {}", errno_text(errno)));
      }
      kovra::tracing::info(kTarget, "Guest connected to ready signal socket", {{"path", path_.string()}});
      // One read of what the guest sends, if anything; its content means nothing.
      auto readable = wait_input(guest.get(), deadline, cancelled);
      if (!readable) return std::unexpected(readable.error());
      if (!*readable) return timed_out();
      // A guest that closes without sending is readable too and counts as ready; one that stays
      // connected and silent runs into the timeout.
      char buf[64];
      (void)!::recv(guest.get(), buf, sizeof buf, 0);
      return {};
    }
  }();
  close();
  return outcome;
}

}  // namespace kovra::vmm
