// The daemon endpoint URLs of the node agent's command line ("http://[::1]:50051"): their
// gRPC targets, and the strict check of their port; and the check of the control plane's
// "host:port" addresses. Pure functions; no I/O.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kovra::node_agent {

// The gRPC target ("host:port", "ipv6:[::1]:50051") of an endpoint URL such as
// "http://[::1]:50051". The scheme may be http, https or absent; the port must be given, as
// a decimal number from 0 to 65535. Anything else is an invalid URI.
std::expected<std::string, std::string> grpc_target(std::string_view url);

// Refuses a URL whose port is missing, not a number or outside 0-65535 (the message names the
// URL); other defects are left to `grpc_target`. The command line checks this before anything
// runs, so that a typo never reaches another port.
std::expected<void, std::string> check_endpoint_port(std::string_view url);

// Refuses a control-plane address ("host:port", "[::1]:port") that cannot be dialled: what
// `kovra::split_host_port` refuses, port 0, and an IPv6 address without square brackets ("::1",
// "fe80::1:443"), whose port cannot be told from its last group. The message names the value.
std::expected<void, std::string> check_dial_address(std::string_view text);

}  // namespace kovra::node_agent
