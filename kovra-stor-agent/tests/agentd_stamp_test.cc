// What an activation that does not reach every replica costs the storage nodes. Its stamp (every
// extent of the volume standing at a new flush number on the replicas it levelled) is a record per
// chunk on each of them, not an index per extent the volume could hold: activations of a large
// sparse volume with a node down, one after another, add a few pages per chunk, a node whose store
// is a small file system serves every one of them and the absent node's return, later activations
// read as many index files as before the stamps, and what the guest wrote reads back throughout.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;

constexpr uint64_t kChunkBytes = uint64_t{4} << 30;
constexpr uint64_t kChunkBlocks = kChunkBytes / 4096;

// Index files under a node's store (checkpoints left out: there are none here).
size_t index_files(const fs::path& store) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store))
    if (entry.path().extension() == ".idx") ++n;
  return n;
}

// Bytes the node's store takes on its file system.
uint64_t allocated(const fs::path& store) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

class StampCost : public ::testing::Test {
 protected:
  // A 256 GiB volume: 64 chunks on all three nodes.
  static constexpr uint32_t kChunks = 64;
  // Node 1's store is a file system of 700 MiB of its own (where the machine can mount one).
  void SetUp() override {
    if (kAgentd == nullptr || kNoded == nullptr) GTEST_SKIP() << "kovra-stor-agentd or kovra-stor-noded is not built";
    NodeClusterOptions options;
    options.own_file_system = {1};
    options.own_file_system_bytes = uint64_t{700} << 20;
    nodes_ = std::make_unique<NodeCluster>(3, options);
    fs::create_directories(dir_.path() / "store");
  }
  kovra::storage::EnsureVolumeRequest request() const {
    auto req = ensure_request(id_, uint64_t{kChunks} * kChunkBytes, 1, replica_list(*nodes_));
    for (uint32_t i = 1; i < kChunks; ++i) {
      auto* chunk = req.add_chunks();
      chunk->set_epoch(1);
      for (const auto& r : replica_list(*nodes_)) chunk->add_replicas(r);
    }
    return req;
  }
  // A new agent serves the volume; the guest's front end on it.
  std::unique_ptr<kovra::testing::VhostFrontend> serve(const char* when) {
    agent_.reset();
    agent_ = Agentd::start(dir_.path() / "store", dir_.path(), dir_.path() / "run");
    EXPECT_TRUE(agent_);
    if (!agent_) return nullptr;
    auto r = agent_->client().ensure_volume(request());
    EXPECT_TRUE(r.has_value()) << when << ": " << (r ? "" : r.error().error_message()) << "\n"
                               << agent_->proc().out() << nodes_->logs();
    if (!r) return nullptr;
    return ready_frontend(socket_of(r->path()));
  }
  void expect_written(kovra::testing::VhostFrontend& fe, const char* when) {
    for (uint32_t i = 0; i < kChunks; i += 9) {
      EXPECT_EQ(fe_read(fe, i * kChunkBlocks + 7), block_of(static_cast<uint8_t>(i + 1))) << when << ", chunk " << i;
    }
  }

  TempDir dir_;
  std::unique_ptr<NodeCluster> nodes_;
  std::unique_ptr<Agentd> agent_;
  const kovra::Uuid id_ = kovra::Uuid::v4();
};

TEST_F(StampCost, ActivationsOfALargeSparseVolumeWithANodeDownAddAFewPagesAChunk) {
  {
    auto fe = serve("the first serving");
    ASSERT_TRUE(fe);
    for (uint32_t i = 0; i < kChunks; ++i) ASSERT_TRUE(fe_write(*fe, i * kChunkBlocks + 7, static_cast<uint8_t>(i + 1)));
    ASSERT_TRUE(fe_flush(*fe));
    // The flush was answered once a majority took it; the third replica may still be committing.
    for (size_t n : {0, 1, 2}) {
      ASSERT_TRUE(eventually([&] { return index_files(nodes_->store(n)) == kChunks; }, 30s))
          << "node " << n << " holds " << index_files(nodes_->store(n)) << " index files";
    }
  }
  agent_->proc().kill();
  nodes_->kill(2);
  const size_t indexes = index_files(nodes_->store(0));
  ASSERT_EQ(indexes, kChunks);
  ASSERT_EQ(index_files(nodes_->store(1)), kChunks);
  const uint64_t before[] = {allocated(nodes_->store(0)), allocated(nodes_->store(1))};

  // Each activation misses node 2, so it stamps every chunk on nodes 0 and 1.
  for (int round = 1; round <= 3; ++round) {
    const std::string when = fmt::format("stamped activation {}", round);
    auto fe = serve(when.c_str());
    ASSERT_TRUE(fe);
    EXPECT_NE(agent_->proc().out().find("activation stamped what it levelled"), std::string::npos) << when;
    expect_written(*fe, when.c_str());
    agent_->proc().kill();
    for (size_t n : {0, 1}) {
      EXPECT_EQ(index_files(nodes_->store(n)), indexes) << when << ", node " << n;
      // A record of two pages per chunk, once: 512 KiB for the volume, with room for the file
      // system's own.
      EXPECT_LE(allocated(nodes_->store(n)), before[n] + (uint64_t{2} << 20))
          << when << ", node " << n << ": " << allocated(nodes_->store(n)) - before[n] << " bytes more";
    }
  }

  ASSERT_TRUE(nodes_->restart(2));
  {
    auto fe = serve("the absent node's return");
    ASSERT_TRUE(fe);
    expect_written(*fe, "the absent node's return");
  }
  {
    auto fe = serve("a healthy activation after the stamps");
    ASSERT_TRUE(fe);
    EXPECT_EQ(agent_->proc().out().find("activation stamped what it levelled"), std::string::npos)
        << "a healthy activation stamped\n" << agent_->proc().out();
    expect_written(*fe, "a healthy activation after the stamps");
  }
  for (size_t n : {0, 1, 2}) EXPECT_EQ(index_files(nodes_->store(n)), indexes) << "node " << n;
}

}  // namespace
}  // namespace kovra::stor_agent
