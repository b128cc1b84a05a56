#include "kovra/stor_agent/data/netstore.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/data/blockdev.h"
#include "model_node.h"

namespace kovra::stor_agent {
namespace {

using namespace kovra::stor_wire;
using kovra::stor::BlockWithCtx;
using kovra::stor::StorErrorKind;
using testing::FakeDownstairs;
using testing::ModelNode;

std::vector<BlockWithCtx> blocks_of(size_t n, uint8_t seed) {
  std::vector<BlockWithCtx> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(BlockWithCtx{std::vector<uint8_t>(4096, static_cast<uint8_t>(seed + i)), kovra::stor::EncCtx{}});
  return out;
}

// Three model nodes and a store over them with `chunks` chunks placed on all three.
struct Cluster {
  explicit Cluster(uint32_t chunks = 1, uint64_t epoch = 1) : volume(kovra::Uuid::v4()) {
    for (uint32_t i = 0; i < chunks; ++i) placement.push_back({{a.addr(), b.addr(), c.addr()}, epoch});
  }
  std::shared_ptr<NetworkChunkStore> build() { return NetworkChunkStore::from_placement(volume, 7, placement).value(); }
  // Built, and chunk 0 created and opened as a volume does before its first write.
  std::shared_ptr<NetworkChunkStore> built_and_open() {
    auto s = build();
    EXPECT_TRUE(s->create(chunk(0), uint64_t{1} << 32).has_value());
    EXPECT_TRUE(s->open(chunk(0)).has_value());
    return s;
  }
  kovra::ChunkId chunk(uint32_t i) const { return kovra::ChunkId::of(volume, i); }
  kovra::stor::ChunkHandle handle(uint32_t i = 0) const { return {chunk(i), 0}; }

  ModelNode a, b, c;
  kovra::Uuid volume;
  std::vector<ChunkReplicas> placement;
  std::shared_ptr<NetworkChunkStore> store;  // for tests that keep the store with the cluster
};

TEST(NetworkChunkStore, OneConnectionPerDistinctNode) {
  Cluster cl(3);
  auto store = cl.build();
  auto health = store->replica_health().value();
  EXPECT_EQ(health.expected_replicas, 3u);
  EXPECT_EQ(health.reachable_replicas, 3u);
  EXPECT_TRUE(health.has_write_quorum);
  EXPECT_EQ(cl.a.received_of<Hello>().size(), 1u);
  EXPECT_EQ(cl.a.received_of<Hello>()[0].agent_id, cl.volume);
  auto ca = store->client_of(cl.a.addr()).value(), cc = store->client_of(cl.c.addr()).value();
  EXPECT_EQ(ca->ring(), cc->ring());
  EXPECT_EQ(ca->connection_index(), 0u);
  EXPECT_EQ(cc->connection_index(), 2u);
}

// An address is compared as the node it names: an IPv4-mapped IPv6 address, in any spelling, is
// the IPv4 node. One node named by two chunks in two spellings has one connection; one chunk that
// names it twice is refused before anything is connected.
TEST(NetworkChunkStore, OneNodeUnderTwoSpellingsIsOneReplica) {
  Cluster cl(2);
  const auto mapped = *SocketAddr::parse(fmt::format("[::ffff:7f00:1]:{}", cl.a.addr().port));
  EXPECT_TRUE(same_node(mapped, cl.a.addr()));
  EXPECT_FALSE(same_node(mapped, cl.b.addr()));
  EXPECT_EQ(canonical(mapped), cl.a.addr());
  cl.placement[1].replicas[0] = mapped;
  auto store = cl.build();
  EXPECT_EQ(store->replica_health().value(), (kovra::stor::ReplicaHealth{3, 3, 0, true}));
  EXPECT_EQ(cl.a.received_of<Hello>().size(), 1u);
  EXPECT_EQ(store->client_of(mapped).value(), store->client_of(cl.a.addr()).value());

  for (const char* spelling : {"[::ffff:127.0.0.1]:{}", "[::ffff:7f00:1]:{}", "127.0.0.1:{}"}) {
    auto twice = NetworkChunkStore::from_placement(
        cl.volume, 1, {{{cl.a.addr(), cl.b.addr(), *SocketAddr::parse(fmt::format(fmt::runtime(spelling), cl.a.addr().port))}, 1}});
    ASSERT_FALSE(twice.has_value()) << spelling;
    EXPECT_EQ(twice.error().kind(), StorErrorKind::InvalidArgument);
    EXPECT_NE(twice.error().message().find(fmt::format("chunk 0 names storage node 127.0.0.1:{} twice", cl.a.addr().port)),
              std::string::npos)
        << twice.error().message();
  }
  EXPECT_EQ(cl.a.received_of<Hello>().size(), 1u) << "a refused placement connects nothing";
}

TEST(NetworkChunkStore, ConstructionNeedsAReachableMajorityPerChunk) {
  ModelNode a, b;
  auto volume = kovra::Uuid::v4();
  auto down = FakeDownstairs::refusing_addr(), down2 = FakeDownstairs::refusing_addr();
  // One of three down: built, the down replica marked for every chunk that lists it.
  auto store = NetworkChunkStore::from_placement(volume, 1, {{{a.addr(), b.addr(), down}, 1}, {{down, a.addr(), b.addr()}, 1}});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->needs_repair_count(), 2u);
  // The down replica is still expected: reachable 2 of 3.
  EXPECT_EQ((*store)->replica_health().value(), (kovra::stor::ReplicaHealth{2, 3, 2, true}));
  // Two of three down.
  auto r = NetworkChunkStore::from_placement(volume, 1, {{{a.addr(), down, down2}, 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error: chunk 0: 1/3 replicas reachable, need quorum 2 — cannot serve");
  r = NetworkChunkStore::from_placement(volume, 1, {{{}, 1}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error: chunk 0: 0/0 replicas reachable, need quorum 1 — cannot serve");
}

TEST(NetworkChunkStore, OpenSendsTheGenerationAndEpochOnceAndAFenceFailsIt) {
  Cluster cl(1, 4);
  auto store = cl.build();
  ASSERT_TRUE(store->create(cl.chunk(0), uint64_t{1} << 32).has_value());
  ASSERT_TRUE(store->open(cl.chunk(0)).has_value());
  ASSERT_TRUE(store->open(cl.chunk(0)).has_value());  // already open: nothing sent
  auto opens = cl.b.received_of<OpenChunk>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].generation, 7u);
  EXPECT_EQ(opens[0].epoch, 4u);
  EXPECT_EQ(opens[0].chunk_idx, 0u);
  EXPECT_FALSE(opens[0].encrypted);
  EXPECT_FALSE(opens[0].read_only);

  Cluster fenced;
  fenced.c.with([](auto& k) { k.fence_open = WireError::fenced(FenceReason::StaleGeneration, 9, 3); });
  auto s2 = fenced.build();
  auto r = s2->open(fenced.chunk(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorErrorKind::Fenced);
  EXPECT_EQ(r.error().generation(), 9u);
  EXPECT_EQ(r.error().epoch(), 3u);
}

// open never creates: a chunk exists once this store created it or a replica holds committed
// state for it; otherwise open answers ChunkNotFound, as the local stores do for a missing chunk.
TEST(NetworkChunkStore, OpenOfAChunkWithoutCommittedStateIsChunkNotFound) {
  Cluster cl(2);
  auto store = cl.build();
  auto r = store->open(cl.chunk(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorErrorKind::ChunkNotFound);
  EXPECT_FALSE(store->open(cl.chunk(0)).has_value());
  // Asked once per replica, then known; sessions stay open.
  EXPECT_EQ(cl.a.received_of<ExtentVersionsPlease>().size(), 1u);
  EXPECT_EQ(cl.a.received_of<OpenChunk>().size(), 1u);
  ASSERT_TRUE(store->create(cl.chunk(0), uint64_t{1} << 32).has_value());
  EXPECT_TRUE(store->open(cl.chunk(0)).has_value());
  EXPECT_EQ(cl.a.received_of<OpenChunk>().size(), 1u);
  for (auto* n : {&cl.a, &cl.b, &cl.c}) {
    EXPECT_TRUE(n->received_of<Write>().empty());
    EXPECT_TRUE(n->received_of<Flush>().empty());
  }

  // Activation learns it without asking again.
  auto activated = cl.build();
  ASSERT_TRUE(activated->activate().has_value());
  size_t asked = cl.a.received_of<ExtentVersionsPlease>().size();
  EXPECT_EQ(activated->open(cl.chunk(1)).error().kind(), StorErrorKind::ChunkNotFound);
  EXPECT_EQ(cl.a.received_of<ExtentVersionsPlease>().size(), asked);

  // One replica with committed state is enough.
  cl.b.with([](auto& k) {
    k.gens.assign(64, 0);
    k.flushes.assign(64, 0);
    k.fingerprints.assign(64, 0);
    k.gens[3] = 7;
    k.flushes[3] = 2;
  });
  EXPECT_TRUE(store->open(cl.chunk(1)).has_value());
}

TEST(NetworkChunkStore, WriteReturnsAtTheSecondAckAndTheThirdIsCollectedLater) {
  Cluster cl;
  auto store = cl.built_and_open();
  cl.c.stall();
  ASSERT_TRUE(store->write(cl.handle(), 8, blocks_of(2, 1)).has_value());
  // A read sent to A names nothing (A answered); C still owes the write.
  EXPECT_EQ(store->needs_repair_count(), 0u);
  cl.c.release();
  store->quiesce_background();
  EXPECT_EQ(store->needs_repair_count(), 0u);
  // Everyone has answered: reads name no dependency on any replica.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->read(cl.handle(), 8, 2).has_value());
  for (auto* n : {&cl.a, &cl.b, &cl.c}) {
    for (const auto& r : n->received_of<Read>()) EXPECT_TRUE(r.deps.empty());
  }
}

TEST(NetworkChunkStore, AReadToALaggingReplicaNamesTheWritesItOwes) {
  Cluster cl;
  auto store = cl.built_and_open();
  cl.c.stall();
  ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 1)).has_value());
  uint64_t job = cl.a.received_of<Write>().back().job.value;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->read(cl.handle(), 0, 1).has_value());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cl.c.release();
  reader.join();
  auto reads = cl.c.received_of<Read>();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].deps, std::vector<JobId>{JobId{job}});
}

TEST(NetworkChunkStore, WriteQuorumFailuresMarkTheFailingReplicas) {
  ModelNode a, b;
  auto volume = kovra::Uuid::v4();
  auto down = FakeDownstairs::refusing_addr();
  auto store = NetworkChunkStore::from_placement(volume, 1, {{{a.addr(), b.addr(), down}, 1}}).value();
  ASSERT_TRUE(store->create(kovra::ChunkId::of(volume, 0), uint64_t{1} << 32).has_value());
  ASSERT_TRUE(store->open(kovra::ChunkId::of(volume, 0)).has_value());
  kovra::stor::ChunkHandle h{kovra::ChunkId::of(volume, 0), 0};
  ASSERT_TRUE(store->write(h, 0, blocks_of(1, 1)).has_value());  // 2 of 3, need 2
  // B fails while A is slow: 0 acked + 1 pending < 2 ends the wait at once.
  b.with([](auto& k) { k.write_error = WireError::io("disk gone"); });
  a.stall();
  auto r = store->write(h, 0, blocks_of(1, 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("io error: write quorum not met for chunk {}: 0/3 acked, need 2", h.chunk.to_string()));
  EXPECT_TRUE(store->is_marked(h.chunk, b.addr()));
  EXPECT_FALSE(store->has_write_quorum());
  a.release();
  store->quiesce_background();
  EXPECT_FALSE(store->is_marked(h.chunk, a.addr()));  // A's late success marks nothing
  // Two marked: queued to A alone, the write fails before any reply.
  r = store->write(h, 0, blocks_of(1, 3));
  EXPECT_EQ(r.error().message(),
            fmt::format("io error: write quorum not met for chunk {}: 0/3 acked, need 2", h.chunk.to_string()));
  store->quiesce_background();
  EXPECT_EQ(b.received_of<Write>().size(), 2u);  // marked: not sent the third
}

TEST(NetworkChunkStore, AFencedWriteFailsWithTheNodesGenerationAndEpoch) {
  Cluster cl;
  auto store = cl.built_and_open();
  for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.write_error = WireError::fenced(FenceReason::StaleEpoch, 8, 5); });
  auto r = store->write(cl.handle(), 0, blocks_of(1, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorErrorKind::Fenced);
  EXPECT_EQ(r.error().generation(), 8u);
  EXPECT_EQ(r.error().epoch(), 5u);
  store->quiesce_background();
  EXPECT_EQ(store->needs_repair_count(), 0u);  // fencing marks nobody
}

// The caller is woken by a reply that decides the write, not only by a majority: a fenced
// answer ends the write while the other two replicas still hold theirs.
TEST(NetworkChunkStore, AFencedAnswerEndsTheWriteWhileTheOthersStillStall) {
  Cluster cl;
  auto store = cl.built_and_open();
  cl.a.with([](auto& k) { k.write_error = WireError::fenced(FenceReason::StaleEpoch, 8, 5); });
  cl.b.stall();
  cl.c.stall();
  auto write = std::async(std::launch::async, [&] { return store->write(cl.handle(), 0, blocks_of(1, 1)); });
  const bool ended = write.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  cl.b.release();
  cl.c.release();
  ASSERT_TRUE(ended) << "the write waited for the stalled replicas";
  auto r = write.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorErrorKind::Fenced);
  store->quiesce_background();
  EXPECT_EQ(store->needs_repair_count(), 0u);
  // The late successes change nothing; the next write goes to all three again.
  cl.a.with([](auto& k) { k.write_error.reset(); });
  EXPECT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 2)).has_value());
}

TEST(NetworkChunkStore, FlushDependsOnExactlyTheUnflushedWrites) {
  Cluster cl;
  auto store = cl.built_and_open();
  ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 1)).has_value());
  ASSERT_TRUE(store->write_unwritten(cl.handle(), 1, blocks_of(1, 1)).has_value());
  ASSERT_TRUE(store->flush(cl.handle(), 1, 7).has_value());
  ASSERT_TRUE(store->flush(cl.handle(), 2, 7).has_value());
  store->quiesce_background();
  auto writes = cl.a.received_of<Write>();
  auto unwritten = cl.a.received_of<WriteUnwritten>();
  auto flushes = cl.a.received_of<Flush>();
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_EQ(flushes[0].deps, (std::vector<JobId>{writes[0].job, unwritten[0].job}));
  EXPECT_EQ(flushes[0].flush_number, 1u);
  EXPECT_EQ(flushes[0].generation, 7u);
  EXPECT_EQ(flushes[0].epoch, 1u);
  EXPECT_FALSE(flushes[0].snapshot.has_value());
  EXPECT_TRUE(flushes[1].deps.empty());
  // A failed flush keeps its dependencies for the next one.
  ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 2)).has_value());
  for (auto* n : {&cl.a, &cl.b}) n->with([](auto& k) { k.flush_error = WireError::io("sync failed"); });
  auto failed = store->flush(cl.handle(), 3, 7);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().find("flush quorum not met") != std::string::npos);
  store->quiesce_background();
  // A and B are marked now; C alone cannot make a quorum but still hears the dependency.
  EXPECT_FALSE(store->flush(cl.handle(), 4, 7).has_value());
  auto c_flushes = cl.c.received_of<Flush>();
  EXPECT_EQ(c_flushes.back().deps, std::vector<JobId>{cl.c.received_of<Write>().back().job});
}

TEST(NetworkChunkStore, DepGatedFlushRepliesAreNeitherCountedNorMarked) {
  Cluster cl;
  auto store = cl.built_and_open();
  ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 1)).has_value());
  for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.gate_everything = true; });
  auto r = store->flush(cl.handle(), 1, 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("io error: flush quorum not met for chunk {}: 0/3 acked, need 2", cl.chunk(0).to_string()));
  store->quiesce_background();
  EXPECT_EQ(store->needs_repair_count(), 0u);
}

TEST(NetworkChunkStore, CheckpointCarriesTheSnapshotAndItsOwnName) {
  Cluster cl;
  auto store = cl.built_and_open();
  auto snap = kovra::Uuid::v4();
  ASSERT_TRUE(store->checkpoint(cl.handle(), 3, 7, kovra::stor::SnapId(snap)).has_value());
  store->quiesce_background();
  auto b_flushes = cl.b.received_of<Flush>();
  ASSERT_FALSE(b_flushes.empty());
  EXPECT_EQ(b_flushes.back().snapshot, snap);
  for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.flush_error = WireError::io("x"); });
  auto r = store->checkpoint(cl.handle(), 4, 7, kovra::stor::SnapId(snap));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("io error: checkpoint quorum not met")) << r.error().message();
}

// A checkpoint returns only once every replica has answered it, not at the majority: a backup
// reads the checkpoint from one replica right after, and must not find that replica still
// taking it (or about to fail it). A late failure is marked by the time the checkpoint returns.
TEST(NetworkChunkStore, ACheckpointReturnsOnceEveryReplicaHasAnsweredIt) {
  struct Case {
    const char* name;
    std::optional<WireError> late;  // the late replica's answer; none: it takes the checkpoint
    bool marked;
  };
  const Case cases[] = {
      {"the late replica succeeds", std::nullopt, false},
      {"the late replica fails", WireError::io("No such file or directory"), true},
      // A fence after the majority changes nothing, as when the collector drains it.
      {"the late replica is fenced", WireError::fenced(FenceReason::StaleGeneration, 9, 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool late_fails = c.marked;
    Cluster cl;
    auto store = cl.built_and_open();
    ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 1)).has_value());
    store->quiesce_background();
    if (c.late) cl.c.with([&](auto& k) { k.flush_error = *c.late; });
    cl.c.stall();
    auto snap = kovra::stor::SnapId(kovra::Uuid::v4());
    auto taken = std::async(std::launch::async, [&] { return store->checkpoint(cl.handle(), 2, 7, snap); });
    // A and B have the checkpoint (and answer it at once); C holds its answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((cl.a.flushes().empty() || cl.b.flushes().empty() || cl.c.flushes().empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(cl.c.flushes().empty());
    // With the majority in, a checkpoint that returned early would be back well within this.
    const bool returned_early = taken.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    cl.c.release();
    EXPECT_FALSE(returned_early) << "the checkpoint returned while a replica still held its answer";
    auto r = taken.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // No quiesce: the late answer was taken before the checkpoint returned.
    EXPECT_EQ(store->is_marked(cl.chunk(0), cl.c.addr()), late_fails);
    EXPECT_FALSE(store->is_marked(cl.chunk(0), cl.a.addr()));
    store->quiesce_background();
    EXPECT_EQ(store->needs_repair_count(), late_fails ? 1u : 0u);
  }
}

// A node that already holds the checkpoint at another flush refuses to take it again after its
// flush has completed: the checkpoint fails without a majority, but no replica is marked, and the
// volume keeps writing and flushing. Any other failure of a checkpoint marks the replica.
TEST(NetworkChunkStore, ARefusedReTakeFailsTheCheckpointButMarksNoReplica) {
  struct Case {
    const char* name;
    WireError error;
    size_t marked;
  };
  const Case cases[] = {
      {"refused re-take",
       WireError::bad_request("checkpoint 1 on chunk 2 is frozen at flush 3; refusing to re-take it at flush 4 — a "
                              "checkpoint is immutable (ADR-0058 D3). Delete it first if it is no longer wanted."),
       0},
      {"torn checkpoint",
       WireError::bad_request("checkpoint 1 on chunk 2 already has a reflink dir with no boundary witness (an "
                              "interrupted take, or one from before the witness existed); refusing to re-take over it. "
                              "Delete it and take again."),
       0},
      {"other bad request", WireError::bad_request("something else"), 3},
      {"io error", WireError::io("disk gone"), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cluster cl;
    auto store = cl.built_and_open();
    auto snap = kovra::stor::SnapId(kovra::Uuid::v4());
    ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(1, 1)).has_value());
    for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([&](auto& k) { k.flush_error = c.error; });
    auto r = store->checkpoint(cl.handle(), 4, 7, snap);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("io error: checkpoint quorum not met")) << r.error().message();
    store->quiesce_background();
    EXPECT_EQ(store->needs_repair_count(), c.marked);
    for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.flush_error.reset(); });
    EXPECT_EQ(store->write(cl.handle(), 1, blocks_of(1, 2)).has_value(), c.marked == 0);
    EXPECT_EQ(store->flush(cl.handle(), 5, 7).has_value(), c.marked == 0);
  }
}

TEST(NetworkChunkStore, ToWireHashesEveryBlockAndPassesContextsThrough) {
  kovra::stor::EncCtx enc{};
  enc[0] = 1;
  enc[27] = 2;
  std::vector<BlockWithCtx> blocks{BlockWithCtx{std::vector<uint8_t>(4096, 0), kovra::stor::EncCtx{}},
                                   BlockWithCtx{std::vector<uint8_t>(4096, 9), enc}};
  auto [data, ctxs] = NetworkChunkStore::to_wire(blocks);
  ASSERT_EQ(data.size(), 8192u);
  std::vector<uint8_t> zeros(4096, 0);
  EXPECT_EQ(ctxs[0].hash, kovra::crc32c(zeros.data(), zeros.size()));
  EXPECT_FALSE(ctxs[0].enc.has_value());
  ASSERT_TRUE(ctxs[1].enc.has_value());
  EXPECT_EQ(ctxs[1].enc->nonce[0], 1);
  EXPECT_EQ(ctxs[1].enc->tag[15], 2);
}

TEST(NetworkChunkStore, ReadsRotateOverReplicasAndReadAroundCorruption) {
  Cluster cl;
  auto store = cl.built_and_open();
  ASSERT_TRUE(store->write(cl.handle(), 0, blocks_of(2, 5)).has_value());
  store->quiesce_background();
  // Round robin: three reads reach three different replicas.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->read(cl.handle(), 0, 2).has_value());
  for (auto* n : {&cl.a, &cl.b, &cl.c}) EXPECT_EQ(n->received_of<Read>().size(), 1u);
  // B starts returning damaged blocks: read around it, mark it, skip it afterwards.
  cl.b.with([](auto& k) { k.corrupt_reads = true; });
  for (int i = 0; i < 6; ++i) {
    auto r = store->read(cl.handle(), 0, 3);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)[1].data, std::vector<uint8_t>(4096, 6));
    EXPECT_FALSE((*r)[2].written());  // Empty: zeros whatever bytes came with it
    EXPECT_EQ((*r)[2].data, std::vector<uint8_t>(4096, 0));
  }
  EXPECT_TRUE(store->is_marked(cl.chunk(0), cl.b.addr()));
  EXPECT_EQ(cl.b.received_of<Read>().size(), 2u);  // the round-robin read of before and one damaged read
}

// A long read is split over the replicas that can serve it, a part from each, all asked at once;
// a part that fails leaves the whole read to one replica at a time, which reads around it.
TEST(NetworkChunkStore, LongReadsAreSpreadOverTheReplicas) {
  struct Case {
    const char* name;
    uint32_t count;
    std::function<void(Cluster&)> setup;
    size_t reads;  // Read requests in all
    std::vector<uint32_t> parts;  // block counts of the parts, in block order; empty: not spread
    std::optional<StorErrorKind> error;
  } cases[] = {
      {"three healthy replicas", 96, [](Cluster&) {}, 3, {32, 32, 32}, std::nullopt},
      {"uneven parts", 100, [](Cluster&) {}, 3, {34, 33, 33}, std::nullopt},
      {"too short to spread", 63, [](Cluster&) {}, 1, {}, std::nullopt},
      {"a part fails its hash", 96, [](Cluster& cl) { cl.b.with([](auto& k) { k.corrupt_reads = true; }); }, 4, {},
       std::nullopt},
      {"a marked replica is left out", 96,
       [](Cluster& cl) {
         cl.b.with([](auto& k) { k.corrupt_reads = true; });
         (void)cl.store->read(cl.handle(), 0, 1);  // cursor 0: A
         (void)cl.store->read(cl.handle(), 0, 1);  // B: marked
       },
       2, {48, 48}, std::nullopt},
      {"a fenced part ends the read", 96,
       [](Cluster& cl) { cl.c.with([](auto& k) { k.read_error = WireError::fenced(FenceReason::StaleEpoch, 1, 2); }); },
       3, {}, StorErrorKind::Fenced},
      {"a gated part", 96, [](Cluster& cl) { cl.a.with([](auto& k) { k.gate_reads_on = 5; }); }, 4, {}, std::nullopt},
      {"a replica whose connection died is left out", 96,
       [](Cluster& cl) {
         cl.c.hang_up();
         for (int i = 0; i < 4000 && cl.store->replica_health()->reachable_replicas != 2; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         ASSERT_EQ(cl.store->replica_health()->reachable_replicas, 2u);
       },
       2, {48, 48}, std::nullopt},
      {"a part fails its hash and nobody else can read", 96,
       [](Cluster& cl) {
         cl.b.with([](auto& k) { k.corrupt_reads = true; });
         for (auto* n : {&cl.a, &cl.c}) n->with([](auto& k) { k.read_error = WireError::io("unreadable"); });
       },
       5, {}, StorErrorKind::Corruption},
  };
  for (const Case& c : cases) {
    Cluster cl;
    cl.store = cl.built_and_open();
    ASSERT_TRUE(cl.store->write(cl.handle(), 0, blocks_of(100, 1)).has_value());
    cl.store->quiesce_background();
    c.setup(cl);
    auto reads_before = [&] {
      size_t n = 0;
      for (auto* node : {&cl.a, &cl.b, &cl.c}) n += node->received_of<Read>().size();
      return n;
    };
    const size_t before = reads_before();
    auto r = cl.store->read(cl.handle(), 0, c.count);
    EXPECT_EQ(reads_before() - before, c.reads) << c.name;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), *c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    ASSERT_EQ(r->size(), c.count) << c.name;
    for (uint32_t i = 0; i < c.count; ++i)
      EXPECT_EQ((*r)[i].data, std::vector<uint8_t>(4096, static_cast<uint8_t>(1 + i))) << c.name << " block " << i;
    if (c.parts.empty()) continue;
    // The parts, whichever replica served each, cover the range in order.
    std::vector<std::pair<uint64_t, uint32_t>> asked;
    for (auto* node : {&cl.a, &cl.b, &cl.c}) {
      for (const auto& read : node->received_of<Read>())
        if (read.count >= 32) asked.emplace_back(read.start_block, read.count);
    }
    std::sort(asked.begin(), asked.end());
    std::vector<std::pair<uint64_t, uint32_t>> want;
    uint64_t at = 0;
    for (uint32_t n : c.parts) {
      want.emplace_back(at, n);
      at += n;
    }
    EXPECT_EQ(asked, want) << c.name;
  }
}

TEST(NetworkChunkStore, ReadFailureModes) {
  {  // A fenced answer ends the read without asking anyone else.
    Cluster cl;
    auto store = cl.built_and_open();
    for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.read_error = WireError::fenced(FenceReason::StaleEpoch, 1, 2); });
    auto r = store->read(cl.handle(), 0, 1);
    EXPECT_EQ(r.error().kind(), StorErrorKind::Fenced);
    EXPECT_EQ(cl.a.received_of<Read>().size() + cl.b.received_of<Read>().size() + cl.c.received_of<Read>().size(), 1u);
  }
  {  // Every replica reporting corruption: Corruption at extent start >> 14, all marked.
    Cluster cl;
    auto store = cl.built_and_open();
    for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.read_error = WireError::corruption("bad block"); });
    auto r = store->read(cl.handle(), 40000, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorErrorKind::Corruption);
    EXPECT_EQ(r.error().extent(), 2u);
    EXPECT_EQ(r.error().block(), 40000u);
    EXPECT_EQ(store->needs_repair_count(), 3u);
    r = store->read(cl.handle(), 0, 1);  // nobody left to ask
    EXPECT_EQ(r.error().message(), fmt::format("invalid argument: chunk {} has no replicas", cl.chunk(0).to_string()));
  }
  {  // One replica gated, the next reporting corruption: the pass ends in Corruption.
    Cluster cl;
    auto store = cl.built_and_open();
    cl.a.with([](auto& k) { k.gate_reads_on = 5; });
    cl.b.with([](auto& k) { k.read_error = WireError::corruption("bad block"); });
    cl.c.with([](auto& k) { k.read_error = WireError::io("unreadable"); });
    auto r = store->read(cl.handle(), 0, 1);  // cursor 0: A, B, C
    EXPECT_EQ(r.error().kind(), StorErrorKind::Corruption);
    EXPECT_EQ(cl.a.received_of<Read>().size(), 1u);
  }
  {  // A data tail shorter than the blocks it describes ends the read at once.
    Cluster cl;
    auto store = cl.built_and_open();
    for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.short_payload = true; });
    auto r = store->read(cl.handle(), 0, 1);
    EXPECT_EQ(r.error().message(), "invalid argument: read payload 0 bytes != 1 blocks of 4096 bytes");
    EXPECT_EQ(store->needs_repair_count(), 0u);
  }
}

TEST(NetworkChunkStore, ReadGatedOnEveryReplicaGivesUpAfter1024Passes) {
  Cluster cl;
  auto store = cl.built_and_open();
  for (auto* n : {&cl.a, &cl.b, &cl.c}) n->with([](auto& k) { k.gate_reads_on = 77; });
  auto r = store->read(cl.handle(), 0, 1);
  ASSERT_FALSE(r.has_value());
  // Cursor 0 .. 1023: the last pass starts at 1023 % 3 = 0 and ends on the third replica.
  EXPECT_EQ(r.error().message(), fmt::format("io error: read dep-gated on every replica (last: job 77 on {}, attempt 1023)",
                                             cl.c.addr().to_string()));
  EXPECT_EQ(cl.a.received_of<Read>().size(), 1024u);
  EXPECT_EQ(store->needs_repair_count(), 0u);
}

TEST(NetworkChunkStore, OtherOperationsAnswerWithTheirFixedTexts) {
  Cluster cl;
  auto store = cl.built_and_open();
  auto other = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
  kovra::stor::ChunkHandle h{other, 0};
  kovra::stor::SnapId snap(kovra::Uuid::v4());
  auto text = [](const auto& r) { return r.error().message(); };
  const std::string p = "operation not supported by this store: ";
  EXPECT_EQ(text(store->delete_chunk(other)), p + "delete over the network is a later milestone (chunk reclaim is the node's job — M5/M6)");
  EXPECT_EQ(text(store->discard(h, 0, 1)), p + "discard/trim is not on the wire yet");
  EXPECT_EQ(text(store->read_for_repair(h, 0)), p + "extent repair travels the node↔node repair side channel (M3)");
  EXPECT_EQ(text(store->write_repair(h, 0, {})), p + "extent repair travels the node↔node repair side channel (M3)");
  EXPECT_EQ(text(store->snapshot(h, snap, 1)), p + "snapshot over the network is a later milestone (M5)");
  EXPECT_EQ(text(store->open_snapshot(other, snap)), p + "snapshot over the network is a later milestone (M5)");
  EXPECT_EQ(text(store->delete_snapshot(other, snap)), p + "snapshot over the network is a later milestone (M5)");
  EXPECT_EQ(text(store->restore_snapshot(other, snap)),
            p + "in-place checkpoint rollback is a local-engine operation (a replicated chunk-set needs the all-replica barrier — M5)");
  EXPECT_EQ(text(store->clone(other, snap, other)), p + "clone over the network is a later milestone (read-through clone — M5)");
  EXPECT_EQ(text(store->extent_commit_seqs(h)), p + "extent commit-seqs are a Downstairs-local backup query, not on the wire");
  EXPECT_EQ(text(store->usage(h)), p + "usage over the network is a later milestone");
  EXPECT_EQ(text(store->scrub(h)), p + "scrub over the network is a later milestone");
  EXPECT_TRUE(store->create(cl.chunk(0), 1).has_value());
  EXPECT_EQ(text(store->create(other, 1)),
            fmt::format("invalid argument: chunk {} is not part of volume {}", other.to_string(), cl.volume.to_string()));
}

TEST(NetworkChunkStore, ExtentVersionsAskTheFirstReplica) {
  Cluster cl(2);
  cl.a.with([](auto& k) {
    k.gens = {1, 2};
    k.flushes = {3, 4};
    k.fingerprints = {5};
  });
  auto store = cl.built_and_open();
  auto v = store->extent_versions(cl.handle()).value();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], (kovra::stor::ExtentVersion{1, 2, 4, 0, false}));
  // Chunk 1 was never opened on A.
  EXPECT_EQ(store->extent_versions(cl.handle(1)).error().message(),
            fmt::format("invalid argument: chunk {} not open on {}", cl.chunk(1).to_string(), cl.a.addr().to_string()));
  // A reply that lists fewer flush numbers than generations is refused, not read past.
  cl.a.with([](auto& k) { k.flushes = {3}; });
  EXPECT_EQ(store->extent_versions(cl.handle()).error().kind(), StorErrorKind::Io);
}

}  // namespace
}  // namespace kovra::stor_agent
