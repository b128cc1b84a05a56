// "host:port" addresses as the programs take them on their command lines and in their files.
//
// The port is checked strictly: it must be there and be a decimal number from 0 to 65535. A
// resolver given "99999" wraps it modulo 65536 and a connection goes to whatever listens on the
// wrapped port; a text without a port fails only later, at every dial. Both are refused here, with
// a message that names the value, so that a typo stops a program before it dials or creates
// anything. The host is only split off (brackets of an IPv6 literal removed), never resolved or
// checked: callers that want a numeric address parse it further.
//
// Pure functions; no I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kovra {

struct HostPort {
  std::string host;  // as written, without the square brackets of an IPv6 literal
  uint16_t port = 0;
};

// Splits `text` at its last ':' ("host:port", "1.2.3.4:port", "[::1]:port"; an IPv6 literal
// without brackets splits at its last colon as well). Refuses a text without a colon, an empty
// host, an empty port, a port that is not all decimal digits and one above 65535. The message
// starts with the quoted value, e.g. "127.0.0.1:99999": the port 99999 is outside 0-65535.
std::expected<HostPort, std::string> split_host_port(std::string_view text);

// A numeric socket address, as listeners and the replica protocol take them: an IPv4 address
// ("1.2.3.4:port") or a bracketed IPv6 address ("[::1]:port"); host names are not resolved.
// Refuses what `split_host_port` refuses, and a host of another form, e.g. "localhost:1":
// "localhost" is not an IPv4 address or a bracketed IPv6 address (host names are not resolved).
std::expected<HostPort, std::string> split_numeric_host_port(std::string_view text);

// A port given on its own (the digits after a colon): decimal digits, 0 to 65535. The message
// names the text, e.g. the port "8o" is not a decimal number.
std::expected<uint16_t, std::string> parse_port(std::string_view text);

}  // namespace kovra
