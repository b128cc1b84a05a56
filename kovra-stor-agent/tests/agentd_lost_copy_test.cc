// A replica counts only for what it can show it holds. A storage node whose copy of a chunk is
// gone (a replaced disk), or whose cold restore of it has not finished, never outvotes a write
// the guest flushed: an activation that reaches it with only a stale replica refuses, naming the
// replica without a copy; a cold restore brings back the newest a quorum may hold, whichever
// peer the keep-set names first, and waits while a peer it needs is away.
//
// All real processes: kovra-stor-agentd, storage nodes, the test front end, and keep-sets pushed
// to a node's control service as node agents push them. One 4 GiB chunk, block 7 the block
// whose contents are pinned: X (0x10) flushed on every replica, then a newer flushed write.
#include <fstream>

#include "agentd_lost_copy_fixture.h"
#include "kovra/stor/store.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;

// X on all three; node 1 down; P11 flushed on nodes 0 and 2; node 2's disk replaced (its
// keep-set pushed as the node agent pushes it); node 0 down. Nodes 1 (stale) and 2 (no copy)
// must not serve X; all three serve P11.
TEST_F(LostCopy, AReplacedDiskNeverOutvotesAFlushedWrite) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  ASSERT_NO_FATAL_FAILURE(replace_disk(2));
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(2, {0, 1}));

  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find(nodes_->addr(2)), std::string::npos) << "the refusal names the replica without a copy: " << refused;
  EXPECT_TRUE(names_a_missing_copy(refused)) << refused;

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11)));
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11)));
}

// The same with a keep-set that names no peer of the chunk yet, so that no restore makes it:
// the replica answers that it holds no copy, and the refusal says so.
TEST_F(LostCopy, AReplicaWithoutACopyIsNamedAsHoldingNone) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  ASSERT_NO_FATAL_FAILURE(replace_disk(2));
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push(2, {{chunk(), {}}}));

  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find(nodes_->addr(2) + " holds no copy of chunk " + chunk().to_string()), std::string::npos)
      << refused;
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11)));
}

// A cold restore that a kill stopped before it wrote an extent leaves the chunk made and marked.
// That half copy and the stale node 1 refuse to serve, saying the chunk is being restored.
TEST_F(LostCopy, ARestoreKilledBeforeItsFirstExtentIsNoReplica) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  nodes_->kill(2);
  fs::remove_all(chunk_dir(2));
  {
    // What the restore leaves when killed right after making the chunk.
    fs::create_directories(chunk_dir(2));
    std::ofstream(chunk_dir(2) / ".cold-restore").flush();
    auto store = kovra::stor::XfsChunkStore::open(nodes_->store(2));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->create(chunk(), kChunkBytes).has_value());
  }
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();

  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find("being restored"), std::string::npos) << refused;
  EXPECT_TRUE(fs::exists(chunk_dir(2) / ".cold-restore")) << "a session made the half copy a replica";

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11)));
}

// The keep-set names the stale node 2 first. The restore of node 0 takes each extent from the
// most advanced peer, so P12 stays whichever pair serves later.
TEST_F(LostCopy, ARestoreWithAStalePeerListedFirstBringsBackTheFlushedWrite) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(2, 0x12));
  ASSERT_NO_FATAL_FAILURE(replace_disk(0));
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(0, {2, 1}));
  ASSERT_TRUE(eventually([&] { return restored(0); }, 60s)) << nodes_->log(0);

  nodes_->kill(1);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x12))) << "nodes 0 and 2";
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  nodes_->kill(0);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x12))) << "nodes 1 and 2";
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x12))) << "all three";
}

}  // namespace

namespace testing {

// The up-to-date node 1 is down while node 0 is restored: the restore copies what the stale
// node 2 shows and waits, saying so; a serving over node 0 and node 2 is refused with the
// restoring text, also after node 0 was killed meanwhile (it resumes the restore when started
// again). Once node 1 is back (and named again by a push) the restore completes and every pair
// reads P12.
void LostCopy::restore_waits_for_the_newest(bool killed_while_waiting) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(2, 0x12));
  ASSERT_NO_FATAL_FAILURE(replace_disk(0));
  nodes_->kill(1);
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(0, {2, 1}));
  ASSERT_NO_FATAL_FAILURE(wait_for_a_marked_copy(0, {2, 1}));
  EXPECT_FALSE(restored(0));
  if (killed_while_waiting) {
    nodes_->kill(0);
    ASSERT_TRUE(marked(0)) << "the half copy stays set apart";
    ASSERT_FALSE(fs::exists(chunk_dir(0))) << "and is no chunk of the store";
    ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  }

  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find("being restored"), std::string::npos) << refused;
  EXPECT_NE(refused.find(nodes_->repair_addr(1)), std::string::npos) << "names the peer it waits for: " << refused;
  EXPECT_FALSE(restored(0));

  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();  // on a fresh repair port: the next push names it
  ASSERT_NO_FATAL_FAILURE(push_keep_set(0, {2, 1}));
  ASSERT_TRUE(eventually([&] { return restored(0); }, 60s)) << nodes_->log(0);
  for (size_t down : {1, 2, 0}) {
    nodes_->kill(down);
    EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x12))) << "node " << down << " down";
    ASSERT_TRUE(nodes_->restart(down)) << nodes_->logs();
  }
}

}  // namespace testing

namespace {

TEST_F(LostCopy, ARestoreWaitsForThePeerThatCanShowTheNewest) { restore_waits_for_the_newest(false); }
TEST_F(LostCopy, ARestoreKilledHalfwayResumesAndNoPairServesOlderContents) { restore_waits_for_the_newest(true); }

// The remedy a node prescribes for a floor whose slots both fail their checks: remove the chunk
// so that its peers restore it. With the up-to-date node 1 down at the time, the restore waits
// for it instead of copying the stale node 2, and no serving reads X where P12 was flushed.
TEST_F(LostCopy, TheFloorRefusalsRemedyWaitsForThePeerThatCanShowTheNewest) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(2, 0x12));  // stamped: node 2 was not reached
  nodes_->kill(0);
  const fs::path floor = chunk_dir(0) / "floor";
  ASSERT_TRUE(fs::exists(floor));
  {
    std::fstream f(floor, std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(8192, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(nodes_->log(0).find("its extent floor"), std::string::npos) << "the log line names the floor";

  // The remedy, with node 1 down and the stale node 2 back.
  ASSERT_NO_FATAL_FAILURE(replace_disk(0));
  nodes_->kill(1);
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(0, {2, 1}));
  ASSERT_NO_FATAL_FAILURE(wait_for_a_marked_copy(0, {2, 1}));
  refused = read_pinned({0, 1, 2});
  EXPECT_NE(refused.find("being restored"), std::string::npos) << refused;

  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(0, {2, 1}));
  ASSERT_TRUE(eventually([&] { return restored(0); }, 60s)) << nodes_->log(0);
  nodes_->kill(1);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x12))) << "nodes 0 and 2";
}

// A rollback on a node whose copy is gone is no rollback of that chunk: it is refused, naming
// the chunk, where a chunk no replica holds is still rolled back as empty.
TEST_F(LostCopy, ARollbackOnANodeThatLostTheChunkIsRefused) {
  ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
  ASSERT_NO_FATAL_FAILURE(replace_disk(2));
  // Node 2's keep-set names the chunk (with no repair peer, so that no restore brings it back
  // meanwhile) and a chunk of another volume that no replica holds, with its peers. The peers'
  // keep-sets name that chunk since after their first push: they can show they never held it (a
  // peer no keep-set reached cannot).
  const kovra::ChunkId never = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
  for (size_t n : {0, 1}) {
    const size_t other = n == 0 ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(push(n, {{chunk(), {other, 2}}}, true));
    ASSERT_NO_FATAL_FAILURE(push(n, {{chunk(), {other, 2}}, {never, {other, 2}}}, true));
  }
  ASSERT_NO_FATAL_FAILURE(push(2, {{chunk(), {}}, {never, {0, 1}}}, true));
  kovra::storage::StorNodeServiceClient control(
      grpc::CreateChannel(nodes_->control_addr(2), grpc::InsecureChannelCredentials()));
  auto roll = [&](const kovra::ChunkId& id) {
    kovra::storage::RestoreCheckpointRequest req;
    req.set_checkpoint_id(kovra::Uuid::v4().to_string());
    req.add_chunk_ids(id.to_string());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return control.restore_checkpoint(req, &ctx);
  };
  auto lost = roll(chunk());
  ASSERT_FALSE(lost.has_value()) << "a lost copy answered as rolled back";
  EXPECT_EQ(lost.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(lost.error().error_message().find(chunk().to_string()), std::string::npos) << lost.error().error_message();
  EXPECT_NE(lost.error().error_message().find("holds no copy"), std::string::npos) << lost.error().error_message();

  std::expected<kovra::storage::RestoreCheckpointResponse, grpc::Status> thin;
  // Its restore asks the peers first, and holds the chunk until they answer that they lack it.
  ASSERT_TRUE(eventually(
      [&] {
        thin = roll(never);
        return thin || thin.error().error_message().find("being cold-restored") == std::string::npos;
      },
      20s));
  EXPECT_TRUE(thin.has_value()) << thin.error().error_message();
}

// Four nodes: the placement moves from nodes 0, 1, 2 to 0, 1, 3, and node 3 has not restored the
// chunk yet. Nodes 1 (stale) and 3 (no copy) refuse; with node 0 back they serve P11.
class LostCopyOnFour : public LostCopy {
  size_t nodes() const override { return 4; }
};

TEST_F(LostCopyOnFour, APlacementChangeBeforeTheNewNodesRestoreNeverServesOlderContents) {
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  nodes_->kill(2);
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_keep_set(3, {0, 1}));  // the new placement's keep-set

  auto refused = read_pinned({0, 1, 3}, 2);
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find(nodes_->addr(3)), std::string::npos) << refused;
  EXPECT_TRUE(names_a_missing_copy(refused)) << refused;

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 3}, 2), shown(block_of(0x11)));
}

}  // namespace
}  // namespace kovra::stor_agent
