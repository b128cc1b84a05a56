// Blocking socket helpers shared by the repair side channel and the replica transport:
// listeners, timed connects, and framed message send/receive over blocking sockets, with
// their own error `NetError`.
//
// Threading: the functions keep no state; a socket is used by one thread at a time, except
// that another thread may shut it down (shutdown(2)) to end a blocked call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_node {

enum class NetErrorKind {
  Os,         // a system call failed; os_errno() is its error number
  TimedOut,   // a connect, receive or send ran into its time limit
  WriteZero,  // a send took no bytes
  Frame,      // a frame could not be encoded or decoded; the text is the framing error's
  Peer,       // the peer answered with something that cannot be used, or not at all
  NoThread,   // a thread could not be started
};
// The kind's own text, used when an error carries no text of its own.
std::string_view describe(NetErrorKind kind);

class NetError : public kovra::Error<NetErrorKind> {
 public:
  // The error of a failed system call, with the system's text. A receive or send that ran
  // into its time limit (EAGAIN, ETIMEDOUT) is TimedOut "operation timed out".
  static NetError os(int err);
  // A failed system call described by the caller: kind Os, `err` kept.
  static NetError os(int err, std::string text);
  // A connect that ran into its time limit: "connect timed out".
  static NetError connect_timed_out();
  // Another time limit, described by the caller: kind TimedOut.
  static NetError timed_out(std::string text);
  // "failed to write whole buffer"
  static NetError write_zero();
  static NetError frame(std::string text);
  static NetError peer(std::string text);
  static NetError no_thread(std::string text);

  // The operating system's error number: the failed call's for Os, ETIMEDOUT for TimedOut,
  // EIO for the others.
  int os_errno() const { return errno_; }

 private:
  NetError(NetErrorKind kind, std::string text, int err)
      : kovra::Error<NetErrorKind>(kind, std::move(text)), errno_(err) {}
  int errno_;
};

// Prints the message (also what test failures show).
std::ostream& operator<<(std::ostream& os, const NetError& e);

template <typename T>
using NetResult = std::expected<T, NetError>;

// Binds a TCP listener with address reuse and a backlog of 128.
NetResult<kovra::UniqueFd> bind_listener(const kovra::stor_wire::SocketAddr& addr);

// Accept failures that leave the listener usable: descriptor or memory exhaustion, aborted
// handshakes, network errors pending on the new socket. An accept loop goes on after them.
bool transient_accept_error(int err);
// What an accept loop does after a transient failure `err`: a rate-limited WARN (except for
// EINTR and ECONNABORTED) and a short pause, so that exhaustion does not spin.
void accept_backoff(int err);
NetResult<kovra::stor_wire::SocketAddr> local_addr(int fd);
NetResult<kovra::stor_wire::SocketAddr> peer_addr(int fd);

// Connects with a time limit; the socket comes back blocking. A limit of zero waits as
// long as the kernel does.
NetResult<kovra::UniqueFd> connect_tcp(const kovra::stor_wire::SocketAddr& addr, std::chrono::milliseconds limit);

struct ConnectOptions {
  std::chrono::milliseconds limit{0};  // zero: as long as the kernel waits
  // The local address the connection leaves from (its port is ignored: the kernel picks one);
  // none: the kernel's choice. An IPv4 source serves an IPv4-mapped IPv6 peer too; a source of
  // the other family is not used. A source that cannot be bound fails the connect.
  std::optional<kovra::stor_wire::SocketAddr> source;
  // Raised: the wait for the connection ends at once with Os ECANCELED "connect stopped".
  std::stop_token stop;
};
NetResult<kovra::UniqueFd> connect_tcp(const kovra::stor_wire::SocketAddr& addr, const ConnectOptions& options);
// Receive and send time limits on a blocking socket (zero = none).
void set_io_timeouts(int fd, std::chrono::milliseconds limit);
void set_nodelay(int fd);
// TCP keepalive: first probe after 30 s idle, then every 10 s, 3 probes.
void set_keepalive(int fd);

// One framed message read from a blocking socket: `read_msg` decodes from `buffer`
// first and receives (at most 64 KiB per call) only when no whole frame is buffered.
struct EndOfStream {};
using ReadOutcome = std::variant<kovra::stor_wire::Message, EndOfStream>;
NetResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer);
// The same, failing with TimedOut "no complete request within the time limit" when no whole
// frame has arrived by `deadline`, however slowly its bytes trickle in.
NetResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer,
                                std::chrono::steady_clock::time_point deadline);

// Sends the frame's header part, then its data tail, both completely.
NetResult<void> write_msg(int fd, const kovra::stor_wire::Message& message);

}  // namespace kovra::stor_node
