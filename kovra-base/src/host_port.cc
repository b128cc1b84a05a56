/*
 * Splits "host:port" texts into a host and a 16-bit port, and explains each refusal in words.
 * split_host_port() cuts at the last colon, strips brackets from the host and leaves the rest to
 * parse_port(). split_numeric_host_port() builds on that result and accepts only literal
 * addresses.
 */
#include "kovra/base/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "kovra/base/text.h"

namespace kovra {

std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the port is empty"));
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected(fmt::format("the port {} is not a decimal number", kovra::text::quoted(text)));
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // The value is at most 655359 here (65535 * 10 + 9), and the check after the loop refuses it.
    if (value > 65535) break;  // no overflow, however long the text
  }
  if (value > 65535) return std::unexpected(fmt::format("the port {} is outside 0-65535", text));
  return static_cast<uint16_t>(value);
}

std::expected<HostPort, std::string> split_host_port(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("{}: {}", kovra::text::quoted(text), why));
  };
  // Taking the last colon lets an IPv6 host keep its own: "[::1]:80" gives "[::1]" and "80".
  size_t colon = text.rfind(':');
  // "[::1]" has colons but no port: the port follows the closing bracket.
  if (colon == std::string_view::npos || (text.starts_with('[') && text.ends_with(']'))) {
    return refuse("no port (give host:port)");
  }
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') || host.ends_with(']')) {
    if (host.size() < 2 || !host.starts_with('[') || !host.ends_with(']')) return refuse("unbalanced brackets");
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return refuse("no host before the port");
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return refuse(port.error());
  return HostPort{std::string(host), *port};
}

std::expected<HostPort, std::string> split_numeric_host_port(std::string_view text) {
  auto split = split_host_port(text);
  if (!split) return split;
  // The split host has lost its brackets, so the original text decides the family. An unbracketed
  // "::1:80" passes the split but is refused here, since "::1" is not IPv4.
  const bool bracketed = text.starts_with('[');
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(bracketed ? AF_INET6 : AF_INET, split->host.c_str(), bytes) != 1) {
    return std::unexpected(fmt::format(
        "{}: {} is not an IPv4 address or a bracketed IPv6 address (host names are not resolved)",
        kovra::text::quoted(text), kovra::text::quoted(text.substr(0, text.rfind(':')))));
  }
  return split;
}

}  // namespace kovra
