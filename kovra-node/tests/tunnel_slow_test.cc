// The tunnel's idle bound at its real value (label "slow": about 40 s).
#include "tunnel_process_fixture.h"

namespace kovra::node_agent::test {
namespace {

// The real 30 s idle bound (ticks of 5 s): a silent session closes 30 to 35 s in.
TEST_F(TunnelProcess, SlowIdleBoundAtItsRealValue) {
  listen();
  ASSERT_EQ(onboard(), 0) << last_err_;
  cmd({{"op", "script"}, {"identify", false}, {"report", false}, {"health_ms", 0}});
  NodeProcess node(dir_, {"--state-dir", state_.string()}, {});
  int first = session_id(1);
  auto ended = cp_->command({{"op", "wait_end"}, {"id", first}, {"timeout_ms", 60000}});
  ASSERT_FALSE(ended.contains("error")) << ended.dump();
  EXPECT_GE(ended["lasted_secs"].get<double>(), 30.0);
  EXPECT_LE(ended["lasted_secs"].get<double>(), 45.0);  // 35 s plus slack for a loaded machine
  auto idle = node.wait_log("mTLS reverse tunnel to ", 1);
  ASSERT_EQ(idle.size(), 1u);
  auto msg = idle[0]["fields"]["message"].get<std::string>();
  EXPECT_NE(msg.find("mTLS tunnel session produced no inbound call for "), std::string::npos) << msg;
  EXPECT_NE(msg.find("s of a 30s bound"), std::string::npos) << msg;
  EXPECT_EQ(node.terminate(), 0);
}

}  // namespace
}  // namespace kovra::node_agent::test
