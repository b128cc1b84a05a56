// attach_volume against model nodes: the volume it returns continues the replicas' flush numbers
// under the placement's generation and epochs, and a failure names its step, refusing a bad
// size before any node is dialled.
#include "kovra/stor_agent/data/attach.h"

#include <gtest/gtest.h>

#include "model_node.h"

namespace kovra::stor_agent {
namespace {

using namespace kovra::stor_wire;
using testing::FakeDownstairs;
using testing::ModelNode;

// Scripts what a node reports for its extents. The vectors are indexed by extent, so `flushes` and
// `fps` must be equally long; `gens` takes its length from `flushes`, with each extent at
// generation 5.
void versions(ModelNode& n, std::vector<uint64_t> flushes, std::vector<uint64_t> fps) {
  n.with([&](auto& k) {
    k.gens.assign(flushes.size(), 5);
    k.flushes = flushes;
    k.fingerprints = fps;
  });
}

TEST(AttachVolume, TheVolumeFlushesAboveWhatTheReplicasHold) {
  ModelNode a, b, c;
  // The replicas agree on both extents, so there is nothing to reconcile, and the higher flush
  // number, 41, becomes the seed.
  for (auto* n : {&a, &b, &c}) versions(*n, {9, 41}, {1, 2});
  auto id = kovra::Uuid::v4();
  // Here 3 is the volume's generation and 8 the chunk's epoch; both must reach the nodes
  // unchanged.
  auto attached = attach_volume({id, 16 * 4096, 3, {{{a.addr(), b.addr(), c.addr()}, 8}}});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  EXPECT_EQ(attached->store->flush_seed(), 41u);
  EXPECT_EQ(attached->volume->flush_state(), (std::pair<uint64_t, uint64_t>{41, 3}));
  EXPECT_EQ(attached->volume->id(), id);
  EXPECT_EQ(attached->volume->size_bytes(), 16u * 4096);
  EXPECT_EQ(attached->volume->store(), attached->store);

  std::vector<uint8_t> block(4096, 0x5a);
  ASSERT_TRUE(attached->volume->write(0, split_blocks(block.data(), block.size())).has_value());
  ASSERT_TRUE(attached->volume->flush().has_value());
  // The checks below want the open and the flush on each of the three nodes, not just on a quorum,
  // so background work has to end first.
  attached->store->quiesce_background();
  for (auto* n : {&a, &b, &c}) {
    auto opens = n->received_of<OpenChunk>();
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].generation, 3u);
    EXPECT_EQ(opens[0].epoch, 8u);
    auto flushes = n->flushes();
    ASSERT_EQ(flushes.size(), 1u);
    // One above the seed: 41 + 1.
    EXPECT_EQ(flushes[0].flush_number, 42u);
    EXPECT_EQ(flushes[0].generation, 3u);
    EXPECT_EQ(flushes[0].epoch, 8u);
  }
}

TEST(AttachVolume, AFailureNamesItsStep) {
  struct Case {
    const char* name;
    uint64_t size;
    bool two_down;
    bool divergent;
    AttachStep step;
    std::string message;
    bool dialled;
  };
  // The first size is 4096 + 512 = 4608, the number its message quotes.
  const std::vector<Case> cases = {
      {"bad size", 4096 + 512, false, false, AttachStep::Open,
       "open: invalid argument: volume size 4608 must be a non-zero multiple of 4096", false},
      {"no majority", 4096, true, false, AttachStep::Connect,
       "connect: io error: chunk 0: 1/3 replicas reachable, need quorum 2 — cannot serve", true},
      {"divergent", 4096, false, true, AttachStep::Activate,
       "activate: io error: activation reconcile chunk 0: extent 0: divergent replicas at gen=5 flush=9 "
       "(fingerprints differ) — data loss",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelNode a, b;
    versions(a, {9}, {1});
    // With generation 5 and flush 9 on both nodes, only the fingerprint can differ, which leaves
    // no way to prefer one replica.
    versions(b, {9}, {c.divergent ? 2u : 1u});
    // The third replica refuses in each case, so two of three answer, just the quorum; `two_down`
    // takes that to one.
    std::vector<SocketAddr> replicas{a.addr(), b.addr(), FakeDownstairs::refusing_addr()};
    if (c.two_down) replicas[1] = FakeDownstairs::refusing_addr();
    auto attached = attach_volume({kovra::Uuid::v4(), c.size, 1, {{replicas, 1}}});
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error().step, c.step);
    EXPECT_EQ(attached.error().message(), c.message);
    // Node `a` is reachable in each case, so its Hello count shows whether anything was dialled.
    EXPECT_EQ(a.received_of<Hello>().size(), c.dialled ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kovra::stor_agent
