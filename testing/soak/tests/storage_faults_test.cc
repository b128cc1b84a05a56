// Storage faults the campaign ran into, each as a small case against three real storage nodes.
// A case still disabled is a fault the storage code still has; run it with
// --gtest_also_run_disabled_tests.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/stor/index.h"
#include "kovra/stor/types.h"
#include "kovra/stor_agent/data/attach.h"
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

// A volume attached again, at the same generation, while one of its storage nodes is still
// working through the previous attachment's queued writes. The node then has two sessions on
// the chunk, on two connections with an engine each; once the new one has used the chunk, the
// old one's late requests must be refused rather than written over what the new one committed,
// and the chunk on that node must read back whole. The campaign's stop-node fault reaches this
// (kovra-soak --cycles 1 --seed 1 --faults stop-node); this small case keeps node 0 busy with its
// queue only on a loaded machine, and otherwise passes with the node caught up first.
TEST(StorageFaults, AttachingAgainWhileANodeStillAppliesQueuedWritesLeavesItsChunkReadable) {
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
    // Node 0 is frozen for two seconds (well inside the ring's progress limit): the writes and
    // flushes complete on the other two and queue up for it. Then it thaws and the writes go on
    // for a moment, so that it is still working through its queue when the volume goes.
    nodes.signal(0, SIGSTOP);
    uint64_t version = 1;
    auto write_round = [&](uint64_t round) {
      uint64_t start = (round * 37) % (kBlocks - kRun + 1);
      auto w = first->volume->write(start, blocks_of(start, kRun, version));
      for (uint64_t b = start; b < start + kRun; ++b) latest[b] = version;
      version += 1;
      bool ok = w.has_value() && (round % 4 != 3 || first->volume->flush().has_value());
      return ok;
    };
    const auto thaw_at = std::chrono::steady_clock::now() + 2s;
    uint64_t round = 0;
    while (std::chrono::steady_clock::now() < thaw_at) ASSERT_TRUE(write_round(round++));
    nodes.signal(0, SIGCONT);
    for (int more = 0; more < 20; ++more) ASSERT_TRUE(write_round(round++));
    ASSERT_TRUE(first->volume->flush());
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

// Flips one byte of block `block` of chunk 0 in both slots of node `node`'s extent file. A write
// is acknowledged by a quorum, so the node may still be applying it: the block is waited for
// (up to ten seconds) until one of its slots holds data.
void flip_block(const NodeCluster& nodes, size_t node, const kovra::Uuid& volume, uint64_t block) {
  auto file = nodes.store(node) / kovra::ChunkId::of(volume, 0).to_string() / kovra::stor::data_file_name(0);
  void* mem = nullptr;
  ASSERT_EQ(::posix_memalign(&mem, kBlockBytes, kBlockBytes), 0);
  auto* buf = static_cast<uint8_t*>(mem);
  auto slot_offset = [&](uint64_t slot) { return static_cast<off_t>((slot * 16384 + block) * kBlockBytes); };
  auto written = [&](int fd) {
    for (uint64_t slot = 0; slot < 2; ++slot) {
      if (::pread(fd, buf, kBlockBytes, slot_offset(slot)) != static_cast<ssize_t>(kBlockBytes)) continue;
      for (uint64_t i = 0; i < kBlockBytes; ++i) {
        if (buf[i] != 0) return true;
      }
    }
    return false;
  };
  int fd = -1;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (true) {
    fd = ::open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd >= 0 && written(fd)) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(20ms);
  }
  if (fd < 0) std::free(mem);
  ASSERT_GE(fd, 0) << file << " never held block " << block;
  for (uint64_t slot = 0; slot < 2; ++slot) {
    auto off = slot_offset(slot);
    if (::pread(fd, buf, kBlockBytes, off) != static_cast<ssize_t>(kBlockBytes)) continue;
    buf[100] ^= 0xff;
    ASSERT_EQ(::pwrite(fd, buf, kBlockBytes, off), static_cast<ssize_t>(kBlockBytes));
  }
  ::fdatasync(fd);
  ::close(fd);
  std::free(mem);
}

// One replica holds a block that fails its checksum; the replicas agree on the extent's version,
// so nothing mends it. Later the two others die while a write is under way: the write and its
// flush fail, but the bad replica commits them and is now the most advanced one. With the two
// back, every pull of the extent from it fails on the bad block; since the two behind are a
// quorum, that version was never acknowledged, and the volume must be served from the two,
// which hold every acknowledged write. The campaign met this as a flip-byte cycle followed by
// kill-two-nodes.
TEST(StorageFaults, AVolumeWhoseMostAdvancedReplicaHasABadBlockIsStillServed) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3, {.log_filter = "warn"});
  const auto volume = kovra::Uuid::v4();
  const VolumePlacement placement{volume, kVolumeBytes, 1, {ChunkReplicas{nodes.addrs(), 1}}};
  {
    auto first = attach_volume(placement);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->volume->write(0, blocks_of(0, 16, 1)));
    ASSERT_TRUE(first->volume->flush());
  }
  flip_block(nodes, 1, volume, 5);
  {
    auto second = attach_volume(placement);
    ASSERT_TRUE(second) << second.error().message();
    nodes.kill(0);
    nodes.kill(2);
    EXPECT_FALSE(second->volume->write(20, blocks_of(20, 1, 2)));
    EXPECT_FALSE(second->volume->flush());
  }
  ASSERT_TRUE(nodes.restart(0));
  ASSERT_TRUE(nodes.restart(2));
  auto third = attach_volume(placement);
  ASSERT_TRUE(third) << third.error().message() << "\n" << nodes.logs();
  auto got = third->volume->read(0, 16);
  ASSERT_TRUE(got) << got.error().message();
  for (uint64_t b = 0; b < 16; ++b) EXPECT_EQ(decode_block(0, b, (*got)[b].data.data()), 1) << "block " << b;
}

}  // namespace
}  // namespace kovra::testing::soak
