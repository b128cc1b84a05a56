// The fixture of the process tests on replicas without a copy of a chunk: real storage nodes,
// a real kovra-stor-agentd started afresh for each serving, the test front end, and keep-sets
// pushed to a node's control service as node agents push them. Chunk 0's block 7 is the block
// whose contents are pinned.
#pragma once

#include <gtest/gtest.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/base/chunk_id.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent::testing {

constexpr uint64_t kChunkBytes = uint64_t{4} << 30;
constexpr uint64_t kBlock = 7;
constexpr uint8_t kX = 0x10;

inline std::string shown(const std::optional<std::vector<uint8_t>>& block) {
  if (!block) return "a failed read";
  if (block->empty()) return "nothing";
  const bool same = std::all_of(block->begin(), block->end(), [&](uint8_t b) { return b == block->front(); });
  return same ? fmt::format("{:#04x} x{}", block->front(), block->size()) : "mixed bytes";
}

class LostCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAgentd == nullptr || kNoded == nullptr) GTEST_SKIP() << "kovra-stor-agentd or kovra-stor-noded is not built";
    NodeClusterOptions options;
    options.log_filter = "info";  // what the restore logs while it waits
    nodes_ = std::make_unique<NodeCluster>(nodes(), options);
    fs::create_directories(dir_.path() / "store");
  }
  virtual size_t nodes() const { return 3; }

  void start_agent() {
    agent_.reset();
    agent_ = Agentd::start(dir_.path() / "store", dir_.path(), dir_.path() / "run");
    ASSERT_TRUE(agent_);
  }
  // The volume over `placement`, every chunk placed alike.
  kovra::storage::EnsureVolumeRequest request(const std::vector<size_t>& placement, uint64_t epoch) const {
    std::vector<std::string> replicas;
    for (size_t i : placement) replicas.push_back(nodes_->addr(i));
    auto req = ensure_request(id_, kChunkBytes * chunks_, 1, replicas, epoch);
    for (uint32_t i = 1; i < chunks_; ++i) *req.add_chunks() = req.chunks(0);
    return req;
  }
  // A fresh agent serving the volume over `placement`: the front end, or the refusal's text.
  std::expected<std::unique_ptr<VhostFrontend>, std::string> serve(const std::vector<size_t>& placement,
                                                                   uint64_t epoch = 1) {
    start_agent();
    if (!agent_) return std::unexpected("no agent");
    auto r = agent_->client().ensure_volume(request(placement, epoch));
    if (!r) return std::unexpected(r.error().error_message());
    auto fe = ready_frontend(socket_of(r->path()));
    if (!fe) return std::unexpected("no front end");
    return fe;
  }
  // Serves, writes `fill` to the pinned block and flushes; the flush must be answered 0.
  // The flush is answered once a majority took it: every node of the placement that runs is
  // waited for until it has committed it too, so that none is stale by chance.
  void write_flushed(const std::vector<size_t>& placement, uint8_t fill) {
    std::vector<std::pair<size_t, uint64_t>> running;
    for (size_t n : placement) {
      if (auto f = committed_flushes(nodes_->port(n), id_, 0); f && !f->empty()) running.emplace_back(n, (*f)[0]);
    }
    auto fe = serve(placement);
    ASSERT_TRUE(fe) << fe.error() << "\n" << agent_->proc().out();
    ASSERT_TRUE(fe_write(**fe, kBlock, fill));
    ASSERT_TRUE(fe_flush(**fe)) << agent_->proc().out();
    for (const auto& [n, before] : running) {
      ASSERT_TRUE(eventually(
          [&] {
            auto now = committed_flushes(nodes_->port(n), id_, 0);
            return now && !now->empty() && (*now)[0] > before;
          },
          30s))
          << "node " << n << " never committed the flush\n" << nodes_->log(n);
    }
    agent_->proc().kill();
  }
  // X flushed on all three, then `fill` flushed while node `away` was down (it stays down).
  void flushed_while_away(size_t away, uint8_t fill) {
    ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
    nodes_->kill(away);
    ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, fill));
  }
  std::string read_pinned(const std::vector<size_t>& placement, uint64_t epoch = 1) {
    auto fe = serve(placement, epoch);
    if (!fe) return "a refused serving: " + fe.error();
    auto got = shown(fe_read(**fe, kBlock));
    agent_->proc().kill();
    return got;
  }

  kovra::ChunkId chunk() const { return kovra::ChunkId::of(id_, 0); }
  fs::path chunk_dir(size_t node) const { return nodes_->store(node) / chunk().to_string(); }
  // Node i's disk is replaced: it comes back without the chunk.
  void replace_disk(size_t node) {
    nodes_->kill(node);
    fs::remove_all(chunk_dir(node));
    ASSERT_TRUE(nodes_->restart(node)) << nodes_->logs();
  }
  // The keep-set a node agent pushes to `node`: each chunk with its repair peers in that order
  // (three replicas).
  struct Named {
    kovra::ChunkId chunk;
    std::vector<size_t> peers;
  };
  void push(size_t node, const std::vector<Named>& chunks, bool no_reclaim = false, uint64_t epoch = 1) {
    kovra::storage::StorNodeServiceClient control(
        grpc::CreateChannel(nodes_->control_addr(node), grpc::InsecureChannelCredentials()));
    kovra::storage::OwnChunksRequest keep;
    keep.set_no_reclaim(no_reclaim);
    for (const auto& named : chunks) {
      auto* entry = keep.add_chunks();
      entry->set_chunk_id(named.chunk.to_string());
      entry->set_epoch(epoch);
      entry->set_generation(1);
      entry->set_replica_count(3);
      for (size_t p : named.peers) entry->add_repair_peers(nodes_->repair_addr(p));
    }
    ASSERT_TRUE(eventually(
        [&] {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + 5s);
          return control.own_chunks(keep, &ctx).has_value();
        },
        20s));
  }
  void push_keep_set(size_t node, const std::vector<size_t>& peers) { push(node, {{chunk(), peers}}); }
  void restore_waits_for_the_newest(bool killed_while_waiting);
  // The node's restore has made its copy of the chunk from what a peer showed, set apart in its
  // own store, and waits for another peer. A restore to which no peer has shown a copy yet (the
  // stale peer still starting) makes nothing and tries again, so the keep-set is pushed again
  // meanwhile.
  fs::path half_copy(size_t node) const { return nodes_->store(node) / ".restoring" / chunk().to_string(); }
  bool marked(size_t node) const { return fs::exists(half_copy(node) / "super"); }
  void wait_for_a_marked_copy(size_t node, const std::vector<size_t>& peers) {
    for (int i = 0; i < 30 && !marked(node); ++i) {
      ASSERT_NO_FATAL_FAILURE(push_keep_set(node, peers));
      eventually([&] { return marked(node); }, 2s);
    }
    ASSERT_TRUE(marked(node)) << nodes_->log(node);
    ASSERT_TRUE(eventually([&] { return nodes_->log(node).find("cold restore waits") != std::string::npos; }, 30s))
        << nodes_->log(node);
  }
  bool restored(size_t node) const {
    return fs::exists(chunk_dir(node) / "super") && !fs::exists(chunk_dir(node) / ".cold-restore") &&
           !fs::exists(half_copy(node));
  }

  const kovra::Uuid id_ = kovra::Uuid::v4();
  uint32_t chunks_ = 1;  // of the volume
  TempDir dir_;
  std::unique_ptr<NodeCluster> nodes_;
  std::unique_ptr<Agentd> agent_;
};

// What a refusal says about a replica without a whole copy: it holds none, or it is being
// restored (when its keep-set's restore has made the chunk and waits for a peer).
inline bool names_a_missing_copy(const std::string& refused) {
  return refused.find("holds no copy") != std::string::npos || refused.find("being restored") != std::string::npos;
}

}  // namespace kovra::stor_agent::testing
