// What a serving reads after a successful flush is what every later serving reads until the block
// is written again, whichever replicas the later servings reach.
//
// The recipe: a write P1 over P0 completes on all three replicas; two of them die before they
// commit it, so the flush that follows reaches the third alone, commits there and fails. The agent
// and the third replica die too. A serving over the other two reads P0 and flushes without
// writing that chunk (its flush succeeds); then the volume is served over the replica that took
// the lone flush and one of the two. That serving, and one over all three, must read P0: the lone
// replica's P1 at its higher flush number was never the volume's content.
//
// The cases vary where P1 lies (a block that held P0, a block never written in an extent of its
// own, a chunk no replica of the middle serving holds) and when the lone replica comes back (at
// the next activation, or while the middle serving runs, when the repair loop takes it back in);
// each runs with the lone replica and the replica left out last chosen at random (the seed is
// printed; KOVRA_VIEW_SEED repeats a run).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;

constexpr uint64_t kChunkBytes = uint64_t{4} << 30;
constexpr uint64_t kExtentBlocks = 16384;

enum class Where { BlockThatHeldData, NeverWrittenExtent, ChunkTheQuorumLacks };
enum class LoneBack { AtTheNextActivation, WhileTheMiddleServingRuns };

struct ViewCase {
  const char* name;
  Where where;
  LoneBack back;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class FlushedView : public AgentdOnNodes, public ::testing::WithParamInterface<ViewCase> {
 protected:
  // A volume of two chunks (the second one 64 MiB) on all three nodes.
  static constexpr uint64_t kBytes = kChunkBytes + (uint64_t{64} << 20);

  kovra::storage::EnsureVolumeRequest request(const kovra::Uuid& id) const {
    auto req = ensure_request(id, kBytes, 1, replica_list(*nodes_));
    auto* second = req.add_chunks();
    second->set_epoch(1);
    for (const auto& r : replica_list(*nodes_)) second->add_replicas(r);
    return req;
  }
  // The volume served by the agent, through a new front end (a fresh device: rings set up anew).
  std::unique_ptr<VhostFrontend> serve(const kovra::Uuid& id) {
    auto r = agent_->client().ensure_volume(request(id));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message()) << "\n" << agent_->proc().out();
    if (!r) return nullptr;
    return ready_frontend(socket_of(r->path()));
  }
  void kill_agent(std::unique_ptr<VhostFrontend>& fe) {
    agent_->proc().kill();
    fe.reset();
  }
};

// The flush number each extent of chunk `index` of the volume stands committed at on the storage
// node at `port`, asked over a read-only session of its own (which takes nothing from the agent's).
std::optional<std::vector<uint64_t>> committed_flushes(uint16_t port, const kovra::Uuid& volume, uint32_t index) {
  using namespace kovra::stor_wire;
  int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  InputBuffer in;
  std::optional<std::vector<uint64_t>> out;
  if (send_msg(fd, Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()}) && recv_msg(fd, in) &&
      send_msg(fd, OpenChunk{1, volume, index, 1, 1, false, true})) {
    auto opened = recv_msg(fd, in);
    if (opened && opened->is<ChunkOpened>() && send_msg(fd, ExtentVersionsPlease{opened->get_if<ChunkOpened>()->session})) {
      auto versions = recv_msg(fd, in);
      if (versions && versions->is<ExtentVersions>()) out = versions->get_if<ExtentVersions>()->flushes;
    }
  }
  ::close(fd);
  return out;
}

// What a block read gives, for a failure message: "0x51 x4096", or what it is otherwise.
std::string shown(const std::optional<std::vector<uint8_t>>& block) {
  if (!block) return "a failed read";
  if (block->empty()) return "nothing";
  const bool same = std::all_of(block->begin(), block->end(), [&](uint8_t b) { return b == block->front(); });
  return same ? fmt::format("{:#04x} x{}", block->front(), block->size()) : "mixed bytes";
}

uint64_t seed_from_env() {
  const char* v = std::getenv("KOVRA_VIEW_SEED");
  if (v != nullptr && *v != '\0') return std::strtoull(v, nullptr, 10);
  return std::random_device{}();
}

TEST_P(FlushedView, AReadAfterAFlushStaysWhicheverReplicasLaterServingsReach) {
  const ViewCase& c = GetParam();
  const uint64_t seed = seed_from_env();
  std::mt19937_64 rng(seed);
  const size_t lone = rng() % 3;                           // takes the lone flush
  const size_t kept = (lone + 1 + rng() % 2) % 3;          // serves again with it last
  const size_t left = 3 - lone - kept;                     // left out last
  SCOPED_TRACE(fmt::format("seed {} (KOVRA_VIEW_SEED repeats it): lone replica {}, then {} left out", seed, lone, left));

  uint64_t block = 7;
  if (c.where == Where::NeverWrittenExtent) block = 3 * kExtentBlocks + 11;
  if (c.where == Where::ChunkTheQuorumLacks) block = kChunkBytes / 4096 + 5;
  const auto p0 = c.where == Where::BlockThatHeldData ? block_of(0x50) : block_of(0);

  const auto id = kovra::Uuid::v4();
  // First serving: P0 flushed on all three (where it is data), P1 completed on all three; the
  // flush after it reaches the lone replica alone.
  auto fe = serve(id);
  ASSERT_TRUE(fe);
  ASSERT_TRUE(fe_write(*fe, 0, 0x01));  // something in chunk 0 in every case
  if (c.where == Where::BlockThatHeldData) {
    ASSERT_TRUE(fe_write(*fe, block, 0x50));
  }
  ASSERT_TRUE(fe_flush(*fe));
  ASSERT_TRUE(fe_write(*fe, block, 0x51));
  const uint32_t chunk = static_cast<uint32_t>(block * 4096 / kChunkBytes);
  const uint32_t extent = static_cast<uint32_t>((block % (kChunkBytes / 4096)) / kExtentBlocks);
  auto before = committed_flushes(nodes_->port(lone), id, chunk);
  ASSERT_TRUE(before && extent < before->size());
  nodes_->kill(kept);
  nodes_->kill(left);
  auto flushed = fe->run({.type = kBlkFlush});
  ASSERT_TRUE(flushed) << flushed.error();
  ASSERT_NE(flushed->status, 0) << "a flush only one replica of three took cannot succeed";
  // The guest has its answer as soon as two replicas failed; the lone replica commits a moment later.
  ASSERT_TRUE(eventually(
      [&] {
        auto now = committed_flushes(nodes_->port(lone), id, chunk);
        return now && extent < now->size() && (*now)[extent] > (*before)[extent];
      },
      30s))
      << "the lone replica never committed the flush";
  kill_agent(fe);
  nodes_->kill(lone);

  // The middle serving, without the lone replica: P0, and a flush that succeeds.
  ASSERT_TRUE(nodes_->restart(kept)) << nodes_->logs();
  ASSERT_TRUE(nodes_->restart(left)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(start_agent());
  fe = serve(id);
  ASSERT_TRUE(fe);
  ASSERT_EQ(shown(fe_read(*fe, block)), shown(p0)) << "the middle serving did not read P0: the recipe does not apply";
  ASSERT_TRUE(fe_flush(*fe)) << agent_->proc().out();
  if (c.back == LoneBack::WhileTheMiddleServingRuns) {
    // The repair loop connects the lone replica again and levels it while the guest runs.
    ASSERT_TRUE(nodes_->restart(lone)) << nodes_->logs();
    ASSERT_TRUE(eventually(
        [&] {
          auto h = reported(*agent_, id);
          return h && h->reachable_replicas() == 3 && h->needs_repair() == 0;
        },
        60s))
        << "the repair loop did not take the lone replica back in\n" << agent_->proc().out();
    EXPECT_EQ(shown(fe_read(*fe, block)), shown(p0)) << "the repair loop brought back what the lone replica held";
    ASSERT_TRUE(fe_flush(*fe));
  }
  kill_agent(fe);

  // The lone replica and one of the other two.
  nodes_->kill(left);
  if (c.back == LoneBack::AtTheNextActivation) {
    ASSERT_TRUE(nodes_->restart(lone)) << nodes_->logs();
  }
  ASSERT_NO_FATAL_FAILURE(start_agent());
  fe = serve(id);
  ASSERT_TRUE(fe);
  EXPECT_EQ(shown(fe_read(*fe, block)), shown(p0)) << "a serving over the lone replica read what only it held";
  kill_agent(fe);

  // All three.
  ASSERT_TRUE(nodes_->restart(left)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(start_agent());
  fe = serve(id);
  ASSERT_TRUE(fe);
  EXPECT_EQ(shown(fe_read(*fe, block)), shown(p0)) << "a serving over all three read what only the lone replica held";
  EXPECT_EQ(shown(fe_read(*fe, 0)), shown(block_of(0x01)));
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, FlushedView,
    ::testing::Values(
        ViewCase{"BlockThatHeldData", Where::BlockThatHeldData, LoneBack::AtTheNextActivation},
        ViewCase{"NeverWrittenExtent", Where::NeverWrittenExtent, LoneBack::AtTheNextActivation},
        ViewCase{"ChunkTheQuorumLacks", Where::ChunkTheQuorumLacks, LoneBack::AtTheNextActivation},
        ViewCase{"LoneReplicaBackWhileServing", Where::BlockThatHeldData, LoneBack::WhileTheMiddleServingRuns}),
    [](const ::testing::TestParamInfo<ViewCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovra::stor_agent
