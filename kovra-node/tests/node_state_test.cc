#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "kovra/node_agent/onboard/node_state.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;

TEST(NodeState, WrittenFormIsFourLinesInOrder) {
  NodeState s{"n1", "prod", "[fd00::1]:7443", 1700000000};
  EXPECT_EQ(format_node_state(s),
            "node_id = \"n1\"\ncluster = \"prod\"\ntunnel_endpoint = \"[fd00::1]:7443\"\ncert_not_after = 1700000000\n");
}

TEST(NodeState, AwkwardTextsRoundTrip) {
  NodeState s{"a\"b\\c", "tab\there\nnl\x01\x7f", "h:1", -5};
  auto back = parse_node_state(format_node_state(s));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(NodeState, ParseTable) {
  const std::string good = "node_id = \"n\"\ncluster = \"c\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = 5\n";
  struct Case {
    std::string text;
    bool ok;
    std::string error_mentions;
  };
  const Case cases[] = {
      {good, true, ""},
      {good + "extra = 1\n", true, ""},
      {"node_id = \"n\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = 5\n", false, "cluster"},
      {"node_id = \"n\"\ncluster = \"c\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = \"5\"\n", false,
       "cert_not_after"},
      {good + "node_id = \"again\"\n", false, ""},
      {"node_id = 3\ncluster = \"c\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = 5\n", false, "node_id"},
      {"node_id = \"n\"\ncluster = \"c\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = 9223372036854775808\n", false,
       ""},
      {"not toml at all", false, ""},
      {"node_id = \"\xff\"\ncluster = \"c\"\ntunnel_endpoint = \"t:1\"\ncert_not_after = 5\n", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_node_state(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !c.error_mentions.empty() && !r) {
      EXPECT_NE(r.error().find(c.error_mentions), std::string::npos) << r.error();
    }
  }
  auto neg = parse_node_state("node_id = \"n\"\ncluster = \"c\"\ntunnel_endpoint = \" t \"\ncert_not_after = -1\n");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->cert_not_after, -1);
  EXPECT_EQ(neg->tunnel_endpoint, " t ");  // taken as it is
}

TEST(NodeState, FileIsReplacedWholeAndReadBack) {
  auto dir = fs::path(testing::TempDir()) / ("node-state-file-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_FALSE(is_onboarded(dir));
  auto missing = read_node_state(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading state.toml");

  NodeState s{"n1", "c", "h:1", 42};
  ASSERT_TRUE(write_node_state(dir, s));
  EXPECT_TRUE(is_onboarded(dir));
  ASSERT_TRUE(read_node_state(dir));
  EXPECT_EQ(*read_node_state(dir), s);
  s.node_id = "n2";
  ASSERT_TRUE(write_node_state(dir, s));
  EXPECT_EQ(read_node_state(dir)->node_id, "n2");
  // Only the record is left: no temporary sibling survives a successful replace.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  std::ofstream(dir / "state.toml", std::ios::trunc) << "node_id = \"\xff\"\n";
  EXPECT_EQ(read_node_state(dir).error().message(), "reading state.toml");

  std::ofstream(dir / "state.toml", std::ios::trunc) << "cluster = \"c\"\n";
  auto bad = read_node_state(dir);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parsing state.toml");
  EXPECT_NE(bad.error().messages().back().find("node_id"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovra::node_agent
