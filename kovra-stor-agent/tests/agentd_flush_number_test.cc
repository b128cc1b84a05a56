// kovra-stor-agentd killed again and again while storage nodes stop, die and come back: a flush
// number is never sent twice for different contents, whichever replicas an activation reaches,
// so the volume stays servable and nothing a successful flush covered is lost.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;
using kovra::testing::VhostFrontend;

constexpr uint8_t kOk = 0;

class FlushNumbers : public AgentdOnNodes {
 protected:
  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id, uint64_t bytes) const {
    return ensure_request(id, bytes, 1, replica_list(*nodes_));
  }
  fs::path ensure(const kovra::Uuid& id, uint64_t bytes) {
    auto r = agent_->client().ensure_volume(request(id, bytes));
    EXPECT_TRUE(r.has_value()) << r.error().error_message() << "\n" << agent_->proc().out();
    if (!r) return {};
    return socket_of(r->path());
  }
};

// A flush reaches one replica only (the other two have died), the agent is killed, and the
// volume is activated without that replica: the replicas it reaches hold lower flush numbers
// than the one the lone replica got. A write and a flush follow; then the lone replica is back
// while another is away, and the volume is activated anew over the two. Had the flush reused the
// lone replica's number, the two would hold one (generation, flush number) with different
// contents and no majority to tell which is right: the activation would refuse the volume for
// good. Instead it levels the lone replica from the other. A write and a flush on those two, and
// every replica is back for one more activation: the two hold the same contents at the same
// version (though the lone replica, having stored more writes before, numbers its blocks
// differently from then on), and the volume is served again. Every write a flush covered reads
// back throughout.
TEST_F(FlushNumbers, AFlushNumberIsNeverReusedWhateverReplicasTheNextActivationReaches) {
  constexpr uint64_t kBytes = 16 << 20;
  constexpr uint64_t kA = 3, kB = 700, kC = 1500, kD = 2000;
  const auto id = kovra::Uuid::v4();
  fs::path sock = ensure(id, kBytes);
  auto fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kC, 0xC1));
  ASSERT_TRUE(fe_write(*fe, kA, 0xA1));
  ASSERT_TRUE(fe_flush(*fe));
  // Completed on all three, flushed on none.
  for (uint8_t fill = 0xA2; fill < 0xA6; ++fill) ASSERT_TRUE(fe_write(*fe, kA, fill));

  nodes_->kill(1);
  nodes_->kill(2);
  auto lone = fe->run({.type = kBlkFlush});
  ASSERT_TRUE(lone) << lone.error();
  EXPECT_NE(lone->status, kOk) << "a flush only one replica of three took cannot succeed";
  agent_->proc().kill();
  fe.reset();

  // Without the replica that took the lone flush.
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  start_agent();
  sock = ensure(id, kBytes);
  ASSERT_FALSE(sock.empty());
  fe = ready_frontend(sock);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kA, 0xA7));
  ASSERT_TRUE(fe_write(*fe, kB, 0xB7));
  ASSERT_TRUE(fe_flush(*fe));
  agent_->proc().kill();
  fe.reset();

  auto served = [&](const char* when, std::map<uint64_t, uint8_t> want) {
    SCOPED_TRACE(when);
    auto ensured = agent_->client().ensure_volume(request(id, kBytes));
    EXPECT_TRUE(ensured.has_value()) << "the volume can no longer be served: " << ensured.error().error_message();
    if (!ensured) return std::unique_ptr<VhostFrontend>();
    auto fe = ready_frontend(socket_of(ensured->path()));
    EXPECT_TRUE(fe);
    if (!fe) return fe;
    for (const auto& [block, fill] : want) EXPECT_EQ(fe_read(*fe, block), block_of(fill)) << "block " << block;
    return fe;
  };
  // The lone replica back, another one away.
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  nodes_->kill(2);
  start_agent();
  fe = served("replica 2 away", {{kA, 0xA7}, {kB, 0xB7}, {kC, 0xC1}});
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, kD, 0xD8));
  ASSERT_TRUE(fe_flush(*fe));
  fe.reset();
  // Every replica back.
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  fe = served("every replica back", {{kA, 0xA7}, {kB, 0xB7}, {kC, 0xC1}, {kD, 0xD8}});
}

}  // namespace
}  // namespace kovra::stor_agent
