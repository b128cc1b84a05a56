// A volume attached again, at the same generation, while one of its storage nodes is still
// working through the previous attachment's queued writes. The node then has two sessions on
// the chunk, on two connections with an engine each, writing the same chunk files at once; the
// chunk this leaves on that node fails its checksums although activation counts it as level.
//
// The campaign's stop-node fault reaches this in nearly every cycle. Disabled while the
// storage node lets the two sessions write side by side; run it with
// --gtest_also_run_disabled_tests.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kovra/stor/types.h"
#include "kovra/stor_agent/attach.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "model.h"

namespace kovra::testing::soak {
namespace {

using kovra::stor_agent::attach_volume;
using kovra::stor_agent::ChunkReplicas;
using kovra::stor_agent::VolumePlacement;
using kovra::stor_agent::testing::NodeCluster;
using namespace std::chrono_literals;

constexpr uint64_t kVolumeBytes = uint64_t{4} << 20;
constexpr uint64_t kBlocks = 256;
constexpr uint64_t kRun = 16;

kovra::stor_agent::Volume::Blocks blocks_of(uint64_t start, uint64_t count, uint64_t version) {
  kovra::stor_agent::Volume::Blocks out;
  for (uint64_t b = start; b < start + count; ++b) {
    out.push_back(*kovra::stor::BlockWithCtx::make(block_bytes(0, b, version), kovra::stor::EncCtx{}));
  }
  return out;
}

TEST(Reattach, DISABLED_AttachingAgainWhileANodeStillAppliesQueuedWritesLeavesItsChunkReadable) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3, {.log_filter = "warn"});
  const auto volume = kovra::Uuid::v4();
  auto placement = [&](std::vector<kovra::stor_wire::SocketAddr> addrs) {
    return VolumePlacement{volume, kVolumeBytes, 1, {ChunkReplicas{std::move(addrs), 1}}};
  };
  std::vector<uint64_t> latest(kBlocks, 0);
  {
    auto first = attach_volume(placement(nodes.addrs()));
    ASSERT_TRUE(first) << first.error().message();
    // Node 0 is frozen: the writes and flushes complete on the other two and queue up for it.
    nodes.signal(0, SIGSTOP);
    uint64_t version = 1;
    for (int round = 0; round < 1500; ++round, ++version) {
      uint64_t start = (static_cast<uint64_t>(round) * 37) % (kBlocks - kRun + 1);
      ASSERT_TRUE(first->volume->write(start, blocks_of(start, kRun, version)));
      for (uint64_t b = start; b < start + kRun; ++b) latest[b] = version;
      if (round % 4 == 3) {
        ASSERT_TRUE(first->volume->flush());
      }
    }
    ASSERT_TRUE(first->volume->flush());
    nodes.signal(0, SIGCONT);
  }
  // At once, as a restarted agent or a store swap would.
  auto second = attach_volume(placement(nodes.addrs()));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(second->volume->flush());
  std::this_thread::sleep_for(2s);

  auto alone = attach_volume(placement({nodes.addrs()[0]}));
  ASSERT_TRUE(alone) << alone.error().message();
  auto got = alone->volume->read(0, kBlocks);
  ASSERT_TRUE(got) << got.error().message() << "\n" << nodes.logs();
  for (uint64_t b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(decode_block(0, b, (*got)[b].data.data()), static_cast<int64_t>(latest[b])) << "block " << b;
  }
}

}  // namespace
}  // namespace kovra::testing::soak
