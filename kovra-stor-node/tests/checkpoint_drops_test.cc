// Real kovra-stor-noded processes that hold copies of one checkpoint of one chunk, as the serving
// path leaves them on every replica. DeleteCheckpoint on one node removes every copy, whatever
// the set-up: a peer that restarted since its keep-set, a node whose repair listener is on
// another address than its outgoing connections would leave from, a peer whose backup reads its
// copy when asked, a node restarted before it could ask. A peer that cannot drop its copy yet is
// asked again until it has, and DeleteCheckpoint says that a copy stays meanwhile. A drop from a
// host that is no repair peer of the chunk is refused in every one of these set-ups. A backup
// whose caller cancels it while its S3 upload hangs lets go of its checkpoint at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "kovra/base/chunk_id.h"
#include "kovra/base/crc32c.h"
#include "kovra/base/unique_fd.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/eventually.h"
#include "kovra/testing/xfs.h"
#include "drop_sender.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using kovra::stor_agent::testing::Proc;
using kovra::stor_agent::testing::TempDir;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace storage = kovra::storage;
namespace fs = std::filesystem;

constexpr milliseconds kReplyWithin{20000};
// How long a removal that is not about timing may take on a loaded machine.
constexpr milliseconds kGoneWithin{60000};

kovra::UniqueFd bounded(int fd) { return test::bounded(fd, kReplyWithin); }
using test::v4;

// A port of `host` that nobody listens on (for the moment).
uint16_t free_port_on(const std::string& host) {
  kovra::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = v4(host, 0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// One storage node on fixed addresses: started again after a kill on the same ones, as a host
// restarts its daemon.
class Node {
 public:
  Node(fs::path store, const fs::path& logs, std::string repair_host = "127.0.0.1")
      : store_(std::move(store)), logs_(logs), repair_host_(std::move(repair_host)) {}

  // Starts the node (on fresh ports the first time); false if it did not come up.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!fixed_) {
        replica_ = kovra::stor_agent::testing::free_port();
        control_ = kovra::stor_agent::testing::free_port();
        repair_ = free_port_on(repair_host_);
      }
      proc_ = std::make_unique<Proc>(kovra::stor_agent::testing::noded_binary(),
                                     std::vector<std::string>{store_.string(), fmt::format("127.0.0.1:{}", replica_),
                                                              repair_addr(), fmt::format("127.0.0.1:{}", control_),
                                                              fmt::format("127.0.0.1:{}",
                                                                          kovra::stor_agent::testing::free_port())},
                                     logs_, std::vector<std::pair<std::string, std::string>>{{"SPDLOG_LEVEL", "info"}});
      const bool up = kovra::testing::eventually(
          [&] { return kovra::stor_agent::testing::node_answers(replica_) || proc_->wait(milliseconds(0)); },
          milliseconds(30000), milliseconds(25));
      if (up && !proc_->wait(milliseconds(0))) {
        // Another process may have taken the control port between our look and the node's bind:
        // then it is started again (on fresh ports the first time).
        if (kovra::stor_agent::testing::control_listens(*proc_, control_)) {
          fixed_ = true;
          control_client_ = std::make_unique<storage::StorNodeServiceClient>(
              grpc::CreateChannel(fmt::format("127.0.0.1:{}", control_), grpc::InsecureChannelCredentials()));
          return kovra::testing::eventually(
              [&] { return control_client_->info({}, ctx(milliseconds(500)).get()).has_value(); }, milliseconds(30000),
              milliseconds(25));
        }
        proc_->kill();
      }
      if (fixed_) std::this_thread::sleep_for(milliseconds(200));  // its ports may be freed late
    }
    return false;
  }
  void kill() { proc_->kill(); }

  std::string repair_addr() const { return fmt::format("{}:{}", repair_host_, repair_); }
  uint16_t replica_port() const { return replica_; }
  uint16_t repair_port() const { return repair_; }
  const std::string& repair_host() const { return repair_host_; }
  storage::StorNodeServiceClient& control() { return *control_client_; }
  const fs::path& store() const { return store_; }
  std::string log() const { return proc_ ? proc_->out() + proc_->err() : std::string(); }

  static std::unique_ptr<grpc::ClientContext> ctx(milliseconds limit = kReplyWithin) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + limit);
    return c;
  }

 private:
  fs::path store_;
  fs::path logs_;
  std::string repair_host_;
  bool fixed_ = false;
  uint16_t replica_ = 0, control_ = 0, repair_ = 0;
  std::unique_ptr<Proc> proc_;
  std::unique_ptr<storage::StorNodeServiceClient> control_client_;
};

// Writes block 0 of the first extent of chunk 0 of `volume` on the node and flushes it, as a
// storage agent does.
void write_chunk(uint16_t port, const kovra::Uuid& volume) {
  kovra::UniqueFd fd = bounded(kovra::stor_agent::testing::connect_loopback(port));
  InputBuffer in;
  auto call = [&](const Message& m) -> std::optional<Message> {
    if (!kovra::stor_agent::testing::send_msg(fd.get(), m)) return std::nullopt;
    return kovra::stor_agent::testing::recv_msg(fd.get(), in);
  };
  auto opened = call(OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
  ASSERT_TRUE(opened && opened->is<ChunkOpened>()) << (opened ? opened->debug_string() : "no reply");
  const SessionId session = opened->get_if<ChunkOpened>()->session;
  const std::vector<uint8_t> block(4096, 0x5a);
  auto w = call(Write{.session = session, .job = JobId{1}, .deps = {}, .start_block = 0,
                      .ctxs = {BlockCtx{kovra::crc32c(block.data(), block.size()), std::nullopt}},
                      .data = Bytes::copy_of(block)});
  ASSERT_TRUE(w && w->is<WriteAck>() && w->get_if<WriteAck>()->result) << (w ? w->debug_string() : "no reply");
  auto f = call(Flush{.session = session, .job = JobId{2}, .deps = {JobId{1}}, .flush_number = 1, .generation = 1,
                      .epoch = 1});
  ASSERT_TRUE(f && f->is<FlushAck>() && f->get_if<FlushAck>()->result) << (f ? f->debug_string() : "no reply");
  (void)call(CloseChunk{session});
}

// A repair connection from `source` to a node's repair port, answers waited for as any other.
struct DropSender : test::DropSender {
  DropSender(const std::string& source, const std::string& repair_host, uint16_t repair_port)
      : test::DropSender(source, repair_host, repair_port, kReplyWithin) {}
};

// An S3 endpoint that takes connections and never answers, as a stopped server does: the kernel
// completes the handshakes, nobody reads.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    auto l = kovra::stor_agent::testing::listen_loopback();
    fd_ = kovra::UniqueFd(l.fd);
    port_ = l.port;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Whether a client has connected (its connection waits to be accepted).
  bool connected() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Closing the listener resets the connections waiting on it: their requests fail at once.
  void reset_everyone() { fd_.reset(); }

 private:
  kovra::UniqueFd fd_;
  uint16_t port_ = 0;
};

class CheckpointCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xfs = kovra::testing::XfsMount::create(uint64_t{64} << 30);
    if (!xfs) {
      std::fprintf(stderr, "\n*** SKIPPED (no reflink XFS): checkpoints are reflinks: %s ***\n\n", xfs.error().c_str());
      GTEST_SKIP() << "no reflink XFS";
    }
    xfs_ = std::move(*xfs);
  }

  // A node with its store on the test's file system.
  std::unique_ptr<Node> node(const std::string& name, const std::string& repair_host = "127.0.0.1") {
    auto n = std::make_unique<Node>(xfs_->path() / name, logs_.path(), repair_host);
    EXPECT_TRUE(n->start()) << name << " did not come up:\n" << n->log();
    return n;
  }

  // The node's keep-set names the chunk with these repair peers.
  void keep(Node& n, const std::vector<std::string>& peers) {
    storage::OwnChunksRequest req;
    auto* entry = req.add_chunks();
    entry->set_chunk_id(chunk_.to_string());
    entry->set_epoch(1);
    entry->set_generation(1);
    for (const auto& p : peers) entry->add_repair_peers(p);
    auto pushed = n.control().own_chunks(req, Node::ctx().get());
    ASSERT_TRUE(pushed) << pushed.error().error_message();
  }

  // The chunk written and checkpoint X taken on the node, as the serving path leaves it.
  void take(Node& n) {
    write_chunk(n.replica_port(), volume_);
    storage::TakeCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    auto taken = n.control().take_checkpoint(req, Node::ctx().get());
    ASSERT_TRUE(taken && taken->taken_chunk_ids_size() == 1) << (taken ? "" : taken.error().error_message()) << n.log();
  }

  std::expected<storage::DeleteCheckpointResponse, grpc::Status> remove(Node& n) {
    storage::DeleteCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    return n.control().delete_checkpoint(req, Node::ctx(milliseconds(60000)).get());
  }

  // Whether the node lists checkpoint X of the chunk (nullopt: it did not answer).
  std::optional<bool> lists(Node& n) {
    storage::ListCheckpointsRequest req;
    req.add_chunk_ids(chunk_.to_string());
    auto listed = n.control().list_checkpoints(req, Node::ctx().get());
    if (!listed || listed->chunks_size() != 1) return std::nullopt;
    for (const auto& id : listed->chunks(0).checkpoint_ids()) {
      if (id == checkpoint_.to_simple()) return true;
    }
    return false;
  }

  bool gone_from(Node& n, milliseconds within = kGoneWithin) {
    return kovra::testing::eventually([&] { return lists(n) == false; }, within, milliseconds(100));
  }

  // A stranger's drop is refused and X stays on the node.
  void stranger_refused(Node& n) {
    const std::string answer = DropSender("127.0.0.9", n.repair_host(), n.repair_port()).drop(chunk_, checkpoint_);
    EXPECT_NE(answer.find("127.0.0.9 is no repair peer of chunk"), std::string::npos) << answer;
    EXPECT_EQ(lists(n), true) << "a stranger's drop removed the copy\n" << n.log();
  }

  // A backup of X on the node to `endpoint`, on a thread of its own; `cancel` ends its call.
  struct Backup {
    grpc::ClientContext ctx;
    std::expected<storage::BackupVolumeResponse, grpc::Status> answer = std::unexpected(grpc::Status::CANCELLED);
    std::thread thread;
    ~Backup() {
      if (thread.joinable()) {
        ctx.TryCancel();
        thread.join();
      }
    }
  };
  std::unique_ptr<Backup> back_up(Node& n, const std::string& endpoint) {
    auto b = std::make_unique<Backup>();
    storage::BackupVolumeRequest req;
    auto* ref = req.add_chunks();
    ref->set_chunk_id(chunk_.to_string());
    ref->set_chunk_index(0);
    req.set_checkpoint_id(checkpoint_.to_string());
    req.set_logical_size(uint64_t{4} << 30);
    req.set_backup_id("drops");
    req.set_created_at("2026-12-16T03:00:00Z");
    auto* repo = req.mutable_repository();
    repo->set_endpoint(endpoint);
    repo->set_region("us-east-1");
    repo->set_bucket("kovra-test");
    repo->set_scope("drops");
    repo->set_access_key("AKIDEXAMPLE");
    repo->set_secret_key("secret");
    b->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(10));
    Backup* raw = b.get();
    b->thread = std::thread([raw, &n, req] { raw->answer = n.control().backup_volume(req, &raw->ctx); });
    return b;
  }

  std::unique_ptr<kovra::testing::XfsMount> xfs_;
  TempDir logs_;
  const kovra::Uuid volume_ = kovra::Uuid::v4();
  const kovra::ChunkId chunk_ = kovra::ChunkId::of(volume_, 0);
  const kovra::Uuid checkpoint_ = kovra::Uuid::v4();
};

// Keep-set pushed, checkpoint taken, node restarted: its named peer's drop is honoured before any
// new push; a stranger's is still refused.
TEST_F(CheckpointCopies, ARestartedNodeHonoursTheDropOfTheNamedPeer) {
  auto b = node("b");
  keep(*b, {"127.0.0.2:50057"});
  take(*b);
  b->kill();
  ASSERT_TRUE(b->start()) << b->log();
  stranger_refused(*b);
  const std::string answer = DropSender("127.0.0.2", b->repair_host(), b->repair_port()).drop(chunk_, checkpoint_);
  EXPECT_EQ(answer, "") << b->log();
  EXPECT_EQ(lists(*b), false) << b->log();
}

// A's repair listener is on 127.0.0.5, the address B's keep-set names for it, while a connection
// to B's 127.0.0.1 would leave from 127.0.0.1: DeleteCheckpoint on A still removes B's copy.
TEST_F(CheckpointCopies, ADropLeavesFromTheRepairAddressSoThePeerHonoursIt) {
  auto a = node("a", "127.0.0.5");
  auto b = node("b");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  take(*a);
  take(*b);
  stranger_refused(*b);
  auto removed = remove(*a);
  EXPECT_TRUE(removed) << removed.error().error_message();
  EXPECT_TRUE(gone_from(*a, milliseconds(30000))) << a->log();
  EXPECT_TRUE(gone_from(*b, milliseconds(30000))) << "B keeps its copy\n" << a->log() << b->log();
}

// B's backup reads its copy when A asks: B refuses, DeleteCheckpoint on A says B keeps a copy, and
// once the backup has ended A's next try removes it.
TEST_F(CheckpointCopies, ADropRefusedWhileABackupReadsIsDoneOnceTheBackupEnds) {
  auto a = node("a");
  auto b = node("b", "127.0.0.6");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  take(*a);
  take(*b);
  SilentEndpoint s3;
  auto backup = back_up(*b, s3.url());
  // The backup holds the checkpoint from before it reads until it ends, and uploads what it read.
  ASSERT_TRUE(kovra::testing::eventually([&] { return s3.connected(); }, milliseconds(60000))) << b->log();

  auto removed = remove(*a);
  EXPECT_FALSE(removed) << "DeleteCheckpoint answered OK while B keeps its copy";
  if (!removed) {
    const std::string& says = removed.error().error_message();
    EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << says;
    EXPECT_NE(says.find(fmt::format("its replica at {} keeps its copy", b->repair_addr())), std::string::npos) << says;
    EXPECT_NE(says.find("asks it again"), std::string::npos) << says;
  }
  EXPECT_EQ(lists(*a), false) << a->log();
  EXPECT_EQ(lists(*b), true) << b->log();
  stranger_refused(*b);

  s3.reset_everyone();  // the upload fails, the backup ends
  backup->thread.join();
  EXPECT_FALSE(backup->answer);
  EXPECT_TRUE(gone_from(*b)) << "B keeps its copy after the backup ended\n" << a->log() << b->log();
}

// B is down when A deletes the checkpoint, and A is killed before B is back: the restarted A
// still has B drop its copy.
TEST_F(CheckpointCopies, ANodeRestartedBeforeItsRetriesFinishedStillRemovesTheCopies) {
  auto a = node("a");
  auto b = node("b", "127.0.0.7");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  take(*a);
  take(*b);
  b->kill();
  auto removed = remove(*a);
  EXPECT_FALSE(removed) << "DeleteCheckpoint answered OK while B keeps its copy";
  if (!removed) {
    EXPECT_NE(removed.error().error_message().find("keeps its copy"), std::string::npos)
        << removed.error().error_message();
  }
  a->kill();
  ASSERT_TRUE(b->start()) << b->log();
  stranger_refused(*b);
  ASSERT_TRUE(a->start()) << a->log();
  EXPECT_TRUE(gone_from(*b)) << "B keeps its copy\n" << a->log() << b->log();
  EXPECT_EQ(lists(*a), false) << a->log();
}

// A backup whose caller cancels it while the S3 upload hangs lets go of its checkpoint within
// 2 s: the named peer's drop, refused while the backup reads, is honoured by then.
TEST_F(CheckpointCopies, ACancelledBackupLetsGoOfItsCheckpointWithinTwoSeconds) {
  auto b = node("b");
  keep(*b, {"127.0.0.2:50057"});
  take(*b);
  SilentEndpoint s3;
  auto backup = back_up(*b, s3.url());
  ASSERT_TRUE(kovra::testing::eventually([&] { return s3.connected(); }, milliseconds(60000))) << b->log();
  DropSender peer("127.0.0.2", b->repair_host(), b->repair_port());
  const std::string refused = peer.drop(chunk_, checkpoint_);
  EXPECT_NE(refused.find("is being read"), std::string::npos) << refused;
  stranger_refused(*b);

  const auto cancelled = Clock::now();
  backup->ctx.TryCancel();
  backup->thread.join();
  std::string answer = "not asked";
  const bool honoured = kovra::testing::eventually(
      [&] {
        answer = peer.drop(chunk_, checkpoint_);
        return answer.empty();
      },
      milliseconds(10000), milliseconds(20));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - cancelled);
  ASSERT_TRUE(honoured) << "the backup still holds the checkpoint 10 s after its cancel: " << answer << "\n" << b->log();
  EXPECT_LT(took, milliseconds(2000)) << "the backup let go of its checkpoint " << took.count() << " ms after its cancel";
  EXPECT_EQ(lists(*b), false);
}

}  // namespace
}  // namespace kovra::stor_node
