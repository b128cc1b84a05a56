// OwnChunks: reclaim of surplus chunks and cold restore of missing ones from repair peers.
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/net/net.h"
#include "kovra/stor_node/registry/store_history.h"
#include "kovra/base/crc32c.h"
#include "kovra/stor_node/repair/repair.h"
#include "kovra/stor_node/transport/downstairs.h"
#include "kovra/testing/eventually.h"
#include "kovra/testing/xfs.h"
#include "node_data_util.h"

namespace kovra::stor_node {
namespace {

using kovra::ChunkId;
using namespace std::chrono_literals;
using kovra::stor_wire::SocketAddr;
using namespace kovra::stor_node::testing;
namespace storage = kovra::storage;
namespace fs = std::filesystem;

// A keep-set; each chunk's replica count is that of the placement it gives (`replicas`, or its
// peers and this node when 0).
storage::OwnChunksRequest keep_set(std::initializer_list<std::pair<std::string, std::vector<std::string>>> entries,
                                   uint32_t replicas = 0) {
  storage::OwnChunksRequest req;
  for (const auto& [id, peers] : entries) {
    auto* e = req.add_chunks();
    e->set_chunk_id(id);
    e->set_epoch(1);
    e->set_generation(1);
    e->set_replica_count(replicas);
    for (const auto& p : peers) e->add_repair_peers(p);
  }
  return req;
}

RestorePeers peers_of(std::vector<std::string> addrs, uint32_t replicas = 0) {
  RestorePeers out;
  for (const auto& a : addrs) out.peers.push_back(*SocketAddr::parse(a));
  out.replicas = replicas;
  return out;
}

// A repair listener on loopback; the caller decides how connections are served.
struct Listener {
  kovra::UniqueFd fd;
  SocketAddr addr;
  static Listener bind() {
    auto fd = bind_listener(*SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(fd.has_value());
    auto addr = local_addr(fd->get());
    return {std::move(*fd), *addr};
  }
};

class OwnChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_XFS_OR_SKIP(mount);
    xfs_ = std::move(mount);
    store_dir_ = xfs_->path() / "node";
    peer_dir_ = xfs_->path() / "peer";
    fs::create_directories(store_dir_);
    fs::create_directories(peer_dir_);
    registry_ = std::make_shared<ChunkRegistry>();
    control_ = StorNodeControl::with_registry(store_dir_, "127.0.0.1:50056", "127.0.0.1:50057", registry_);
    control_->set_repair_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
  }
  void TearDown() override {
    if (control_) wait_restores_done(*control_);
  }

  grpc::Status own(const storage::OwnChunksRequest& req) {
    grpc::ServerContext ctx;
    storage::OwnChunksResponse resp;
    return control_->own_chunks(ctx, req, resp);
  }

  // The peer's repair server, answering from `peer_dir_` (or `dir`) until the test ends.
  std::string serve_peer() { return serve_peer_from(peer_dir_); }
  std::string serve_peer_from(const fs::path& dir) {
    fs::create_directories(dir);
    Listener l = Listener::bind();
    auto started = peers_.spawn("peer", [this, fd = std::move(l.fd), dir](std::stop_token) mutable {
      (void)serve_repair(std::move(fd), dir, peers_);
    });
    EXPECT_TRUE(started);
    return l.addr.to_string();
  }

  // A peer that serves its first connection from `peer_dir_`, asking `answer` before each
  // request (with the extent asked for): it answers when that says so and hangs up otherwise.
  std::string serve_scripted_peer(std::function<bool(uint32_t extent, std::stop_token)> answer) {
    Listener l = Listener::bind();
    auto started = peers_.spawn("scripted-peer", [fd = std::move(l.fd), dir = peer_dir_,
                                                  answer = std::move(answer)](std::stop_token stop) {
      std::stop_callback unblock(stop, [&fd] { ::shutdown(fd.get(), SHUT_RDWR); });
      auto store = open_store(dir);
      kovra::UniqueFd conn(::accept(fd.get(), nullptr, nullptr));
      std::stop_callback hang_up(stop, [&conn] { ::shutdown(conn.get(), SHUT_RDWR); });
      kovra::stor_wire::InputBuffer buffer(65536);
      while (conn) {
        auto msg = read_msg(conn.get(), buffer);
        if (!msg || std::holds_alternative<EndOfStream>(*msg)) return;
        const auto* req = std::get<kovra::stor_wire::Message>(*msg).get_if<kovra::stor_wire::RepairReadRequest>();
        if (!req || !answer(req->extent, stop)) return;
        if (!write_msg(conn.get(), answer_repair_read(*store, dir, *req))) return;
      }
    });
    EXPECT_TRUE(started);
    return l.addr.to_string();
  }
  // A peer that serves extents below `fail_at` on its first connection and then hangs up.
  std::string serve_failing_peer(uint32_t fail_at) {
    return serve_scripted_peer([fail_at](uint32_t extent, std::stop_token) { return extent < fail_at; });
  }

  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  fs::path store_dir_, peer_dir_;
  std::shared_ptr<ChunkRegistry> registry_;
  std::shared_ptr<StorNodeControl> control_;
  kovra::sync::TaskGroup peers_;  // declared last: the peers stop before the store goes
};

TEST_F(OwnChunksTest, KeepSetRemovesOnlyUnusedSurplus) {
  auto store = open_store(store_dir_);
  ChunkId a = chunk_of(0), b = chunk_of(1), c = chunk_of(2);
  for (const ChunkId& id : {a, b, c}) write_chunk(*store, id, 0, 1, 7, 1);
  fs::create_directories(store_dir_ / "not-a-chunk");
  ASSERT_FALSE(registry_->open_session(b, {1, 1}).has_value());

  LogCapture logs;
  ASSERT_TRUE(own(keep_set({{a.to_string(), {}}})).ok());
  std::string out = logs.take();
  EXPECT_TRUE(chunk_exists_on_disk(store_dir_, a));
  EXPECT_TRUE(chunk_exists_on_disk(store_dir_, b));
  EXPECT_FALSE(fs::exists(store_dir_ / c.to_string()));
  EXPECT_TRUE(fs::exists(store_dir_ / "not-a-chunk"));
  EXPECT_NE(out.find("keep-set omits an IN-USE chunk"), std::string::npos) << out;
  EXPECT_NE(out.find("reclaimed unreferenced chunk"), std::string::npos) << out;
  EXPECT_NE(out.find("OwnChunks: reclaimed surplus chunks"), std::string::npos) << out;
  EXPECT_NE(out.find("\"reclaimed\":1"), std::string::npos) << out;
  // The registry holds B's session only; the reclaim released what it held.
  EXPECT_EQ(registry_->open_count(b), 1u);
  EXPECT_FALSE(registry_->is_open(c));
}

TEST_F(OwnChunksTest, EmptyUnreadableOrNoReclaimKeepSetsDeleteNothing) {
  auto store = open_store(store_dir_);
  for (uint32_t i = 0; i < 3; ++i) write_chunk(*store, chunk_of(i), 0, 1, 1, 1);
  {
    LogCapture logs;
    ASSERT_TRUE(own({}).ok());
    std::string out = logs.take();
    EXPECT_NE(out.find("empty keep-set with chunks on disk"), std::string::npos) << out;
    EXPECT_NE(out.find("\"protected\":3"), std::string::npos) << out;
  }
  {
    LogCapture logs;
    ASSERT_TRUE(own(keep_set({{"x", {}}, {"", {}}, {"nope", {}}, {"1-2-3", {}}, {"zz", {"127.0.0.1:1"}}})).ok());
    std::string out = logs.take();
    EXPECT_NE(out.find("entries present but none parse as chunk ids"), std::string::npos) << out;
    EXPECT_NE(out.find("\"pushed\":5"), std::string::npos) << out;
  }
  {
    // A set pushed without garbage collection: its peers are learnt, nothing is reclaimed.
    auto req = keep_set({{chunk_of(0).to_string(), {"127.0.0.1:1"}}});
    req.set_no_reclaim(true);
    ASSERT_TRUE(own(req).ok());
  }
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(chunk_exists_on_disk(store_dir_, chunk_of(i)));
}

TEST_F(OwnChunksTest, ColdRestoreCopiesWhatItsPeersHold) {
  ChunkId missing = chunk_of(5);
  {
    auto peer_store = open_store(peer_dir_);
    write_chunk(*peer_store, missing, 0, 8, 0x5a, 3);
    write_chunk(*peer_store, missing, 16384 * 9 + 5, 2, 0xa5, 4);
  }
  std::string peer = serve_peer();
  Listener refusing = Listener::bind();
  std::string dead = refusing.addr.to_string();
  refusing.fd.reset();  // nothing listens there any more

  // The same chunk twice, and peers that are no socket address, start one restore. Of two
  // replicas (the write quorum both), one other must show its copy: the live peer.
  mode_t umask_was = ::umask(022);
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {"not an address", dead, peer}}, {missing.to_string(), {peer}}}, 2))
                  .ok());
  wait_restores_done(*control_);
  ::umask(umask_was);
  ASSERT_TRUE(chunk_exists_on_disk(store_dir_, missing));
  struct stat st {};
  ASSERT_EQ(::stat((store_dir_ / missing.to_string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "a restored chunk's directory is private like every other";
  EXPECT_FALSE(has_cold_restore_marker(store_dir_, missing));
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 0, 8), std::vector<uint8_t>(8 * 4096, 0x5a));
  EXPECT_EQ(read_chunk(*store, missing, 16384 * 9 + 5, 2), std::vector<uint8_t>(2 * 4096, 0xa5));
  EXPECT_EQ(read_chunk(*store, missing, 8, 1), std::vector<uint8_t>(4096, 0));
}

// Of three replicas, both others must show their copies, and each extent comes from the most
// advanced of them, whichever the keep-set names first. Their standing comes along even where
// the copy holds no written block.
TEST_F(OwnChunksTest, ARestoreTakesEachExtentFromTheMostAdvancedPeer) {
  ChunkId missing = chunk_of(13);
  const fs::path stale_dir = xfs_->path() / "stale";
  {
    auto stale = open_store(stale_dir);
    write_chunk(*stale, missing, 0, 1, 0x10, 3);
    write_chunk(*stale, missing, 16384 * 2, 1, 0x30, 9);  // extent 2: only the stale peer went on
    auto fresh = open_store(peer_dir_);
    write_chunk(*fresh, missing, 0, 1, 0x10, 3);
    write_chunk(*fresh, missing, 0, 1, 0x12, 5);  // extent 0: a later flushed write
    auto handle = fresh->open(missing);
    ASSERT_TRUE(handle.has_value());
    // Extents 0 to 7 stand at flush 7 without a written block of their own (a stamp).
    ASSERT_TRUE(fresh->flush_every_extent(*handle, 7, 1, 8).has_value());
    (void)fresh->close(*handle);
  }
  std::string stale = serve_peer_from(stale_dir), fresh = serve_peer();
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {stale, fresh}}}, 3)).ok());
  wait_restores_done(*control_);
  ASSERT_TRUE(chunk_exists_on_disk(store_dir_, missing));
  EXPECT_FALSE(has_cold_restore_marker(store_dir_, missing));
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 0, 1), std::vector<uint8_t>(4096, 0x12));
  EXPECT_EQ(read_chunk(*store, missing, 16384 * 2, 1), std::vector<uint8_t>(4096, 0x30));
  auto handle = store->open(missing);
  ASSERT_TRUE(handle.has_value());
  auto versions = store->extent_versions(*handle);
  ASSERT_TRUE(versions.has_value());
  ASSERT_GE(versions->size(), 9u);
  EXPECT_EQ((*versions)[0].flush_number, 7u);
  EXPECT_EQ((*versions)[1].flush_number, 7u) << "the standing of an extent without a written block";
  EXPECT_EQ((*versions)[2].flush_number, 9u);
  EXPECT_EQ((*versions)[7].flush_number, 7u);
  EXPECT_EQ((*versions)[8].flush_number, 0u);
}

// A peer that fails part-way is not heard from: the restore keeps what it copied in its own
// store, out of every session's way, and waits (saying for which peer) instead of finishing from
// fewer peers.
TEST_F(OwnChunksTest, APeerFailingMidwayLeavesTheRestoreWaitingWithItsCopySetApart) {
  ChunkId missing = chunk_of(6);
  {
    auto peer_store = open_store(peer_dir_);
    for (uint32_t e = 0; e < 9; ++e) write_chunk(*peer_store, missing, uint64_t{e} * 16384, 1, uint8_t(e + 1), e + 1);
  }
  std::string peer = serve_failing_peer(7);
  LogCapture logs;
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {peer}}})).ok());
  ASSERT_TRUE(kovra::testing::eventually(
      [&] {
        auto status = registry_->restore_status(missing);
        return status && status->starts_with("waits");
      },
      20s, 20ms));
  std::string out = logs.take();
  EXPECT_NE(out.find("cold restore waits"), std::string::npos) << out;
  EXPECT_NE(out.find(peer + ": pull extent 7"), std::string::npos) << out;
  auto status = registry_->restore_status(missing);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find(peer), std::string::npos) << *status;
  EXPECT_NE(status->find("since"), std::string::npos) << *status;
  control_->stop_restores();
  EXPECT_FALSE(fs::exists(store_dir_ / missing.to_string())) << "no half copy in the store";
  EXPECT_FALSE(registry_->restore_status(missing).has_value());
  auto store = open_store(restore_staging(store_dir_));
  EXPECT_EQ(read_chunk(*store, missing, 6 * 16384, 1), std::vector<uint8_t>(4096, 7));
}

TEST_F(OwnChunksTest, RestoreInterruptedByARestartIsRedone) {
  ChunkId missing = chunk_of(7);
  {
    auto peer_store = open_store(peer_dir_);
    write_chunk(*peer_store, missing, 100, 3, 0x42, 2);
  }
  // What a restore killed half-way leaves: the chunk with its marker and part of its data.
  {
    auto store = open_store(store_dir_);
    write_chunk(*store, missing, 0, 1, 0x99, 1);
  }
  ASSERT_TRUE(kovra::atomic_replace(store_dir_ / missing.to_string() / ".cold-restore", ""));
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {serve_peer()}}})).ok());
  wait_restores_done(*control_);
  EXPECT_FALSE(has_cold_restore_marker(store_dir_, missing));
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 0, 1), std::vector<uint8_t>(4096, 0));  // the stale block is gone
  EXPECT_EQ(read_chunk(*store, missing, 100, 3), std::vector<uint8_t>(3 * 4096, 0x42));
}

TEST_F(OwnChunksTest, StoppedRestoreEndsAtOnceAndKeepsItsCopyForTheNextStart) {
  ChunkId missing = chunk_of(11);
  {
    auto peer_store = open_store(peer_dir_);
    write_chunk(*peer_store, missing, 100, 3, 0x42, 2);
  }
  // A peer that serves extent 0 and never answers the next request; without the stop the pull
  // would wait out its receive limit.
  control_->set_repair_limits({std::chrono::milliseconds(2000), std::chrono::minutes(10)});
  std::promise<void> asked;
  std::string silent = serve_scripted_peer([&asked](uint32_t extent, std::stop_token stop) {
    if (extent == 0) return true;
    asked.set_value();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });  // until the test ends
    return false;
  });
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {silent}}})).ok());
  asked.get_future().wait();

  control_->stop_restores();
  EXPECT_EQ(control_->restores_pending(), 0u);
  EXPECT_FALSE(fs::exists(store_dir_ / missing.to_string())) << "no half copy in the store";
  EXPECT_TRUE(chunk_exists_on_disk(restore_staging(store_dir_), missing)) << "the half copy stays set apart";

  // The next daemon resumes it.
  control_ = StorNodeControl::with_registry(store_dir_, "127.0.0.1:50056", "127.0.0.1:50057", registry_);
  ASSERT_TRUE(own(keep_set({{missing.to_string(), {serve_peer()}}})).ok());
  wait_restores_done(*control_);
  EXPECT_FALSE(has_cold_restore_marker(store_dir_, missing));
  EXPECT_FALSE(fs::exists(restore_staging(store_dir_) / missing.to_string()));
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 100, 3), std::vector<uint8_t>(3 * 4096, 0x42));
}

TEST_F(OwnChunksTest, NoRestoreWithoutPeersOrOverARollbackMarker) {
  ChunkId no_peers = chunk_of(8), rolling = chunk_of(9);
  fs::create_directories(store_dir_ / rolling.to_string());
  ASSERT_TRUE(kovra::atomic_replace(store_dir_ / rolling.to_string() / ".restore", ""));
  std::string peer = serve_peer();
  ASSERT_TRUE(own(keep_set({{no_peers.to_string(), {}}, {rolling.to_string(), {peer}}})).ok());
  wait_restores_done(*control_);
  EXPECT_FALSE(fs::exists(store_dir_ / no_peers.to_string()));
  EXPECT_FALSE(chunk_exists_on_disk(store_dir_, rolling));
}

// A session that opens the chunk while its restore runs never sees the restore's half copy and is
// never refused: the chunk is absent on this node until the copy is whole. Once whole, the copy is
// the node's replica.
TEST_F(OwnChunksTest, ASessionNeverSeesTheHalfCopyOfARestoreThatRuns) {
  const kovra::Uuid volume = kovra::Uuid::v4();
  const ChunkId missing = kovra::ChunkId::of(volume, 0);
  {
    auto peer_store = open_store(peer_dir_);
    write_chunk(*peer_store, missing, 0, 1, 0x10, 1);
    write_chunk(*peer_store, missing, 2 * 16384, 1, 0x21, 2);
  }
  auto outcome = restore_chunk(store_dir_, missing, {}, registry_, xfs_store_opener());
  EXPECT_EQ(outcome.kind, RestoreOutcome::Kind::Waiting) << outcome.text;
  EXPECT_EQ(outcome.left, RestoreOutcome::Left::Nothing);
  EXPECT_FALSE(fs::exists(store_dir_ / missing.to_string()));

  using namespace kovra::stor_wire;
  Downstairs coordinator(store_dir_, *SocketAddr::parse("0.0.0.0:50057"), open_store(store_dir_), registry_);
  SessionState s;
  SessionId sid{};
  std::string peer = serve_scripted_peer([&](uint32_t extent, std::stop_token) {
    if (extent != 3) return true;
    auto opened = coordinator.handle(s, OpenChunk{1, volume, 0, 1, 1, false, false});
    EXPECT_TRUE(opened.size() == 1 && opened[0].is<ChunkOpened>());
    sid = opened[0].get_if<ChunkOpened>()->session;
    auto versions = coordinator.handle(s, ExtentVersionsPlease{sid});
    const auto* v = versions.at(0).get_if<ExtentVersions>();
    EXPECT_NE(v, nullptr) << versions.at(0).debug_string();
    if (v) {
      EXPECT_EQ(v->flushes.at(2), 0u) << "the half copy shows nothing";
    }
    Read r{.session = sid, .job = JobId{1}, .deps = {}, .start_block = 2 * 16384, .count = 1};
    auto replies = coordinator.handle(s, r);
    const auto* read = replies.at(0).get_if<ReadAck>();
    EXPECT_TRUE(read && read->result.has_value() && read->data.size() == 4096 && read->data.data()[0] == 0)
        << "nothing read of the half copy: " << replies.at(0).debug_string();
    return true;
  });
  outcome = restore_chunk(store_dir_, missing, peers_of({peer}), registry_, xfs_store_opener());
  EXPECT_EQ(outcome.kind, RestoreOutcome::Kind::Restored) << outcome.text;
  EXPECT_FALSE(fs::exists(restore_staging(store_dir_) / missing.to_string()));
  auto versions = coordinator.handle(s, ExtentVersionsPlease{sid});
  const auto* now = versions.at(0).get_if<ExtentVersions>();
  ASSERT_NE(now, nullptr) << versions.at(0).debug_string();
  EXPECT_EQ(now->flushes.at(2), 2u);
  EXPECT_FALSE(now->lacks.value);
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 2 * 16384, 1), std::vector<uint8_t>(4096, 0x21));
}

// A coordinator's session that writes and flushes the chunk before the restore has made it
// (while the restore asks for its first extent) owns the chunk: the restore copies nothing, so
// the session's flushed write is never replaced.
TEST_F(OwnChunksTest, AChunkASessionMadeFirstIsNeverOverwritten) {
  const kovra::Uuid volume = kovra::Uuid::v4();
  const ChunkId missing = kovra::ChunkId::of(volume, 0);
  {
    auto peer_store = open_store(peer_dir_);
    write_chunk(*peer_store, missing, 0, 1, 0x20, 1);
    write_chunk(*peer_store, missing, 2 * 16384, 1, 0x21, 1);
  }
  Downstairs coordinator(store_dir_, *SocketAddr::parse("0.0.0.0:50057"), open_store(store_dir_), registry_);
  std::string peer = serve_scripted_peer([&](uint32_t extent, std::stop_token) {
    if (extent != 0) return true;
    using namespace kovra::stor_wire;
    SessionState s;
    auto opened = coordinator.handle(s, OpenChunk{1, volume, 0, 1, 1, false, false});
    EXPECT_TRUE(opened.size() == 1 && opened[0].is<ChunkOpened>());
    const SessionId sid = opened[0].get_if<ChunkOpened>()->session;
    std::vector<uint8_t> data(4096, 0x99);
    Write w{.session = sid, .job = JobId{1}, .deps = {}, .start_block = 2 * 16384,
            .ctxs = {BlockCtx{kovra::crc32c(data.data(), data.size()), std::nullopt}}, .data = Bytes::copy_of(data)};
    EXPECT_TRUE(coordinator.handle(s, w).at(0).get_if<WriteAck>()->result.has_value());
    EXPECT_TRUE(coordinator.handle(s, Flush{sid, JobId{2}, {JobId{1}}, 5, 1, 1, std::nullopt, std::nullopt})
                    .at(0)
                    .get_if<FlushAck>()
                    ->result.has_value());
    coordinator.handle(s, CloseChunk{sid});
    return true;
  });
  auto outcome = restore_chunk(store_dir_, missing, peers_of({peer}), registry_, xfs_store_opener());
  EXPECT_EQ(outcome.kind, RestoreOutcome::Kind::Yielded) << outcome.text;
  EXPECT_FALSE(fs::exists(restore_staging(store_dir_) / missing.to_string())) << "what it copied went";
  auto store = open_store(store_dir_);
  EXPECT_EQ(read_chunk(*store, missing, 2 * 16384, 1), std::vector<uint8_t>(4096, 0x99));
}

// A brand-new volume: the keep-set names chunks that no replica holds yet. The push's restores
// make nothing on this node and hold nothing a session could run into, so the coordinator that
// opens the volume's chunks right after the push is never refused.
// A peer's copy that a write made and no flush followed holds nothing committed: beside a peer
// without a copy, no quorum ever flushed the chunk, so the restore makes nothing and ends.
TEST_F(OwnChunksTest, APeerCopyWithNothingCommittedBesideAPeerWithoutOneIsNoChunkToRestore) {
  ChunkId fresh = chunk_of(14);
  {
    auto peer_store = open_store(peer_dir_);
    ASSERT_TRUE(peer_store->create(fresh, uint64_t{4} << 30).has_value());
  }
  LogCapture logs;
  ASSERT_TRUE(own(keep_set({{fresh.to_string(), {serve_peer(), serve_peer_from(xfs_->path() / "none")}}}, 3)).ok());
  wait_restores_done(*control_);
  std::string out = logs.take();
  EXPECT_FALSE(fs::exists(store_dir_ / fresh.to_string())) << out;
  EXPECT_NE(out.find("cold restore found that no peer it needs holds the chunk"), std::string::npos) << out;
}

TEST_F(OwnChunksTest, ChunksNoPeerHoldsAreNotMadeByTheirRestore) {
  ChunkId fresh = chunk_of(12);
  std::atomic<int> stores_opened{0};
  control_->set_store_opener([&](const fs::path& dir) {
    ++stores_opened;
    return xfs_store_opener()(dir);
  });
  std::string peer = serve_scripted_peer([&](uint32_t, std::stop_token) {
    // A session opened while the restore asks for extent 0 is counted and never refused.
    EXPECT_FALSE(registry_->open_session(fresh, {1, 1}).has_value());
    registry_->release(fresh);
    return true;
  });
  LogCapture logs;
  ASSERT_TRUE(own(keep_set({{fresh.to_string(), {peer, serve_peer()}}})).ok());
  wait_restores_done(*control_);
  std::string out = logs.take();
  EXPECT_EQ(stores_opened.load(), 0) << "the restore opened no store of its own" << out;
  EXPECT_FALSE(fs::exists(store_dir_ / fresh.to_string()));
  EXPECT_EQ(out.find("cold restore failed"), std::string::npos) << out;
  EXPECT_NE(out.find("cold restore found that no peer it needs holds the chunk"), std::string::npos) << out;
}

// A chunk this node never held since its keep-set named it at epoch 5 (the store's history shows
// it): an empty replica, restored from one peer of three when that peer says its data is no older
// than epoch 5, the other peer away; from a peer whose data may be older (or that cannot say), it
// waits for both, as a lost copy does.
TEST_F(OwnChunksTest, AChunkNeverHeldIsRestoredFromOnePeerWhoseDataIsNoOlder) {
  struct Case {
    std::string what;
    std::optional<uint64_t> peer_since;  // what the peer's history says of its copy
    bool restored;
  };
  const std::vector<Case> cases = {
      {"the peer's data is from epoch 5 on", 5, true},
      {"the peer's data is from epoch 6 on", 6, true},
      {"the peer's data may be from epoch 4", 4, false},
      {"the peer cannot tell", std::nullopt, false},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const ChunkId id = chunk_of(20 + static_cast<uint32_t>(k));
    const fs::path peer_dir = xfs_->path() / fmt::format("peer-{}", k);
    fs::create_directories(peer_dir);
    auto peer_history = StoreHistory::open(peer_dir);
    ASSERT_TRUE(peer_history) << peer_history.error();
    ASSERT_TRUE((*peer_history)->note_held(id, c.peer_since).has_value());
    {
      auto store = open_store(peer_dir);
      write_chunk(*store, id, 0, 1, 0x40 + static_cast<uint8_t>(k), 3);
    }
    auto peer_registry = std::make_shared<ChunkRegistry>();
    peer_registry->set_history(*peer_history);
    Listener l = Listener::bind();
    ASSERT_TRUE(peers_.spawn("peer", [this, fd = std::move(l.fd), peer_dir, peer_registry](std::stop_token) mutable {
      (void)serve_repair(std::move(fd), peer_dir, peers_, {}, peer_registry);
    }));
    Listener away = Listener::bind();
    const std::string gone = away.addr.to_string();
    away.fd.reset();

    RestorePeers who = peers_of({l.addr.to_string(), gone}, 3);
    who.empty_since = 5;
    auto outcome = restore_chunk(store_dir_, id, who, registry_, xfs_store_opener());
    if (c.restored) {
      EXPECT_EQ(outcome.kind, RestoreOutcome::Kind::Restored) << c.what << ": " << outcome.text;
      auto store = open_store(store_dir_);
      EXPECT_EQ(read_chunk(*store, id, 0, 1), std::vector<uint8_t>(4096, 0x40 + k)) << c.what;
    } else {
      EXPECT_EQ(outcome.kind, RestoreOutcome::Kind::Waiting) << c.what << ": " << outcome.text;
      EXPECT_FALSE(chunk_exists_on_disk(store_dir_, id)) << c.what;
    }
  }
}

// A copy this node cannot show it never held, with both peers holding none: it was never flushed
// only if neither peer lost a copy of its own. A peer whose store shows it lost its copy (or cannot
// tell) shows nothing of what a quorum flushed, so the restore waits for it rather than end as "no
// peer holds it".
TEST_F(OwnChunksTest, APeerThatLostItsCopyTooIsNoPeerThatNeverHeldIt) {
  struct Case {
    std::string what;
    bool first_lost;  // the first peer's store held the chunk and no longer does
    RestoreOutcome::Kind outcome;
  };
  const std::vector<Case> cases = {
      {"both peers never held it", false, RestoreOutcome::Kind::Absent},
      {"the first peer lost its copy", true, RestoreOutcome::Kind::Waiting},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const ChunkId id = chunk_of(40 + static_cast<uint32_t>(k));
    std::vector<std::string> peers;
    for (int p = 0; p < 2; ++p) {
      const fs::path dir = xfs_->path() / fmt::format("lost-{}-{}", k, p);
      fs::create_directories(dir);
      auto history = StoreHistory::open(dir);
      ASSERT_TRUE(history) << history.error();
      // Its keep-set has named the chunk since after its first push: it can show it never held it
      // (a peer no keep-set reached cannot).
      auto none = [](const ChunkId&) { return false; };
      const ChunkId other = chunk_of(90);
      ASSERT_TRUE((*history)->note_keep_set({{other, 1}}, none).has_value());
      ASSERT_TRUE((*history)->note_keep_set({{other, 1}, {id, 1}}, none).has_value());
      if (p == 0 && c.first_lost) {
        ASSERT_TRUE((*history)->note_held(id, 1).has_value());
      }
      auto registry = std::make_shared<ChunkRegistry>();
      registry->set_history(*history);
      Listener l = Listener::bind();
      ASSERT_TRUE(peers_.spawn("peer", [this, fd = std::move(l.fd), dir, registry](std::stop_token) mutable {
        (void)serve_repair(std::move(fd), dir, peers_, {}, registry);
      }));
      peers.push_back(l.addr.to_string());
    }
    auto outcome = restore_chunk(store_dir_, id, peers_of(peers, 3), registry_, xfs_store_opener());
    EXPECT_EQ(outcome.kind, c.outcome) << c.what << ": " << outcome.text;
    EXPECT_FALSE(chunk_exists_on_disk(store_dir_, id)) << c.what;
  }
}

// A peer that holds only what stamps made (a floor) is copied as a floor: a superblock and one
// floor file, not an index and a data file for each extent.
TEST_F(OwnChunksTest, AStampOnlyChunkIsRestoredAsAFloor) {
  const ChunkId id = chunk_of(30);
  {
    auto peer = open_store(peer_dir_);
    ASSERT_TRUE(peer->create(id, uint64_t{4} << 30).has_value());
    auto handle = peer->open(id);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE(peer->flush_every_extent(*handle, 9, 2, 64).has_value());
    (void)peer->close(*handle);
  }
  auto outcome = restore_chunk(store_dir_, id, peers_of({serve_peer()}, 2), registry_, xfs_store_opener());
  ASSERT_EQ(outcome.kind, RestoreOutcome::Kind::Restored) << outcome.text;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(store_dir_ / id.to_string())) files += e.is_regular_file();
  EXPECT_LE(files, 3u) << "as many files as the peer keeps";
  auto store = open_store(store_dir_);
  auto handle = store->open(id);
  ASSERT_TRUE(handle.has_value());
  auto versions = store->extent_versions(*handle);
  ASSERT_TRUE(versions.has_value());
  for (const auto& v : *versions) {
    EXPECT_EQ(v.gen_number, 2u) << v.extent;
    EXPECT_EQ(v.flush_number, 9u) << v.extent;
  }
}

}  // namespace
}  // namespace kovra::stor_node
