/*
 * Reaches the agent inside a VM through the Unix socket that fronts its vsock device, and carries
 * gRPC over that stream. dial_vsock connects and performs the CONNECT/OK text handshake, after
 * which the same descriptor is handed to gRPC. OneClient keeps one current connection and replaces
 * it when the peer has hung up or a call has reported it unavailable. Its state is guarded by
 * state_mu_, while dial_mu_ lets one caller at a time dial; where both are needed, dial_mu_ is
 * taken first. The file also derives a VM's numeric vsock address from its id by hashing.
 */
#include "kovra/vmm/pod_service/vsock_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include "kovra/tracing/tracing.h"
#include "kovra/vmm/common/utf8.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::vsock_client";
// The agent's channel names this host; it is never resolved (the stream is already connected).
constexpr const char* kPlaceholderHost = "kovra-one";

using Clock = std::chrono::steady_clock;

// b must lie between 1 and 63, because a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;  // the constants xor a zero key
  // The additions are meant to wrap modulo 2^64, and the order of the steps is part of the hash: a
  // change here would give existing VM ids other cids.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();  // one round per block (SipHash-1-3)
    v0 ^= m;
  }
};

// SipHash-1-3 under the zero key.
uint64_t siphash13(std::string_view data) {
  SipState s;
  // Full 8-byte blocks go through the loop and the rest into the last block: 13 bytes make one
  // block and a tail of 5.
  const size_t whole = data.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    // Shifting the bytes in little-endian order gives the same hash on any host. The unsigned cast
    // stops bytes from 0x80 up from being sign-extended over the higher ones.
    for (int b = 0; b < 8; ++b) m |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
    s.compress(m);
  }
  // The top byte holds the length modulo 256 and the lower seven take the tail. This block is
  // compressed even when the tail is empty.
  uint64_t last = static_cast<uint64_t>(data.size() & 0xff) << 56;
  for (size_t i = whole; i < data.size(); ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  }
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::unexpected<VsockError> io_error(int err) { return fail(VsockErrorKind::Io, errno_text(err)); }

// Milliseconds left until `deadline` for poll(), at least 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within poll's int; wait_ready loops, so a deadline further away is
  // still honoured.
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
Result<bool, VsockErrorKind> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // With the deadline already past this still polls once with a zero timeout, so a descriptor
    // that is ready now counts as ready.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n > 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}


// gRPC takes deadlines on the system clock, so the time left is carried over from the steady
// clock. context() does not pass kNoDeadline here.
std::chrono::system_clock::time_point wall_deadline(Clock::time_point deadline) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline - Clock::now());
}

}  // namespace

std::string_view describe(VsockErrorKind kind) {
  switch (kind) {
    case VsockErrorKind::Io: return "vsock connection failed";
    case VsockErrorKind::Handshake: return "vsock handshake failed";
    case VsockErrorKind::TimedOut: return "vsock connection timed out";
  }
  return "vsock error";
}

uint32_t vm_id_to_cid(std::string_view vm_id) {
  std::string message(vm_id);
  // The extra 0xff byte is part of the hashed message; without it each id would map to another
  // cid.
  message.push_back('\xff');
  const uint64_t h = siphash13(message);
  // The remainder is 0 to 4294967291, so the cid is 3 to 4294967294. That leaves out the reserved
  // vsock addresses 0, 1 and 2 and the wildcard 4294967295. Two ids can still hash to the same
  // cid.
  return static_cast<uint32_t>(h % 4294967292ULL + 3);
}

// For data_dir "/d" and id "a1" this is "/d/vm/a1/vsock.sock".
std::filesystem::path vsock_socket_path(const std::filesystem::path& data_dir, std::string_view vm_id) {
  return data_dir / "vm" / std::string(vm_id) / "vsock.sock";
}

Result<std::string, VsockErrorKind> vsock_connect_handshake(int fd, uint32_t port, Clock::time_point deadline) {
  // The port goes out in decimal on a line of its own, such as "CONNECT 1024". The descriptor
  // should be non-blocking, since the deadline is looked at only when a call returns EAGAIN.
  const std::string request = fmt::format("CONNECT {}\n", port);
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE; a plain send would raise SIGPIPE, which by
    // default ends the process.
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return fail(VsockErrorKind::Io, "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    auto ready = wait_ready(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return fail(VsockErrorKind::TimedOut, "timed out writing the vsock connect line");
  }

  // One byte at a time: the first byte after the line feed already belongs to the guest.
  std::string line;
  for (;;) {
    // Checked before each read, so an answer of exactly kHandshakeLineMax bytes, line feed
    // included, is still accepted.
    if (line.size() >= kHandshakeLineMax) {
      return fail(VsockErrorKind::Handshake,
                  fmt::format("vsock handshake failed: answer longer than {} bytes", kHandshakeLineMax));
    }
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    // End of stream also ends the line, and what has arrived is judged below: "OK" without a line
    // feed passes, nothing at all fails.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
      auto ready = wait_ready(fd, POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return fail(VsockErrorKind::TimedOut, "timed out waiting for the vsock handshake answer");
      continue;
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!valid_utf8(line)) return fail(VsockErrorKind::Io, "stream did not contain valid UTF-8");
  std::string answer(kovra::text::trim(line));
  // The raw line is tested, not the trimmed one, so a space before "OK" is refused.
  if (line.size() < 2 || !line.starts_with("OK")) {
    return fail(VsockErrorKind::Handshake, fmt::format("vsock handshake failed: {}", answer));
  }
  kovra::tracing::debug(kTarget, "vsock handshake successful", {{"response", answer}});
  return answer;
}

Result<UniqueFd, VsockErrorKind> dial_vsock(const std::filesystem::path& socket, uint32_t port,
                                            std::chrono::milliseconds timeout) {
  // One deadline covers both connecting and the handshake.
  const auto deadline = Clock::now() + timeout;
  kovra::tracing::debug(kTarget, "Connecting to vsock socket", {{"socket", socket.string()}, {"port", port}});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return io_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return io_error(errno);
  // A full backlog answers EAGAIN at once on a non-blocking Unix socket: try again until the
  // deadline.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // Other errors, such as a missing socket file or a refused connection, are returned at once
    // without another try.
    if (errno != EAGAIN) return io_error(errno);
    // The deadline is checked after a failed attempt, so even a zero timeout gets one connect.
    if (Clock::now() >= deadline) return fail(VsockErrorKind::TimedOut, "timed out connecting to the vsock socket");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto answer = vsock_connect_handshake(fd.get(), port, deadline);
  if (!answer) return std::unexpected(answer.error());
  return fd;
}

std::shared_ptr<grpc::Channel> channel_from_fd(UniqueFd fd) {
  // The transport expects a non-blocking descriptor; it owns and closes it from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  grpc::ChannelArguments args;
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, kPlaceholderHost);
  // release() gives the descriptor up, so UniqueFd does not close it a second time. The channel
  // has only this one stream and cannot reconnect by itself, which is why OneClient dials anew.
  return grpc::CreateCustomInsecureChannelFromFd(kPlaceholderHost, fd.release(), args);
}

Result<std::shared_ptr<grpc::Channel>, VsockErrorKind> create_vsock_channel(const std::filesystem::path& socket,
                                                                           uint32_t port,
                                                                           std::chrono::milliseconds timeout) {
  auto fd = dial_vsock(socket, port, timeout);
  // The kind of the dial error is kept, so callers can still tell a timeout from a refused
  // handshake.
  if (!fd) return fail(fd.error().kind(), fmt::format("Failed to connect via vsock: {}", fd.error().message()));
  kovra::tracing::info(kTarget, "Connected to one via vsock", {{"socket", socket.string()}, {"port", port}});
  return channel_from_fd(std::move(*fd));
}

// ---------------------------------------------------------------- OneClient

Result<OneClient::Connection, VsockErrorKind> OneClient::open_connection(const std::filesystem::path& socket,
                                                              std::chrono::milliseconds timeout) {
  auto fd = dial_vsock(socket, kAgentPort, timeout);
  if (!fd) return fail(fd.error().kind(), fmt::format("Failed to connect via vsock: {}", fd.error().message()));
  // The duplicate must be made before the descriptor moves into the channel. It refers to the same
  // socket, so current_alive() can see a hang-up without touching the descriptor gRPC owns.
  UniqueFd watch(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
  if (!watch) return io_error(errno);
  return Connection{channel_from_fd(std::move(*fd)), std::move(watch)};
}

Result<std::shared_ptr<OneClient>, VsockErrorKind> OneClient::connect(const std::filesystem::path& vsock_socket,
                                                                      std::chrono::milliseconds dial_timeout) {
  kovra::tracing::info(kTarget, "Connecting to one via vsock", {{"socket", vsock_socket.string()}});
  auto first = open_connection(vsock_socket, dial_timeout);
  if (!first) return std::unexpected(first.error());
  kovra::tracing::info(kTarget, "Connected to one via vsock", {{"socket", vsock_socket.string()}, {"port", kAgentPort}});
  // The first connection is made before the object exists, so a caller never gets a client that
  // has not reached the agent once.
  return std::shared_ptr<OneClient>(new OneClient(vsock_socket, dial_timeout, std::move(*first)));
}

bool OneClient::current_alive() const {
  // The caller must hold state_mu_. An empty channel means nothing has been dialled since the last
  // connection was dropped.
  if (!current_.channel) return false;
  pollfd p{current_.watch.get(), POLLRDHUP, 0};
  // The zero timeout makes this a snapshot that does not block. A failing poll counts as alive,
  // and a broken stream then shows up in the next call.
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  return true;
}

std::expected<std::shared_ptr<grpc::Channel>, grpc::Status> OneClient::channel(Clock::time_point deadline) {
  {
    std::lock_guard l(state_mu_);
    // Fast path: while the connection lives, callers share the channel and do not touch dial_mu_.
    if (current_alive()) return current_.channel;
  }
  auto not_ready = [](std::string_view why) {
    return std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format("Service was not ready: {}", why)));
  };
  std::unique_lock dial(dial_mu_, std::defer_lock);
  // Waiting for another caller's dial counts against this caller's deadline. state_mu_ is not held
  // during the dial, so retire_if_gone() and dials() are not held up by a slow guest.
  if (!dial.try_lock_until(deadline)) return not_ready("timed out waiting for the connection to the guest");
  {
    std::lock_guard l(state_mu_);
    // Another caller may have dialled meanwhile.
    if (current_alive()) return current_.channel;
    // The dead connection is dropped before dialling, so after a failed dial the next caller tries
    // again. Calls still holding the old channel keep it through their shared_ptr.
    current_ = Connection{};
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The dial gets the smaller of its own limit and the time left: a limit of 5 s with 2 s left
  // gives 2 s, and a passed deadline gives 0.
  auto next = open_connection(socket_, std::min(dial_timeout_, std::max(left, std::chrono::milliseconds(0))));
  if (!next) return not_ready(next.error().message());
  kovra::tracing::debug(kTarget, "Reconnected to one via vsock", {{"socket", socket_.string()}, {"port", kAgentPort}});
  std::lock_guard l(state_mu_);
  current_ = std::move(*next);
  ++dials_;
  return current_.channel;
}

std::unique_ptr<grpc::ClientContext> OneClient::context(Clock::time_point deadline, const grpc::ServerContext* parent) {
  // The caller's cancellation (and deadline) reach the agent call.
  auto ctx = parent != nullptr ? grpc::ClientContext::FromServerContext(*parent) : std::make_unique<grpc::ClientContext>();
  // With kNoDeadline only the parent's deadline applies, if there is a parent.
  if (deadline != kNoDeadline) ctx->set_deadline(wall_deadline(deadline));
  return ctx;
}

void OneClient::retire_if_gone(const std::shared_ptr<grpc::Channel>& channel, const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return;
  std::lock_guard l(state_mu_);
  // The comparison protects a newer connection: a call that fails late on channel A must not
  // discard channel B, which another caller has dialled since.
  if (current_.channel == channel) current_ = Connection{};
}

uint64_t OneClient::dials() const {
  std::lock_guard l(state_mu_);
  return dials_;
}

}  // namespace kovra::vmm
