// Command line and environment of kovra-node.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kovra/node_agent/main/args.h"

namespace kovra::node_agent {
namespace {

const char* const kFallbacks[] = {"KOVRA_VMM", "KOVRA_STORAGE", "KOVRA_NET", "KOVRA_STOR_NODE",
                                  "KOVRA_ONBOARDING_TOKEN", "KOVRA_ONBOARDING_TOKEN_FILE"};

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kFallbacks) unsetenv(v);
  }
  void TearDown() override { SetUp(); }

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
  EXPECT_FALSE(a.slice || a.cplane || a.bootstrap || a.token || a.token_file);
  EXPECT_FALSE(a.once || a.no_gc || a.system_update || a.onboard_only);
}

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
  EXPECT_FALSE(a.token_from_command_line);
}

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
    SCOPED_TRACE(testing::PrintToString(line));
    auto r = parse(line);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    EXPECT_EQ(std::get<ParseExit>(r).status, kUsageStatus);
    EXPECT_FALSE(std::get<ParseExit>(r).err.empty());
  }
}

TEST_F(ArgsTest, TokenFileFromEnvironmentConflictsWithTokenOption) {
  setenv("KOVRA_ONBOARDING_TOKEN_FILE", "/run/token", 1);
  auto r = parse({"--token", "secret-value"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const auto& exit = std::get<ParseExit>(r);
  EXPECT_EQ(exit.status, kUsageStatus);
  EXPECT_EQ(exit.err.find("secret-value"), std::string::npos);
}

TEST_F(ArgsTest, HelpNamesTokenVariablesButNeverTheirValues) {
  setenv("KOVRA_ONBOARDING_TOKEN", "very-secret-token", 1);
  setenv("KOVRA_ONBOARDING_TOKEN_FILE", "/secret/path", 1);
  auto r = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
  const auto& exit = std::get<ParseExit>(r);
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
  EXPECT_NE(std::get<ParseExit>(r).out.find("0.14.17 (rev "), std::string::npos);
}

}  // namespace
}  // namespace kovra::node_agent
