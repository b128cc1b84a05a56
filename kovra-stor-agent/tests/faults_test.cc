// A three-replica volume over real kovra-stor-noded processes stays available while a majority of
// its replicas is healthy, whatever the third one holds: one node with a broken superblock, a full
// file system, a corrupt extent file or frozen by SIGSTOP is left out at activation (or at its
// first bad read), the volume reads and writes at the majority, and the node is levelled once it
// is healthy again. With two bad nodes activation fails with the quorum error and writes nothing.
// A checkpoint creates no chunk that was never written.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor_wire::SocketAddr;
using kovra::stor_agent::testing::fill_up;
using kovra::stor_agent::testing::NodeCluster;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kBlocks = 16;  // written at the start of chunk 0, so in extent 0
// The request deadline. Requests to a frozen node give up after it, so that case costs it
// rather than the 15 s default; every request to a healthy node must be answered within it, also
// on a loaded machine whose disks are busy with other work.
constexpr std::chrono::milliseconds kDeadline = 10s;

// Connects with the short deadline, activates and opens: attach_volume with a test deadline.
AttachResult<AttachedVolume> attach(const kovra::Uuid& volume, const std::vector<SocketAddr>& addrs,
                                    uint64_t generation = 1) {
  auto store = NetworkChunkStore::from_placement(volume, generation, {ChunkReplicas{addrs, 1}}, kDeadline);
  if (!store) return std::unexpected(AttachError{AttachStep::Connect, store.error()});
  if (auto a = (*store)->activate(); !a) return std::unexpected(AttachError{AttachStep::Activate, a.error()});
  auto opened = open_activated(*store, kVolumeBytes);
  if (!opened) return std::unexpected(AttachError{AttachStep::Open, opened.error()});
  return AttachedVolume{*store, *opened};
}

std::vector<kovra::stor::BlockWithCtx> blocks(uint8_t fill) {
  std::vector<kovra::stor::BlockWithCtx> out;
  for (uint64_t b = 0; b < kBlocks; ++b) {
    std::vector<uint8_t> data(kVolumeBlockSize, fill);
    std::memcpy(data.data(), &b, sizeof b);
    out.push_back(*kovra::stor::BlockWithCtx::make(std::move(data), kovra::stor::EncCtx{}));
  }
  return out;
}

void expect_holds(Volume& volume, uint8_t fill, const std::string& what) {
  auto got = volume.read(0, kBlocks);
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
  auto want = blocks(fill);
  for (uint64_t b = 0; b < kBlocks; ++b) EXPECT_EQ((*got)[b].data, want[b].data) << what << " block " << b;
}

void write_and_flush(Volume& volume, uint8_t fill, const std::string& what) {
  auto w = volume.write(0, blocks(fill));
  ASSERT_TRUE(w.has_value()) << what << ": " << w.error().message();
  auto f = volume.flush();
  ASSERT_TRUE(f.has_value()) << what << ": " << f.error().message();
}

// Node i's copy of chunk 0, read through a store over that node alone.
std::vector<std::vector<uint8_t>> copy_on(const kovra::Uuid& volume, const SocketAddr& addr) {
  auto attached = attach(volume, {addr});
  EXPECT_TRUE(attached.has_value()) << attached.error().message();
  if (!attached) return {};
  auto got = attached->volume->read(0, kBlocks);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::vector<uint8_t>> out;
  if (got) {
    for (auto& b : *got) out.push_back(std::move(b.data));
  }
  return out;
}

fs::path chunk_dir(const NodeCluster& nodes, size_t i, const kovra::Uuid& volume, uint32_t index = 0) {
  return nodes.store(i) / kovra::ChunkId::of(volume, index).to_string();
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

struct Fault {
  std::string name;
  // Makes node 2 bad after the first write; may write through the volume itself.
  std::function<void(NodeCluster&, const kovra::Uuid&)> harm;
  // Makes node 2 healthy again.
  std::function<void(NodeCluster&, const kovra::Uuid&)> heal;
  // The node is found out at activation (otherwise at its first read).
  bool at_activation = true;
  // What node 2 says about it in its log (a WARN event).
  std::string logged;
};

TEST(Faults, OneBadNodeLeavesTheVolumeServedByTheMajorityAndIsLevelledWhenItHeals) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3, {.own_file_system = {2}, .log_filter = "warn"});
  auto addrs = nodes.addrs();
  std::string saved_super;
  std::vector<fs::path> fillers;

  const std::vector<Fault> faults = {
      {"broken superblock",
       [&](NodeCluster& n, const kovra::Uuid& v) {
         fs::path super = chunk_dir(n, 2, v) / "super";
         saved_super = read_file(super);
         std::string broken = saved_super;
         for (size_t i = 0; i < 8 && i < broken.size(); ++i) broken[i] = 'X';
         write_file(super, broken);
       },
       [&](NodeCluster& n, const kovra::Uuid& v) { write_file(chunk_dir(n, 2, v) / "super", saved_super); }, true,
       "bad super magic"},
      {"full file system while lagging",
       [&](NodeCluster& n, const kovra::Uuid& v) {
         // The node misses a write, then its file system fills up: levelling it must fail.
         n.kill(2);
         {
           auto degraded = attach(v, n.addrs());
           ASSERT_TRUE(degraded.has_value()) << degraded.error().message();
           write_and_flush(*degraded->volume, 0x33, "write while node 2 is down");
         }
         ASSERT_TRUE(n.restart(2));
         fillers = fill_up(n.store(2).parent_path());
         ASSERT_FALSE(fillers.empty());
       },
       [&](NodeCluster&, const kovra::Uuid&) {
         for (const auto& f : fillers) fs::remove(f);
         fillers.clear();
       },
       true, "No space left on device"},
      {"corrupt extent file",
       [&](NodeCluster& n, const kovra::Uuid& v) {
         testing::flip_a_byte_in_every_block(chunk_dir(n, 2, v) / "ext.0000");
       },
       // Its stale extent is replaced by the repair that levels it.
       [&](NodeCluster&, const kovra::Uuid&) {}, false, "ChecksumMismatch"},
      {"frozen (SIGSTOP)", [&](NodeCluster& n, const kovra::Uuid&) { n.signal(2, SIGSTOP); },
       [&](NodeCluster& n, const kovra::Uuid&) { n.signal(2, SIGCONT); }},
  };

  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    auto volume = kovra::Uuid::v4();
    auto chunk = kovra::ChunkId::of(volume, 0);
    {
      auto healthy = attach(volume, addrs);
      ASSERT_TRUE(healthy.has_value()) << healthy.error().message();
      write_and_flush(*healthy->volume, 0x11, "first write");
      // The write and the flush returned at a majority, and node 2 may be the slower replica still
      // taking them: its extent file appears only once it has written, after the store is gone.
      // Every replica's answer is in before node 2 is harmed (a corrupt extent file needs the file).
      healthy->store->quiesce_background();
      ASSERT_EQ(healthy->store->needs_repair_count(), 0u) << "every replica took the first write\n" << nodes.log(2);
    }
    fault.harm(nodes, volume);
    if (::testing::Test::HasFatalFailure()) return;
    uint8_t expected = fault.name.starts_with("full") ? 0x33 : 0x11;
    {
      auto served = attach(volume, addrs);
      ASSERT_TRUE(served.has_value()) << served.error().message() << "\n" << nodes.log(2);
      auto& [store, vol] = *served;
      EXPECT_EQ(store->is_marked(chunk, addrs[2]), fault.at_activation);
      // Three reads go to three different replicas first: one of them meets a corrupt copy.
      for (int i = 0; i < 3; ++i) expect_holds(*vol, expected, "read at the majority");
      EXPECT_TRUE(store->is_marked(chunk, addrs[2]));
      EXPECT_FALSE(store->is_marked(chunk, addrs[0]));
      EXPECT_FALSE(store->is_marked(chunk, addrs[1]));
      write_and_flush(*vol, 0x22, "write at the majority");
      expect_holds(*vol, 0x22, "read after the write");
      store->quiesce_background();
    }
    if (!fault.logged.empty()) {
      std::string log = nodes.log(2);
      EXPECT_NE(log.find(fault.logged), std::string::npos) << log;
    }
    fault.heal(nodes, volume);
    {
      auto levelled = attach(volume, addrs);
      ASSERT_TRUE(levelled.has_value()) << levelled.error().message() << "\n" << nodes.log(2);
      EXPECT_EQ(levelled->store->needs_repair_count(), 0u) << nodes.log(2);
    }
    EXPECT_EQ(copy_on(volume, addrs[2]), copy_on(volume, addrs[0])) << "node 2 was not levelled";
    EXPECT_EQ(copy_on(volume, addrs[0]).front(), blocks(0x22).front().data);

    // A coordinator of an older generation is refused at the first node it opens on, which says so.
    auto stale = attach(volume, addrs, 0);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().error.kind(), kovra::stor::StorErrorKind::Fenced);
    EXPECT_NE(nodes.log(0).find("request refused: the chunk was opened by a newer coordinator"), std::string::npos);
  }
}

TEST(Faults, TwoBadNodesRefuseActivationWithTheQuorumErrorAndWriteNothing) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto addrs = nodes.addrs();
  auto volume = kovra::Uuid::v4();
  {
    auto healthy = attach(volume, addrs);
    ASSERT_TRUE(healthy.has_value()) << healthy.error().message();
    write_and_flush(*healthy->volume, 0x11, "first write");
  }
  // Node 0 misses the next write; then two nodes lose their superblocks, so only the lagging
  // node opens: it must not be served, and nothing may be repaired onto it.
  nodes.kill(0);
  {
    auto degraded = attach(volume, addrs);
    ASSERT_TRUE(degraded.has_value()) << degraded.error().message();
    write_and_flush(*degraded->volume, 0x22, "write while node 0 is down");
  }
  ASSERT_TRUE(nodes.restart(0));
  auto ext_before = read_file(chunk_dir(nodes, 0, volume) / "ext.0000.idx");
  for (size_t i : {1, 2}) {
    fs::path super = chunk_dir(nodes, i, volume) / "super";
    std::string bytes = read_file(super);
    bytes.replace(0, 8, "XXXXXXXX");
    write_file(super, bytes);
  }
  auto r = attach(volume, addrs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, AttachStep::Activate);
  EXPECT_TRUE(r.error().message().starts_with(
      "activate: io error: activation reconcile chunk 0: 1/3 replicas usable, need quorum 2 — cannot serve ("))
      << r.error().message();
  EXPECT_NE(r.error().message().find("bad super magic"), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(chunk_dir(nodes, 0, volume) / "ext.0000.idx"), ext_before) << "the lagging node was written";
}

// A checkpoint of a 32-chunk volume written only in chunk 0 takes a checkpoint of chunk 0 on
// every node and creates none of the 31 chunks that were never written.
TEST(Faults, ACheckpointCreatesNoChunkThatWasNeverWritten) {
  KOVRA_NODED_OR_SKIP();
  NodeCluster nodes(3);
  auto addrs = nodes.addrs();
  auto volume = kovra::Uuid::v4();
  constexpr uint32_t kChunks = 32;
  std::vector<ChunkReplicas> placement(kChunks, ChunkReplicas{addrs, 1});
  auto attached = attach_volume({volume, uint64_t{kChunks} * kChunkSizeBytes, 1, placement});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  write_and_flush(*attached->volume, 0x11, "write in chunk 0");
  auto snap = kovra::Uuid::v4();
  auto taken = attached->volume->checkpoint(snap);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  attached->store->quiesce_background();
  for (size_t n = 0; n < nodes.size(); ++n) {
    EXPECT_TRUE(fs::exists(chunk_dir(nodes, n, volume) / ".snap" / snap.to_simple() / ".taken-at")) << "node " << n;
    for (uint32_t c = 1; c < kChunks; ++c)
      EXPECT_FALSE(fs::exists(chunk_dir(nodes, n, volume, c))) << "node " << n << " chunk " << c;
  }
  // The unwritten chunks still read as zeros.
  auto far = attached->volume->read(uint64_t{31} * kChunkBlocks, 1);
  ASSERT_TRUE(far.has_value());
  EXPECT_FALSE(far->front().written());
}

}  // namespace
}  // namespace kovra::stor_agent
