// The direct slice mode's passes, with the pass injected.
#include <unistd.h>

#include <fstream>

#include "kovra/node_agent/slice/direct.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

using Result = std::expected<ObservedState, NodeError>;

TEST_F(ReconcileTest, DirectModeRunsPassesAndSurvivesFailures) {
  LogCapture log;
  auto dir = std::filesystem::path(::testing::TempDir()) / ("direct-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "slice.json") << R"({"generation": 4, "leader_term": 2})";

  int passes = 0;
  PassFn failing = [&](const PassInputs& in) -> Result {
    ++passes;
    EXPECT_FALSE(in.publish);
    EXPECT_FALSE(in.state_dir);
    EXPECT_EQ(in.slice.generation(), 4u);
    return std::unexpected(NodeError::other("the network daemon refused"));
  };
  // With --once a failed pass is the mode's failure (the process exits 1), not a success.
  DirectOptions once{dir / "slice.json", true, 30, true, {}};
  auto failed = run_direct(*daemons_, once, {}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().messages(), (std::vector<std::string>{"reconcile failed", "the network daemon refused"}));
  EXPECT_EQ(passes, 1);
  auto errors = log.lines("reconcile failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("the network daemon refused"), std::string::npos);

  // Without --once and an interval of 0: passes follow each other until stop.
  std::stop_source stop;
  passes = 0;
  PassFn counting = [&](const PassInputs& in) -> Result {
    if (++passes == 3) stop.request_stop();
    ObservedState o;
    o.generation = in.slice.generation();
    o.leader_term = in.slice.leader_term();
    o.vms.push_back({"vm-1", 0, true, false});
    o.volumes.push_back({"v1", "vhost-user:/s", std::nullopt, 2, 3, 0, true});
    return o;
  };
  DirectOptions looping{dir / "slice.json", false, 0, true, {}};
  EXPECT_TRUE(run_direct(*daemons_, looping, stop.get_token(), counting));
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(log.count("\"converged\""), 3u);
  auto volume = log.lines("  volume serving");
  ASSERT_EQ(volume.size(), 3u);
  EXPECT_NE(volume[0].find("\"replicas\":\"2/3\""), std::string::npos) << volume[0];
  EXPECT_EQ(log.count("  vm converged"), 3u);

  // A slice that does not load ends the mode before any pass.
  passes = 0;
  std::ofstream(dir / "bad.json") << R"({"vms": [{"id": "a"}]})";
  auto bad = run_direct(*daemons_, DirectOptions{dir / "bad.json", true, 0, true, {}}, {}, counting);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "loading slice from " + (dir / "bad.json").string());
  EXPECT_EQ(bad.error().messages().at(1), "vms[0]: missing field `name` at line 1 column 20");
  EXPECT_EQ(passes, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::node_agent::test
