/*
 * Puts one ChunkRegistry at a time through its public calls, with neither disk nor network behind
 * it, and checks how opens, claims, serials, turns, checkpoint holds and repair peers affect each
 * other. Each test builds its own registry, so no state passes between them. Mind the sense of the
 * results: open_session and check_fence return an optional that is empty on success and holds the
 * refusal otherwise, while try_claim_exclusive returns true on success. Holds and turns end when
 * the returned object is destroyed, so scopes and resets are part of what is tested.
 */
#include "kovra/stor_node/registry/chunk_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra::stor_node {
namespace {

using kovra::stor_wire::FenceReason;

// The volume id is name-based from fixed input, so chunk(0) gives an equal id at each call and
// differs from chunk(1) only by its index.
kovra::ChunkId chunk(uint32_t i) { return kovra::ChunkId::of(kovra::Uuid::v5(kovra::Uuid(), std::vector<uint8_t>{1}), i); }

// The fencing table: each row opens with a pair after (5, 1) was opened.
TEST(ChunkRegistry, FenceTable) {
  struct Row {
    FencePair pair;
    bool passes;
    FenceReason reason;
    FencePair current_after;
  };
  // Either number being behind is enough for a refusal, even if the other is ahead: {4, 9} fails
  // on its generation and {6, 0} on its epoch. An equal pair passes, and a pair ahead in one
  // number becomes the current one.
  std::vector<Row> rows = {
      {{4, 9}, false, FenceReason::StaleGeneration, {5, 1}},
      {{6, 0}, false, FenceReason::StaleEpoch, {5, 1}},
      {{5, 0}, false, FenceReason::StaleEpoch, {5, 1}},
      {{5, 1}, true, {}, {5, 1}},
      {{6, 1}, true, {}, {6, 1}},
      {{5, 2}, true, {}, {5, 2}},
  };
  for (const auto& row : rows) {
    // A new registry for each row keeps the counts exact, 1 after the first open and 2 if the
    // second passes, and keeps one row's raised pair from fencing the next.
    ChunkRegistry reg;
    ASSERT_FALSE(reg.open_session(chunk(0), {5, 1}));
    auto refused = reg.open_session(chunk(0), row.pair);
    EXPECT_EQ(!refused, row.passes) << row.pair.generation << "/" << row.pair.epoch;
    if (refused) {
      EXPECT_EQ(refused->why, ChunkRegistry::OpenRefusal::Fenced);
      EXPECT_EQ(refused->reason, row.reason);
      EXPECT_EQ(refused->current, (FencePair{5, 1}));
      EXPECT_EQ(reg.open_count(chunk(0)), 1u) << "a refusal leaves the count unchanged";
    } else {
      EXPECT_EQ(reg.open_count(chunk(0)), 2u);
    }
    EXPECT_EQ(reg.current_pair(chunk(0)), row.current_after);
  }
}

TEST(ChunkRegistry, NewerEpochFencesTheOlderSession) {
  ChunkRegistry reg;
  ASSERT_FALSE(reg.open_session(chunk(0), {5, 1}));
  EXPECT_FALSE(reg.check_fence(chunk(0), {5, 1}));
  ASSERT_FALSE(reg.open_session(chunk(0), {5, 2}));
  // (5, 1) passed this check a moment ago. Opening (5, 2) made it stale, although the first
  // session has not been released.
  auto fenced = reg.check_fence(chunk(0), {5, 1});
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->reason, FenceReason::StaleEpoch);
  EXPECT_EQ(fenced->current, (FencePair{5, 2}));
  EXPECT_FALSE(reg.check_fence(chunk(0), {5, 2}));
  EXPECT_FALSE(reg.check_fence(chunk(1), {0, 0})) << "a chunk without a pair never fences";
}

TEST(ChunkRegistry, ClaimsAndOpensExcludeEachOther) {
  ChunkRegistry reg;
  EXPECT_TRUE(reg.try_claim_exclusive(chunk(0)));
  // A claim makes is_open true but adds nothing to open_count, which is still 0 further down. Code
  // that asks whether a chunk is in use therefore needs is_open.
  EXPECT_TRUE(reg.is_open(chunk(0)));
  EXPECT_FALSE(reg.try_claim_exclusive(chunk(0)));
  auto refused = reg.open_session(chunk(0), {1, 1});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->why, ChunkRegistry::OpenRefusal::Claimed);
  EXPECT_EQ(reg.open_count(chunk(0)), 0u);
  EXPECT_FALSE(reg.current_pair(chunk(0))) << "a claimed refusal sets no pair";
  reg.release_exclusive(chunk(0));
  EXPECT_FALSE(reg.is_open(chunk(0)));
  ASSERT_FALSE(reg.open_session(chunk(0), {1, 1}));
  EXPECT_FALSE(reg.try_claim_exclusive(chunk(0)));
  reg.release(chunk(0));
  EXPECT_FALSE(reg.is_open(chunk(0)));
  EXPECT_TRUE(reg.try_claim_exclusive(chunk(0)));
}

TEST(ChunkRegistry, ReleaseNeverGoesBelowZero) {
  ChunkRegistry reg;
  reg.release(chunk(3));
  EXPECT_FALSE(reg.is_open(chunk(3)));
  ASSERT_FALSE(reg.open_session(chunk(3), {1, 1}));
  ASSERT_FALSE(reg.open_session(chunk(3), {1, 1}));
  reg.release(chunk(3));
  reg.release(chunk(3));
  // Two opens and three releases take the count through 2, 1, 0 and 0. The surplus release must
  // leave no debt, because the next open has to bring the count to exactly 1.
  reg.release(chunk(3));
  EXPECT_EQ(reg.open_count(chunk(3)), 0u);
  EXPECT_FALSE(reg.is_open(chunk(3)));
  ASSERT_FALSE(reg.open_session(chunk(3), {1, 1}));
  EXPECT_EQ(reg.open_count(chunk(3)), 1u);
}

// Claims racing opens: every claim that wins sees no session, and counts end at zero.
TEST(ChunkRegistry, ClaimRacingOpensStaysExact) {
  ChunkRegistry reg;
  std::atomic<int> claims{0};
  // A refused open added no count, so only a passing one is paired with a release. Opens and
  // releases then balance whatever the interleaving.
  std::thread opener([&] {
    for (int i = 0; i < 20000; ++i)
      if (!reg.open_session(chunk(0), {1, 1})) reg.release(chunk(0));
  });
  std::thread claimer([&] {
    for (int i = 0; i < 20000; ++i)
      if (reg.try_claim_exclusive(chunk(0))) {
        // No open can pass while the claim is held, so a count of 1 here would mean that a claim
        // and an open had both succeeded.
        EXPECT_EQ(reg.open_count(chunk(0)), 0u);
        claims++;
        reg.release_exclusive(chunk(0));
      }
  });
  opener.join();
  claimer.join();
  EXPECT_FALSE(reg.is_open(chunk(0)));
  EXPECT_EQ(reg.open_count(chunk(0)), 0u);
}

// The chunk's files belong to the latest-opened session that has used them.
TEST(ChunkRegistry, ALaterSessionThatUsesTheChunkSupersedesEarlierOnes) {
  ChunkRegistry reg;
  // Serials rise in the order they are handed out, and the declarators run left to right, so first
  // < second < third.
  uint64_t first = reg.next_serial(), second = reg.next_serial(), third = reg.next_serial();
  ASSERT_LT(first, second);
  EXPECT_FALSE(reg.superseded(chunk(0), first)) << "a chunk nobody used supersedes nobody";
  reg.use_store(chunk(0), first, false);
  EXPECT_FALSE(reg.superseded(chunk(0), second)) << "a later session that has not used it yet may";
  reg.use_store(chunk(0), third, false);
  EXPECT_TRUE(reg.superseded(chunk(0), first));
  EXPECT_TRUE(reg.superseded(chunk(0), second)) << "nor may an earlier one that never used it";
  EXPECT_FALSE(reg.superseded(chunk(0), third));
  reg.use_store(chunk(0), first, false);
  EXPECT_FALSE(reg.superseded(chunk(0), third)) << "an earlier session never takes it back";
  EXPECT_FALSE(reg.superseded(chunk(1), first)) << "per chunk";
  // A read-only session supersedes no one; it sees how often writable ones used the chunk.
  uint64_t reader = reg.next_serial();
  // Three writable uses came before: first, third, and first again, which counts although it was
  // already superseded. The reader is told 3 and adds nothing, so the next writable use answers 4,
  // itself included.
  EXPECT_EQ(reg.use_store(chunk(0), reader, true), 3u);
  EXPECT_FALSE(reg.superseded(chunk(0), third));
  EXPECT_EQ(reg.use_store(chunk(0), third, false), 4u);
}

// A turn is held by one at a time: the second taker goes on only after the first gave it back.
TEST(ChunkRegistry, TurnsAreTakenOneAtATime) {
  ChunkRegistry reg;
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  // The optional lets the test choose when the hold ends: reset destroys the turns object, which
  // gives both chunks back.
  auto held = std::make_optional(reg.take_turns({chunk(0), chunk(1)}));
  std::atomic<bool> started{false};
  std::thread waiter([&] {
    started = true;
    auto turn = reg.take_turns({chunk(1)});
    note("second");
  });
  while (!started) std::this_thread::yield();
  // started is set before take_turns is called, so it does not prove that the waiter is blocked.
  // The pause gives it time to get there; without exclusion "second" would then most likely be
  // noted first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This note must come before the reset. Afterwards the waiter may run at once, and the order of
  // the two notes would be up to the scheduler.
  note("first gives back");
  held.reset();
  waiter.join();
  EXPECT_EQ(events, (std::vector<std::string>{"first gives back", "second"}));
  auto again = reg.take_turns({chunk(0), chunk(1)});  // all given back
}

// Two takers of the same chunks named in opposite orders never wait on each other for good.
TEST(ChunkRegistry, TurnsOfSeveralChunksNeverDeadlock) {
  ChunkRegistry reg;
  std::atomic<int> inside{0};
  auto run = [&](std::vector<kovra::ChunkId> chunks) {
    for (int i = 0; i < 5000; ++i) {
      auto turn = reg.take_turns(chunks);
      // The count goes down again before turn is destroyed, so the next holder starts from 0.
      EXPECT_EQ(++inside, 1) << "the same chunks are never held twice at once";
      --inside;
    }
  };
  std::thread a(run, std::vector<kovra::ChunkId>{chunk(0), chunk(1)});
  // chunk(1) is named twice on purpose: a taker that waited for a turn it already holds would
  // block on itself.
  std::thread b(run, std::vector<kovra::ChunkId>{chunk(1), chunk(0), chunk(1)});
  a.join();
  b.join();
}

// Readers of a checkpoint share it; its removal holds it alone. Neither waits: the one that
// comes second is refused, a reader of several checkpoints holds all or none, and what is given
// back can be held again.
TEST(ChunkRegistry, CheckpointReadersAndRemoversExcludeEachOther) {
  ChunkRegistry reg;
  const kovra::Uuid a = kovra::Uuid::v4(), b = kovra::Uuid::v4();
  auto read = [&](std::vector<ChunkRegistry::CheckpointRef> refs) {
    auto held = reg.hold_for_reading(std::move(refs));
    EXPECT_TRUE(held);
    return held ? std::make_optional(std::move(*held)) : std::nullopt;
  };
  auto first = read({{chunk(0), a}, {chunk(1), a}});
  auto second = read({{chunk(0), a}});  // readers share
  EXPECT_FALSE(reg.hold_for_removal({chunk(0), a}));
  // Dropping first takes one reader from each of its two checkpoints: chunk 0 goes from two
  // readers to one, chunk 1 from one to none.
  first.reset();
  EXPECT_FALSE(reg.hold_for_removal({chunk(0), a})) << "one reader is left";
  auto removal = reg.hold_for_removal({chunk(1), a});
  ASSERT_TRUE(removal) << "chunk 1's reader has gone";
  // The hold is a temporary that ends with the statement, so it does not get in the way of the
  // checks after it.
  EXPECT_TRUE(reg.hold_for_removal({chunk(1), b})) << "per checkpoint";
  EXPECT_FALSE(reg.hold_for_removal({chunk(1), a})) << "one removal at a time";
  // Chunk 0 could be shared with second, but chunk 1 is held for removal, so the whole request
  // fails and the error names chunk 1's checkpoint.
  auto refused = reg.hold_for_reading({{chunk(0), a}, {chunk(1), a}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ChunkRegistry::CheckpointRef{chunk(1), a}));
  second.reset();
  EXPECT_TRUE(reg.hold_for_removal({chunk(0), a})) << "the refused reader holds nothing";
  removal.reset();
  EXPECT_TRUE(reg.hold_for_reading({{chunk(0), a}, {chunk(1), a}}));
}

// The keep-set's repair peers are hosts: ports are not compared, an IPv4-mapped IPv6 address is
// its IPv4 address, and each push replaces the last.
TEST(ChunkRegistry, RepairPeersAreTheLastKeepSetsHosts) {
  using kovra::stor_wire::SocketAddr;
  ChunkRegistry reg;
  auto addr = [](const char* text) { return *SocketAddr::parse(text); };
  EXPECT_FALSE(reg.is_repair_peer(chunk(0), addr("127.0.0.2:1"))) << "no keep-set yet";
  // One peer is stored in plain form and one in mapped form, and each is asked for below in the
  // other form, so the two must match in both directions.
  reg.set_repair_peers({{chunk(0), {addr("127.0.0.2:50057"), addr("[::ffff:10.0.0.7]:50057")}}});
  EXPECT_TRUE(reg.is_repair_peer(chunk(0), addr("127.0.0.2:41234")));
  EXPECT_TRUE(reg.is_repair_peer(chunk(0), addr("[::ffff:127.0.0.2]:41234")));
  EXPECT_TRUE(reg.is_repair_peer(chunk(0), addr("10.0.0.7:9")));
  EXPECT_FALSE(reg.is_repair_peer(chunk(0), addr("127.0.0.3:50057")));
  EXPECT_FALSE(reg.is_repair_peer(chunk(0), addr("[::1]:50057")));
  EXPECT_FALSE(reg.is_repair_peer(chunk(1), addr("127.0.0.2:50057"))) << "per chunk";
  // The new set names chunk 1 alone, so chunk 0 loses its peers: the call replaces the whole map
  // and does not merge by chunk.
  reg.set_repair_peers({{chunk(1), {addr("127.0.0.2:50057")}}});
  EXPECT_FALSE(reg.is_repair_peer(chunk(0), addr("127.0.0.2:50057")));
  EXPECT_TRUE(reg.is_repair_peer(chunk(1), addr("127.0.0.2:50057")));
}

}  // namespace
}  // namespace kovra::stor_node
