// brakka: the storage load generator. Builds one throw-away replicated volume over running
// storage nodes with the storage agent's data path and drives it for a fixed time:
//
//   brakka <addr1,addr2,addr3> <duration_secs> [mib] [--mode seq|hammer]
//   brakka --help   (or -h)
//
// seq: timed sequential writes with a flush every 16, then a sampled read-back and a check that
// the replicas converge. hammer: rounds of racing writes and read-backs that look for lost
// updates, replica divergence and stale reads.
//
// Exit status: 0 for a good verdict or the help text, 1 for a bad one (also a failed set-up), 2 for
// a usage error or an unknown mode, 101 for an invalid value.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brakka.h"

namespace {

constexpr std::string_view kUsage = "usage: brakka <addr1,addr2,addr3> <duration_secs> [mib] [--mode seq|hammer]\n";
constexpr std::string_view kHelp =
    "\n"
    "Drives a throw-away volume replicated on the storage nodes at <addr1,addr2,...> (replica\n"
    "ports, IP:port) for <duration_secs> seconds over a window of [mib] MiB (default 64).\n"
    "\n"
    "  --mode seq     sequential 4 KiB writes with a flush every 16, then a read-back check and a\n"
    "                 check that the replicas converged (the default)\n"
    "  --mode hammer  rounds of racing writes that look for lost updates, divergent replicas and\n"
    "                 stale reads\n"
    "  -h, --help     print this text\n"
    "\n"
    "Exit status: 0 for a good verdict, 1 for a bad one, 2 for a usage error, 101 for an invalid\n"
    "value.\n";

// Unsigned 64-bit decimal: an optional leading '+', then digits only, without overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

kovra::brakka::Addrs parse_addrs(std::string_view list) {
  kovra::brakka::Addrs addrs;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto addr = kovra::stor_wire::SocketAddr::parse(trim(piece));
    if (!addr)
      kovra::brakka::fatal(fmt::format("bad addr {}: invalid socket address syntax", kovra::brakka::quoted(piece)));
    addrs.push_back(*addr);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (addrs.empty()) kovra::brakka::fatal("need at least one replica address");
  return addrs;
}

[[noreturn]] void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Progress lines go out as they are printed, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--help") != args.end() || std::find(args.begin(), args.end(), "-h") != args.end()) {
    fmt::print("{}{}", kUsage, kHelp);
    exit_now(0);
  }

  std::string mode = "seq";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--mode") continue;
    if (i + 1 == args.size()) {
      fmt::print(stderr, "--mode needs a value (seq|hammer)\n");
      exit_now(2);
    }
    mode = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    break;
  }
  if (args.size() < 2) {
    fmt::print(stderr, "{}", kUsage);
    exit_now(2);
  }

  auto addrs = parse_addrs(args[0]);
  auto duration = parse_u64(args[1]);
  if (!duration) kovra::brakka::fatal("duration_secs must be an integer");
  uint64_t mib = 64;
  if (args.size() > 2) {
    auto parsed = parse_u64(args[2]);
    if (!parsed) kovra::brakka::fatal("mib must be an integer");
    mib = *parsed;
  }

  bool good = false;
  if (mode == "hammer") {
    good = kovra::brakka::run_hammer(addrs, *duration, mib);
  } else if (mode == "seq") {
    good = kovra::brakka::run_seq(addrs, *duration, mib);
  } else {
    fmt::print(stderr, "unknown --mode {} (want seq|hammer)\n", kovra::brakka::quoted(mode));
    exit_now(2);
  }
  exit_now(good ? 0 : 1);
}
