// Loopback ports for tests that start servers and daemons.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>

namespace kovra::testing {

// 127.0.0.1:`port`.
inline sockaddr_in loopback_addr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Whether a listener could bind 127.0.0.1:`port` now.
inline bool port_bindable(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback_addr(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to outgoing connections and to binds of port 0.
inline uint16_t ephemeral_low() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return static_cast<uint16_t>(std::clamp(low, 1025u, 65535u));
}

// A TCP port on 127.0.0.1 that was free a moment ago. Another process may take it before the
// caller binds it: whoever starts a daemon on it must cope with "Address already in use".
// It is taken below the kernel's ephemeral range, so that no outgoing connection of the many
// that a busy test run makes is ever given it meanwhile; a process walks the range from a
// random place, so that it never returns one port twice in a row and rarely meets another's.
inline uint16_t free_port() {
  constexpr uint16_t kLow = 10000;
  const uint16_t end = ephemeral_low();
  if (end > kLow + 1000) {
    static std::atomic<uint32_t> next{std::random_device{}()};
    const uint32_t span = end - kLow;
    for (uint32_t tries = 0; tries < span; ++tries) {
      const auto port = static_cast<uint16_t>(kLow + next.fetch_add(1) % span);
      if (port_bindable(port)) return port;
    }
  }
  // No room below the ephemeral range: let the kernel pick.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_addr(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Keeps 127.0.0.1:`port` from being handed out by free_port() (in any process) while the daemon
// that listens there is down and is to come back on it: a socket bound there with SO_REUSEADDR
// and never listening. A daemon that binds its listener with SO_REUSEADDR binds it all the same,
// so the hold may stay until the daemon is back. Holds nothing if the port was taken meanwhile.
class PortHold {
 public:
  explicit PortHold(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback_addr(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  ~PortHold() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Whether something accepts TCP connections on 127.0.0.1:`port` now. Polling this before
// a gRPC channel's first call keeps the channel from starting in reconnect back-off.
inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_addr(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kovra::testing
