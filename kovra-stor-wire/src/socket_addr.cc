/*
 * Holds an IPv4 or IPv6 endpoint as a family, raw address octets and a port, and converts it to
 * and from text and the system's sockaddr structs. The octets stay in network order throughout,
 * while the port is kept in host order and swapped only at the sockaddr boundary. An IPv4 address
 * uses just the first four octets.
 */
#include "kovra/stor_wire/socket_addr.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace kovra::stor_wire {

SocketAddr SocketAddr::v4(std::array<uint8_t, 4> a, uint16_t port) {
  SocketAddr s;
  s.family = Family::V4;
  std::memcpy(s.octets.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& a, uint16_t port) {
  SocketAddr s;
  s.family = Family::V6;
  s.octets = a;
  s.port = port;
  return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own: "[::1]:7"
  // splits into "[::1]" and "7".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so p must have reached the end: "7x" is refused here,
  // and so is 70000, which parses but does not fit a port.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  SocketAddr out;
  out.port = static_cast<uint16_t>(port);
  // inet_pton needs a terminated string, which a string_view does not promise. It takes numeric
  // addresses only, so "localhost" fails and no name lookup happens.
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    out.family = Family::V6;
    if (inet_pton(AF_INET6, h.c_str(), out.octets.data()) != 1) return std::nullopt;
    return out;
  }
  out.family = Family::V4;
  if (inet_pton(AF_INET, h.c_str(), out.octets.data()) != 1) return std::nullopt;
  return out;
}

std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    SocketAddr out;
    out.family = Family::V4;
    std::memcpy(out.octets.data(), &in->sin_addr, 4);
    out.port = ntohs(in->sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    SocketAddr out;
    out.family = Family::V6;
    std::memcpy(out.octets.data(), &in->sin6_addr, 16);
    out.port = ntohs(in->sin6_port);
    return out;
  }
  return std::nullopt;
}

socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  // Clears the fields a SocketAddr does not carry, such as the IPv6 scope id and flow info, which
  // would otherwise keep whatever the caller's storage held.
  std::memset(&out, 0, sizeof(out));
  if (family == Family::V4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, octets.data(), 4);
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in = reinterpret_cast<sockaddr_in6*>(&out);
  in->sin6_family = AF_INET6;
  std::memcpy(&in->sin6_addr, octets.data(), 16);
  in->sin6_port = htons(port);
  return sizeof(sockaddr_in6);
}

SocketAddr SocketAddr::host() const {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  SocketAddr out = *this;
  if (family == Family::V6 && std::equal(kMapped.begin(), kMapped.end(), octets.begin())) {
    out = SocketAddr::v4({octets[12], octets[13], octets[14], octets[15]}, 0);
  }
  out.port = 0;
  return out;
}

bool SocketAddr::is_unspecified() const {
  size_t n = family == Family::V4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (octets[i] != 0) return false;
  return true;
}

std::string SocketAddr::to_string() const {
  // Sized for the longest IPv6 text, which also covers IPv4. The brackets added below for IPv6 are
  // what parse looks for.
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::V4) {
    inet_ntop(AF_INET, octets.data(), buf, sizeof(buf));
    return fmt::format("{}:{}", buf, port);
  }
  inet_ntop(AF_INET6, octets.data(), buf, sizeof(buf));
  return fmt::format("[{}]:{}", buf, port);
}

}  // namespace kovra::stor_wire
