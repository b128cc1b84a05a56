/*
 * Turns daemon URLs into gRPC target strings and checks addresses that are to be dialled.
 * grpc_target and check_endpoint_port both run parse_endpoint: the first passes on any error, the
 * second only one about the port. check_dial_address works apart from them, on plain host and port
 * text without a scheme.
 */
#include "kovra/node_agent/endpoint.h"

#include <fmt/format.h>

#include "kovra/base/host_port.h"
#include "kovra/base/text.h"

namespace kovra::node_agent {

namespace {

// Why an endpoint URL is unusable; `port` marks a port that is missing, not a number or out of
// range, which the command line refuses before anything else runs.
struct InvalidUrl {
  std::string why;
  bool port = false;
};

std::expected<std::string, InvalidUrl> parse_endpoint(std::string_view url) {
  auto invalid = [&](std::string why, bool about_port = false) {
    return std::unexpected(InvalidUrl{fmt::format("invalid URI \"{}\": {}", url, why), about_port});
  };
  std::string_view rest = url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (scheme != "http" && scheme != "https") return invalid("unsupported scheme");
    rest.remove_prefix(sep + 3);
  }
  // Authority up to the path; the path itself must be empty or "/".
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path = rest.substr(authority.size());
  if (!path.empty() && path != "/") return invalid("a daemon endpoint has no path");
  if (authority.empty()) return invalid("missing host");
  if (authority.find('@') != std::string_view::npos) return invalid("user information is not allowed");
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}' || c == '?' || c == '#' || static_cast<unsigned char>(c) >= 0x7f) {
      return invalid("invalid character in authority");
    }
  }

  std::string_view host, port;
  bool ipv6 = false;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 bracket");
    // The brackets stay in the host: the "ipv6:" target needs them, and the empty-host test below
    // looks for "[]".
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("junk after IPv6 address");
      port = after.substr(1);
    }
    ipv6 = true;
  } else {
    // Splitting at the last colon turns "::1:7000" into host "::1" and port "7000"; the colon left
    // in the host gives away the missing brackets.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return invalid("IPv6 address without brackets");
    } else {
      host = authority;
    }
  }
  if (host.empty() || host == "[]") return invalid("missing host");
  // No daemon of a host listens on a scheme's default port: a URL without one is a mistake
  // (an empty variable in "http://[::1]:$PORT"), never a request for port 80.
  if (port.empty()) return invalid("no port (give http://host:port)", true);
  auto number = kovra::parse_port(port);
  if (!number) return invalid(number.error(), true);
  if (ipv6) return fmt::format("ipv6:{}:{}", host, *number);
  return fmt::format("{}:{}", host, *number);
}

}  // namespace

std::expected<std::string, std::string> grpc_target(std::string_view url) {
  auto target = parse_endpoint(url);
  if (!target) return std::unexpected(std::move(target.error().why));
  return std::move(*target);
}

// Succeeds for URLs that are wrong in some other way; those errors surface when grpc_target parses
// the same URL.
std::expected<void, std::string> check_endpoint_port(std::string_view url) {
  auto target = parse_endpoint(url);
  if (!target && target.error().port) return std::unexpected(std::move(target.error().why));
  return {};
}

std::expected<void, std::string> check_dial_address(std::string_view text) {
  auto split = kovra::split_host_port(text);
  if (!split) return std::unexpected(std::move(split.error()));
  // Colons in the host are accepted only when the text opened with a bracket, since otherwise the
  // last group of an address could be taken for the port.
  if (!text.starts_with('[') && split->host.find(':') != std::string::npos) {
    return std::unexpected(fmt::format("{}: an IPv6 address goes in square brackets, with the port after them "
                                       "([::1]:port)",
                                       kovra::text::quoted(text)));
  }
  if (split->port == 0) return std::unexpected(fmt::format("{}: port 0 cannot be dialled", kovra::text::quoted(text)));
  return {};
}

}  // namespace kovra::node_agent
