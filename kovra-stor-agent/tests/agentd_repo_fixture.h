// The storage agent daemon as a process over three storage nodes, beside the S3 test server:
// the common ground of the restore and hydration tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agentd_fixture.h"
#include "kovra/testing/s3_server.h"

namespace kovra::stor_agent::testing {

class AgentdRepoTest : public kovra::testing::S3ServerTest {
 protected:
  void SetUp() override {
    S3ServerTest::SetUp();
    if (HasFatalFailure()) return;
    if (kAgentd == nullptr || kNoded == nullptr) GTEST_SKIP() << "kovra-stor-agentd or kovra-stor-noded is not built";
    nodes_ = std::make_unique<NodeCluster>(3);
    std::filesystem::create_directories(store());
    start_agent();
  }
  // Starts the agent again on the same store.
  void start_agent() {
    agent_.reset();
    agent_ = Agentd::start(store(), dir_.path(), dir_.path() / "run");
    ASSERT_TRUE(agent_);
  }
  std::filesystem::path store() const { return dir_.path() / "store"; }

  TempDir dir_;
  std::unique_ptr<NodeCluster> nodes_;
  std::unique_ptr<Agentd> agent_;
};

}  // namespace kovra::stor_agent::testing
