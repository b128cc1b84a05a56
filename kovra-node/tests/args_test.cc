// Command line and environment of kovra-node.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kovra/node_agent/main/args.h"

namespace kovra::node_agent {
namespace {

// The variables that stand in for options not given. A new fallback belongs here too, or a value
// from the developer's shell could change the results.
const char* const kFallbacks[] = {"KOVRA_VMM", "KOVRA_STORAGE", "KOVRA_NET", "KOVRA_STOR_NODE",
                                  "KOVRA_ONBOARDING_TOKEN", "KOVRA_ONBOARDING_TOKEN_FILE"};

// Clears the fallback variables before and after each test, so a test may set them without undoing
// it.
class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kFallbacks) unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  // Puts the program name in front, as in argv, so the tests list only the arguments. The result
  // holds either the parsed Args or a ParseExit with a status and the text to print.
  static std::variant<Args, ParseExit> parse(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "kovra-node");
    return parse_args(rest);
  }
};

TEST_F(ArgsTest, DefaultsWithNothingGiven) {
  auto r = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const auto& a = std::get<Args>(r);
  EXPECT_EQ(a.vmm, "http://[::1]:50051");
  EXPECT_EQ(a.storage, "http://[::1]:50053");
  EXPECT_EQ(a.net, "http://[::1]:50054");
  EXPECT_EQ(a.stor_node, "http://[::1]:50058");
  EXPECT_EQ(a.node_id, "node-1");
  EXPECT_EQ(a.interval, 30u);
  EXPECT_EQ(a.join_timeout, 0u);
  EXPECT_EQ(a.state_dir, "/var/lib/kovra-node");
  // The optional values are tested for presence here: none of them has a default.
  EXPECT_FALSE(a.slice || a.cplane || a.bootstrap || a.token || a.token_file);
  EXPECT_FALSE(a.once || a.no_gc || a.system_update || a.onboard_only);
}

// KOVRA_STOR_NODE is set as well as its option, and the option wins; KOVRA_VMM has no rival and
// applies.
TEST_F(ArgsTest, EnvironmentFallbacksApplyAndOptionsWin) {
  setenv("KOVRA_VMM", "http://vmm.env:1", 1);
  setenv("KOVRA_STOR_NODE", "http://stor.env:2", 1);
  setenv("KOVRA_ONBOARDING_TOKEN", "tok-from-env", 1);
  auto r = parse({"--stor-node", "http://stor.cli:3"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const auto& a = std::get<Args>(r);
  EXPECT_EQ(a.vmm, "http://vmm.env:1");
  EXPECT_EQ(a.stor_node, "http://stor.cli:3");
  EXPECT_EQ(a.token, "tok-from-env");
  // The token came from the environment, and the flag records that difference; the next test gives
  // it as an option and expects true.
  EXPECT_FALSE(a.token_from_command_line);
}

// Mixes flags with options that take a value, so a flag that swallowed the next argument would
// show up here. An interval of 0 is accepted as given.
TEST_F(ArgsTest, ValuesAndFlags) {
  auto r = parse({"--slice", "/s.json", "--once", "--interval", "0", "--no-gc", "--token", "t", "--join-timeout",
                  "9", "--system-update", "--onboard-only", "--bootstrap", "cp:1", "--cplane", "c:2", "--node-id",
                  "n7", "--state-dir", "/st"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  const auto& a = std::get<Args>(r);
  EXPECT_EQ(a.slice, "/s.json");
  EXPECT_EQ(a.cplane, "c:2");
  EXPECT_EQ(a.bootstrap, "cp:1");
  EXPECT_EQ(a.interval, 0u);
  EXPECT_EQ(a.join_timeout, 9u);
  EXPECT_EQ(a.node_id, "n7");
  EXPECT_EQ(a.state_dir, "/st");
  EXPECT_TRUE(a.once && a.no_gc && a.system_update && a.onboard_only);
  EXPECT_EQ(a.token, "t");
  EXPECT_TRUE(a.token_from_command_line);
}

// Covers unknown options, missing or malformed values, options that exclude each other, a stray
// argument and a repeated option. All must give the same status and some message; the wording is
// left open.
TEST_F(ArgsTest, RefusedCommandLinesExitWithTheUsageStatus) {
  const std::vector<std::vector<std::string>> refused = {
      {"--no-such-option"},
      {"--vmm"},                      // missing value
      {"--interval", "soon"},         // not a number
      {"--interval", "-5"},           // negative
      {"--join-timeout", "1.5"},
      {"--token", "a", "--token-file", "/f"},
      {"--once", "yes"},              // a flag takes no value
      {"--slice", "a", "--slice", "b"},
  };
  for (const auto& line : refused) {
    // Adds the arguments to a failure message, since all lines share the same assertions.
    SCOPED_TRACE(testing::PrintToString(line));
    auto r = parse(line);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    EXPECT_EQ(std::get<ParseExit>(r).status, kUsageStatus);
    EXPECT_FALSE(std::get<ParseExit>(r).err.empty());
  }
}

// Every address of the command line or its environment has a port from 0 to 65535: a missing
// port or one a resolver would wrap (99999 is 34463) is a usage error that names the value. The
// control plane's addresses are dialled, so they also need a port other than 0.
TEST_F(ArgsTest, AddressesWithoutAUsablePortAreUsageErrors) {
  struct Case {
    // A row gives its bad address either here or through `env`; the other is left empty.
    std::vector<std::string> line;
    std::pair<const char*, const char*> env;  // a fallback variable and its value, or nulls
    // Only a part of the message that must appear, so a row may stop before the end of the
    // sentence.
    std::string says;
  };
  const Case cases[] = {
      {{"--cplane", "127.0.0.1:99999"}, {}, "\"127.0.0.1:99999\": the port 99999 is outside 0-65535"},
      {{"--cplane", "not-an-address"}, {}, "\"not-an-address\": no port"},
      {{"--cplane", "cp.example:"}, {}, "\"cp.example:\": the port is empty"},
      // Nothing can be dialled on port 0, and an IPv6 address without brackets has no port that
      // can be told from its last group.
      {{"--cplane", "127.0.0.1:0"}, {}, "\"127.0.0.1:0\": port 0 cannot be dialled"},
      {{"--cplane", "::1"}, {}, "\"::1\": an IPv6 address goes in square brackets"},
      {{"--cplane", "fe80::1:50000"}, {}, "\"fe80::1:50000\": an IPv6 address goes in square brackets"},
      {{"--bootstrap", "[::1]:0", "--token", "t"}, {}, "\"[::1]:0\": port 0 cannot be dialled"},
      {{"--bootstrap", "[::1]:70000", "--token", "t"}, {}, "\"[::1]:70000\": the port 70000 is outside 0-65535"},
      {{"--bootstrap", "cp.example"}, {}, "\"cp.example\": no port"},
      {{"--vmm", "http://127.0.0.1:65536"}, {}, "invalid URI \"http://127.0.0.1:65536\": the port 65536 is outside"},
      {{"--storage", "http://[::1]"}, {}, "invalid URI \"http://[::1]\": no port"},
      {{"--net", "http://127.0.0.1:"}, {}, "invalid URI \"http://127.0.0.1:\": no port"},
      {{"--stor-node", "http://127.0.0.1:5o058"}, {}, "the port \"5o058\" is not a decimal number"},
      {{}, {"KOVRA_STOR_NODE", "http://127.0.0.1:150058"}, "invalid URI \"http://127.0.0.1:150058\": the port"},
      {{}, {"KOVRA_VMM", "http://vmm.local"}, "invalid URI \"http://vmm.local\": no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line) + (c.env.first ? std::string(" ") + c.env.first : ""));
    // The variable is set only around the parse. It is cleared before the assertions, so the next
    // row starts without it.
    if (c.env.first) setenv(c.env.first, c.env.second, 1);
    auto r = parse(c.line);
    if (c.env.first) unsetenv(c.env.first);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const auto& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, kUsageStatus);
    EXPECT_NE(exit.err.find(c.says), std::string::npos) << exit.err;
  }
  // The edges of the range are addresses like any other.
  auto edges = parse({"--cplane", "127.0.0.1:65535", "--vmm", "http://[::1]:0", "--bootstrap", "cp:1"});
  // The streamed text is evaluated only when the assertion fails, and only then does the variant
  // hold a ParseExit.
  ASSERT_TRUE(std::holds_alternative<Args>(edges)) << std::get<ParseExit>(edges).err;
}

// The two sources exclude each other even when one comes from the environment and the other from
// the command line.
TEST_F(ArgsTest, TokenFileFromEnvironmentConflictsWithTokenOption) {
  setenv("KOVRA_ONBOARDING_TOKEN_FILE", "/run/token", 1);
  auto r = parse({"--token", "secret-value"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const auto& exit = std::get<ParseExit>(r);
  EXPECT_EQ(exit.status, kUsageStatus);
  // Not found is the wanted result: the message is printed, so it must not repeat the token.
  EXPECT_EQ(exit.err.find("secret-value"), std::string::npos);
}

// Help texts often show the current value of a variable behind an option; here that would print a
// secret, so both variables are set and their values searched for.
TEST_F(ArgsTest, HelpNamesTokenVariablesButNeverTheirValues) {
  setenv("KOVRA_ONBOARDING_TOKEN", "very-secret-token", 1);
  setenv("KOVRA_ONBOARDING_TOKEN_FILE", "/secret/path", 1);
  auto r = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const auto& exit = std::get<ParseExit>(r);
  // Help is a normal exit with its text in `out`, unlike the usage errors, which fill `err`.
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(exit.out.find("KOVRA_ONBOARDING_TOKEN"), std::string::npos);
  EXPECT_NE(exit.out.find("KOVRA_ONBOARDING_TOKEN_FILE"), std::string::npos);
  EXPECT_NE(exit.out.find("Level-reconcile a declarative slice onto the local daemons"), std::string::npos);
  EXPECT_NE(exit.out.find("kovra_ob_<id>.<secret>.<fingerprint>"), std::string::npos);
  EXPECT_EQ(exit.out.find("very-secret-token"), std::string::npos);
  EXPECT_EQ(exit.out.find("/secret/path"), std::string::npos);
}

TEST_F(ArgsTest, VersionPrintsTheVersionLine) {
  auto r = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  EXPECT_EQ(std::get<ParseExit>(r).status, 0);
  // The match stops after "(rev ", so the test does not depend on the revision that was built.
  EXPECT_NE(std::get<ParseExit>(r).out.find("0.14.17 (rev "), std::string::npos);
}

}  // namespace
}  // namespace kovra::node_agent
