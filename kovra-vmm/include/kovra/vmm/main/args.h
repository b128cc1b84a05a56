// The command line of `kovra-vmm` (two options with environment fallbacks) and its listen
// address form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::vmm {

inline constexpr std::string_view kDefaultDataDir = "/var/lib/kovra/vmm";
inline constexpr std::string_view kDefaultListen = "[::1]:50051";

struct Args {
  std::filesystem::path data_dir;
  std::string listen;
  // Where each value came from, for error messages: "--data-dir /x", "DATA_DIR=/x (from the
  // environment)", "the default /var/lib/kovra/vmm".
  std::string data_dir_from;
  std::string listen_from;
};

// What parsing the command line decided.
struct ParseOutcome {
  enum Kind { Run, Help, Refused } kind = Run;
  Args args;
  std::string text;  // the help text, or the refusal with its usage
};

// Reads argv (program name first); `getenv` supplies DATA_DIR and LISTEN. A command-line value
// wins over the environment, which wins over the default. A listen address that
// `parse_listen_address` refuses is a refused command line, like an unknown option.
ParseOutcome parse_args(const std::vector<std::string>& argv,
                        const std::function<std::optional<std::string>(const char*)>& getenv);

std::string help_text();

// An IPv4 address or a bracketed IPv6 address, a colon and a decimal port from 0 to 65535; no
// host names. The error names the text and what is wrong with it.
struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string display;  // "127.0.0.1:50051", "[::1]:50051"
  std::string grpc_uri;  // the form the gRPC server binds
  bool loopback = false;
};
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

}  // namespace kovra::vmm
