/*
 * Checks the shape of a socket address and hands its host and port to getaddrinfo, returning the
 * address list in an owning pointer that is never null on success.
 */
#include "net.h"

#include <sys/socket.h>

#include <string>

#include <fmt/format.h>

namespace kovra::obj_wire::detail {
namespace {

// Splits "host:port" / "[v6]:port" into host and port text.
bool split_host_port(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // For "[::1]:80" the bracket closes at index 4, which gives host "::1" and port "80"; anything
    // but a colon after the bracket is refused.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
  }
  // The order matters: std::stoul throws on empty or non-numeric text, so it runs only on one to
  // five digits. 70000 passes those tests and fails the range check.
  return !host.empty() && !port.empty() && port.size() <= 5 &&
         port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
}

}  // namespace

WireResult<AddrInfoList> resolve(std::string_view address, bool passive) {
  std::string host, port;
  if (!split_host_port(address, host, port))
    return std::unexpected(WireError(WireErrorKind::Io, fmt::format("io: invalid socket address \"{}\"", address)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::unexpected(WireError(WireErrorKind::Io, fmt::format("io: {}", ::gai_strerror(rc))));
  if (!found) return std::unexpected(WireError(WireErrorKind::Io, "io: could not resolve to any addresses"));
  return AddrInfoList(found);
}

}  // namespace kovra::obj_wire::detail
