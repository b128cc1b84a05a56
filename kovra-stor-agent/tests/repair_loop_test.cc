// Repair cycles over modelled storage nodes: when the loop rebuilds, when it swaps, and that a
// failed swap leaves the volume on its old store.
#include "kovra/stor_agent/control/repair_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "kovra/base/sync/task_group.h"
#include "log_capture.h"
#include "model_node.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor_wire::Hello;
using kovra::stor_wire::SocketAddr;
using kovra::stor_wire::WireError;
using testing::logged;
using testing::ModelNode;

struct Served {
  explicit Served(std::vector<SocketAddr> replicas) : id(kovra::Uuid::v4()) {
    target.placement = {id, 64 * 4096, 3, {{std::move(replicas), 1}}};
    auto attached = attach_volume(target.placement);
    EXPECT_TRUE(attached.has_value()) << attached.error().message();
    store = attached->store;
    volume = attached->volume;
    target.volume = volume;
    target.watched = store;
    target.exited = exited;
  }
  // Writes one block and waits for the replies that came after the majority (a failing replica
  // is marked by then), on the store the volume writes through now (a repair may have swapped it).
  bool write_block(uint64_t block, uint8_t fill) {
    bool ok = volume->write(block, split_blocks(std::vector<uint8_t>(4096, fill).data(), 4096)).has_value();
    auto current = std::dynamic_pointer_cast<NetworkChunkStore>(volume->store());
    EXPECT_TRUE(current != nullptr);
    if (current) current->quiesce_background();
    return ok;
  }

  kovra::Uuid id;
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
  RepairTarget target;
  std::shared_ptr<NetworkChunkStore> store;
  std::shared_ptr<Volume> volume;
};

TEST(RepairCycle, AHealthyVolumeNeverRebuilds) {
  ModelNode a, b, c;
  Served s({a.addr(), b.addr(), c.addr()});
  std::string log = logged([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(repair_cycle(s.target), RepairCycle::Idle);
  });
  EXPECT_EQ(log, "") << "a healthy volume logs nothing";
  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->received_of<Hello>().size(), 1u) << "no reconnect";
  EXPECT_EQ(s.volume->store(), s.store);
}

// All replicas alive but one marked: the fresh store has no marks and wins; the old store is
// flushed first (it still has write quorum) and flush numbers go on.
TEST(RepairCycle, MarksAloneMakeAFreshStoreHealthierAndItIsSwappedIn) {
  ModelNode a, b, c;
  Served s({a.addr(), b.addr(), c.addr()});
  c.with([](auto& k) { k.write_error = WireError::io("disk on fire"); });
  ASSERT_TRUE(s.write_block(0, 7));
  EXPECT_EQ(s.store->needs_repair_count(), 1u);
  c.with([](auto& k) { k.write_error.reset(); });
  auto flushes_before = a.flushes().size();
  EXPECT_EQ(repair_cycle(s.target), RepairCycle::Swapped);
  EXPECT_NE(s.volume->store(), s.store);
  EXPECT_EQ(s.target.watched.lock(), s.volume->store());
  EXPECT_EQ(a.flushes().size(), flushes_before + 1) << "the old store was flushed before the swap";
  for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->received_of<Hello>().size(), 2u);
  // The next cycle finds nothing to do; the volume writes on through the fresh store to all three.
  EXPECT_EQ(repair_cycle(s.target), RepairCycle::Idle);
  ASSERT_TRUE(s.write_block(1, 8));
  ASSERT_TRUE(s.volume->flush().has_value());
  EXPECT_TRUE(c.block(kovra::ChunkId::of(s.id, 0), 1).has_value());
}

TEST(RepairCycle, AReplicaDownForGoodIsNotRebuiltOverAndOver) {
  ModelNode a, b;
  Served s({a.addr(), b.addr(), testing::FakeDownstairs::refusing_addr()});
  EXPECT_EQ(s.store->needs_repair_count(), 1u);
  std::string log = logged([&] { EXPECT_EQ(repair_cycle(s.target), RepairCycle::NotHealthier); });
  EXPECT_NE(log.find("stor-agent: rebuild no healthier than the current store (replica still down) — not disrupting "
                     "the guest"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"replica_down\":true"), std::string::npos) << log;
  EXPECT_EQ(s.volume->store(), s.store) << "the guest is not disturbed";
  EXPECT_TRUE(s.write_block(0, 1));
}

TEST(RepairCycle, NoMajorityToRebuildFromFailsTheRebuildOnly) {
  ModelNode a;
  auto b = std::make_unique<ModelNode>(), c = std::make_unique<ModelNode>();
  Served s({a.addr(), b->addr(), c->addr()});
  b.reset();
  c.reset();
  // The old connections die; new ones are refused.
  for (int i = 0; i < 200 && s.store->live_replicas() == 3; ++i) {
    s.write_block(0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(repair_cycle(s.target), RepairCycle::RebuildFailed);
  EXPECT_EQ(s.volume->store(), s.store);
}

TEST(RepairCycle, DivergentReplicasKeepTheOldStore) {
  ModelNode a, b, c;
  Served s({a.addr(), b.addr(), c.addr()});
  c.with([](auto& k) { k.write_error = WireError::io("x"); });
  ASSERT_TRUE(s.write_block(0, 7));
  c.with([](auto& k) { k.write_error.reset(); });
  // Same generation and flush number, three different fingerprints: no quorum agrees, so the
  // fresh store's activation refuses the chunk, and the volume stays on its old store. (A
  // single divergent replica would only be left out and marked.)
  a.with([](auto& k) { k.gens = {3}; k.flushes = {9}; k.fingerprints = {1}; });
  b.with([](auto& k) { k.gens = {3}; k.flushes = {9}; k.fingerprints = {2}; });
  c.with([](auto& k) { k.gens = {3}; k.flushes = {9}; k.fingerprints = {3}; });
  std::string log = logged([&] { EXPECT_EQ(repair_cycle(s.target), RepairCycle::SwapFailed); });
  EXPECT_NE(log.find("stor-agent: replica set degraded — rebuilding + reconciling (level-triggered repair)"),
            std::string::npos) << log;
  EXPECT_NE(log.find("stor-agent: quiesced repair failed to reconcile — retrying"), std::string::npos) << log;
  EXPECT_NE(log.find("activation reconcile chunk 0: extent 0: divergent replicas at gen=3 flush=9 (fingerprints "
                     "differ) — data loss"),
            std::string::npos)
      << log;
  EXPECT_EQ(s.volume->store(), s.store);
  EXPECT_EQ(s.target.watched.lock(), s.store);
  EXPECT_TRUE(s.write_block(1, 1)) << "the gate was released";
}

// A replica that returned corrupt data keeps its extent versions, so levelling alone never
// touches it. The swap's activation rewrites the extent from another replica (the most advanced
// first, the next when one cannot serve it) and reads it back from the replica alone; only then is
// the replica unmarked and the set logged healed. Otherwise it stays marked, its extent listed
// for the next cycle, and the set is logged as still degraded.
TEST(RepairCycle, ACorruptReplicaIsHealedOnlyOnceRewrittenAndReadBackWhole) {
  const auto repair_a = SocketAddr::v4({127, 0, 0, 1}, 1001), repair_b = SocketAddr::v4({127, 0, 0, 1}, 1002);
  using Knobs = ModelNode::Knobs;
  const auto rewrite_mends = [](Knobs& k) { k.on_repair = [](Knobs& on, const auto&) { on.corrupt_reads = false; }; };
  struct Case {
    const char* name;
    std::function<void(Knobs&)> knobs;  // node c's, once it has been found corrupt
    bool healed;
    SocketAddr source;  // of the last rewrite
  };
  const Case cases[] = {
      {"rewritten whole", rewrite_mends, true, repair_a},
      {"the first source cannot serve it",
       [&](Knobs& k) {
         rewrite_mends(k);
         k.refuse_repair_from = repair_a;
       },
       true, repair_b},
      {"its own store refuses the rewrite", [](Knobs& k) { k.repair_error = WireError::io("disk on fire"); }, false,
       repair_a},
      {"still corrupt when read back", [](Knobs&) {}, false, repair_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelNode a, b, n;
    a.with([&](Knobs& k) { k.repair_addr = repair_a; });
    b.with([&](Knobs& k) { k.repair_addr = repair_b; });
    n.with([](Knobs& k) { k.repair_addr = SocketAddr::v4({127, 0, 0, 1}, 1003); });
    Served s({a.addr(), b.addr(), n.addr()});
    ASSERT_TRUE(s.write_block(0, 7));
    ASSERT_TRUE(s.volume->flush().has_value());
    n.with([](Knobs& k) { k.corrupt_reads = true; });
    // Reads start at each replica in turn: one meets the corrupt copy and reads around it.
    for (int i = 0; i < 3; ++i) {
      auto got = s.volume->read(0, 1);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->front().data, std::vector<uint8_t>(4096, 7));
    }
    const auto chunk = kovra::ChunkId::of(s.id, 0);
    ASSERT_TRUE(s.store->is_marked(chunk, n.addr()));
    n.with(c.knobs);
    std::string log = logged([&] { EXPECT_EQ(repair_cycle(s.target), RepairCycle::Swapped); });
    auto fresh = s.target.watched.lock();
    ASSERT_TRUE(fresh);
    ASSERT_NE(fresh, s.store);
    auto rewrites = n.received_of<kovra::stor_wire::ExtentRepair>();
    ASSERT_FALSE(rewrites.empty()) << log;
    EXPECT_EQ(rewrites.back().extent, 0u);
    EXPECT_EQ(rewrites.back().source_repair_addr, c.source);
    EXPECT_EQ(fresh->is_marked(chunk, n.addr()), !c.healed);
    EXPECT_EQ(fresh->replica_health()->needs_repair, c.healed ? 0u : 1u);
    EXPECT_TRUE(fresh->has_write_quorum());
    NetworkChunkStore::CorruptExtents still;
    if (!c.healed) still[{chunk, n.addr()}] = {0};
    EXPECT_EQ(fresh->corrupt_extents(), still);
    EXPECT_EQ(log.find("replica set healed") != std::string::npos, c.healed) << log;
    EXPECT_EQ(log.find("stor-agent: replica set rebuilt but still degraded — retrying") != std::string::npos,
              !c.healed)
        << log;
    if (c.healed) {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.volume->read(0, 1).has_value());
      EXPECT_FALSE(fresh->is_marked(chunk, n.addr())) << "the rewritten copy reads whole";
    }
  }
}

TEST(RepairCycle, TheLoopEndsWhenServingEndsOrTheVolumeGoes) {
  ModelNode a, b, c;
  Served s({a.addr(), b.addr(), c.addr()});
  s.exited->store(true);
  EXPECT_EQ(repair_cycle(s.target), RepairCycle::End);
  Served t({a.addr(), b.addr(), c.addr()});
  t.volume.reset();
  EXPECT_EQ(repair_cycle(t.target), RepairCycle::End);
  // The loop itself: a stop request ends its sleep.
  kovra::sync::TaskGroup tasks;
  RepairLoops loops(tasks);
  Served u({a.addr(), b.addr(), c.addr()});
  ASSERT_TRUE(loops.add(u.target));
  tasks.stop_and_join();
  EXPECT_EQ(tasks.running(), 0u);
}

// The loops of many volumes share one thread; none probes at once, and each ends at its first
// cycle once its serving has ended, a degraded volume's rebuild not holding back the others.
TEST(RepairLoops, ManyVolumesShareOneThreadAndEndWithTheirServing) {
  ModelNode a, b, c;
  kovra::sync::TaskGroup tasks;
  RepairLoops loops(tasks);
  std::vector<std::unique_ptr<Served>> volumes;
  for (int i = 0; i < 20; ++i) {
    volumes.push_back(std::make_unique<Served>(std::vector<SocketAddr>{a.addr(), b.addr(), c.addr()}));
    volumes.back()->exited->store(true);  // each loop ends at its first cycle
    ASSERT_TRUE(loops.add(volumes.back()->target));
  }
  // One degraded volume, still served: its cycles rebuild (and find nothing healthier) on a
  // thread of their own.
  Served degraded({a.addr(), b.addr(), testing::FakeDownstairs::refusing_addr()});
  ASSERT_TRUE(loops.add(degraded.target));
  EXPECT_EQ(loops.count(), 21u) << "no loop probes at once";
  EXPECT_EQ(tasks.running(), 1u) << "one thread for every loop";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (loops.count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(loops.count(), 1u) << "the ended servings' loops are gone, the degraded one goes on";
  degraded.exited->store(true);
  while (loops.count() > 0 && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(loops.count(), 0u);
  tasks.stop_and_join();
}

}  // namespace
}  // namespace kovra::stor_agent
