// A volume attached again at the same generation while a node still applies the previous
// attachment's requests: two connections, each with a store (engine) of its own over one store
// directory, work on one chunk. The earlier session must not touch the chunk once the later one
// has, and what the later one committed must read back intact on a fresh connection.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovra/stor_node/transport/downstairs.h"
#include "node_test_util.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using namespace testing;

// One replica connection: its own store over the shared directory and its session state.
struct Conn {
  Conn(const std::filesystem::path& dir, std::shared_ptr<ChunkRegistry> registry)
      : ds(dir, *SocketAddr::parse("0.0.0.0:50057"), open_store(dir), std::move(registry)) {}

  Message one(Message m) {
    auto replies = ds.handle(state, std::move(m));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? Message() : replies[0];
  }
  SessionId open(const kovra::Uuid& volume, bool read_only = false) {
    Message r = one(open_req(volume, 0, 7, 3, 1, read_only));
    EXPECT_TRUE(r.get_if<ChunkOpened>()) << r.debug_string();
    return r.get_if<ChunkOpened>() ? r.get_if<ChunkOpened>()->session : SessionId{~0u};
  }
  Outcome write(SessionId sid, uint64_t job, uint64_t start, const std::vector<uint8_t>& bytes) {
    Message r = one(make_write(sid, job, start, bytes));
    EXPECT_TRUE(r.get_if<WriteAck>()) << r.debug_string();
    return r.get_if<WriteAck>() ? r.get_if<WriteAck>()->result : Outcome();
  }
  Outcome flush(SessionId sid, uint64_t job, uint64_t flush_number) {
    Message r = one(kovra::stor_wire::Flush{sid, JobId{job}, {}, flush_number, 7, 3, std::nullopt, std::nullopt});
    EXPECT_TRUE(r.get_if<FlushAck>()) << r.debug_string();
    return r.get_if<FlushAck>() ? r.get_if<FlushAck>()->result : Outcome();
  }

  Downstairs ds;
  SessionState state;
};

TEST(AttachAgain, AnEarlierSessionStopsOnceALaterOneOfTheSamePairWorksOnTheChunk) {
  TempDir dir;
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::Uuid volume = kovra::Uuid::v4();

  // The first attachment writes and flushes, then its last writes are still being applied.
  Conn old_conn(dir.path(), registry);
  SessionId old_sid = old_conn.open(volume);
  ASSERT_TRUE(old_conn.write(old_sid, 1, 0, pattern(4, 1)));
  ASSERT_TRUE(old_conn.flush(old_sid, 2, 1));
  ASSERT_TRUE(old_conn.write(old_sid, 3, 0, pattern(4, 2)));

  // The volume is attached again with the same pair: the new session loads the chunk, writes
  // and flushes.
  Conn new_conn(dir.path(), registry);
  SessionId new_sid = new_conn.open(volume);
  Message versions = new_conn.one(ExtentVersionsPlease{new_sid});
  ASSERT_TRUE(versions.get_if<ExtentVersions>()) << versions.debug_string();
  EXPECT_EQ(versions.get_if<ExtentVersions>()->flushes[0], 1u) << "only what was flushed counts";
  ASSERT_TRUE(new_conn.write(new_sid, 1, 4, pattern(1, 3)));
  ASSERT_TRUE(new_conn.flush(new_sid, 2, 2));

  // The old connection's queued requests arrive now: every one that would touch the chunk is
  // refused and leaves no job behind.
  const std::string superseded = "session " + std::to_string(old_sid.value) + " of chunk " +
                                 kovra::ChunkId::of(volume, 0).to_string() +
                                 " was superseded: a later session with the same generation and epoch works on "
                                 "the chunk now";
  EXPECT_EQ(old_conn.write(old_sid, 4, 1, pattern(2, 4)).error(), WireError::bad_request(superseded));
  EXPECT_EQ(old_conn.flush(old_sid, 5, 2).error(), WireError::bad_request(superseded));
  EXPECT_EQ(old_conn.one(Read{old_sid, JobId{6}, {}, 0, 1}),
            Message(ReadAck{old_sid, JobId{6}, std::unexpected(WireError::bad_request(superseded)), {}}));
  EXPECT_EQ(old_conn.one(ExtentVersionsPlease{old_sid}),
            Message(ErrorReport{old_sid, JobId{0}, WireError::bad_request(superseded)}));
  EXPECT_FALSE(old_conn.state.sessions.at(old_sid.value).jobs.contains(4));
  // It can still be closed.
  EXPECT_EQ(old_conn.one(CloseChunk{old_sid}), Message(CloseChunkAck{old_sid}));

  ASSERT_TRUE(new_conn.write(new_sid, 3, 0, pattern(1, 5)));
  ASSERT_TRUE(new_conn.flush(new_sid, 4, 3));

  // A fresh connection reads every block with the bytes its last flush left there.
  Conn reader(dir.path(), registry);
  SessionId rsid = reader.open(volume);
  Message r = reader.one(Read{rsid, JobId{1}, {}, 0, 5});
  const auto* ack = r.get_if<ReadAck>();
  ASSERT_TRUE(ack && ack->result) << r.debug_string();
  std::vector<uint8_t> want = pattern(1, 5);
  auto first_flush = pattern(4, 1);
  want.insert(want.end(), first_flush.begin() + kBlockSize, first_flush.end());
  auto third = pattern(1, 3);
  want.insert(want.end(), third.begin(), third.end());
  ASSERT_EQ(ack->data.size(), want.size());
  for (size_t b = 0; b < 5; ++b) {
    EXPECT_EQ(std::memcmp(ack->data.data() + b * kBlockSize, want.data() + b * kBlockSize, kBlockSize), 0)
        << "block " << b;
  }
}

TEST(AttachAgain, AnEarlierSessionWorksOnUntilTheLaterOneTouchesTheChunk) {
  TempDir dir;
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::Uuid volume = kovra::Uuid::v4();
  Conn first(dir.path(), registry), second(dir.path(), registry);
  SessionId a = first.open(volume);
  SessionId b = second.open(volume);
  // Opening alone supersedes nothing: the earlier session goes on.
  ASSERT_TRUE(first.write(a, 1, 0, pattern(1, 1)));
  ASSERT_TRUE(first.flush(a, 2, 1));
  // A barrier touches no store, so it does not take the chunk either.
  EXPECT_EQ(second.one(Barrier{b, JobId{1}, {}}), Message(BarrierAck{b, JobId{1}, {}}));
  ASSERT_TRUE(first.write(a, 3, 1, pattern(1, 2)));
  ASSERT_TRUE(first.flush(a, 4, 2));
  // The later session reads what the earlier one committed, and from then on it owns the chunk.
  Message r = second.one(Read{b, JobId{2}, {}, 0, 2});
  ASSERT_TRUE(r.get_if<ReadAck>() && r.get_if<ReadAck>()->result) << r.debug_string();
  EXPECT_EQ(std::memcmp(r.get_if<ReadAck>()->data.data() + kBlockSize, pattern(1, 2).data(), kBlockSize), 0);
  EXPECT_FALSE(first.write(a, 5, 0, pattern(1, 9)));
}

// A read-only session beside the writer (a checker reading each node alone) takes nothing from
// it, and reads what the writer committed last, also after it loaded the chunk.
TEST(AttachAgain, AReadOnlySessionSupersedesNoOneAndSeesTheLatestCommit) {
  TempDir dir;
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::Uuid volume = kovra::Uuid::v4();
  Conn writer(dir.path(), registry), checker(dir.path(), registry);
  SessionId w = writer.open(volume);
  ASSERT_TRUE(writer.write(w, 1, 0, pattern(1, 1)));
  ASSERT_TRUE(writer.flush(w, 2, 1));
  SessionId ro = checker.open(volume, true);
  auto read_block = [&](uint64_t job) {
    Message r = checker.one(Read{ro, JobId{job}, {}, 0, 1});
    const auto* ack = r.get_if<ReadAck>();
    EXPECT_TRUE(ack && ack->result) << r.debug_string();
    return ack && ack->result ? std::vector<uint8_t>(ack->data.data(), ack->data.data() + kBlockSize)
                              : std::vector<uint8_t>();
  };
  EXPECT_EQ(read_block(1), pattern(1, 1));
  ASSERT_TRUE(writer.write(w, 3, 0, pattern(1, 2)));
  ASSERT_TRUE(writer.flush(w, 4, 2));
  EXPECT_EQ(read_block(2), pattern(1, 2));
  ASSERT_TRUE(writer.write(w, 5, 1, pattern(1, 3)));
  ASSERT_TRUE(writer.flush(w, 6, 3));
}

// Writes that never committed on this node (an attachment that ended, or a node killed, before
// the flush) leave a data file without an index, and a commit cut short a temporary index. The
// next session that takes the chunk's files over removes them; a session that only reads, or one
// opened but not working on the chunk yet, removes nothing the writer may still commit.
TEST(AttachAgain, TheSessionThatTakesTheChunkOverRemovesWhatWritesNeverCommittedLeft) {
  TempDir dir;
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::Uuid volume = kovra::Uuid::v4();
  const auto chunk_dir = dir.path() / kovra::ChunkId::of(volume, 0).to_string();
  auto present = [&](const char* name) { return std::filesystem::exists(chunk_dir / name); };
  const uint64_t extent = kExtentSizeBlocks;

  {
    Conn ended(dir.path(), registry);
    SessionId sid = ended.open(volume);
    ASSERT_TRUE(ended.write(sid, 1, 0, pattern(1, 1)));
    ASSERT_TRUE(ended.flush(sid, 2, 1));
    ASSERT_TRUE(ended.write(sid, 3, extent, pattern(2, 2)));
    ASSERT_TRUE(ended.write(sid, 4, 2 * extent, pattern(1, 3)));
    ASSERT_TRUE(present("ext.0001") && present("ext.0002") && !present("ext.0001.idx"));
  }  // gone without a flush
  std::ofstream(chunk_dir / "ext.0003.idx.tmp") << "cut short";

  // A reader takes nothing over.
  Conn checker(dir.path(), registry);
  SessionId ro = checker.open(volume, true);
  ASSERT_TRUE(checker.one(ExtentVersionsPlease{ro}).get_if<ExtentVersions>());
  EXPECT_TRUE(present("ext.0001") && present("ext.0002") && present("ext.0003.idx.tmp"));

  // The next writable session to work on the chunk takes it over and removes them.
  Conn writer(dir.path(), registry);
  SessionId w = writer.open(volume);
  Conn next(dir.path(), registry);
  SessionId n = next.open(volume);  // opened, not working on the chunk yet
  ASSERT_TRUE(writer.write(w, 1, 4 * extent, pattern(1, 4)));
  EXPECT_FALSE(present("ext.0001") || present("ext.0002") || present("ext.0003.idx.tmp"));
  EXPECT_TRUE(present("ext.0000") && present("ext.0000.idx") && present("ext.0004"));
  // Nor does a reader that loads the chunk again under the writer's uncommitted extent.
  ASSERT_TRUE(writer.write(w, 2, 5 * extent, pattern(1, 5)));
  ASSERT_TRUE(checker.one(Read{ro, JobId{1}, {}, 5 * extent, 1}).get_if<ReadAck>());
  ASSERT_TRUE(present("ext.0005"));
  ASSERT_TRUE(writer.flush(w, 3, 2));
  EXPECT_TRUE(present("ext.0004.idx") && present("ext.0005.idx"));

  // What was flushed reads back, and the extents nothing committed read as never written.
  Message r = next.one(Read{n, JobId{1}, {}, 0, 1});
  ASSERT_TRUE(r.get_if<ReadAck>() && r.get_if<ReadAck>()->result) << r.debug_string();
  EXPECT_EQ(std::memcmp(r.get_if<ReadAck>()->data.data(), pattern(1, 1).data(), kBlockSize), 0);
  for (uint64_t e : {1, 2}) {
    Message z = next.one(Read{n, JobId{1 + e}, {}, e * extent, 1});
    ASSERT_TRUE(z.get_if<ReadAck>() && z.get_if<ReadAck>()->result) << z.debug_string();
    EXPECT_EQ((*z.get_if<ReadAck>()->result)[0], ReadCtx::empty()) << "extent " << e;
  }
  for (uint64_t e : {4, 5}) {
    Message d = next.one(Read{n, JobId{3 + e}, {}, e * extent, 1});
    ASSERT_TRUE(d.get_if<ReadAck>() && d.get_if<ReadAck>()->result) << d.debug_string();
    EXPECT_EQ(std::memcmp(d.get_if<ReadAck>()->data.data(), pattern(1, static_cast<uint8_t>(e)).data(), kBlockSize), 0)
        << "extent " << e;
  }
}

// A copy a coordinator's repair made stays marked until a session of a later coordinator flushes
// it: the first flush that commits through a session removes the marker, and the session's later
// flushes leave a marker alone that they did not find.
TEST(AttachAgain, TheFirstFlushOfASessionRemovesALevellingMarkerLeftBehind) {
  TempDir dir;
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::Uuid volume = kovra::Uuid::v4();
  const auto marker = dir.path() / kovra::ChunkId::of(volume, 0).to_string() / ".levelling";
  Conn conn(dir.path(), registry);
  SessionId sid = conn.open(volume);
  ASSERT_TRUE(conn.write(sid, 1, 0, pattern(1, 1)));
  std::ofstream(marker).flush();
  Message versions = conn.one(ExtentVersionsPlease{sid});
  ASSERT_TRUE(versions.get_if<ExtentVersions>()) << versions.debug_string();
  EXPECT_TRUE(versions.get_if<ExtentVersions>()->lacks.value.has_value()) << "a marked copy shows no history";
  ASSERT_TRUE(conn.flush(sid, 2, 1));
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_TRUE(conn.write(sid, 3, 1, pattern(1, 2)));
  ASSERT_TRUE(conn.flush(sid, 4, 2));
  Message after = conn.one(ExtentVersionsPlease{sid});
  ASSERT_TRUE(after.get_if<ExtentVersions>()) << after.debug_string();
  EXPECT_FALSE(after.get_if<ExtentVersions>()->lacks.value.has_value());
}

}  // namespace
}  // namespace kovra::stor_node
