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
//
// The same holds across in-place rollbacks (RolledBack): what a rollback restored is what later
// servings read, whichever replicas refused it or were left out.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>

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
  // The volume served by the agent, through a new guest (a hypervisor started anew: rings set up
  // anew by a new process).
  std::unique_ptr<VhostFrontend> serve(const kovra::Uuid& id) {
    auto r = agent_->client().ensure_volume(request(id));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message()) << "\n" << agent_->proc().out();
    if (!r) return nullptr;
    return new_guest_frontend(socket_of(r->path()));
  }
  void kill_agent(std::unique_ptr<VhostFrontend>& fe) {
    agent_->proc().kill();
    fe.reset();
  }
};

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

// A rollback that one replica refuses stands on the replicas that took it. A checkpoint is taken
// through the serving while node 2 is down, so node 2 holds no copy of it; P12 is flushed on all
// three afterwards. The rollback is asked of every node as the node agent asks it (each node's
// keep-set pushed first): nodes 0 and 1 roll back, node 2 refuses, having no copy. No serving
// reads P12 after that: not one over nodes 0 and 2, nor one over all three.
class RolledBack : public AgentdOnNodes {
 protected:
  static constexpr uint64_t kBytes = uint64_t{16} << 20, kBlock = 9;

  void SetUp() override {
    AgentdOnNodes::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    req_ = ensure_request(id_, kBytes, 1, replica_list(*nodes_));
  }
  // Node n's control service (its address is chosen again when it restarts).
  kovra::storage::StorNodeServiceClient control(size_t n) const {
    return kovra::storage::StorNodeServiceClient(
        grpc::CreateChannel(nodes_->control_addr(n), grpc::InsecureChannelCredentials()));
  }
  std::unique_ptr<VhostFrontend> serve() {
    auto r = agent_->client().ensure_volume(req_);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error_message()) << "\n" << agent_->proc().out();
    if (!r) return nullptr;
    return new_guest_frontend(socket_of(r->path()));
  }
  void stop_serving(std::unique_ptr<VhostFrontend>& fe) {
    fe.reset();
    kovra::storage::RemoveVolumeRequest remove;
    remove.set_volume_id(id_.to_string());
    auto removed = agent_->client().remove_volume(remove);
    ASSERT_TRUE(removed.has_value()) << removed.error().error_message();
  }
  // Serves the volume, writes `fill` over the block, flushes and stops serving it.
  void write(uint8_t fill) {
    auto fe = serve();
    ASSERT_TRUE(fe);
    ASSERT_TRUE(fe_write(*fe, kBlock, fill));
    ASSERT_TRUE(fe_flush(*fe));
    ASSERT_NO_FATAL_FAILURE(stop_serving(fe));
  }
  // The block as a serving over the nodes that run reads it.
  std::string read() {
    auto fe = serve();
    if (!fe) return "no serving";
    std::string out = shown(fe_read(*fe, kBlock));
    stop_serving(fe);
    return out;
  }
  // Every node's keep-set, as the node agent pushes it: the chunk on all three.
  void push_keep_sets() {
    for (size_t n = 0; n < nodes_->size(); ++n) {
      kovra::storage::OwnChunksRequest keep;
      keep.set_no_reclaim(true);
      auto* entry = keep.add_chunks();
      entry->set_chunk_id(chunk_);
      entry->set_epoch(1);
      entry->set_generation(1);
      entry->set_replica_count(3);
      for (size_t peer = 0; peer < nodes_->size(); ++peer) {
        if (peer != n) entry->add_repair_peers(nodes_->repair_addr(peer));
      }
      ASSERT_TRUE(control(n).own_chunks(keep).has_value()) << n;
    }
  }
  // `call` again while the storage node still holds the session of the serving just stopped (it
  // lets go of it a moment after RemoveVolume answers).
  template <typename Call>
  static auto once_unserved(Call call) {
    auto answer = call();
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !answer && answer.error().error_message().find("has a live serving session") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      answer = call();
    }
    return answer;
  }
  std::expected<kovra::storage::RestoreCheckpointResponse, grpc::Status> roll_back(size_t n) {
    kovra::storage::RestoreCheckpointRequest roll;
    roll.add_chunk_ids(chunk_);
    roll.set_checkpoint_id(checkpoint_.to_simple());
    return once_unserved([&] { return control(n).restore_checkpoint(roll); });
  }

  const kovra::Uuid id_ = kovra::Uuid::v4();
  const std::string chunk_ = kovra::ChunkId::of(id_, 0).to_string();
  const kovra::Uuid checkpoint_ = kovra::Uuid::v4();
  kovra::storage::EnsureVolumeRequest req_;
};

// A checkpoint is taken through the serving while node 2 is down, so node 2 holds no copy of it;
// P12 is flushed on all three afterwards. The rollback is asked of every node as the node agent
// asks it (each node's keep-set pushed first): nodes 0 and 1 roll back and node 2 refuses, having
// no copy. No serving reads P12 after that: not one over nodes 0 and 2, nor one over all three.
TEST_F(RolledBack, ARollbackOneNodeRefusedIsNotUndoneByThatNode) {
  ASSERT_NO_FATAL_FAILURE(write(0x11));
  nodes_->kill(2);
  {
    auto fe = serve();
    ASSERT_TRUE(fe);
    kovra::storage::CheckpointVolumeRequest take;
    take.set_volume_id(id_.to_string());
    take.set_checkpoint_id(checkpoint_.to_string());
    auto taken = agent_->client().checkpoint_volume(take);
    ASSERT_TRUE(taken.has_value()) << taken.error().error_message();
    ASSERT_NO_FATAL_FAILURE(stop_serving(fe));
  }
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(write(0x12));
  ASSERT_NO_FATAL_FAILURE(push_keep_sets());

  for (size_t n = 0; n < nodes_->size(); ++n) {
    auto rolled = roll_back(n);
    if (n < 2) {
      EXPECT_TRUE(rolled.has_value()) << n << ": " << rolled.error().error_message() << nodes_->logs();
    } else {
      ASSERT_FALSE(rolled.has_value()) << "node 2 holds no copy of the checkpoint";
      EXPECT_NE(rolled.error().error_message().find("(no checkpoint)"), std::string::npos)
          << rolled.error().error_message();
    }
  }
  nodes_->kill(1);
  EXPECT_EQ(read(), shown(block_of(0x11))) << "a serving over nodes 0 and 2 undid the rollback";
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  EXPECT_EQ(read(), shown(block_of(0x11))) << "a serving over all three undid the rollback";
}

// A rollback asked while one replica is down cannot stand above what that replica holds: it moves
// nothing, says so, and the disk reads what it held.
TEST_F(RolledBack, ARollbackThatCannotAskEveryReplicaMovesNothing) {
  ASSERT_NO_FATAL_FAILURE(write(0x11));
  {
    auto fe = serve();
    ASSERT_TRUE(fe);
    kovra::storage::CheckpointVolumeRequest take;
    take.set_volume_id(id_.to_string());
    take.set_checkpoint_id(checkpoint_.to_string());
    ASSERT_TRUE(agent_->client().checkpoint_volume(take).has_value());
    ASSERT_NO_FATAL_FAILURE(stop_serving(fe));
  }
  ASSERT_NO_FATAL_FAILURE(write(0x12));
  ASSERT_NO_FATAL_FAILURE(push_keep_sets());
  nodes_->kill(1);
  auto alone = roll_back(0);
  ASSERT_FALSE(alone) << "a rollback that could not ask node 1 went ahead";
  EXPECT_EQ(alone.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(alone.error().error_message().find("Nothing was rolled back"), std::string::npos)
      << alone.error().error_message();
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  EXPECT_EQ(read(), shown(block_of(0x12))) << "a refused rollback moved something";
}

// Copies of one checkpoint frozen apart on a disk nobody serves, node 2's while it was behind
// (before any keep-set reached the nodes, so nothing compared them): nodes 0 and 1 hold P12, node 2
// P11 at a lower flush. Rolled back on every node, node 2 last, the disk reads the newer copy.
TEST_F(RolledBack, AnOlderCopyRolledBackLastDoesNotStandAboveTheNewerOnes) {
  ASSERT_NO_FATAL_FAILURE(write(0x11));
  nodes_->kill(2);
  ASSERT_NO_FATAL_FAILURE(write(0x12));
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  for (size_t n = 0; n < nodes_->size(); ++n) {
    kovra::storage::TakeCheckpointRequest take;
    take.add_chunk_ids(chunk_);
    take.set_checkpoint_id(checkpoint_.to_string());
    auto taken = once_unserved([&] { return control(n).take_checkpoint(take); });
    ASSERT_TRUE(taken.has_value()) << n << ": " << taken.error().error_message();
  }
  ASSERT_NO_FATAL_FAILURE(write(0x13));
  ASSERT_NO_FATAL_FAILURE(push_keep_sets());
  for (size_t n = 0; n < nodes_->size(); ++n) {
    auto rolled = roll_back(n);
    EXPECT_TRUE(rolled.has_value()) << n << ": " << rolled.error().error_message() << nodes_->logs();
  }
  EXPECT_EQ(read(), shown(block_of(0x12)));
  nodes_->kill(0);
  EXPECT_EQ(read(), shown(block_of(0x12))) << "over nodes 1 and 2";
}

}  // namespace
}  // namespace kovra::stor_agent
