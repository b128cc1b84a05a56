// A storage node says of a chunk it lacks only what its store can show: that it lost it, that it
// cannot tell, or that it never held it since its keep-set named it at some placement epoch. Only
// the last is an empty replica, and it is one: a node that was only away never takes a volume
// down, while a replaced disk, or a node a placement change brought in, never outvotes a write
// the guest flushed.
//
// All real processes: kovra-stor-agentd, storage nodes, the test front end, and keep-sets pushed
// to each node's control service as node agents push them (a first push from before the volume
// existed, then every chunk of the volume with the other replicas as repair peers).
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agentd_lost_copy_fixture.h"
#include "kovra/base/crc32c.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

using namespace testing;

class NeverHeld : public LostCopy {
 protected:
  // What a node agent that has run since before the volume existed pushed first: another
  // volume's chunk.
  void first_push(size_t node) { ASSERT_NO_FATAL_FAILURE(push(node, {{kovra::ChunkId::of(kovra::Uuid::v4(), 0), {}}})); }
  // Every chunk of the volume, the other nodes of `placement` its repair peers.
  void push_volume(size_t node, const std::vector<size_t>& placement, uint64_t epoch = 1) {
    std::vector<size_t> peers;
    for (size_t p : placement) {
      if (p != node) peers.push_back(p);
    }
    std::vector<Named> chunks;
    for (uint32_t i = 0; i < chunks_; ++i) chunks.push_back({kovra::ChunkId::of(id_, i), peers});
    ASSERT_NO_FATAL_FAILURE(push(node, chunks, false, epoch));
  }
  // Node agents on every node of `placement`, from before the volume existed.
  void node_agents(const std::vector<size_t>& placement) {
    for (size_t n : placement) ASSERT_NO_FATAL_FAILURE(first_push(n));
    for (size_t n : placement) ASSERT_NO_FATAL_FAILURE(push_volume(n, placement));
  }
  // A serving of the placement, asked again for `within` while it is refused.
  std::expected<std::unique_ptr<VhostFrontend>, std::string> serve_within(const std::vector<size_t>& placement,
                                                                          std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto fe = serve(placement);
      if (fe || std::chrono::steady_clock::now() > until) return fe;
      std::this_thread::sleep_for(500ms);
    }
  }
  // The whole store of `node` replaced by an empty one: a new disk, no keep-set, no history.
  void replace_store(size_t node) {
    nodes_->kill(node);
    fs::remove_all(nodes_->store(node));
    fs::create_directories(nodes_->store(node));
    ASSERT_TRUE(nodes_->restart(node)) << nodes_->logs();
  }
  // An operator's accept of `node`'s restore of chunk 0 naming `peer`, asked again while the
  // restore is busy or has not heard the peer yet: the tool's last run.
  ToolRun accept_within(size_t node, size_t peer, std::chrono::seconds within) {
    ToolRun accepted;
    eventually(
        [&] {
          accepted = run_tool(kNoded, {"--accept-restore", chunk().to_string(), nodes_->repair_addr(peer),
                                       nodes_->control_addr(node)});
          return accepted.status == 0;
        },
        within);
    return accepted;
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  size_t files_under(const fs::path& dir) const {
    size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }
};

// X flushed on all three; node 1 down; P11 flushed on nodes 0 and 2; node 2's whole store
// replaced; node 0 down and node 1 back; a fresh agent serves nodes 1 and 2 before any keep-set
// reaches node 2. Node 2 cannot show it never held the chunk: refused, naming it. After its
// node agent's push, it still cannot; with node 0 back, every serving reads P11.
TEST_F(NeverHeld, AWholeStoreReplacedBeforeItsFirstPushNeverOutvotesAFlushedWrite) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  ASSERT_NO_FATAL_FAILURE(replace_store(2));
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();

  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find(nodes_->addr(2) + " holds no copy of chunk"), std::string::npos) << refused;

  ASSERT_NO_FATAL_FAILURE(push_volume(2, {0, 1, 2}));  // its first push, after the new disk
  refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find(nodes_->addr(2) + " holds no copy of chunk"), std::string::npos) << refused;

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11)));
  nodes_->kill(1);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0x11))) << "nodes 0 and 2";
}

// Four nodes, P11 flushed on nodes 0 and 2 while node 1 was down. The placement moves from 0, 1,
// 2 to 0, 1, 3 (epoch 2) and node 0 goes down: nodes 1 (stale) and 3 (which never held the
// chunk, but was no member when P11 was written) refuse, before node 3 is told of the placement
// and after; with node 0 back, 0, 1 and 3 read P11.
class NeverHeldOnFour : public NeverHeld {
  size_t nodes() const override { return 4; }
};

TEST_F(NeverHeldOnFour, APlacementChangeNeverServesOlderContentsBeforeOrAfterTheNewNodeIsTold) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_NO_FATAL_FAILURE(first_push(3));
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(1, 0x11));
  nodes_->kill(2);
  nodes_->kill(0);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();

  auto refused = read_pinned({0, 1, 3}, 2);
  EXPECT_TRUE(refused.starts_with("a refused serving")) << "before node 3 is told: " << refused;
  EXPECT_NE(refused.find(nodes_->addr(3)), std::string::npos) << refused;

  ASSERT_NO_FATAL_FAILURE(push_volume(3, {0, 1, 3}, 2));
  refused = read_pinned({0, 1, 3}, 2);
  EXPECT_TRUE(refused.starts_with("a refused serving")) << "after node 3 is told: " << refused;
  EXPECT_NE(refused.find(nodes_->addr(3)), std::string::npos) << refused;

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 3}, 2), shown(block_of(0x11)));
}

// Five nodes. X flushed on nodes 0, 1 and 2; the placement moves to 0, 3 and 4 (epoch 2) while
// node 0 is down: two replicas that never held the chunk, told of it at once. They can show they
// never held it, but not that nothing was written before they were members: with node 0 away the
// volume is refused, naming why (a serving would read the chunk as never written, and its stamp
// would then outvote node 0). With node 0 back, their restores wait for both other replicas (node
// 0's data is older than their membership) until an operator accepts node 3's from node 0; node
// 4's then completes from nodes 0 and 3, and the volume reads X.
class NeverHeldOnFive : public NeverHeld {
  size_t nodes() const override { return 5; }
};

TEST_F(NeverHeldOnFive, AMajorityOfNewReplicasNeverServesAChunkAsNeverWrittenWhileTheOldOneIsAway) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  for (size_t n : {3, 4}) ASSERT_NO_FATAL_FAILURE(first_push(n));
  ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
  nodes_->kill(0);
  for (size_t n : {3, 4}) ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 3, 4}, 2));
  auto refused = read_pinned({0, 3, 4}, 2);
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  EXPECT_NE(refused.find("no replica reached holds a copy"), std::string::npos) << refused;

  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_volume(0, {0, 3, 4}, 2));
  for (size_t n : {3, 4}) ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 3, 4}, 2));  // asked again: node 0 was away
  refused = read_pinned({0, 3, 4}, 2);
  EXPECT_TRUE(refused.starts_with("a refused serving")) << "node 0 alone holds the chunk: " << refused;

  const ToolRun accepted = accept_within(3, 0, 60s);
  ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err << nodes_->log(3);
  ASSERT_NO_FATAL_FAILURE(push_volume(4, {0, 3, 4}, 2));  // brings node 4's next try forward
  ASSERT_TRUE(eventually([&] { return restored(4); }, 60s)) << nodes_->log(4);
  EXPECT_EQ(read_pinned({0, 3, 4}, 2), shown(block_of(kX)));
}

// The second node of a rolling restart. A 16-chunk volume with a few blocks written on all
// three; node 2 down; the volume served once on nodes 0 and 1 (the activation's stamp makes every
// chunk there); node 2 started and node 0 killed at the same moment. Node 2 never held the chunks
// it lacks and was a member throughout: nodes 1 and 2 serve it, and read the flushed values.
TEST_F(NeverHeld, ANodeThatWasOnlyAwayServesWithTheOtherAtOnce) {
  chunks_ = 16;
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  {
    auto fe = serve({0, 1, 2});
    ASSERT_TRUE(fe) << fe.error();
    ASSERT_TRUE(fe_write(**fe, kBlock, kX));
    ASSERT_TRUE(fe_write(**fe, 3 * (kChunkBytes / 4096) + 5, 0x33));
    ASSERT_TRUE(fe_flush(**fe));
    agent_->proc().kill();
  }
  nodes_->kill(2);
  {
    auto fe = serve({0, 1, 2});
    ASSERT_TRUE(fe) << fe.error();
    EXPECT_EQ(shown(fe_read(**fe, kBlock)), shown(block_of(kX)));
    agent_->proc().kill();
  }
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  nodes_->kill(0);
  auto fe = serve_within({0, 1, 2}, 60s);
  ASSERT_TRUE(fe) << fe.error() << "\n" << nodes_->log(2);
  EXPECT_EQ(shown(fe_read(**fe, kBlock)), shown(block_of(kX)));
  EXPECT_EQ(shown(fe_read(**fe, 3 * (kChunkBytes / 4096) + 5)), shown(block_of(0x33)));
  EXPECT_EQ(shown(fe_read(**fe, 9 * (kChunkBytes / 4096))), shown(block_of(0)));
}

// The same order under a running serving: chunk 0 written on all three, chunks 1 to 3 first
// written while node 2 was down; node 2 started and node 0 killed at the same moment. The agent's
// repair loop serves the volume on nodes 1 and 2 again (what an operator waits for before taking
// the next node down: ReportVolumes shows the write quorum back), and every write and flush the
// guest makes from then on succeeds; what it wrote reads back.
TEST_F(NeverHeld, ARunningVolumeGoesOnAcrossTheSecondNodeOfARollingRestart) {
  chunks_ = 4;
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  auto fe = serve({0, 1, 2});
  ASSERT_TRUE(fe) << fe.error();
  const uint64_t per_chunk = kChunkBytes / 4096;
  uint8_t fill = 1;
  auto round = [&](uint32_t chunks, const char* when) {
    for (uint32_t c = 0; c < chunks; ++c) {
      ASSERT_TRUE(fe_write(**fe, c * per_chunk + fill, fill)) << when << " chunk " << c;
    }
    ASSERT_TRUE(fe_flush(**fe)) << when << "\n" << agent_->proc().out();
    ++fill;
  };
  ASSERT_NO_FATAL_FAILURE(round(1, "all three"));
  nodes_->kill(2);
  ASSERT_NO_FATAL_FAILURE(round(chunks_, "node 2 down"));
  const std::string rebuilt = "replica set rebuilt but still degraded";
  const size_t rebuilds = count(agent_->proc().out(), rebuilt);
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  nodes_->kill(0);
  // The store the repair loop swaps in once it serves nodes 1 and 2 (node 0 still down).
  ASSERT_TRUE(eventually(
      [&] {
        auto h = reported(*agent_, id_);
        return h && h->has_write_quorum() && h->reachable_replicas() == 2 &&
               count(agent_->proc().out(), rebuilt) > rebuilds;
      },
      60s))
      << agent_->proc().out() << nodes_->log(2);
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(round(chunks_, "node 2 back, node 0 down"));
  for (uint8_t f = 2; f < fill; ++f) {
    for (uint32_t c = 0; c < chunks_; ++c) {
      EXPECT_EQ(shown(fe_read(**fe, c * per_chunk + f)), shown(block_of(f))) << "chunk " << c << " fill " << int(f);
    }
  }
}

// A 1 TiB sparse volume (256 chunks) stamped while node 2 was away: node 2's start restores every
// chunk it never held from one peer, a few at a time, so that no peer's repair listener is full,
// and writes each as its source keeps it (a floor, not an index per extent).
TEST_F(NeverHeld, ANodeBackToManyStampedChunksRestoresThemAllWithoutFillingAListener) {
  chunks_ = 256;
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  {
    auto fe = serve({0, 1, 2});
    ASSERT_TRUE(fe) << fe.error();
    ASSERT_TRUE(fe_write(**fe, kBlock, kX));
    ASSERT_TRUE(fe_flush(**fe));
    agent_->proc().kill();
  }
  nodes_->kill(2);
  {
    auto fe = serve({0, 1, 2});
    ASSERT_TRUE(fe) << fe.error();
    agent_->proc().kill();
  }
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  auto restored = [&] {
    size_t n = 0;
    for (uint32_t i = 0; i < chunks_; ++i) n += fs::exists(nodes_->store(2) / kovra::ChunkId::of(id_, i).to_string() / "super");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return restored() == chunks_; }, 300s)) << restored() << "\n" << nodes_->log(2);
  for (size_t peer : {0, 1}) {
    EXPECT_EQ(nodes_->log(peer).find("every slot of the listener is taken"), std::string::npos) << nodes_->log(peer);
  }
  EXPECT_EQ(nodes_->log(2).find("cold restore failed"), std::string::npos) << nodes_->log(2);
  // As many files as a source holds, chunk for chunk.
  const size_t mine = files_under(nodes_->store(2)) , theirs = files_under(nodes_->store(0));
  EXPECT_LE(mine, theirs + 8) << "node 2 holds " << mine << " files, node 0 " << theirs;
  nodes_->kill(0);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(kX))) << "nodes 1 and 2";
}

// Writes one block of chunk `index` and flushes it at `flush` over a session of its own, as a
// storage agent's write and flush reach one node: empty when both succeeded, else the refusal.
// Without `flush`, the write alone (no flush commits it).
std::string write_and_flush(uint16_t port, const kovra::Uuid& volume, uint32_t index, uint8_t fill,
                            std::optional<uint64_t> flush) {
  using namespace kovra::stor_wire;
  int fd = connect_loopback(port);
  if (fd < 0) return "no connection";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  InputBuffer in;
  std::string out = "no answer";
  const std::vector<uint8_t> data(4096, fill);
  if (send_msg(fd, Hello{kProtocolVersion, kovra::Uuid::v4(), kovra::Uuid::v4()}) && recv_msg(fd, in) &&
      send_msg(fd, OpenChunk{1, volume, index, 1, 1, false, false})) {
    auto opened = recv_msg(fd, in);
    if (opened && opened->is<ChunkOpened>()) {
      const SessionId sid = opened->get_if<ChunkOpened>()->session;
      Write w{.session = sid, .job = JobId{1}, .deps = {}, .start_block = 0,
              .ctxs = {BlockCtx{kovra::crc32c(data.data(), data.size()), std::nullopt}}, .data = Bytes::copy_of(data)};
      auto ack = send_msg(fd, w) ? recv_msg(fd, in) : std::nullopt;
      const auto* wa = ack ? ack->get_if<WriteAck>() : nullptr;
      if (!wa || !wa->result) {
        out = ack ? ack->debug_string() : "no write answer";
      } else if (!flush) {
        out = "";
      } else if (send_msg(fd, Flush{sid, JobId{2}, {JobId{1}}, *flush, 1, 1, std::nullopt, std::nullopt})) {
        auto f = recv_msg(fd, in);
        const auto* fa = f ? f->get_if<FlushAck>() : nullptr;
        out = fa && fa->result ? "" : (f ? f->debug_string() : "no flush answer");
      }
    }
  }
  ::close(fd);
  return out;
}

// A chunk first written on nodes 0 and 1 before the write reaches node 2 (a slow replica), node 1
// down, and node 2's keep-set pushed again: node 2's restore of the chunk runs. The write that
// then reaches node 2 is taken, never refused for the restore.
TEST_F(NeverHeld, AWriteIsNeverRefusedWhileAPushsRestoreRuns) {
  chunks_ = 2;
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  for (size_t n : {0, 1}) ASSERT_EQ(write_and_flush(nodes_->port(n), id_, 1, 0x21, 5), "") << n;
  nodes_->kill(1);
  ASSERT_NO_FATAL_FAILURE(push_volume(2, {0, 1, 2}));
  ASSERT_TRUE(eventually([&] { return nodes_->log(2).find("cold restore") != std::string::npos; }, 30s))
      << nodes_->log(2);
  EXPECT_EQ(write_and_flush(nodes_->port(2), id_, 1, 0x21, 5), "") << nodes_->log(2);
  auto flushes = committed_flushes(nodes_->port(2), id_, 1);
  ASSERT_TRUE(flushes && !flushes->empty());
  EXPECT_EQ((*flushes)[0], 5u);
}

// Nodes 0 and 1 lose their stores after P11 was flushed on them alone (node 2 was down): their
// restores wait for each other for good, and every serving is refused. An operator's accept of
// node 0's restore naming node 1 (not heard: it holds no copy) is refused; naming node 2 (heard
// whole) completes it: node 0 holds what node 2 held (P11 is gone, and node 0's log says from whom
// it did not hear), node 1's restore completes from nodes 0 and 2, and the volume serves X again.
TEST_F(NeverHeld, TwoLostCopiesServeAgainOnlyOnceAnOperatorAcceptsARestore) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_NO_FATAL_FAILURE(flushed_while_away(2, 0x11));
  ASSERT_NO_FATAL_FAILURE(replace_store(0));
  ASSERT_NO_FATAL_FAILURE(replace_store(1));
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  for (size_t n : {0, 1}) ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 1, 2}));
  for (size_t n : {0, 1}) {
    ASSERT_TRUE(eventually([&] { return nodes_->log(n).find("cold restore waits") != std::string::npos; }, 60s))
        << nodes_->log(n);
  }
  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;

  auto accept = [&](size_t node, size_t peer) {
    return run_tool(kNoded, {"--accept-restore", kovra::ChunkId::of(id_, 0).to_string(), nodes_->repair_addr(peer),
                             nodes_->control_addr(node)});
  };
  auto not_heard = accept(0, 1);
  EXPECT_EQ(not_heard.status, 1) << not_heard.out << not_heard.err;
  EXPECT_NE(not_heard.err.find("has not heard every extent from " + nodes_->repair_addr(1)), std::string::npos)
      << not_heard.err;
  auto accepted = accept(0, 2);
  ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err << nodes_->log(0);
  EXPECT_NE(accepted.out.find(nodes_->repair_addr(2)), std::string::npos) << accepted.out;
  EXPECT_NE(accepted.out.find("accepted losing: any write of the chunk flushed only on this node's lost copy and on "
                              "replicas not heard: " + nodes_->repair_addr(1)),
            std::string::npos)
      << accepted.out;
  EXPECT_NE(nodes_->log(0).find("cold restore completed by an operator"), std::string::npos) << nodes_->log(0);

  ASSERT_NO_FATAL_FAILURE(push_volume(1, {0, 1, 2}));  // brings node 1's next try forward
  ASSERT_TRUE(eventually([&] { return restored(1); }, 60s)) << nodes_->log(1);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(kX)));
  nodes_->kill(2);
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(kX))) << "nodes 0 and 1";
}

// Chunk 0 shown empty by a serving with all three up (every node records that no flush of it was
// made anywhere); node 1 down; X flushed on nodes 0 and 2; then both lose their copies, in each
// way a store can. A lost copy is evidence that the chunk held data: no serving reads it as never
// written, with all three up or with any one away, and no restore records it as never held.
enum class Loss { ChunkDirectories, WholeStores, RestorePath };
class TwoLostCopies : public NeverHeld, public ::testing::WithParamInterface<Loss> {};

TEST_P(TwoLostCopies, OfAChunkShownEmptyAreNeverServedAsZeros) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_EQ(read_pinned({0, 1, 2}), shown(block_of(0)));
  nodes_->kill(1);
  ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
  switch (GetParam()) {
    case Loss::ChunkDirectories:
      // Both killed, then restarted: each starts a restore of its lost copy from the saved keep-set.
      for (size_t n : {0, 2}) nodes_->kill(n);
      for (size_t n : {0, 2}) fs::remove_all(chunk_dir(n));
      for (size_t n : {0, 2}) ASSERT_TRUE(nodes_->restart(n)) << nodes_->logs();
      break;
    case Loss::WholeStores:
      // Emptied, and pushed again by their node agents (a first push that names the chunk).
      for (size_t n : {0, 2}) {
        ASSERT_NO_FATAL_FAILURE(replace_store(n));
        ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 1, 2}));
      }
      break;
    case Loss::RestorePath:
      // Node 0's disk replaced, not pushed yet; node 2's chunk directory removed, and its restore
      // asks nodes 0 and 1, which both hold none.
      ASSERT_NO_FATAL_FAILURE(replace_store(0));
      ASSERT_NO_FATAL_FAILURE(replace_disk(2));
      break;
  }
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_NO_FATAL_FAILURE(push_volume(2, {0, 1, 2}));
  ASSERT_TRUE(eventually([&] { return nodes_->log(2).find("cold restore waits") != std::string::npos; }, 60s))
      << nodes_->log(2);
  for (int again = 0; again < 2; ++again) {  // a refused serving records nothing that serves the next
    auto refused = read_pinned({0, 1, 2});
    EXPECT_TRUE(refused.starts_with("a refused serving")) << refused << "\n" << nodes_->log(2);
  }
  for (size_t away : {0, 1, 2}) {
    nodes_->kill(away);
    auto refused = read_pinned({0, 1, 2});
    EXPECT_TRUE(refused.starts_with("a refused serving")) << "node " << away << " away: " << refused;
    ASSERT_TRUE(nodes_->restart(away)) << nodes_->logs();
  }
  EXPECT_EQ(nodes_->log(2).find("no peer it needs holds the chunk"), std::string::npos) << nodes_->log(2);
  if (GetParam() != Loss::ChunkDirectories) return;

  // The way out, when the two disks are not coming back: an operator accepts node 0's restore
  // from node 1, which showed it never held the chunk; it says what was given up, and the volume
  // serves again (as never written) over nodes 0 and 1.
  ASSERT_NO_FATAL_FAILURE(push_volume(0, {0, 1, 2}));  // its peers as they answer now
  const ToolRun accepted = accept_within(0, 1, 60s);
  ASSERT_EQ(accepted.status, 0) << accepted.out << accepted.err << nodes_->log(0);
  EXPECT_NE(accepted.out.find("taken as never written"), std::string::npos) << accepted.out;
  EXPECT_NE(accepted.out.find("accepted losing"), std::string::npos) << accepted.out;
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0))) << nodes_->log(0);
}

INSTANTIATE_TEST_SUITE_P(EachWay, TwoLostCopies,
                         ::testing::Values(Loss::ChunkDirectories, Loss::WholeStores, Loss::RestorePath),
                         [](const auto& info) {
                           switch (info.param) {
                             case Loss::ChunkDirectories: return std::string("ChunkDirectories");
                             case Loss::WholeStores: return std::string("WholeStores");
                             case Loss::RestorePath: return std::string("RestorePath");
                           }
                           return std::string();
                         });

// The order of the kill rounds: chunk 0 shown empty with all three up; a write makes node 2's
// copy and no flush commits it; node 0 goes away, and node 2's files go (a node killed before the
// chunk was whole, or the writes dropped uncommitted). Node 2 held nothing a quorum could need:
// nodes 1 and 2 serve the chunk at once.
TEST_F(NeverHeld, AChunkOnlyUncommittedWritesMadeIsNoLostCopyOnceItsFilesGo) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_EQ(read_pinned({0, 1, 2}), shown(block_of(0)));
  ASSERT_EQ(write_and_flush(nodes_->port(2), id_, 0, 0x21, std::nullopt), "") << nodes_->log(2);
  ASSERT_TRUE(fs::exists(chunk_dir(2) / "super"));
  nodes_->kill(0);
  ASSERT_NO_FATAL_FAILURE(replace_disk(2));
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(0))) << nodes_->log(2);
}

// A new 4-chunk volume served with all three up (X flushed on chunk 0) before the storage hosts'
// node agents pushed keep-sets naming its chunks; then the pushes. Chunks 1 to 3 were shown empty
// by that serving: the volume serves with any one node away.
TEST_F(NeverHeld, AServingBeforeThePushesServesWithAnyOneNodeAway) {
  chunks_ = 4;
  for (size_t n : {0, 1, 2}) ASSERT_NO_FATAL_FAILURE(first_push(n));
  ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
  for (size_t n : {0, 1, 2}) ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 1, 2}));
  for (size_t away : {0, 1, 2}) {
    nodes_->kill(away);
    EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(kX))) << "node " << away << " away";
    ASSERT_TRUE(nodes_->restart(away)) << nodes_->logs();
  }
}

// A new volume whose keep-sets were pushed with all three up, never served: each node's restore
// heard both others show they never held its chunk, which shows it empty as surely as a serving
// with all three up. With node 2 down, nodes 0 and 1 serve it.
TEST_F(NeverHeld, ANewVolumePushedWithEveryNodeUpServesWithOneAway) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  // The node agents' next pass: a restore that ended while a peer was not yet told asks again.
  for (size_t n : {0, 1, 2}) ASSERT_NO_FATAL_FAILURE(push_volume(n, {0, 1, 2}));
  nodes_->kill(2);
  auto fe = serve_within({0, 1, 2}, 60s);
  ASSERT_TRUE(fe) << fe.error() << "\n" << nodes_->log(0);
  EXPECT_EQ(shown(fe_read(**fe, kBlock)), shown(block_of(0)));
}

// Chunk 0 shown empty with all three up; node 1 down; X flushed on nodes 0 and 2; node 2's store
// replaced by a copy of node 1's, history included; node 0 down. The copied history shows what
// node 1's store saw, not node 2's: nodes 1 and 2 never serve zeros over X, and with node 0 back
// the volume reads X.
TEST_F(NeverHeld, AStoreCopiedFromAnotherNodeNeverServesZerosOverAFlushedWrite) {
  ASSERT_NO_FATAL_FAILURE(node_agents({0, 1, 2}));
  ASSERT_EQ(read_pinned({0, 1, 2}), shown(block_of(0)));
  nodes_->kill(1);
  ASSERT_NO_FATAL_FAILURE(write_flushed({0, 1, 2}, kX));
  nodes_->kill(2);
  fs::remove_all(nodes_->store(2));
  fs::copy(nodes_->store(1), nodes_->store(2), fs::copy_options::recursive);
  ASSERT_TRUE(nodes_->restart(1)) << nodes_->logs();
  ASSERT_TRUE(nodes_->restart(2)) << nodes_->logs();
  EXPECT_NE(nodes_->log(2).find("written by another node"), std::string::npos) << nodes_->log(2);
  nodes_->kill(0);
  auto refused = read_pinned({0, 1, 2});
  EXPECT_TRUE(refused.starts_with("a refused serving")) << refused;
  ASSERT_TRUE(nodes_->restart(0)) << nodes_->logs();
  EXPECT_EQ(read_pinned({0, 1, 2}), shown(block_of(kX)));
}

}  // namespace
}  // namespace kovra::stor_agent
