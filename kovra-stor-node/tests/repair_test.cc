// The repair side channel: a real repair server on loopback and the pull client, plus
// misbehaving peers played by a raw socket.
#include "kovra/stor_node/repair/repair.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/cold_restore_marker.h"
#include "node_test_util.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using namespace testing;

// A repair server on an ephemeral loopback port over `store_dir`, its accept loop and
// connections tasks of one group that its destruction stops and joins.
class RepairServer {
 public:
  explicit RepairServer(const std::filesystem::path& store_dir, RepairServerLimits limits = {},
                        std::shared_ptr<ChunkRegistry> registry = nullptr) {
    auto l = bind_listener(*SocketAddr::parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    addr = *local_addr(l->get());
    auto started = tasks_.spawn("repair-accept", [this, l = std::move(*l), store_dir, limits,
                                                  registry](std::stop_token) mutable {
      served_ = serve_repair(std::move(l), store_dir, tasks_, limits, registry);
    });
    EXPECT_TRUE(started);
  }
  // Stops the server; what serve_repair returned.
  NetResult<void> stop() {
    tasks_.stop_and_join();
    return served_;
  }
  SocketAddr addr;

 private:
  NetResult<void> served_;
  kovra::sync::TaskGroup tasks_;  // declared last: stopped before the rest goes
};

// A peer that accepts one connection and then does `act` with it. It waits at most 30 s for
// that connection, and its reads give up after as long, so a client that never comes or never
// closes fails the test instead of hanging it.
class FakePeer {
 public:
  explicit FakePeer(std::function<void(int)> act) {
    auto l = bind_listener(*SocketAddr::parse("127.0.0.1:0"));
    addr = *local_addr(l->get());
    thread_ = std::thread([l = std::move(*l), act] {
      pollfd p{l.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) {
        ADD_FAILURE() << "the client never connected";
        return;
      }
      kovra::UniqueFd c(::accept(l.get(), nullptr, nullptr));
      set_io_timeouts(c.get(), std::chrono::milliseconds(30000));
      act(c.get());
    });
  }
  ~FakePeer() { thread_.join(); }
  SocketAddr addr;

 private:
  std::thread thread_;
};

Message read_one(int fd) {
  InputBuffer in;
  auto got = read_msg(fd, in);
  return got && std::holds_alternative<Message>(*got) ? std::get<Message>(*got) : Message();
}

class RepairTest : public ::testing::Test {
 protected:
  // Writes `blocks` blocks at `start` into the chunk and commits them at flush 1, generation 1.
  void seed(const std::filesystem::path& dir, uint64_t start, size_t blocks) {
    auto store = open_store(dir);
    ASSERT_TRUE(store->create(chunk_, kChunkBytes));
    auto h = store->open(chunk_);
    ASSERT_TRUE(h);
    auto bytes = pattern(blocks, 5);
    auto split = split_blocks(make_write(SessionId{}, 0, 0, bytes).ctxs, Bytes::copy_of(bytes));
    ASSERT_TRUE(split);
    ASSERT_TRUE(store->write(*h, start, *split));
    ASSERT_TRUE(store->flush(*h, 1, 1));
    (void)store->close(*h);
  }

  TempDir a_, b_;
  kovra::ChunkId chunk_ = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
};

TEST_F(RepairTest, PulledExtentReproducesBlocksStampsAndContexts) {
  seed(a_.path(), kExtentSizeBlocks + 3, 4);  // extent 1, blocks 3..6
  RepairServer source(a_.path());
  auto image = pull_extent(source.addr, chunk_, 1);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->blocks.size(), 4u);
  auto bytes = pattern(4, 5);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(image->blocks[i].block % kExtentSizeBlocks, 3 + i);
    EXPECT_EQ(0, std::memcmp(image->blocks[i].data.data(), bytes.data() + i * kBlockSize, kBlockSize));
    EXPECT_EQ(image->blocks[i].enc, kovra::stor::EncCtx{});
  }
  // Install it on a second node and pull it back from there: the same image.
  auto target = open_store(b_.path());
  ASSERT_TRUE(target->create(chunk_, kChunkBytes));
  auto h = target->open(chunk_);
  auto repaired = target->write_repair(*h, 1, *image);
  ASSERT_TRUE(repaired) << repaired.error().message();
  (void)target->close(*h);
  RepairServer second(b_.path());
  auto again = pull_extent(second.addr, chunk_, 1);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->gen_number, image->gen_number);
  EXPECT_EQ(again->flush_number, image->flush_number);
  ASSERT_EQ(again->blocks.size(), image->blocks.size());
  for (size_t i = 0; i < image->blocks.size(); ++i) {
    EXPECT_EQ(again->blocks[i].data, image->blocks[i].data);
    EXPECT_EQ(again->blocks[i].block, image->blocks[i].block);
    EXPECT_EQ(again->blocks[i].stamp, image->blocks[i].stamp);
  }
}

TEST_F(RepairTest, MissingChunkAnswersAndTheConnectionStaysUsable) {
  seed(a_.path(), 0, 1);
  RepairServer source(a_.path());
  auto conn = RepairConn::connect(source.addr);
  ASSERT_TRUE(conn);
  auto other = kovra::ChunkId::of(kovra::Uuid::v4(), 9);
  auto missing = conn->pull(other, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "repair source error: bad request: open: chunk " + other.to_string() + " not found");
  auto present = conn->pull(chunk_, 0);
  ASSERT_TRUE(present) << present.error().message();
  EXPECT_EQ(present->blocks.size(), 1u);
  // An extent without written blocks: a successful, empty image.
  auto empty = conn->pull(chunk_, 5);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->blocks.empty());
}

TEST_F(RepairTest, ChunkUnderColdRestoreIsNotServedUntilItsMarkerIsGone) {
  seed(a_.path(), 0, 1);
  auto marker = a_.path() / chunk_.to_string() / kColdRestoreMarker;
  { std::ofstream(marker).flush(); }
  RepairServer source(a_.path());
  auto conn = RepairConn::connect(source.addr);
  ASSERT_TRUE(conn);
  auto refused = conn->pull(chunk_, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "repair source error: bad request: open: chunk " + chunk_.to_string() +
                                      " is being cold-restored and is incomplete");
  // Same connection, marker removed (the restore completed): the extent is served.
  std::filesystem::remove(marker);
  auto served = conn->pull(chunk_, 0);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->blocks.size(), 1u);
}

// A peer has this node drop its copy of a checkpoint (asks which take it is, then drops that
// take): removed in whatever UUID form its directory is named, kept (and the connection still
// usable) while the asking host is no repair peer of the chunk, the chunk has an unfinished
// rollback, a checkpoint operation holds its claim or a rollback or backup reads the checkpoint;
// a checkpoint or chunk that is not there is no error, and other checkpoints stay.
TEST_F(RepairTest, CheckpointDropRemovesTheCopyOnlyForAPeerAndUnlessTheChunkIsHeld) {
  seed(a_.path(), 0, 1);
  auto registry = std::make_shared<ChunkRegistry>();
  const kovra::ChunkId elsewhere = kovra::ChunkId::of(kovra::Uuid::v4(), 3);
  const auto peer = *SocketAddr::parse("127.0.0.1:50057"), other = *SocketAddr::parse("127.0.0.9:50057");
  RepairServer node(a_.path(), {}, registry);
  const auto snap_root = a_.path() / chunk_.to_string() / ".snap";
  const auto dropped = kovra::Uuid::v4(), kept = kovra::Uuid::v4();
  auto make = [&](const kovra::Uuid& cp, bool hyphenated) {
    auto dir = snap_root / (hyphenated ? cp.to_string() : cp.to_simple());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ".taken-at") << "v1 1\n";
  };
  make(dropped, true);
  make(kept, false);
  auto conn = RepairConn::connect(node.addr);
  ASSERT_TRUE(conn);
  // Both steps: the refusal of either, or none when the copy is gone.
  auto drop = [&](const kovra::ChunkId& chunk, const kovra::Uuid& cp) -> std::optional<std::string> {
    auto asked = conn->ask_copy(chunk, cp, std::nullopt);
    EXPECT_TRUE(asked) << asked.error().message();
    if (!asked || asked->refused) return asked ? *asked->refused : "no answer";
    if (!asked->copy) return std::nullopt;
    auto answer = conn->ask_copy(chunk, cp, asked->copy);
    EXPECT_TRUE(answer) << answer.error().message();
    if (!answer || answer->refused) return answer ? *answer->refused : "no answer";
    EXPECT_FALSE(answer->copy);
    return std::nullopt;
  };
  const auto marker = a_.path() / chunk_.to_string() / ".restore";
  std::optional<ChunkRegistry::CheckpointHold> reading;
  const std::string stranger = "bad request: 127.0.0.1 is no repair peer of chunk " + chunk_.to_string() +
                               " in this node's keep-set — refusing to drop its checkpoints";
  struct Case {
    std::string name;
    std::function<void()> before, after;
    std::string refusal;  // empty: dropped
  };
  std::vector<Case> cases{
      {"no keep-set", [] {}, [] {}, stranger},
      {"another host is the peer", [&] { registry->set_repair_peers({{chunk_, {other}}, {elsewhere, {peer}}}); }, [] {},
       stranger},
      {"unfinished rollback", [&] {
         registry->set_repair_peers({{chunk_, {other, peer}}, {elsewhere, {peer}}});
         std::ofstream(marker) << "m";
       }, [&] { std::filesystem::remove(marker); },
       "bad request: chunk " + chunk_.to_string() +
           " has an unfinished checkpoint rollback on this node — its checkpoints stay until the rollback completes"},
      {"claimed", [&] { ASSERT_TRUE(registry->try_claim_exclusive(chunk_)); },
       [&] { registry->release_exclusive(chunk_); },
       "bad request: chunk " + chunk_.to_string() +
           " is held by a checkpoint take or rollback on this node — ask again later"},
      {"read", [&] { reading = *registry->hold_for_reading({{chunk_, dropped}}); }, [&] { reading.reset(); },
       "bad request: checkpoint " + dropped.to_simple() + " of chunk " + chunk_.to_string() +
           " is being read (a rollback or a backup) or removed on this node — ask again later"},
      {"free", [] {}, [] {}, ""},
      {"again, nothing left", [] {}, [] {}, ""},
  };
  for (const auto& c : cases) {
    c.before();
    auto refused = drop(chunk_, dropped);
    c.after();
    EXPECT_EQ(refused.value_or(""), c.refusal) << c.name;
    EXPECT_EQ(std::filesystem::exists(snap_root / dropped.to_string()), !c.refusal.empty()) << c.name;
    EXPECT_TRUE(std::filesystem::exists(snap_root / kept.to_simple())) << c.name;
  }
  EXPECT_FALSE(drop(elsewhere, kept));
  // Reads go on on the same connection.
  auto pulled = conn->pull(chunk_, 0);
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(pulled->blocks.size(), 1u);
}

// A peer asks which take a copy is and drops only that take: the node answers its copy's take
// (the flush's for a checkpointing flush's, a number of its own for its own take), and drops it
// only while it is still that take, so a take answered in between keeps it; a copy witnessed
// before take records existed is named by its witness file; a copy with no witness at all (a take that never completed) is
// named so and dropped as such, while one whose witness is there but cannot be read may be any
// take and stays; the older drops remove nothing.
TEST_F(RepairTest, ADropRemovesOnlyTheTakeItNames) {
  seed(a_.path(), 0, 1);
  auto registry = std::make_shared<ChunkRegistry>();
  registry->set_repair_peers({{chunk_, {*SocketAddr::parse("127.0.0.1:50057")}}});
  auto deleted = std::make_shared<DeletedFlushTakes>(a_.path());
  registry->set_deleted_takes(deleted);
  RepairServer node(a_.path(), {}, registry);
  const kovra::Uuid cp = kovra::Uuid::v4();
  const auto dir = checkpoint_dir(a_.path(), chunk_, cp);
  auto conn = RepairConn::connect(node.addr);
  ASSERT_TRUE(conn);
  auto ask = [&](std::optional<TakeId> drop) {
    auto answer = conn->ask_copy(chunk_, cp, drop);
    EXPECT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(answer && answer->refused) << *answer->refused;
    return answer && !answer->refused ? *answer : RepairConn::CopyAnswer{};
  };

  std::filesystem::create_directories(dir);
  const TakeRecord first = flush_take(1, 1);
  ASSERT_TRUE(write_checkpoint_witness(dir, 1, first));
  auto told = ask(std::nullopt);
  EXPECT_EQ(told.copy, first.id);
  EXPECT_EQ(ask(TakeId::flush(1, 2)).copy, first.id);  // another take: kept
  // A flush's take a drop names is remembered as deleted, here or not, so that a flush of it that
  // arrives later keeps no copy; saved, it is known again after a restart.
  EXPECT_TRUE(deleted->covers(chunk_, cp, TakeId::flush(1, 2)));
  EXPECT_FALSE(deleted->covers(chunk_, cp, TakeId::flush(1, 1)));
  {
    DeletedFlushTakes reloaded(a_.path());
    ASSERT_TRUE(reloaded.load());
    EXPECT_TRUE(reloaded.covers(chunk_, cp, TakeId::flush(1, 2)));
  }
  // Answered "taken" again by this node's own take: a drop of the flush's keeps the copy.
  const TakeRecord again = node_take();
  ASSERT_TRUE(write_checkpoint_witness(dir, 1, again));
  told = ask(first.id);
  EXPECT_EQ(told.copy, again.id);
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_EQ(checkpoint_on_disk(dir).at_flush, 1u);
  EXPECT_EQ(ask(again.id).copy, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Witnessed before records existed.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".taken-at") << "v1 1\n";
  told = ask(std::nullopt);
  ASSERT_TRUE(told.copy);
  EXPECT_EQ(told.copy->kind, TakeId::Kind::Witness);
  EXPECT_TRUE(std::filesystem::exists(dir));
  EXPECT_EQ(ask(told.copy).copy, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir));

  // No witness at all (a temporary one a crash left is no witness, and goes): a take that never
  // completed.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".taken-at.tmp") << "v1 1 take=fff";
  EXPECT_EQ(ask(std::nullopt).copy, TakeId::unfinished());
  EXPECT_FALSE(std::filesystem::exists(dir / ".taken-at.tmp"));
  EXPECT_EQ(ask(TakeId::unfinished()).copy, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir));

  // A witness that is there but cannot be read: refused, the copy stays.
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".taken-at") << "written over";
  for (const auto& drop : {std::optional<TakeId>(), std::optional(TakeId::unfinished())}) {
    auto refused = conn->ask_copy(chunk_, cp, drop);
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_TRUE(refused->refused);
    EXPECT_NE(refused->refused->find("cannot be read"), std::string::npos) << *refused->refused;
    EXPECT_TRUE(std::filesystem::exists(dir / ".taken-at"));
  }

  // The older forms remove nothing; reads go on on the connection.
  ASSERT_TRUE(write_checkpoint_witness(dir, 1, node_take()));
  const auto from = *SocketAddr::parse("127.0.0.1:4000");
  auto plain = answer_checkpoint_drop(a_.path(), registry.get(), from, CheckpointDrop{chunk_.uuid(), cp});
  ASSERT_FALSE(plain.result);
  EXPECT_NE(plain.result.error().to_string().find("only for a drop that names the take it means"), std::string::npos)
      << plain.result.error().to_string();
  const uint64_t number = checkpoint_on_disk(dir).take->id.first;  // the number an older node learnt
  auto numbered =
      answer_checkpoint_drop_if(a_.path(), registry.get(), from, CheckpointDropIf{chunk_.uuid(), cp, number});
  ASSERT_FALSE(numbered.result);
  EXPECT_NE(numbered.result.error().to_string().find("only for a drop that names the take it means"),
            std::string::npos)
      << numbered.result.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir / ".taken-at"));
  auto pulled = conn->pull(chunk_, 0);
  ASSERT_TRUE(pulled) << pulled.error().message();
}

TEST_F(RepairTest, AnythingButARequestClosesTheServerSide) {
  RepairServer source(a_.path());
  auto fd = connect_tcp(source.addr, std::chrono::milliseconds(2000));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(write_msg(fd->get(), Ping{}));
  InputBuffer in;
  auto got = read_msg(fd->get(), in);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(*got));
}

TEST_F(RepairTest, MisbehavingPeersGiveTheClientsErrors) {
  struct Case {
    const char* what;
    std::function<void(int)> peer;
    std::string error;
    NetErrorKind kind = NetErrorKind::Peer;
    // The client's I/O limit: short where the silence is what fails the pull, otherwise the
    // default, so a peer started late on a loaded machine is still heard.
    std::chrono::milliseconds io = RepairLimits{}.io;
  };
  RepairReadResponse malformed{{}, 0, 0, 0, {1, 2, 3}, {1, 2, 3}, {BlockCtx{}, BlockCtx{}, BlockCtx{}},
                               Bytes::from_vector(std::vector<uint8_t>(8192))};
  std::vector<Case> cases = {
      {"malformed image", [&](int fd) { read_one(fd); (void)write_msg(fd, malformed); },
       "malformed repair image: 3 blocks / 3 births / 3 ctxs / 8192 data bytes"},
      {"wrong kind", [](int fd) { read_one(fd); (void)write_msg(fd, Pong{}); }, "unexpected repair reply: Pong"},
      {"closes mid-frame",
       [](int fd) {
         read_one(fd);
         auto f = framing::encode(RepairReadResponse{})->contiguous();
         ::send(fd, f.data(), f.size() / 2, MSG_NOSIGNAL);
       },
       "repair source closed without a reply"},
      {"error reply",
       [](int fd) {
         read_one(fd);
         (void)write_msg(fd, RepairReadResponse{std::unexpected(WireError::io("disk")), 0, 0, 0, {}, {}, {}, {}});
       },
       "repair source error: io error: disk"},
      {"silent", [](int fd) { read_one(fd); char c; ::recv(fd, &c, 1, 0); },
       "the repair peer's reply was not whole within 300 ms", NetErrorKind::TimedOut, std::chrono::milliseconds(300)},
      // Every byte well within the limit, the whole reply far past it.
      {"trickles",
       [](int fd) {
         read_one(fd);
         auto f = framing::encode(RepairReadResponse{std::unexpected(WireError::io("disk")), 0, 0, 0, {}, {}, {}, {}})
                      ->contiguous();
         for (uint8_t byte : f) {
           if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       },
       "the repair peer's reply was not whole within 300 ms", NetErrorKind::TimedOut, std::chrono::milliseconds(300)},
      {"bad frame", [](int fd) { read_one(fd); ::send(fd, "\x01\x00\x40\x06", 4, MSG_NOSIGNAL); },
       "frame too large: 104857601 bytes", NetErrorKind::Frame},
  };
  for (auto& c : cases) {
    FakePeer peer(c.peer);
    auto r = pull_extent(peer.addr, chunk_, 0, RepairLimits{std::chrono::milliseconds(2000), c.io});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
  }
}

TEST_F(RepairTest, StopEndsTheServerAndItsOpenConnections) {
  seed(a_.path(), 0, 1);
  RepairServer source(a_.path());
  auto conn = RepairConn::connect(source.addr);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->pull(chunk_, 0));
  // The connection waits for its next request while the server stops.
  EXPECT_TRUE(source.stop()) << "a stop is no failure of the server";
  auto after = conn->pull(chunk_, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "repair source closed without a reply");
}

TEST_F(RepairTest, ExtentRepairPullsFromAPeerIntoASession) {
  seed(a_.path(), 2 * kExtentSizeBlocks, 2);
  RepairServer source(a_.path());
  auto registry = std::make_shared<ChunkRegistry>();
  Downstairs ds(b_.path(), *SocketAddr::parse("0.0.0.0:50057"), open_store(b_.path()), registry);
  SessionState s;
  // The chunk's volume is unknown here; open it by its id through a session of our own.
  s.sessions.emplace(0, ChunkSession{chunk_, kChunkBytes, 1, 1, false, std::nullopt, {}});
  auto replies = ds.handle(s, ExtentRepair{SessionId{0}, ReconId{4}, 2, source.addr});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], Message(ReconAck{SessionId{0}, ReconId{4}, {}})) << replies[0].debug_string();
  auto back = ds.handle(s, Read{SessionId{0}, JobId{1}, {}, 2 * kExtentSizeBlocks, 2});
  const auto* ack = back[0].get_if<ReadAck>();
  ASSERT_TRUE(ack && ack->result);
  EXPECT_EQ(ack->data, Bytes::copy_of(pattern(2, 5)));
  // An unreachable peer answers the pull's failure and writes nothing.
  auto dead = ds.handle(s, ExtentRepair{SessionId{0}, ReconId{5}, 3, *SocketAddr::parse("127.0.0.1:1")});
  const auto* nack = dead[0].get_if<ReconAck>();
  ASSERT_TRUE(nack && !nack->result);
  EXPECT_TRUE(nack->result.error().text.starts_with("repair pull: ")) << nack->result.error().text;
  ds.release_all(s);
}

// A repair connection that sends no whole request in time is closed, and the listener takes no
// more connections than its cap: a connection beyond it is closed at once.
TEST_F(RepairTest, SilentConnectionsTimeOutAndTheListenerIsCapped) {
  seed(a_.path(), 0, 2);
  RepairServer server(a_.path(), RepairServerLimits{.max_connections = 1, .request_within = std::chrono::milliseconds(300)});
  auto silent = connect_tcp(server.addr, std::chrono::milliseconds(5000));
  ASSERT_TRUE(silent);
  // A trickle of bytes does not keep it: the limit is for a whole request.
  auto bytes = framing::encode(Message(RepairReadRequest{chunk_.uuid(), 0}))->contiguous();
  ASSERT_EQ(::send(silent->get(), bytes.data(), 3, MSG_NOSIGNAL), 3);
  InputBuffer in;
  auto got = read_msg(silent->get(), in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(*got));

  auto conn = RepairConn::connect(server.addr);
  ASSERT_TRUE(conn);
  auto image = conn->pull(chunk_, 0);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->blocks.size(), 2u);
  // The one slot is taken by a connection that spoke: another is refused.
  auto extra = RepairConn::connect(server.addr);
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->pull(chunk_, 0));
  EXPECT_TRUE(conn->pull(chunk_, 0));
}

}  // namespace
}  // namespace kovra::stor_node
