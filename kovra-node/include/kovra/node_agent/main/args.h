// Command line of kovra-node: seventeen options, four endpoint options and the two
// token options with environment fallbacks (command line, then environment, then
// default). Which options select which mode is the dispatcher's business (main.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/node_agent/onboard/token.h"

namespace kovra::node_agent {

// Exit status of a command line the parser refuses.
inline constexpr int kUsageStatus = 2;

struct Args {
  std::string vmm = "http://[::1]:50051";
  std::string storage = "http://[::1]:50053";
  std::string net = "http://[::1]:50054";
  std::string stor_node = "http://[::1]:50058";
  std::optional<std::string> slice;
  std::optional<std::string> cplane;
  std::string node_id = "node-1";
  bool once = false;
  uint64_t interval = 30;
  bool no_gc = false;
  std::optional<std::string> bootstrap;
  std::optional<std::string> token;
  std::optional<std::string> token_file;
  uint64_t join_timeout = 0;
  std::string state_dir = "/var/lib/kovra-node";
  bool system_update = false;
  bool onboard_only = false;

  // Where the token value came from; a token on the command line is visible to every
  // local user through the process list.
  bool token_from_command_line = false;
};

// The parser ended the process's work: print `out` to stdout and `err` to stderr, then
// exit with `status` (0 for --help and --version, kUsageStatus for a refused line).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `argv` (program name first). Reads the six fallback variables now.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv);

}  // namespace kovra::node_agent
