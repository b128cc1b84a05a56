// Command lines of tolvan and brakka that end before any storage node is needed: usage errors,
// invalid values and unknown modes, with their texts and exit statuses.
#include <gtest/gtest.h>

#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent::testing {
namespace {

// A listener that nobody should dial: tools that stop on their command line never connect.
class Bystander {
 public:
  Bystander() {
    auto l = listen_loopback(SOCK_NONBLOCK);
    fd_ = l.fd;
    port_ = l.port;
  }
  ~Bystander() { ::close(fd_); }
  std::string addr() const { return loopback(port_); }
  bool dialled() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

constexpr const char* kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kTolvanUsage = "usage: tolvan <volume-uuid> <addr1> <addr2> <addr3> [--read-only]\n";
constexpr const char* kBrakkaUsage = "usage: brakka <addr1,addr2,addr3> <duration_secs> [mib] [--mode seq|hammer]\n";

TEST(TolvanCommandLine, FewerThanFourPositionalsPrintUsageAndExit2WithoutConnecting) {
  Bystander node;
  std::string a = node.addr();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {kUuid, a, a},
      {"--read-only", kUuid, a, a},
      {kUuid, a, a, "--read-only"},
      // Look-alikes are dropped from the positionals without effect.
      {kUuid, a, a, "--read-only=yes"},
      {kUuid, "--readonly", a, a},
  };
  for (const auto& args : cases) {
    auto r = run_tool(TOLVAN, args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kTolvanUsage);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(node.dialled());
}

// --help (or -h) anywhere prints the usage and what the tool does on standard output, and exits 0
// without connecting.
TEST(ToolCommandLines, HelpGoesToStandardOutputWithStatus0) {
  Bystander node;
  std::string a = node.addr();
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    const char* usage;
  };
  const std::vector<Case> cases = {
      {TOLVAN, {"--help"}, kTolvanUsage},
      {TOLVAN, {kUuid, a, a, a, "--help"}, kTolvanUsage},
      {TOLVAN, {"-h"}, kTolvanUsage},
      {TOLVAN, {kUuid, a, "-h", a, a}, kTolvanUsage},
      {BRAKKA, {"--help"}, kBrakkaUsage},
      {BRAKKA, {a, "5", "--mode", "hammer", "--help"}, kBrakkaUsage},
      {BRAKKA, {"-h"}, kBrakkaUsage},
      {BRAKKA, {a, "-h", "5"}, kBrakkaUsage},
  };
  for (const auto& c : cases) {
    auto r = run_tool(c.tool, c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.out.starts_with(c.usage)) << r.out;
    EXPECT_GT(r.out.size(), std::string(c.usage).size()) << "the usage line alone";
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(node.dialled());
}

// A volume id that is no UUID, or an address that is no IP socket address with a port from 0 to
// 65535 (a port a resolver would wrap, 99999, included), is a usage error: status 2, the value
// named, the usage line, and no connection.
TEST(TolvanCommandLine, BadVolumeIdOrAddressIsAUsageErrorNamingItBeforeAnyConnection) {
  Bystander node;
  std::string a = node.addr();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"not-a-uuid", a, a, a}, "tolvan: volume-uuid \"not-a-uuid\": not a UUID"},
      {{"67e55044-10b1-426f-9247-bb680e5fe0c", a, a, a}, "tolvan: volume-uuid \"67e55044-10b1-426f-9247-bb680e5fe0c\": "},
      {{kUuid, a, "localhost:50056", a}, "tolvan: addr2 \"localhost:50056\": \"localhost\" is not an IPv4 address"},
      {{kUuid, a, a, "127.0.0.1"}, "tolvan: addr3 \"127.0.0.1\": no port"},
      {{"--read-only", kUuid, a, "[::1]:x", a}, "tolvan: addr2 \"[::1]:x\": the port \"x\" is not a decimal number"},
      {{kUuid, "127.0.0.1:99999", a, a}, "tolvan: addr1 \"127.0.0.1:99999\": the port 99999 is outside 0-65535"},
      {{kUuid, a, "[::1]:65536", a}, "tolvan: addr2 \"[::1]:65536\": the port 65536 is outside 0-65535"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(TOLVAN, c.args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
    EXPECT_TRUE(r.err.ends_with(kTolvanUsage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(node.dialled());
}

TEST(TolvanCommandLine, AcceptsTheFourUuidFormsAndAFifthPositional) {
  // Every form parses; the run then stops at the unreachable nodes, not at the volume id. (Three
  // nodes: one node named three times is refused as a placement before anything is dialled.)
  std::vector<std::string> dead;
  for (int i = 0; i < 3; ++i) dead.push_back(loopback(free_port()));
  for (std::string id : {std::string(kUuid), std::string("67e5504410b1426f9247bb680e5fe0c8"),
                         std::string("{67e55044-10b1-426f-9247-bb680e5fe0c8}"),
                         std::string("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8")}) {
    auto r = run_tool(TOLVAN, {id, dead[0], dead[1], dead[2], "ignored"});
    EXPECT_EQ(r.err.find("volume-uuid"), std::string::npos) << id << ": " << r.err;
    EXPECT_NE(r.err.find("from_placement: "), std::string::npos) << id << ": " << r.err;
    EXPECT_NE(r.err.find("0/3 replicas reachable, need quorum 2 — cannot serve)\n"), std::string::npos)
        << "the agent's own text ends the report, with no system error number after it: " << r.err;
  }
}

TEST(BrakkaCommandLine, TableOfInvalidLines) {
  Bystander node;
  std::string a = node.addr();
  struct Case {
    std::vector<std::string> args;
    int status;  // 101: a fatal stop
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, 2, kBrakkaUsage},
      {{a}, 2, kBrakkaUsage},
      {{a, "--mode", "seq"}, 2, kBrakkaUsage},
      {{a, "5", "--mode"}, 2, "--mode needs a value (seq|hammer)\n"},
      {{"--mode"}, 2, "--mode needs a value (seq|hammer)\n"},
      {{a, "5", "--mode", "burst"}, 2, "unknown --mode \"burst\" (want seq|hammer)\n"},
      {{"--mode", "SEQ", a, "5"}, 2, "unknown --mode \"SEQ\" (want seq|hammer)\n"},
      {{a + ",," + a, "5"}, 101, "bad addr \"\": invalid socket address syntax"},
      {{a + ",", "5"}, 101, "bad addr \"\": invalid socket address syntax"},
      {{"", "5"}, 101, "bad addr \"\": invalid socket address syntax"},
      {{a + ", node2:50056", "5"}, 101, "bad addr \" node2:50056\": invalid socket address syntax"},
      // A port outside 0-65535 or none: never wrapped into another port, never dialled.
      {{a + ",127.0.0.1:99999", "5"}, 101, "bad addr \"127.0.0.1:99999\": invalid socket address syntax"},
      {{"[::1]:65536", "5"}, 101, "bad addr \"[::1]:65536\": invalid socket address syntax"},
      {{"127.0.0.1", "5"}, 101, "bad addr \"127.0.0.1\": invalid socket address syntax"},
      {{"127.0.0.1:", "5"}, 101, "bad addr \"127.0.0.1:\": invalid socket address syntax"},
      {{a, "-3"}, 101, "duration_secs must be an integer"},
      {{a, "1.5"}, 101, "duration_secs must be an integer"},
      {{a, "18446744073709551616"}, 101, "duration_secs must be an integer"},
      {{a, "5", "-1"}, 101, "mib must be an integer"},
      {{a, "5", " 8"}, 101, "mib must be an integer"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(BRAKKA, c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(node.dialled());
}

TEST(BrakkaCommandLine, ValidLinesReachTheVolumeSetUp) {
  // Nobody listens: each valid line gets as far as the set-up and fails there with status 1.
  std::string dead = loopback(free_port());
  struct Case {
    std::vector<std::string> args;
    std::string banner;
  };
  const std::vector<Case> cases = {
      {{dead, "0"}, "RF=1 replicas=[" + dead + "] duration=0s window=64MiB (16384 blocks)\n"},
      {{"--mode", "seq", dead + " , " + dead, "+7", "0"}, "RF=2 replicas=[" + dead + ", " + dead +
                                                           "] duration=7s window=0MiB (1 blocks)\n"},
      {{dead, "--mode", "hammer", "3", "2", "extra"}, "RF=1 replicas=[" + dead + "] duration=3s window=2MiB\n"},
  };
  for (const auto& c : cases) {
    auto r = run_tool(BRAKKA, c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_NE(r.out.find(c.banner), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("FATAL: from_placement failed"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kovra::stor_agent::testing
