/*
 * Checks the block encoding, the seeded generator, the model of what a block may hold after
 * writes, flushes and lost sessions, and the fault plans of both soaks. Nothing here starts a
 * process or attaches a volume: the tests are plain calls with fixed seeds and inputs, so a
 * failure repeats on the next run.
 */
#include "model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "guest_plan.h"
#include "plan.h"

namespace kovra::testing::soak {
namespace {

TEST(SoakBlockTest, DecodesWhatItWroteAndNothingElse) {
  auto bytes = block_bytes(2, 1048577, 77);
  EXPECT_EQ(decode_block(2, 1048577, bytes.data()), 77);
  EXPECT_EQ(decode_block(1, 1048577, bytes.data()), kGarbage) << "another volume's block";
  EXPECT_EQ(decode_block(2, 1048576, bytes.data()), kGarbage) << "a block written at another place";
  // The first and last byte and the two on either side of offset 32; one flipped bit in any of
  // them must turn the block into garbage.
  for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{4095}}) {
    auto flipped = bytes;
    flipped[at] ^= 0x01;
    EXPECT_EQ(decode_block(2, 1048577, flipped.data()), kGarbage) << "byte " << at;
  }
  std::vector<uint8_t> zeros(kBlockBytes, 0);
  // An all-zero block decodes as version 0, the same value the model below allows for a block
  // never written.
  EXPECT_EQ(decode_block(2, 5, zeros.data()), 0);
  EXPECT_NE(block_bytes(0, 5, 1), block_bytes(0, 5, 2));
}

TEST(SoakRngTest, SameSeedSameNumbers) {
  Rng a(derive_seed(9, 3)), b(derive_seed(9, 3)), c(derive_seed(9, 4));
  bool differs = false;
  for (int i = 0; i < 32; ++i) {
    uint64_t x = a.next();
    EXPECT_EQ(x, b.next());
    // Single numbers of the two streams may coincide, so one difference in 32 is enough.
    differs = differs || x != c.next();
  }
  EXPECT_TRUE(differs);
  EXPECT_LT(a.between(5, 7), 8u);
}

// What a block may hold after each history.
TEST(SoakModelTest, FlushedBlocksHoldExactlyTheirLastAcknowledgedWrite) {
  struct Case {
    const char* name;
    void (*history)(BlockModel&);
    // In ascending order, as the candidates are sorted before the comparison.
    std::vector<uint64_t> may_hold;
    bool exact;
  };
  // A flush settles acknowledged writes only. In "failed write, flushed" version 1 is settled,
  // then write 2 fails and may or may not have landed, so both remain even after the flush; a
  // later write that is acknowledged and flushed leaves just itself, as in "failed then
  // acknowledged, flushed".
  const Case cases[] = {
      {"never written", [](BlockModel&) {}, {0}, true},
      {"written, not flushed", [](BlockModel& m) { m.written(0, 1, 1, true); }, {0, 1}, false},
      {"written and flushed", [](BlockModel& m) { m.written(0, 1, 1, true); m.flushed(); }, {1}, true},
      {"two writes, flushed", [](BlockModel& m) { m.written(0, 1, 1, true); m.written(0, 1, 2, true); m.flushed(); }, {2}, true},
      {"failed write, flushed", [](BlockModel& m) { m.written(0, 1, 1, true); m.flushed(); m.written(0, 1, 2, false); m.flushed(); }, {1, 2}, false},
      {"failed then acknowledged, flushed", [](BlockModel& m) { m.written(0, 1, 1, false); m.written(0, 1, 2, true); m.flushed(); }, {2}, true},
      {"session lost before the flush", [](BlockModel& m) { m.written(0, 1, 1, true); m.flushed(); m.written(0, 1, 2, true); m.session_lost(); }, {1, 2}, false},
      {"lost, then rewritten and flushed", [](BlockModel& m) { m.written(0, 1, 1, true); m.session_lost(); m.written(0, 1, 3, true); m.flushed(); }, {3}, true},
  };
  for (const auto& c : cases) {
    BlockModel m;
    c.history(m);
    auto got = m.candidates(0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.may_hold) << c.name;
    EXPECT_EQ(m.exact(0), c.exact) << c.name;
    for (uint64_t v : c.may_hold) EXPECT_TRUE(m.allowed(0, static_cast<int64_t>(v))) << c.name;
    EXPECT_FALSE(m.allowed(0, 9)) << c.name;
    EXPECT_FALSE(m.allowed(0, kGarbage)) << c.name;
  }
}

TEST(SoakModelTest, WritesCoverTheirWholeRange) {
  BlockModel m;
  m.written(10, 3, 4, true);
  m.flushed();
  EXPECT_EQ(m.touched(), (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(m.exact_written(), 3u);
  // Block 13 is the first past the range 10 to 12, so it still counts as never written: 0 is
  // allowed, 4 is not.
  EXPECT_TRUE(m.allowed(13, 0));
  EXPECT_FALSE(m.allowed(13, 4));
}

}  // namespace
}  // namespace kovra::testing::soak

namespace kovra::testing::soak {
namespace {

TEST(SoakPlanTest, ASeedReplaysItsFaultSequence) {
  std::set<Fault> seen;
  for (uint64_t cycle = 1; cycle <= 200; ++cycle) {
    Plan p = plan_cycle(42, cycle, true);
    // The text leaves out b and pick where the fault does not use them, so those are compared only
    // for kill-two-nodes and flip-byte.
    EXPECT_EQ(p.describe(), plan_cycle(42, cycle, true).describe());
    EXPECT_LT(p.a, kNodes);
    EXPECT_LT(p.b, kNodes);
    EXPECT_NE(p.a, p.b);
    seen.insert(p.fault);
    EXPECT_NE(plan_cycle(42, cycle, false).fault, Fault::FullFs) << "cycle " << cycle;
  }
  EXPECT_EQ(seen.size(), std::size(kFaults)) << "every kind of fault is drawn";
  std::string a, b;
  for (uint64_t cycle = 1; cycle <= 5; ++cycle) {
    a += plan_cycle(42, cycle, true).describe();
    b += plan_cycle(43, cycle, true).describe();
  }
  EXPECT_NE(a, b);
}

// The guest soak's plans: a seed replays them, every kind is drawn (the agent's crashes most
// often), node-full only where a node's file system can be filled, and only the kinds asked for.
TEST(GuestSoakPlanTest, ASeedReplaysItsFaultsAndDrawsOnlyTheKindsAsked) {
  std::map<GuestFault, int> seen;
  for (uint64_t cycle = 1; cycle <= 400; ++cycle) {
    GuestPlan p = plan_guest_cycle(42, cycle, true);
    EXPECT_EQ(p.describe(), plan_guest_cycle(42, cycle, true).describe());
    EXPECT_LT(p.node, kNodes);
    ++seen[p.fault];
    EXPECT_NE(plan_guest_cycle(42, cycle, false).fault, GuestFault::NodeFull) << "cycle " << cycle;
    const auto only = plan_guest_cycle(42, cycle, true, {GuestFault::AgentTerm, GuestFault::NodeStop}).fault;
    EXPECT_TRUE(only == GuestFault::AgentTerm || only == GuestFault::NodeStop) << "cycle " << cycle;
  }
  EXPECT_EQ(seen.size(), std::size(kGuestFaults)) << "every kind of fault is drawn";
  // With the seed fixed, the counts are the same on each run, so this comparison cannot fail by
  // chance.
  EXPECT_GT(seen[GuestFault::AgentTerm], seen[GuestFault::NodeKill]);
  // Each name must lead back to its own kind, which also catches two kinds sharing a name.
  for (GuestFault f : kGuestFaults) EXPECT_EQ(guest_fault_named(name_of(f)), f);
  EXPECT_FALSE(guest_fault_named("agent"));
  EXPECT_NE(plan_guest_cycle(42, 1, true).describe(), plan_guest_cycle(43, 1, true).describe());
}

}  // namespace
}  // namespace kovra::testing::soak
