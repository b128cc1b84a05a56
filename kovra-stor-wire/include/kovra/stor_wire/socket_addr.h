// SocketAddr: an IPv4 or IPv6 address with a port, as the replica protocol carries it
// (no IPv6 flow information or scope id).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::stor_wire {

struct SocketAddr {
  enum class Family : uint32_t { V4 = 0, V6 = 1 };

  Family family = Family::V4;
  // V4 uses the first 4 octets; network order (first octet of the text form first).
  std::array<uint8_t, 16> octets{};
  uint16_t port = 0;

  static SocketAddr v4(std::array<uint8_t, 4> a, uint16_t port);
  static SocketAddr v6(const std::array<uint8_t, 16>& a, uint16_t port);
  // Numeric forms only: "1.2.3.4:50057", "[::1]:50057".
  static std::optional<SocketAddr> parse(std::string_view text);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  // Fills `out` and returns the length to pass to bind/connect.
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  int domain() const { return family == Family::V4 ? AF_INET : AF_INET6; }
  // 0.0.0.0 or ::
  bool is_unspecified() const;
  // The address without its port (0), an IPv4-mapped IPv6 address as the IPv4 one: what two
  // connections from one host have in common.
  SocketAddr host() const;
  // "1.2.3.4:50057" or "[::1]:50057"
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace kovra::stor_wire
