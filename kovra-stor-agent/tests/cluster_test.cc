// The replicated data path against real kovra-stor-noded processes on loopback: serving with one
// node down, refusing with two down, levelling a lagging node at activation, and no acknowledged
// flush lost while storage nodes are killed and restarted under a write/flush stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor_wire::SocketAddr;
using kovra::stor_agent::testing::NodeCluster;
using namespace std::chrono_literals;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kBlocks = 256;  // the blocks the tests write, at the start of chunk 0

std::vector<SocketAddr> addrs_of(const NodeCluster& nodes) {
  std::vector<SocketAddr> out;
  for (size_t i = 0; i < nodes.size(); ++i) out.push_back(*SocketAddr::parse(nodes.addr(i)));
  return out;
}

VolumePlacement placement(const kovra::Uuid& volume, uint64_t generation, std::vector<SocketAddr> replicas) {
  return {volume, kVolumeBytes, generation, {ChunkReplicas{std::move(replicas), 1}}};
}

// A store that is connected only: nothing opened, nothing levelled.
kovra::stor::Result<std::shared_ptr<NetworkChunkStore>> build(const kovra::Uuid& volume, uint64_t generation,
                                                            std::vector<SocketAddr> replicas) {
  return NetworkChunkStore::from_placement(volume, generation, {ChunkReplicas{std::move(replicas), 1}});
}

// One 4096-byte block whose every 8-byte word is `value`.
std::vector<uint8_t> pattern(uint64_t value) {
  std::vector<uint8_t> b(kVolumeBlockSize);
  for (size_t i = 0; i < b.size(); i += 8) std::memcpy(b.data() + i, &value, 8);
  return b;
}

uint64_t value_of(const std::vector<uint8_t>& block) {
  uint64_t v = 0;
  std::memcpy(&v, block.data(), 8);
  return block == pattern(v) ? v : ~uint64_t{0};
}

// Each node on its own: its extent versions and the test's blocks, through a store over that
// node alone (so nothing is read around).
struct NodeView {
  std::vector<kovra::stor::ExtentVersion> versions;
  std::vector<uint64_t> values;
};
NodeView view_of(const kovra::Uuid& volume, uint64_t generation, const SocketAddr& addr) {
  NodeView v;
  auto store = build(volume, generation, {addr});
  EXPECT_TRUE(store.has_value()) << store.error().debug_string();
  if (!store) return v;
  auto handle = (*store)->open(kovra::ChunkId::of(volume, 0));
  EXPECT_TRUE(handle.has_value()) << handle.error().debug_string();
  if (!handle) return v;
  auto versions = (*store)->extent_versions(*handle);
  EXPECT_TRUE(versions.has_value()) << versions.error().debug_string();
  if (versions) v.versions = *versions;
  auto blocks = (*store)->read(*handle, 0, kBlocks);
  EXPECT_TRUE(blocks.has_value()) << blocks.error().debug_string();
  if (blocks) {
    for (const auto& b : *blocks) v.values.push_back(value_of(b.data));
  }
  return v;
}

void expect_nodes_equal(const kovra::Uuid& volume, uint64_t generation, const std::vector<SocketAddr>& addrs) {
  auto first = view_of(volume, generation, addrs[0]);
  ASSERT_FALSE(first.versions.empty());
  for (size_t i = 1; i < addrs.size(); ++i) {
    auto other = view_of(volume, generation, addrs[i]);
    EXPECT_EQ(other.values, first.values) << "node " << i << " holds other blocks than node 0";
    ASSERT_EQ(other.versions.size(), first.versions.size());
    for (size_t e = 0; e < first.versions.size(); ++e) {
      EXPECT_EQ(other.versions[e].flush_number, first.versions[e].flush_number) << "node " << i << " extent " << e;
      EXPECT_EQ(other.versions[e].gen_number, first.versions[e].gen_number) << "node " << i << " extent " << e;
      EXPECT_EQ(other.versions[e].fingerprint, first.versions[e].fingerprint) << "node " << i << " extent " << e;
    }
  }
}

TEST(Cluster, OneNodeDownServesAndIsMarkedTwoDownRefuses) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto addrs = addrs_of(nodes);
  auto id = kovra::Uuid::v4();
  auto chunk = kovra::ChunkId::of(id, 0);

  auto attached = attach_volume(placement(id, 1, addrs));
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  const auto& store = attached->store;
  BlockDev dev(attached->volume);
  ASSERT_TRUE(dev.write_bytes(kVolumeBlockSize, pattern(1)).has_value());
  ASSERT_TRUE(dev.flush().has_value());

  // A node lost while the store runs: writes and flushes go on at the majority, the node is
  // marked and the data reads back.
  nodes.kill(2);
  for (uint64_t v = 2; v < 6; ++v) {
    auto w = dev.write_bytes(v * kVolumeBlockSize, pattern(v));
    ASSERT_TRUE(w.has_value()) << w.error().debug_string();
    auto f = dev.flush();
    ASSERT_TRUE(f.has_value()) << f.error().debug_string();
  }
  // Writes and flushes return at their majority, so the lost node's failures may be seen and
  // marked just after the last flush returned.
  const auto marked_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!store->is_marked(chunk, addrs[2]) && std::chrono::steady_clock::now() < marked_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(store->is_marked(chunk, addrs[2]));
  EXPECT_FALSE(store->is_marked(chunk, addrs[0]));
  EXPECT_FALSE(store->is_marked(chunk, addrs[1]));
  EXPECT_TRUE(store->has_write_quorum());
  for (uint64_t v = 1; v < 6; ++v) {
    auto r = dev.read_bytes(v * kVolumeBlockSize, kVolumeBlockSize);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
    EXPECT_EQ(value_of(*r), v);
  }

  // A new store over the same placement with that node still down: built with the node marked.
  auto degraded = build(id, 2, addrs);
  ASSERT_TRUE(degraded.has_value()) << degraded.error().debug_string();
  EXPECT_TRUE((*degraded)->is_marked(chunk, addrs[2]));
  EXPECT_TRUE((*degraded)->has_write_quorum());
  degraded->reset();

  // A second node lost: the running store stops acknowledging writes, a new one refuses to form.
  nodes.kill(1);
  auto w = dev.write_bytes(7 * kVolumeBlockSize, pattern(7));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().debug_string().find("write quorum not met for chunk " + chunk.to_string()) != std::string::npos)
      << w.error().debug_string();
  EXPECT_FALSE(store->has_write_quorum());
  auto refused = build(id, 3, addrs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().debug_string().find("chunk 0: 1/3 replicas reachable, need quorum 2 — cannot serve") !=
              std::string::npos)
      << refused.error().debug_string();
}

TEST(Cluster, ALaggingNodeIsLevelledAtActivation) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto addrs = addrs_of(nodes);
  auto id = kovra::Uuid::v4();
  {
    auto attached = attach_volume(placement(id, 1, addrs));
    ASSERT_TRUE(attached.has_value()) << attached.error().message();
    BlockDev dev(attached->volume);
    for (uint64_t b = 0; b < kBlocks; b += 3) ASSERT_TRUE(dev.write_bytes(b * kVolumeBlockSize, pattern(b)).has_value());
    ASSERT_TRUE(dev.flush().has_value());
    // Every node has answered the first flush (a majority completes it; on a loaded machine node 1
    // could otherwise be killed before it made even the chunk durable). Node 1 then misses the
    // later writes and flushes.
    attached->store->quiesce_background();
    nodes.kill(1);
    for (uint64_t b = 0; b < kBlocks; b += 2) {
      ASSERT_TRUE(dev.write_bytes(b * kVolumeBlockSize, pattern(1000 + b)).has_value());
      if (b % 32 == 0) {
        ASSERT_TRUE(dev.flush().has_value());
      }
    }
    ASSERT_TRUE(dev.flush().has_value());
  }
  ASSERT_TRUE(nodes.restart(1)) << nodes.logs();
  auto lagging = view_of(id, 2, addrs[1]);
  ASSERT_FALSE(lagging.values.empty());
  EXPECT_NE(lagging.values[6], 1006u) << "the restarted node should still lag before activation";

  {
    auto activated = activate_placement(placement(id, 3, addrs));
    ASSERT_TRUE(activated.has_value()) << activated.error().message() << nodes.logs();
  }
  expect_nodes_equal(id, 4, addrs);
  auto levelled = view_of(id, 5, addrs[1]);
  ASSERT_EQ(levelled.values.size(), kBlocks);
  for (uint64_t b = 0; b < kBlocks; ++b) {
    uint64_t want = b % 2 == 0 ? 1000 + b : (b % 3 == 0 ? b : 0);
    if (want == 0) continue;  // never written
    EXPECT_EQ(levelled.values[b], want) << "block " << b;
  }
}

// Per block: the value the last successful flush covers, and the values written since (any of
// which a read may see until the next flush).
struct Model {
  std::vector<uint64_t> durable = std::vector<uint64_t>(kBlocks, 0);
  std::vector<std::set<uint64_t>> since = std::vector<std::set<uint64_t>>(kBlocks);
  std::vector<uint64_t> last = std::vector<uint64_t>(kBlocks, 0);

  void wrote(uint64_t block, uint64_t value, bool ok) {
    since[block].insert(value);
    if (ok) last[block] = value;
  }
  // Every acknowledged write before a successful flush is durable; a failed write may still be
  // seen until a later acknowledged write to the block covers it.
  void flushed() {
    for (uint64_t b = 0; b < kBlocks; ++b) {
      if (last[b] != 0) durable[b] = last[b];
      std::set<uint64_t> maybe;
      for (uint64_t v : since[b]) {
        if (v > durable[b]) maybe.insert(v);
      }
      since[b] = std::move(maybe);
      last[b] = 0;
    }
  }
  bool allows(uint64_t block, uint64_t value) const {
    return value == durable[block] || since[block].contains(value);
  }
};

TEST(Cluster, NoAcknowledgedFlushIsLostWhileNodesAreKilledAndRestarted) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto addrs = addrs_of(nodes);
  auto id = kovra::Uuid::v4();
  Model model;
  std::mt19937_64 rng(0x6b6f7672);
  uint64_t next_value = 1;
  uint64_t generation = 1;
  int failures = 0;

  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto attached = attach_volume(placement(id, generation++, addrs));
    ASSERT_TRUE(attached.has_value()) << "round " << round << ": " << attached.error().message();
    BlockDev dev(attached->volume);

    // Everything a successful flush covered reads back, whichever node was down before.
    for (uint64_t b = 0; b < kBlocks; ++b) {
      auto r = dev.read_bytes(b * kVolumeBlockSize, kVolumeBlockSize);
      ASSERT_TRUE(r.has_value()) << r.error().debug_string();
      uint64_t v = value_of(*r);
      ASSERT_TRUE(model.allows(b, v)) << "round " << round << " block " << b << " reads " << v << ", flushed "
                                      << model.durable[b];
    }

    // A write/flush stream; one node (another each round) is killed in the middle of it.
    size_t victim = static_cast<size_t>(round) % nodes.size();
    std::atomic<bool> killed{false};
    auto kill_after = std::chrono::milliseconds(50 + rng() % 100);
    std::thread killer([&] {
      std::this_thread::sleep_for(kill_after);
      nodes.kill(victim);
      killed = true;
    });
    auto stop_at = std::chrono::steady_clock::now() + 400ms;
    while (!killed || std::chrono::steady_clock::now() < stop_at) {
      for (int i = 0; i < 8; ++i) {
        uint64_t b = rng() % kBlocks;
        uint64_t v = next_value++;
        auto w = dev.write_bytes(b * kVolumeBlockSize, pattern(v));
        if (!w) ++failures, ADD_FAILURE() << "write with one node down: " << w.error().debug_string();
        model.wrote(b, v, w.has_value());
      }
      auto f = dev.flush();
      if (f) {
        model.flushed();
      } else {
        ++failures;
        ADD_FAILURE() << "flush with one node down: " << f.error().debug_string();
      }
      if (failures > 3) break;
    }
    killer.join();
    ASSERT_LE(failures, 3);
    EXPECT_TRUE(attached->store->is_marked(kovra::ChunkId::of(id, 0), addrs[victim]));
    ASSERT_TRUE(nodes.restart(victim)) << nodes.logs();
  }

  // Finally every node holds the same, and that is what was flushed.
  {
    auto activated = activate_placement(placement(id, generation++, addrs));
    ASSERT_TRUE(activated.has_value()) << activated.error().message();
  }
  expect_nodes_equal(id, generation++, addrs);
  auto view = view_of(id, generation++, addrs[0]);
  ASSERT_EQ(view.values.size(), kBlocks);
  for (uint64_t b = 0; b < kBlocks; ++b) EXPECT_EQ(view.values[b], model.durable[b]) << "block " << b;
}

}  // namespace
}  // namespace kovra::stor_agent
