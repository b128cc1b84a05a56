// The replica server's request handling over a real chunk store: sessions, fencing,
// jobs and their dependencies, checksums, reads, flushes and checkpoints.
#include "kovra/stor_node/transport/downstairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/cold_restore_marker.h"
#include "kovra/stor/testing/sim_backend.h"
#include "kovra/testing/xfs.h"
#include "node_test_util.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using namespace testing;

// Calls a Downstairs directly, without a socket: each SessionState stands for one connection, and
// handle turns a request into its replies. A test's connections share the registry and the store
// directory, so fencing and open counts can be checked across them. The helpers send one request,
// expect one reply of the matching type and return the part a test needs. On a wrong type they
// record a failure and return a default value, so the test goes on.
class DownstairsTest : public ::testing::Test {
 protected:
  void SetUp() override { make(dir_.path()); }

  // Replaces the registry and the server together, so a test can move to another directory;
  // CheckpointAtFlush does so to get onto XFS. Sessions opened before the call belong to the old
  // pair and must not be used with the new one.
  void make(const std::filesystem::path& store_dir) {
    store_dir_ = store_dir;
    registry_ = std::make_shared<ChunkRegistry>();
    // The address is the node's own repair address: the greeting reports it, and a repair that
    // names it as its source is refused.
    ds_ = std::make_unique<Downstairs>(store_dir, *SocketAddr::parse("0.0.0.0:50057"), open_store(store_dir), registry_);
  }

  Message one(SessionState& s, Message m) {
    auto replies = ds_->handle(s, std::move(m));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Message() : replies[0];
  }

  // A second open on the same SessionState adds a session and leaves the first in place. Tests
  // that are not about fencing use the default pair (1, 1).
  SessionId open(SessionState& s, uint64_t gen = 1, uint64_t epoch = 1, uint32_t idx = 0, bool read_only = false) {
    Message r = one(s, open_req(volume_, idx, gen, epoch, 1, read_only));
    const auto* opened = r.get_if<ChunkOpened>();
    EXPECT_TRUE(opened) << r.debug_string();
    return opened ? opened->session : SessionId{~0u};
  }

  // The test picks the job numbers itself. deps names jobs that must already have succeeded in the
  // same session, otherwise the write is answered as gated.
  Outcome write(SessionState& s, SessionId sid, uint64_t job, uint64_t start, const std::vector<uint8_t>& bytes,
                std::vector<JobId> deps = {}) {
    Message r = one(s, make_write(sid, job, start, bytes, std::move(deps)));
    const auto* ack = r.get_if<WriteAck>();
    EXPECT_TRUE(ack) << r.debug_string();
    return ack ? ack->result : Outcome();
  }

  ReadAck read(SessionState& s, SessionId sid, uint64_t job, uint64_t start, uint32_t count,
               std::vector<JobId> deps = {}) {
    Message r = one(s, Read{sid, JobId{job}, std::move(deps), start, count});
    const auto* ack = r.get_if<ReadAck>();
    EXPECT_TRUE(ack) << r.debug_string();
    return ack ? *ack : ReadAck{};
  }

  // The extent limit, the last field, is left unset here. A test that needs one builds the Flush
  // itself.
  Outcome flush(SessionState& s, SessionId sid, uint64_t job, uint64_t flush_number,
                std::optional<kovra::Uuid> snapshot = std::nullopt, std::vector<JobId> deps = {}) {
    Message r =
        one(s, kovra::stor_wire::Flush{sid, JobId{job}, std::move(deps), flush_number, 1, 1, snapshot, std::nullopt});
    const auto* ack = r.get_if<FlushAck>();
    EXPECT_TRUE(ack) << r.debug_string();
    return ack ? ack->result : Outcome();
  }

  kovra::ChunkId chunk(uint32_t idx = 0) const { return kovra::ChunkId::of(volume_, idx); }

  TempDir dir_;
  std::filesystem::path store_dir_;
  kovra::Uuid volume_ = kovra::Uuid::v4();
  std::shared_ptr<ChunkRegistry> registry_;
  std::unique_ptr<Downstairs> ds_;
};

TEST_F(DownstairsTest, GreetingAndPing) {
  SessionState s;
  // Version 2 is answered with the same version and the repair address. Version 3 is turned down
  // with the number that would have been accepted.
  EXPECT_EQ(one(s, Hello{2, kovra::Uuid::v4(), kovra::Uuid::v4()}),
            Message(HelloAck{2, *SocketAddr::parse("0.0.0.0:50057")}));
  EXPECT_EQ(one(s, Hello{3, {}, {}}), Message(VersionMismatch{2}));
  EXPECT_EQ(one(s, Ping{}), Message(Pong{}));
  // Replies and repair messages are not served on this channel: no answer at all.
  for (Message m : {Message(Pong{}), Message(RepairReadRequest{}), Message(CheckpointDrop{}), Message(ExtentClose{}),
                    Message(WriteAck{})})
    EXPECT_TRUE(ds_->handle(s, m).empty()) << m.name();
}

TEST_F(DownstairsTest, SessionsAreNumberedPerConnection) {
  SessionState a, b;
  // Numbering starts at 0 on each connection, so 0 names different sessions on a and b, while the
  // registry counts all three opens of the chunk together.
  EXPECT_EQ(open(a).value, 0u);
  EXPECT_EQ(open(a).value, 1u);
  EXPECT_EQ(open(b).value, 0u);
  EXPECT_EQ(registry_->open_count(chunk()), 3u);
  EXPECT_EQ(a.sessions.at(0).chunk, chunk()) << "the chunk id derives from volume and index";
  EXPECT_FALSE(std::filesystem::exists(store_dir_ / chunk().to_string())) << "opening creates nothing on disk";
}

TEST_F(DownstairsTest, NewerEpochFencesTheOlderConnection) {
  SessionState a, b;
  SessionId sa = open(a, 5, 1);
  SessionId sb = open(b, 5, 2);
  // The open on b moved the chunk's pair from (5, 1) to (5, 2). The session on a is still open but
  // fails at its next request, and the error carries the newer pair.
  auto r = write(a, sa, 1, 0, pattern(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WireError::fenced(FenceReason::StaleEpoch, 5, 2));
  EXPECT_FALSE(a.sessions.at(sa.value).jobs.contains(1)) << "a fenced request leaves no job entry";
  // Job number 1 can be used here as well, because jobs are recorded per session.
  EXPECT_TRUE(write(b, sb, 1, 0, pattern(1, 1)));
  // A fenced session can always be closed, and its count goes.
  EXPECT_EQ(one(a, CloseChunk{sa}), Message(CloseChunkAck{sa}));
  EXPECT_EQ(registry_->open_count(chunk()), 1u);
}

TEST_F(DownstairsTest, StaleOpensAreRefusedWithoutCounting) {
  SessionState s;
  open(s, 5, 1);
  // Generation 4 is behind 5, so the higher epoch 9 does not help. No session exists to name in
  // the refusal, so it carries the request's own number, 77.
  Message r = one(s, open_req(volume_, 0, 4, 9, 77));
  EXPECT_EQ(r, Message(ChunkFenced{77, WireError::fenced(FenceReason::StaleGeneration, 5, 1)}));
  EXPECT_EQ(registry_->open_count(chunk()), 1u);
  EXPECT_EQ(s.sessions.size(), 1u);
}

// An open refused for a claim says what holds the chunk; the attempt is not counted, and the
// same open passes once the claim is gone.
TEST_F(DownstairsTest, ClaimedChunkRefusesOpensNamingTheClaim) {
  const std::string c = "chunk " + chunk().to_string();
  const std::pair<ClaimKind, std::string> cases[] = {
      {ClaimKind::Rollback,
       c + " is being rolled back to a checkpoint on this node — refusing to open it until the rollback completes"},
      {ClaimKind::Checkpoint,
       c + " is being checkpointed on this node — refusing to open it until the checkpoint is taken"},
      {ClaimKind::Reclaim, c + " is being reclaimed on this node (the keep-set no longer names it) — refusing to "
                               "open it until the reclaim completes"},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(registry_->try_claim_exclusive(chunk(), kind));
    SessionState s;
    Message r = one(s, open_req(volume_, 0, 1, 1, 9));
    // A claim is reported in the same reply type as a stale pair, but the error inside is a bad
    // request, since no newer pair caused it.
    EXPECT_EQ(r, Message(ChunkFenced{9, WireError::bad_request(text)}));
    registry_->release_exclusive(chunk());
    EXPECT_FALSE(registry_->is_open(chunk()));
    SessionId sid = open(s);
    EXPECT_EQ(registry_->open_count(chunk()), 1u);
    // The session has to be closed before the next round, because an open chunk cannot be claimed.
    EXPECT_EQ(one(s, CloseChunk{sid}), Message(CloseChunkAck{sid}));
  }
}

// What a cold restore has not finished (the chunk with its marker) is no replica: every request
// of a session that would use it is refused, saying the chunk is being restored, and the marker
// stays; once the restore removes it, the same session uses the chunk.
TEST_F(DownstairsTest, AMarkedChunkIsRefusedToSessionsUntilItsRestoreEnds) {
  auto marker = [&] { return has_cold_restore_marker(store_dir_, chunk()); };
  SessionState s;
  SessionId sid = open(s);
  ASSERT_TRUE(write(s, sid, 1, 0, pattern(1, 1)));
  ASSERT_TRUE(flush(s, sid, 2, 1));
  // The first session ends before the marker is written, so the refusals below all meet a session
  // opened while the marker was there. The open itself passes; the marker stops the requests that
  // follow.
  EXPECT_EQ(one(s, CloseChunk{sid}), Message(CloseChunkAck{sid}));
  ASSERT_TRUE(write_cold_restore_marker(store_dir_, chunk()));
  sid = open(s);
  auto restoring = [](const WireError& e) { return e.to_string().find("is being restored from its peers") != std::string::npos; };
  auto versions = one(s, ExtentVersionsPlease{sid});
  ASSERT_TRUE(versions.is<ErrorReport>()) << versions.debug_string();
  EXPECT_TRUE(restoring(versions.get_if<ErrorReport>()->error)) << versions.debug_string();
  auto r = read(s, sid, 3, 0, 1);
  EXPECT_FALSE(r.result.has_value());
  auto w = write(s, sid, 4, 1, pattern(1, 2));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(restoring(w.error())) << w.error().to_string();
  auto f = flush(s, sid, 5, 2);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(restoring(f.error())) << f.error().to_string();
  EXPECT_TRUE(marker());
  ASSERT_TRUE(clear_cold_restore_marker(store_dir_, chunk()));
  // Block 0 still holds what was flushed before the marker, untouched by the refused write and
  // flush. No new open was needed after the marker went.
  EXPECT_EQ(read(s, sid, 6, 0, 1).data, Bytes::copy_of(pattern(1, 1)));
  EXPECT_EQ(one(s, CloseChunk{sid}), Message(CloseChunkAck{sid}));
}

// A chunk this node holds no copy of, though its keep-set names it, answers zeros and says that
// they show no history.
TEST_F(DownstairsTest, AnAbsentChunkTheKeepSetNamesSaysItHoldsNoCopy) {
  // An empty peer list is enough, since it is the chunk's presence in the keep-set that matters.
  // In AbsentChunkReadsAsEmpty no keep-set names the chunk, and the same request leaves lacks
  // unset.
  registry_->set_repair_peers({{chunk(), {}}});
  SessionState s;
  SessionId sid = open(s);
  auto versions = one(s, ExtentVersionsPlease{sid});
  const auto* v = versions.get_if<ExtentVersions>();
  ASSERT_NE(v, nullptr) << versions.debug_string();
  EXPECT_TRUE(std::ranges::all_of(v->flushes, [](uint64_t f) { return f == 0; }));
  ASSERT_TRUE(v->lacks.value);
  EXPECT_NE(v->lacks.value->find("holds no copy of chunk " + chunk().to_string()), std::string::npos);
  // One write is enough to give the node a copy, so lacks is gone in the next answer although
  // nothing has been flushed.
  ASSERT_TRUE(write(s, sid, 1, 0, pattern(1, 1)));
  versions = one(s, ExtentVersionsPlease{sid});
  ASSERT_TRUE(versions.is<ExtentVersions>());
  EXPECT_FALSE(versions.get_if<ExtentVersions>()->lacks.value);
}

TEST_F(DownstairsTest, CloseTwiceReleasesOnce) {
  SessionState s;
  SessionId a = open(s);
  open(s);
  EXPECT_EQ(one(s, CloseChunk{a}), Message(CloseChunkAck{a}));
  // The repeated close is answered like the first, but it must not take a second count: the count
  // went from 2 to 1, and that 1 belongs to the other session.
  EXPECT_EQ(one(s, CloseChunk{a}), Message(CloseChunkAck{a}));
  EXPECT_EQ(registry_->open_count(chunk()), 1u);
}

TEST_F(DownstairsTest, UnknownSessionAnswersNotOpen) {
  SessionState s;
  EXPECT_EQ(write(s, SessionId{4}, 1, 0, pattern(1, 0)).error(), WireError::not_open());
  // This request has no job number and its own reply has no place for an error, so the answer is
  // an ErrorReport with job 0. The write and the barrier report the error in their usual acks.
  EXPECT_EQ(one(s, ExtentVersionsPlease{SessionId{4}}), Message(ErrorReport{SessionId{4}, JobId{0}, WireError::not_open()}));
  EXPECT_EQ(one(s, Barrier{SessionId{4}, JobId{2}, {}}),
            Message(BarrierAck{SessionId{4}, JobId{2}, std::unexpected(WireError::not_open())}));
}

TEST_F(DownstairsTest, DependenciesGateTransitively) {
  SessionState s;
  SessionId sid = open(s);
  // Job 7 fails (its payload is short), so everything after it that depends on it is gated.
  Write bad = make_write(sid, 7, 0, pattern(2, 1));
  // The message still announces two blocks, with a hash for each, but now carries the bytes of
  // one.
  bad.data = Bytes::copy_of(pattern(1, 1));
  Message r = one(s, bad);
  EXPECT_EQ(r.get_if<WriteAck>()->result.error(), WireError::bad_request("payload 4096 bytes != 2 blocks × 4096"));
  // Each answer names the direct dependency, so job 8 is gated by 7 and the barrier by 8. The
  // failure travels on because a gated job does not count as succeeded either.
  EXPECT_EQ(write(s, sid, 8, 0, pattern(1, 2), {JobId{7}}).error(), WireError::dep_gated(JobId{7}));
  EXPECT_EQ(one(s, Barrier{sid, JobId{9}, {JobId{8}}}),
            Message(BarrierAck{sid, JobId{9}, std::unexpected(WireError::dep_gated(JobId{8}))}));
  // Job 3 was never seen and job 9 was gated. Either would stop the read, and the first one in the
  // list is named; an unknown job counts as unsatisfied, not as done.
  EXPECT_EQ(read(s, sid, 10, 0, 1, {JobId{3}, JobId{9}}).result.error(), WireError::dep_gated(JobId{3}));
  // Satisfied dependencies pass.
  EXPECT_TRUE(write(s, sid, 11, 0, pattern(1, 2)));
  EXPECT_TRUE(write(s, sid, 12, 1, pattern(1, 3), {JobId{11}}));
}

TEST_F(DownstairsTest, BadBlockHashWritesNothing) {
  SessionState s;
  SessionId sid = open(s);
  Write w = make_write(sid, 1, 10, pattern(3, 4));
  // Only the third block's hash is spoiled, yet the two sound blocks before it must not land, so
  // all hashes have to be checked before the first block is written.
  w.ctxs[2].hash ^= 1;
  Message r = one(s, w);
  EXPECT_EQ(r.get_if<WriteAck>()->result.error(),
            WireError::corruption("block 2 failed the end-to-end wire hash (in-transit corruption)"));
  ReadAck back = read(s, sid, 2, 10, 3);
  ASSERT_TRUE(back.result);
  EXPECT_EQ(*back.result, std::vector<ReadCtx>(3, ReadCtx::empty())) << "no block of the refused write landed";
  // A zero hash skips the check, whatever the block holds.
  Write unchecked = make_write(sid, 3, 10, pattern(1, 5));
  unchecked.ctxs[0].hash = 0;
  EXPECT_EQ(one(s, unchecked), Message(WriteAck{sid, JobId{3}, {}}));
}

TEST_F(DownstairsTest, WrittenBlocksReadBackWithTheirHash) {
  SessionState s;
  SessionId sid = open(s);
  auto bytes = pattern(2, 6);
  ASSERT_TRUE(write(s, sid, 1, 100, bytes));
  // Blocks 99 to 102 are read around the written 100 and 101, so the contexts come back as empty,
  // two hashes, empty. A written block's hash is the CRC-32C of its own 4096 bytes.
  ReadAck back = read(s, sid, 2, 99, 4);
  ASSERT_TRUE(back.result) << back.result.error().to_string();
  ASSERT_EQ(back.data.size(), 4 * kBlockSize);
  EXPECT_EQ((*back.result)[0], ReadCtx::empty());
  EXPECT_EQ((*back.result)[1], ReadCtx::plain(kovra::crc32c(bytes.data(), kBlockSize)));
  EXPECT_EQ((*back.result)[2], ReadCtx::plain(kovra::crc32c(bytes.data() + kBlockSize, kBlockSize)));
  EXPECT_EQ((*back.result)[3], ReadCtx::empty());
  EXPECT_EQ(0, std::memcmp(back.data.data() + kBlockSize, bytes.data(), bytes.size()));
  // WriteUnwritten keeps written blocks and fills the rest.
  Message wu = one(s, [&] {
    // Building a Write first and taking over its fields gives the WriteUnwritten the block hashes
    // that make_write has computed.
    Write w = make_write(sid, 3, 100, pattern(3, 9));
    return WriteUnwritten{w.session, w.job, w.deps, w.start_block, w.ctxs, w.data};
  }());
  EXPECT_EQ(wu, Message(WriteAck{sid, JobId{3}, {}}));
  ReadAck after = read(s, sid, 4, 100, 3);
  EXPECT_EQ(0, std::memcmp(after.data.data(), bytes.data(), bytes.size()));
  // Block 102 was the only unwritten one. It takes the third block of the new payload, the one at
  // its own offset, and not the first block that was left over.
  EXPECT_EQ(0, std::memcmp(after.data.data() + 2 * kBlockSize, pattern(3, 9).data() + 2 * kBlockSize, kBlockSize));
}

// Each reply is the write answer `want` gives in its place: the job and its error, or success.
void expect_write_acks(const std::vector<Message>& replies,
                       const std::vector<std::pair<uint64_t, std::optional<WireError>>>& want) {
  // A wrong count ends this helper before it can index past the replies. The calling test still
  // goes on, since ASSERT returns only from the function it stands in.
  ASSERT_EQ(replies.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto* ack = replies[i].get_if<WriteAck>();
    ASSERT_NE(ack, nullptr) << replies[i].debug_string();
    EXPECT_EQ(ack->job.value, want[i].first);
    if (want[i].second) EXPECT_EQ(ack->result.error(), *want[i].second) << "job " << want[i].first;
    else EXPECT_TRUE(ack->result) << "job " << want[i].first << ": " << ack->result.error().to_string();
  }
}

// Writes received together are handled as one batch: each job is answered exactly once, in the
// order received, with the answer it would get alone; a later write of the same block wins, and
// a write that names an earlier write of the batch is not batched with it.
TEST_F(DownstairsTest, BatchedWritesAnswerEachJobOnceInOrder) {
  SessionState s;
  SessionId sid = open(s);
  // The hash is spoiled for one write of the batch alone. Its neighbours must still succeed,
  // because each write is judged by itself.
  Write bad_hash = make_write(sid, 3, 20, pattern(1, 3));
  bad_hash.ctxs[0].hash ^= 1;
  Write short_payload = make_write(sid, 6, 30, pattern(2, 6));
  short_payload.data = Bytes::copy_of(pattern(1, 6));
  Write fill = make_write(sid, 7, 0, pattern(2, 7));
  std::vector<Message> batch;
  batch.emplace_back(make_write(sid, 1, 0, pattern(2, 1)));
  batch.emplace_back(make_write(sid, 2, 1, pattern(1, 2)));  // overlaps job 1: lands after it
  batch.emplace_back(bad_hash);
  batch.emplace_back(make_write(sid, 4, 40, pattern(1, 4), {JobId{99}}));  // never seen
  // The number is one past the only open session, so this write is answered as not open while the
  // writes around it go ahead.
  batch.emplace_back(make_write(SessionId{sid.value + 1}, 5, 0, pattern(1, 5)));
  batch.emplace_back(short_payload);
  // Jobs 1 and 2 have already filled blocks 0 and 1, so this write succeeds and changes nothing.
  // If it were applied ahead of them or judged by the state before the batch, pattern 7 could end
  // up in those blocks.
  batch.emplace_back(WriteUnwritten{fill.session, fill.job, fill.deps, fill.start_block, fill.ctxs, fill.data});
  batch.emplace_back(make_write(sid, 8, 16384, pattern(3, 8)));  // another extent
  auto replies = ds_->handle_writes(s, std::move(batch));
  const std::vector<std::pair<uint64_t, std::optional<WireError>>> want = {
      {1, std::nullopt},
      {2, std::nullopt},
      {3, WireError::corruption("block 0 failed the end-to-end wire hash (in-transit corruption)")},
      {4, WireError::dep_gated(JobId{99})},
      {5, WireError::not_open()},
      {6, WireError::bad_request("payload 4096 bytes != 2 blocks × 4096")},
      {7, std::nullopt},
      {8, std::nullopt},
  };
  expect_write_acks(replies, want);
  ReadAck back = read(s, sid, 9, 0, 2);
  ASSERT_TRUE(back.result);
  // Block 0 comes from job 1 and block 1 from job 2, which overwrote the second block of job 1.
  // The fill of job 7 shows in neither.
  EXPECT_EQ(0, std::memcmp(back.data.data(), pattern(2, 1).data(), kBlockSize));
  EXPECT_EQ(0, std::memcmp(back.data.data() + kBlockSize, pattern(1, 2).data(), kBlockSize));
  ReadAck far = read(s, sid, 10, 16384, 3);
  ASSERT_TRUE(far.result);
  EXPECT_EQ(0, std::memcmp(far.data.data(), pattern(3, 8).data(), 3 * kBlockSize));
  // Block 20 was the target of the write with the spoiled hash and has stayed empty.
  EXPECT_EQ(read(s, sid, 11, 20, 1).result.value(), std::vector<ReadCtx>{ReadCtx::empty()});

  // Only writes that name no write of the batch may join it.
  Message dependent = make_write(sid, 12, 0, pattern(1, 1), {JobId{11}});
  // The second argument is the list of jobs already in the batch. Job 12 names job 11, so it may
  // join {10} but not {10, 11}, where the outcome it depends on would not be known yet. The
  // barrier below is turned down even for an empty batch.
  EXPECT_TRUE(Downstairs::batchable(dependent, {10}));
  EXPECT_FALSE(Downstairs::batchable(dependent, {10, 11}));
  EXPECT_FALSE(Downstairs::batchable(Message(Barrier{sid, JobId{13}, {}}), {}));
}

// Write batches begun before earlier ones are finished, as a connection leaves them while their
// data is on its way: each job is answered once, in begin order, as if handled in turn; the
// chunk's turn is held from the first begin to the last finish.
TEST_F(DownstairsTest, BatchesLeftOnTheirWayAnswerEachJobOnceInOrder) {
  SessionState s;
  SessionId sid = open(s);
  SessionId other = open(s, 1, 1, 1);  // another chunk
  Write bad_hash = make_write(sid, 4, 50, pattern(1, 4));
  bad_hash.ctxs[0].hash ^= 1;
  std::vector<std::vector<Message>> batches(3);
  batches[0].emplace_back(make_write(sid, 1, 0, pattern(2, 1)));
  batches[0].emplace_back(make_write(sid, 2, 100, pattern(1, 2)));
  batches[1].emplace_back(make_write(sid, 3, 1, pattern(1, 3)));  // block 1 again, while job 1 is on its way
  batches[1].emplace_back(bad_hash);
  batches[1].emplace_back(make_write(sid, 5, 200, pattern(1, 5), {JobId{77}}));  // never seen
  batches[2].emplace_back(make_write(sid, 6, 16384 + 7, pattern(3, 6)));         // another extent
  std::vector<std::shared_ptr<Downstairs::WritesInFlight>> flights;
  // begin_writes takes a batch over and finish_writes gives its answers. All three are begun
  // before the first is finished, so the checks that follow see three batches on their way at
  // once.
  for (auto& b : batches) flights.push_back(ds_->begin_writes(s, std::move(b)));
  EXPECT_EQ(ds_->batches_unfinished(), 3u);
  // may_begin only asks. Neither job 7 nor job 8 is sent here, which is why job 8 can be used for
  // a real write at the end.
  EXPECT_TRUE(ds_->may_begin(s, make_write(sid, 7, 300, pattern(1, 7)))) << "its chunk's turn is held already";
  EXPECT_FALSE(ds_->may_begin(s, make_write(other, 8, 0, pattern(1, 8)))) << "another chunk waits for them";
  // Jobs enter the session's table when their batch is finished. Until then a request that depends
  // on job 1 would find it unknown.
  EXPECT_FALSE(s.sessions.at(sid.value).jobs.contains(1)) << "recorded when answered";
  std::vector<Message> replies;
  for (auto& f : flights) {
    // The batches are finished in the order they were begun. The replies are strung together as
    // they come and then compared with jobs 1 to 6 by position.
    auto r = ds_->finish_writes(s, *f);
    replies.insert(replies.end(), r.begin(), r.end());
  }
  EXPECT_TRUE(ds_->finish_writes(s, *flights[0]).empty()) << "a batch is answered once";
  EXPECT_EQ(ds_->batches_unfinished(), 0u);
  const std::vector<std::pair<uint64_t, std::optional<WireError>>> want = {
      {1, std::nullopt},
      {2, std::nullopt},
      {3, std::nullopt},
      {4, WireError::corruption("block 0 failed the end-to-end wire hash (in-transit corruption)")},
      {5, WireError::dep_gated(JobId{77})},
      {6, std::nullopt},
  };
  expect_write_acks(replies, want);
  // The table holds true for a success and false for a failure. at() throws for a missing job, so
  // this also shows that the failed jobs 4 and 5 were recorded.
  for (const auto& [job, error] : want) EXPECT_EQ(s.sessions.at(sid.value).jobs.at(job), !error.has_value());
  ReadAck back = read(s, sid, 9, 0, 2);
  ASSERT_TRUE(back.result);
  EXPECT_EQ(0, std::memcmp(back.data.data(), pattern(2, 1).data(), kBlockSize));
  // Block 1 was written by job 1 in the first batch and by job 3 in the second. The later one has
  // to win although both were on their way together.
  EXPECT_EQ(0, std::memcmp(back.data.data() + kBlockSize, pattern(1, 3).data(), kBlockSize));
  ReadAck far = read(s, sid, 10, 16384 + 7, 3);
  ASSERT_TRUE(far.result);
  EXPECT_EQ(0, std::memcmp(far.data.data(), pattern(3, 6).data(), 3 * kBlockSize));
  // The turns are given back: the other chunk is written at once.
  EXPECT_TRUE(ds_->may_begin(s, make_write(other, 8, 0, pattern(1, 8))));
  EXPECT_TRUE(write(s, other, 8, 0, pattern(1, 8)));
}

TEST_F(DownstairsTest, AbsentChunkReadsAsEmpty) {
  SessionState s;
  SessionId sid = open(s);
  ReadAck r = read(s, sid, 5, 0, 3);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, std::vector<ReadCtx>(3, ReadCtx::empty()));
  EXPECT_EQ(r.data, Bytes::from_vector(std::vector<uint8_t>(3 * kBlockSize, 0)));
  EXPECT_TRUE(s.sessions.at(sid.value).jobs.at(5)) << "the read counts as a success";
  EXPECT_FALSE(std::filesystem::exists(store_dir_ / chunk().to_string())) << "a read creates nothing";
  Message v = one(s, ExtentVersionsPlease{sid});
  // There is one entry for each of the chunk's 64 extents. The expected message leaves lacks
  // unset, so a chunk that no keep-set names reports plain zeros.
  std::vector<uint64_t> zeros(64, 0);
  EXPECT_EQ(v, Message(ExtentVersions{sid, zeros, zeros, zeros}));
}

TEST_F(DownstairsTest, ReadsPastTheChunkOrTooLargeForAFrameAreRefused) {
  SessionState s;
  SessionId sid = open(s);
  struct Case {
    uint64_t start;
    uint32_t count;
  };
  // The rows cover a start at the end, a range that crosses it, a huge count, and 30000 blocks,
  // whose 122,880,000 bytes are too many for one frame. In the third row start + count wraps
  // round, since 2^64 - 1 plus 2 gives 1, so a check that merely compared that sum with the
  // chunk's size would let it through.
  for (Case c : {Case{kChunkBlocks, 1}, Case{kChunkBlocks - 1, 2}, Case{~uint64_t{0}, 2}, Case{0, 0xffffffff},
                 Case{0, 30000}}) {
    ReadAck r = read(s, sid, 1, c.start, c.count);
    ASSERT_FALSE(r.result) << c.start << "+" << c.count;
    EXPECT_EQ(r.result.error().kind, WireError::Kind::BadRequest);
    EXPECT_TRUE(r.data.empty());
  }
  EXPECT_TRUE(read(s, sid, 2, kChunkBlocks - 1, 1).result) << "the last block is in range";
}

TEST_F(DownstairsTest, ReadOnlySessionRefusesWrites) {
  SessionState s;
  SessionId sid = open(s, 1, 1, 0, true);
  EXPECT_EQ(write(s, sid, 1, 0, pattern(1, 1)).error(), WireError::bad_request("chunk is read-only"));
  // The refusal comes before the job is recorded, as for a fenced request, so job 1 is absent from
  // the table and not marked as failed.
  EXPECT_FALSE(s.sessions.at(sid.value).jobs.contains(1));
}

TEST_F(DownstairsTest, FlushPrunesOlderJobs) {
  SessionState s;
  SessionId sid = open(s);
  ASSERT_TRUE(write(s, sid, 9, 0, pattern(1, 1)));
  // A flush on a session that never touched the store still succeeds and prunes.
  ASSERT_TRUE(flush(s, sid, 10, 1));
  // Job 9 succeeded, but flush 10 dropped the record of it, and a dropped job gates like one that
  // was never seen. After a flush, later requests have to depend on the flush itself, as job 12
  // does.
  EXPECT_EQ(read(s, sid, 11, 0, 1, {JobId{9}}).result.error(), WireError::dep_gated(JobId{9}));
  EXPECT_TRUE(read(s, sid, 12, 0, 1, {JobId{10}}).result);
}

TEST_F(DownstairsTest, FlushWithoutWritesTouchesNoStore) {
  SessionState s;
  SessionId sid = open(s);
  ASSERT_TRUE(flush(s, sid, 1, 1));
  // The handle is still empty, so the flush was answered without opening the chunk in the store.
  EXPECT_FALSE(s.sessions.at(sid.value).handle);
  EXPECT_FALSE(std::filesystem::exists(store_dir_ / chunk().to_string()));
}

// A flush that names an extent limit commits every extent below it, written or not, even through
// a session that wrote nothing (the chunk is made where the node had none); a read-only session
// may not.
TEST_F(DownstairsTest, AFlushWithAnExtentLimitCommitsEveryExtentBelowIt) {
  auto versions = [&](SessionState& s, SessionId sid) {
    Message r = one(s, ExtentVersionsPlease{sid});
    const auto* v = r.get_if<ExtentVersions>();
    EXPECT_TRUE(v) << r.debug_string();
    return v ? *v : ExtentVersions{};
  };
  SessionState reader;
  SessionId ro = open(reader, 1, 1, 0, true);
  // The 7 is the flush number and the final 2 the extent limit. The read-only check matters for
  // this form of flush, because it would otherwise create the chunk, as the writable session does
  // below.
  Message refused = one(reader, kovra::stor_wire::Flush{ro, JobId{1}, {}, 7, 1, 1, std::nullopt, 2});
  ASSERT_TRUE(refused.get_if<FlushAck>());
  EXPECT_EQ(refused.get_if<FlushAck>()->result.error(), WireError::bad_request("chunk is read-only"));
  EXPECT_FALSE(std::filesystem::exists(store_dir_ / chunk().to_string()));

  SessionState s;
  SessionId sid = open(s);
  Message r = one(s, kovra::stor_wire::Flush{sid, JobId{1}, {}, 7, 1, 1, std::nullopt, 2});
  ASSERT_TRUE(r.get_if<FlushAck>() && r.get_if<FlushAck>()->result) << r.debug_string();
  ExtentVersions v = versions(s, sid);
  ASSERT_EQ(v.flushes.size(), 64u);
  // A limit of 2 covers extents 0 and 1, which now show flush 7 and generation 1. Extent 2 lies
  // outside it and still shows 0.
  EXPECT_EQ(std::vector<uint64_t>(v.flushes.begin(), v.flushes.begin() + 3), (std::vector<uint64_t>{7, 7, 0}));
  EXPECT_EQ(std::vector<uint64_t>(v.gens.begin(), v.gens.begin() + 3), (std::vector<uint64_t>{1, 1, 0}));
  // Both extents were committed without a block in them, which leaves their fingerprints at 0.
  EXPECT_EQ(std::vector<uint64_t>(v.fingerprints.begin(), v.fingerprints.begin() + 2), (std::vector<uint64_t>{0, 0}));

  // A written extent keeps its blocks at the new numbers; a limit past the chunk's extents is
  // the chunk's extent count.
  ASSERT_TRUE(write(s, sid, 2, 0, pattern(1, 1)));
  ASSERT_TRUE(flush(s, sid, 3, 8));
  const uint64_t fingerprint = versions(s, sid).fingerprints[0];
  // The fingerprint must not be 0 here. Otherwise the comparison after the next flush would also
  // hold for an extent that had lost its blocks.
  ASSERT_NE(fingerprint, 0u);
  r = one(s, kovra::stor_wire::Flush{sid, JobId{4}, {}, 9, 1, 1, std::nullopt, 1000});
  ASSERT_TRUE(r.get_if<FlushAck>() && r.get_if<FlushAck>()->result) << r.debug_string();
  v = versions(s, sid);
  // The limit of 1000 comes down to 64, and each extent is raised to flush 9, including extent 0,
  // which had no new write since flush 8.
  EXPECT_EQ(v.flushes, std::vector<uint64_t>(64, 9));
  EXPECT_EQ(v.fingerprints[0], fingerprint);
  EXPECT_EQ(read(s, sid, 5, 0, 1).data.span().size(), 4096u);
}

TEST_F(DownstairsTest, ConnectionTeardownReleasesEverySession) {
  SessionState s;
  for (int i = 0; i < 3; ++i) open(s);
  // This session has written and so holds a handle on its chunk, while the three before it have
  // only been opened. Teardown has to release both kinds.
  SessionId with_handle = open(s, 1, 1, 1);
  ASSERT_TRUE(write(s, with_handle, 1, 0, pattern(1, 1)));
  EXPECT_EQ(registry_->open_count(chunk()), 3u);
  ds_->release_all(s);
  EXPECT_FALSE(registry_->is_open(chunk()));
  EXPECT_FALSE(registry_->is_open(chunk(1)));
  EXPECT_TRUE(s.sessions.empty());
}

TEST_F(DownstairsTest, RepairFromItselfIsRefused) {
  SessionState s;
  SessionId sid = open(s);
  for (const char* source : {"0.0.0.0:50057", "[::]:50057", "127.0.0.1:50057"}) {
    Message r = one(s, ExtentRepair{sid, ReconId{3}, 0, *SocketAddr::parse(source)});
    const auto* ack = r.get_if<ReconAck>();
    ASSERT_TRUE(ack && !ack->result) << source;
    EXPECT_EQ(ack->result.error().kind, WireError::Kind::BadRequest) << source;
    EXPECT_TRUE(ack->result.error().text.starts_with("repair pull: ")) << ack->result.error().text;
  }
}

// A missing chunk and an invalid argument become bad requests. A full disk, a system error and an
// existing chunk become io errors. A fence keeps its two numbers and is reported as a stale
// generation. The last two cases compare the kind alone, so their texts are not fixed here.
TEST(MapErr, StoreErrorsBecomeWireErrors) {
  auto chunk = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
  using kovra::stor::StorError;
  EXPECT_EQ(map_err(StorError::chunk_not_found(chunk)), WireError::bad_request("chunk " + chunk.to_string() + " not found"));
  EXPECT_EQ(map_err(StorError::invalid_argument("bad range")), WireError::bad_request("bad range"));
  EXPECT_EQ(map_err(StorError::out_of_space("disk")), WireError::io("out of space: disk"));
  EXPECT_EQ(map_err(StorError::io(EIO, "boom")), WireError::io("io error: boom"));
  EXPECT_EQ(map_err(StorError::fenced(chunk, 4, 2)), WireError::fenced(FenceReason::StaleGeneration, 4, 2));
  EXPECT_EQ(map_err(StorError::chunk_exists(chunk)).kind, WireError::Kind::Io);
  EXPECT_EQ(map_err(StorError::corruption(chunk, 1, 2, kovra::stor::CorruptionKind::ChecksumMismatch)).kind,
            WireError::Kind::Corruption);
}

// Checkpoints at a flush need reflinks: they run on the XFS fixture.
TEST_F(DownstairsTest, CheckpointAtFlush) {
  KOVRA_XFS_OR_SKIP(xfs);
  // Replaces the server that SetUp built in the ordinary temporary directory. This has to happen
  // before the first open, as a session is tied to the registry it was opened in.
  make(xfs->path() / "store");
  SessionState s;
  SessionId sid = open(s);
  kovra::Uuid snap = kovra::Uuid::v4();
  // On a chunk that does not exist yet: created, flushed and checkpointed.
  ASSERT_TRUE(flush(s, sid, 1, 1, snap)) << "first take";
  auto dir = checkpoint_dir(store_dir_, chunk(), snap);
  // Witnessed means that the directory has its boundary witness, the record that sets a finished
  // checkpoint apart from an interrupted one.
  EXPECT_EQ(checkpoint_on_disk(dir).kind, CheckpointState::Kind::Witnessed);
  // A repeat with the same checkpoint id and the same flush number 1 is accepted, so a caller that
  // lost the answer may ask again. With flush 2 the same id is refused below, because the data has
  // changed since.
  EXPECT_TRUE(flush(s, sid, 2, 1, snap)) << "the same flush again is a no-op";
  ASSERT_TRUE(write(s, sid, 3, 0, pattern(1, 1)));
  auto again = flush(s, sid, 4, 2, snap);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), WireError::bad_request(
                               "checkpoint " + snap.to_simple() + " on chunk " + chunk().to_string() +
                               " is frozen at flush 1; refusing to re-take it at flush 2 — a checkpoint is immutable "
                               "(ADR-0058 D3). Delete it first if it is no longer wanted."));
  // Job 4 is in the table as false, so a request that depends on it is gated. at() would throw if
  // it had not been recorded.
  EXPECT_FALSE(s.sessions.at(sid.value).jobs.at(4)) << "a failed checkpoint fails the flush";
  // A torn checkpoint directory is never taken over.
  kovra::Uuid torn = kovra::Uuid::v4();
  // The directory is made by hand and holds no witness, which is how an interrupted take looks.
  // Its mere existence is enough for the refusal.
  std::filesystem::create_directories(checkpoint_dir(store_dir_, chunk(), torn));
  auto over = flush(s, sid, 5, 3, torn);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            WireError::bad_request("checkpoint " + torn.to_simple() + " on chunk " + chunk().to_string() +
                                   " already has a reflink dir with no boundary witness (an interrupted take, or one "
                                   "from before the witness existed); refusing to re-take over it. Delete it and "
                                   "take again."));
}

// One connection's sessions touch more extents than its store's file table holds files for
// (each extent written and flushed twice in turn, chunk after chunk): every write and flush
// succeeds and the first chunk reads back. (With the io_uring back end's 8,192 files this is a
// volume of 65 chunks: the replica benchmark's "wide" case.)
TEST(DownstairsFiles, OneConnectionTouchesMoreExtentsThanItsFileTableHolds) {
  // 3 × 16 = 48 extents are used against a limit of 24 open files, so files of earlier extents
  // have to be closed to make room while their sessions stay open.
  constexpr uint32_t kChunks = 3, kExtents = 16;
  auto fs = std::make_shared<kovra::stor::testing::SimFs>();
  fs->max_open_files = 24;
  TempDir dir;
  Downstairs ds(dir.path(), *SocketAddr::parse("0.0.0.0:50057"),
                std::make_shared<kovra::stor::DirectChunkStore>(std::make_unique<kovra::stor::testing::SimBackend>(fs)),
                std::make_shared<ChunkRegistry>());
  auto one = [&](SessionState& s, Message m) {
    auto replies = ds.handle(s, std::move(m));
    // If there is not exactly one reply, an empty message goes back and the caller's type check
    // fails on it.
    return replies.size() == 1 ? replies[0] : Message();
  };
  const kovra::Uuid volume = kovra::Uuid::v4();
  SessionState s;
  std::vector<SessionId> sessions;
  for (uint32_t c = 0; c < kChunks; ++c) {
    Message r = one(s, open_req(volume, c, 1, 1));
    ASSERT_TRUE(r.is<ChunkOpened>()) << r.debug_string();
    sessions.push_back(r.get_if<ChunkOpened>()->session);
  }
  // Gives each write its own fill value. e * 2 + pass is at most 31, below the step of 40 between
  // chunks, so no two writes share a value, and the largest, 80 + 30 + 1 + 1 = 112, fits in a
  // byte.
  auto seed = [](uint32_t c, uint32_t e, uint32_t pass) { return static_cast<uint8_t>(c * 40 + e * 2 + pass + 1); };
  uint64_t job = 0;
  for (uint32_t c = 0; c < kChunks; ++c) {
    for (uint32_t e = 0; e < kExtents; ++e) {
      for (uint32_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(::testing::Message() << "chunk " << c << " extent " << e << " pass " << pass);
        Message w = one(s, make_write(sessions[c], ++job, uint64_t{e} * kExtentSizeBlocks, pattern(1, seed(c, e, pass))));
        ASSERT_TRUE(w.is<WriteAck>() && w.get_if<WriteAck>()->result) << w.debug_string();
        // The flush number is e * 2 + pass + 1, so extent 0 is flushed at 1 and 2, extent 1 at 3
        // and 4, and so on. It rises with each flush of a chunk and starts again at 1 for the next
        // chunk.
        Message f = one(s, kovra::stor_wire::Flush{sessions[c], JobId{++job}, {}, uint64_t{e} * 2 + pass + 1, 1, 1,
                                                   std::nullopt, std::nullopt});
        ASSERT_TRUE(f.is<FlushAck>() && f.get_if<FlushAck>()->result) << f.debug_string();
      }
    }
  }
  for (uint32_t e = 0; e < kExtents; ++e) {
    // Chunk 0 was used longest ago, and the 32 extents written since are more than the table can
    // hold. These reads therefore need files opened again, and they must find the second pass,
    // seed(0, e, 1), which was the last write.
    Message r = one(s, Read{sessions[0], JobId{++job}, {}, uint64_t{e} * kExtentSizeBlocks, 1});
    ASSERT_TRUE(r.is<ReadAck>()) << r.debug_string();
    EXPECT_EQ(r.data(), Bytes::copy_of(pattern(1, seed(0, e, 1)))) << "extent " << e;
  }
  // The limit is checked while all three sessions are still open. After release_all a low number
  // would prove nothing.
  EXPECT_LE(fs->open_files, 24u);
  ds.release_all(s);
}

}  // namespace
}  // namespace kovra::stor_node
