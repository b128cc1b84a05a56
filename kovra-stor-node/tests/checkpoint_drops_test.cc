// Real kovra-stor-noded processes that hold copies of one checkpoint of one chunk, as the serving
// path leaves them on every replica. DeleteCheckpoint on one node removes every copy, whatever
// the set-up: a peer that restarted since its keep-set, a node whose repair listener is on
// another address than its outgoing connections would leave from, a peer whose backup reads its
// copy when asked, a node restarted before it could ask. A peer that cannot drop its copy yet is
// asked again until it has, and DeleteCheckpoint says that a copy stays meanwhile, in a few
// kilobytes whatever the volume's size; it never answers OK for copies it cannot account for (a
// node without a keep-set), nor forgets a drop it could not save (a full store), and the peers are
// asked at once; nor while its keep-set leaves out a chunk it holds, names no peer of it or names
// one by no address. A checkpoint taken again is not removed by a drop of an earlier delete,
// whichever node takes it first, also when the deleting node was down meanwhile or its retry
// races the takes, when a store travels to another machine and back without its boot record
// rewritten, or when a node's clocks go back, stop or pause uncounted; a copy that no take identity
// shows the delete covers is kept, named once at WARN and no longer asked about; a served re-take
// that a node refused (it held the deleted take) leaves no copy of the earlier take anywhere, nor
// does a re-take that the others refused as frozen and a slow replica takes after the delete; a
// flush's take learned from one replica reaches every replica and the deleting node, also across a
// kill of the deleting node. A drop from a host that is no repair peer of the chunk is refused in
// every one of these set-ups. A backup whose caller cancels it while its S3 upload hangs lets go of
// its checkpoint at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "kovra/base/chunk_id.h"
#include "kovra/base/crc32c.h"
#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/eventually.h"
#include "kovra/testing/simulated_host.h"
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

  // From the next start on the node runs on a simulated host of its own (boot id, clocks), which
  // the test reboots or takes the boot id of.
  kovra::testing::SimulatedHost& host() {
    if (!host_) {
      fs::create_directories(logs_ / ("host-" + store_.filename().string()));
      host_ = std::make_unique<kovra::testing::SimulatedHost>(logs_ / ("host-" + store_.filename().string()));
    }
    return *host_;
  }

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
                                     logs_, env());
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
  // Stops the node's process where it is (SIGSTOP), and lets it go on.
  void pause() { proc_->signal(SIGSTOP); }
  void resume() { proc_->signal(SIGCONT); }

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
  kovra::testing::SimulatedHost::Env env() const {
    kovra::testing::SimulatedHost::Env out{{"SPDLOG_LEVEL", "info"}};
    if (host_) std::ranges::copy(host_->env(), std::back_inserter(out));
    return out;
  }

  std::unique_ptr<kovra::testing::SimulatedHost> host_;
  fs::path store_;
  fs::path logs_;
  std::string repair_host_;
  bool fixed_ = false;
  uint16_t replica_ = 0, control_ = 0, repair_ = 0;
  std::unique_ptr<Proc> proc_;
  std::unique_ptr<storage::StorNodeServiceClient> control_client_;
};

// A session on chunk 0 of `volume` on the node, as a storage agent opens it; closed when
// destroyed.
class Session {
 public:
  Session(uint16_t port, const kovra::Uuid& volume) : fd_(bounded(kovra::stor_agent::testing::connect_loopback(port))) {
    auto opened = call(OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
    EXPECT_TRUE(opened && opened->is<ChunkOpened>()) << (opened ? opened->debug_string() : "no reply");
    if (opened && opened->is<ChunkOpened>()) session_ = opened->get_if<ChunkOpened>()->session;
  }
  ~Session() { (void)call(CloseChunk{session_}); }

  // Writes `block` filled with `fill`, then flushes at `flush`; with `checkpoint`, the flush takes
  // it, as a storage agent's checkpoint of a served disk does. The flush's answer: empty when it
  // succeeded.
  std::string write_and_flush(uint64_t block, uint8_t fill, uint64_t flush, std::optional<kovra::Uuid> checkpoint) {
    const std::vector<uint8_t> data(4096, fill);
    auto w = call(Write{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = block,
                        .ctxs = {BlockCtx{kovra::crc32c(data.data(), data.size()), std::nullopt}},
                        .data = Bytes::copy_of(data)});
    if (!w || !w->is<WriteAck>() || !w->get_if<WriteAck>()->result) return w ? w->debug_string() : "no reply";
    auto f = call(Flush{.session = session_, .job = JobId{++job_}, .deps = {JobId{job_ - 1}}, .flush_number = flush,
                        .generation = 1, .epoch = 1, .snapshot = checkpoint});
    if (!f || !f->is<FlushAck>()) return f ? f->debug_string() : "no reply";
    const auto& result = f->get_if<FlushAck>()->result;
    return result ? "" : result.error().to_string();
  }
  // Flushes at `flush` without writing anything, taking `checkpoint`, as a storage agent's
  // checkpoint of a served disk does when the guest wrote nothing since. Empty when it succeeded.
  std::string flush_taking(uint64_t flush, const kovra::Uuid& checkpoint) {
    auto f = call(Flush{.session = session_, .job = JobId{++job_}, .deps = {}, .flush_number = flush,
                        .generation = 1, .epoch = 1, .snapshot = checkpoint});
    if (!f || !f->is<FlushAck>()) return f ? f->debug_string() : "no reply";
    const auto& result = f->get_if<FlushAck>()->result;
    return result ? "" : result.error().to_string();
  }
  // The first byte of `block` (0 where never written), or none when it cannot be read.
  std::optional<uint8_t> first_byte(uint64_t block) {
    auto r = call(Read{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = block, .count = 1});
    const auto* ack = r ? r->get_if<ReadAck>() : nullptr;
    if (!ack || !ack->result || ack->data.size() != 4096) return std::nullopt;
    return ack->data.data()[0];
  }

 private:
  std::optional<Message> call(const Message& m) {
    if (!kovra::stor_agent::testing::send_msg(fd_.get(), m)) return std::nullopt;
    return kovra::stor_agent::testing::recv_msg(fd_.get(), in_);
  }
  kovra::UniqueFd fd_;
  InputBuffer in_;
  SessionId session_{};
  uint64_t job_ = 0;
};

// Writes block 0 of the first extent of chunk 0 of `volume` on the node and flushes it at
// `flush`, as a storage agent does; with `checkpoint`, the flush takes it, as a storage agent's
// checkpoint of a served disk does.
// A keep-set push that names a chunk the node lacks starts a cold restore, which copies the chunk
// once a peer holds it (on a loaded machine, it may find the peer's write of this very test): the
// write is refused meanwhile, and made again once the restore has ended.
void write_chunk(uint16_t port, const kovra::Uuid& volume, uint64_t flush = 1,
                 std::optional<kovra::Uuid> checkpoint = std::nullopt) {
  std::string flushed;
  for (const auto until = Clock::now() + std::chrono::seconds(30);;) {
    flushed = Session(port, volume).write_and_flush(0, static_cast<uint8_t>(0x5a + flush), flush, checkpoint);
    if (flushed.find("is being restored from its peers") == std::string::npos || Clock::now() > until) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(flushed, "");
}

// Writes block 0 of chunks 0 to `count` - 1 of `volume` on the node and flushes each at flush 1,
// as a storage agent does, over one connection.
void write_chunks(uint16_t port, const kovra::Uuid& volume, uint32_t count) {
  kovra::UniqueFd fd = bounded(kovra::stor_agent::testing::connect_loopback(port));
  InputBuffer in;
  auto call = [&](const Message& m) -> std::optional<Message> {
    if (!kovra::stor_agent::testing::send_msg(fd.get(), m)) return std::nullopt;
    return kovra::stor_agent::testing::recv_msg(fd.get(), in);
  };
  const std::vector<uint8_t> data(4096, 0x5a);
  for (uint32_t idx = 0; idx < count; ++idx) {
    auto opened = call(OpenChunk{.req = idx + 1, .volume_id = volume, .chunk_idx = idx, .generation = 1, .epoch = 1});
    ASSERT_TRUE(opened && opened->is<ChunkOpened>()) << (opened ? opened->debug_string() : "no reply");
    const SessionId session = opened->get_if<ChunkOpened>()->session;
    auto w = call(Write{.session = session, .job = JobId{1}, .deps = {}, .start_block = 0,
                        .ctxs = {BlockCtx{kovra::crc32c(data.data(), data.size()), std::nullopt}},
                        .data = Bytes::copy_of(data)});
    ASSERT_TRUE(w && w->is<WriteAck>() && w->get_if<WriteAck>()->result) << (w ? w->debug_string() : "no reply");
    auto f = call(Flush{.session = session, .job = JobId{2}, .deps = {JobId{1}}, .flush_number = 1, .generation = 1,
                        .epoch = 1});
    ASSERT_TRUE(f && f->is<FlushAck>() && f->get_if<FlushAck>()->result) << (f ? f->debug_string() : "no reply");
    (void)call(CloseChunk{session});
  }
}

// How many TCP connections to `host`:`port` this machine holds established, seen from the
// listening side (those a stopped process has not accepted yet included).
size_t connections_to(const std::string& host, uint16_t port) {
  in_addr addr{};
  ::inet_pton(AF_INET, host.c_str(), &addr);
  const std::string local = fmt::format("{:08X}:{:04X}", addr.s_addr, port);
  std::istringstream lines(kovra::stor_agent::testing::slurp("/proc/net/tcp"));
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    if (fields >> slot >> from >> to >> state && from == local && state == "01") ++n;
  }
  return n;
}

// Peers that take a connection, read what it sends and never answer, as a hung node does. They
// note whether at some moment each of them held a connection that had sent a request while
// none of those had been closed: the asker then asked them all at once.
class HungPeers {
 public:
  explicit HungPeers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto l = kovra::stor_agent::testing::listen_loopback();
      listeners_.emplace_back(l.fd);
      ports_.push_back(l.port);
    }
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    wake_read_ = kovra::UniqueFd(pipe_fds[0]);
    wake_write_ = kovra::UniqueFd(pipe_fds[1]);
    thread_ = std::jthread([this] { loop(); });
  }
  ~HungPeers() {
    stopping_ = true;
    (void)::write(wake_write_.get(), "x", 1);
  }
  std::string addr(size_t i) const { return fmt::format("127.0.0.1:{}", ports_[i]); }
  // Whether every peer held a connection with a request on it while none of them was closed.
  bool all_at_once() const { return all_at_once_; }
  void forget() { all_at_once_ = false; }
  // Ends the connections held now (the askers' reads fail at once).
  void hang_up() {
    hang_up_ = true;
    (void)::write(wake_write_.get(), "x", 1);
  }

 private:
  struct Conn {
    kovra::UniqueFd fd;
    size_t peer;
    bool asked = false;
  };
  void loop() {
    std::vector<Conn> conns;
    while (!stopping_) {
      if (hang_up_.exchange(false)) conns.clear();
      std::vector<pollfd> fds;
      fds.push_back({wake_read_.get(), POLLIN, 0});
      for (const auto& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
      for (const auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      if (fds[0].revents != 0) {
        char b[16];
        (void)::read(wake_read_.get(), b, sizeof b);
      }
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (fds[1 + i].revents == 0) continue;
        int fd = ::accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({kovra::UniqueFd(fd), i});
      }
      const size_t first_conn = 1 + listeners_.size();
      std::vector<size_t> closed;
      for (size_t i = 0; first_conn + i < fds.size(); ++i) {
        if (fds[first_conn + i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::recv(conns[i].fd.get(), buf, sizeof buf, 0);
        if (n > 0) {
          conns[i].asked = true;
        } else {
          closed.push_back(i);
        }
      }
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) conns.erase(conns.begin() + static_cast<long>(*it));
      // Connections are dropped from the list as soon as their asker closes them.
      std::vector<bool> held(listeners_.size(), false);
      for (const auto& c : conns) held[c.peer] = held[c.peer] || c.asked;
      if (std::ranges::all_of(held, [](bool h) { return h; })) all_at_once_ = true;
    }
  }

  std::vector<kovra::UniqueFd> listeners_;
  std::vector<uint16_t> ports_;
  kovra::UniqueFd wake_read_, wake_write_;
  std::atomic<bool> stopping_{false}, hang_up_{false}, all_at_once_{false};
  std::jthread thread_;  // last: joined before the rest goes
};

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

  // A node with its store on the test's file system; with `simulated`, on a simulated host of its
  // own (Node::host).
  std::unique_ptr<Node> node(const std::string& name, const std::string& repair_host = "127.0.0.1",
                             bool simulated = false) {
    auto n = std::make_unique<Node>(xfs_->path() / name, logs_.path(), repair_host);
    if (simulated) n->host();
    EXPECT_TRUE(n->start()) << name << " did not come up:\n" << n->log();
    return n;
  }

  // The node's keep-set names the chunk with these repair peers.
  void keep(Node& n, const std::vector<std::string>& peers) { keep_chunks(n, {chunk_}, peers); }
  // The node's keep-set names these chunks, each with these repair peers and (unless 0, as an
  // older node agent sends it) the number of replicas its placement names; pushed with
  // `no_reclaim` as a node agent under --no-gc pushes it.
  void keep_chunks(Node& n, const std::vector<kovra::ChunkId>& chunks, const std::vector<std::string>& peers,
                   bool no_reclaim = false, uint32_t replica_count = 0) {
    storage::OwnChunksRequest req;
    req.set_no_reclaim(no_reclaim);
    for (const auto& chunk : chunks) {
      auto* entry = req.add_chunks();
      entry->set_chunk_id(chunk.to_string());
      entry->set_epoch(1);
      entry->set_generation(1);
      for (const auto& p : peers) entry->add_repair_peers(p);
      entry->set_replica_count(replica_count);
    }
    auto pushed = n.control().own_chunks(req, Node::ctx().get());
    ASSERT_TRUE(pushed) << pushed.error().error_message();
  }

  // The chunk written and checkpoint X taken on the node, as the serving path leaves it.
  void take(Node& n) {
    write_chunk(n.replica_port(), volume_);
    take_again(n);
  }
  // Checkpoint X taken on the node's chunks as they are (TakeCheckpoint).
  void take_all(Node& n, const std::vector<kovra::ChunkId>& chunks) {
    storage::TakeCheckpointRequest req;
    for (const auto& chunk : chunks) req.add_chunk_ids(chunk.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    auto taken = n.control().take_checkpoint(req, Node::ctx(milliseconds(120000)).get());
    ASSERT_TRUE(taken && taken->taken_chunk_ids_size() == static_cast<int>(chunks.size()))
        << (taken ? "" : taken.error().error_message()) << n.log();
  }
  // Checkpoint X taken on the node's chunk as it is (TakeCheckpoint).
  // A keep-set push naming a chunk the node lacks starts a cold restore that finds nothing on
  // the peers and ends within moments; a take in that moment is refused and is asked again.
  void take_again(Node& n) {
    storage::TakeCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    auto taken = n.control().take_checkpoint(req, Node::ctx().get());
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !taken && taken.error().error_message().find("is being cold-restored") != std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(20));
      taken = n.control().take_checkpoint(req, Node::ctx().get());
    }
    ASSERT_TRUE(taken && taken->taken_chunk_ids_size() == 1) << (taken ? "" : taken.error().error_message()) << n.log();
  }

  std::expected<storage::DeleteCheckpointResponse, grpc::Status> remove(Node& n) { return remove_from(n, {chunk_}); }
  std::expected<storage::DeleteCheckpointResponse, grpc::Status> remove_from(Node& n,
                                                                             const std::vector<kovra::ChunkId>& chunks) {
    storage::DeleteCheckpointRequest req;
    for (const auto& chunk : chunks) req.add_chunk_ids(chunk.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    return n.control().delete_checkpoint(req, Node::ctx(milliseconds(60000)).get());
  }

  // The chunks of the test's volume from index 0 on.
  std::vector<kovra::ChunkId> chunks(uint32_t n) const {
    std::vector<kovra::ChunkId> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(kovra::ChunkId::of(volume_, i));
    return out;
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

  // How many of the chunks list X on the node (none: it did not answer).
  std::optional<size_t> listed_on(Node& n, const std::vector<kovra::ChunkId>& chunks) {
    storage::ListCheckpointsRequest req;
    for (const auto& chunk : chunks) req.add_chunk_ids(chunk.to_string());
    auto listed = n.control().list_checkpoints(req, Node::ctx().get());
    if (!listed) return std::nullopt;
    size_t count = 0;
    for (const auto& entry : listed->chunks()) {
      count += std::ranges::count(entry.checkpoint_ids(), checkpoint_.to_simple());
    }
    return count;
  }

  bool gone_from(Node& n, milliseconds within = kGoneWithin) {
    return kovra::testing::eventually([&] { return lists(n) == false; }, within, milliseconds(100));
  }

  // Whether the node's saved list still holds a drop of X of the chunk.
  bool drop_listed(Node& n) const {
    const std::string drops = kovra::stor_agent::testing::slurp(n.store() / ".checkpoint-drops");
    return drops.find(fmt::format("{} {}", chunk_.to_string(), checkpoint_.to_simple())) != std::string::npos;
  }
  // The node's saved drop of X of the chunk to `peer` (empty when there is none).
  std::string drop_line(Node& n, const Node& peer) const {
    std::istringstream lines(kovra::stor_agent::testing::slurp(n.store() / ".checkpoint-drops"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(peer.repair_addr() + " ") &&
          line.find(fmt::format("{} {}", chunk_.to_string(), checkpoint_.to_simple())) != std::string::npos) {
        return line;
      }
    }
    return {};
  }
  // Waits until the node has asked `peer` about X since the delete (its drop records the copy it
  // saw), or no longer has a drop of X to ask, or the peer no longer lists X.
  bool asked_since(Node& n, Node& peer) {
    return kovra::testing::eventually(
        [&] {
          const std::string line = drop_line(n, peer);
          return line.empty() || line.find(" seen=") != std::string::npos || lists(peer) == false;
        },
        kGoneWithin, milliseconds(100));
  }
  // The take the node's copy of X is ("" when there is none).
  std::string take_of(const Node& n) const {
    const auto dir = n.store() / chunk_.to_string() / ".snap" / checkpoint_.to_simple();
    std::istringstream words(kovra::stor_agent::testing::slurp(dir / ".taken-at"));
    for (std::string word; words >> word;) {
      if (word.starts_with("take=")) return word.substr(5);
    }
    return {};
  }
  // How many times `log` says at WARN that a peer's copy of X, take `take`, stays because no
  // identity shows the delete covers it.
  size_t named_kept(const std::string& log, const std::string& take) const {
    size_t times = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      times += line.find(kKeptSaid) != std::string::npos && line.find(checkpoint_.to_simple()) != std::string::npos &&
               line.find(take) != std::string::npos;
    }
    return times;
  }
  // The node's drop of `peer`'s copy of X ends with the copy kept, named once at WARN with its
  // take: nothing asks about it again.
  void kept_and_named(Node& n, Node& peer, milliseconds within = kGoneWithin) {
    const std::string take = take_of(peer);
    EXPECT_TRUE(kovra::testing::eventually([&] { return named_kept(n.log(), take) > 0 && drop_line(n, peer).empty(); },
                                           within, milliseconds(100)))
        << "the peer's copy (take " << take << ") was not named as kept\n"
        << n.log();
    EXPECT_EQ(named_kept(n.log(), take), 1u) << n.log();
  }
  static constexpr std::string_view kKeptSaid = "a take this node cannot show the delete covers, and stays";
  // Waits until the node's drop of X no longer stands, or `peer` no longer lists X (whichever
  // comes first): from then on nothing asks the peer about X.
  bool drop_settled(Node& n, Node& peer) {
    return kovra::testing::eventually([&] { return !drop_listed(n) || lists(peer) == false; }, kGoneWithin,
                                      milliseconds(100));
  }
  // Whether the node lists X at every look for `d`.
  bool stays_on(Node& n, milliseconds d) {
    for (const auto until = Clock::now() + d; Clock::now() < until; std::this_thread::sleep_for(milliseconds(500))) {
      if (lists(n) != true) return false;
    }
    return lists(n) == true;
  }
  // The flush X is witnessed at on the node's chunk (none: no X there).
  std::optional<uint64_t> witnessed_at(Node& n) const {
    const auto dir = n.store() / chunk_.to_string() / ".snap" / checkpoint_.to_simple();
    if (!fs::exists(dir)) return std::nullopt;
    uint64_t flush = 0;
    std::istringstream words(kovra::stor_agent::testing::slurp(dir / ".taken-at"));
    std::string version;
    words >> version >> flush;
    return flush;
  }
  // Nodes A, B and C (B and C on repair hosts of their own), each keep-set naming the other two.
  struct Three {
    std::unique_ptr<Node> a, b, c;
  };
  Three three(const std::string& run, const std::string& b_host, const std::string& c_host) {
    Three t{node("a" + run), node("b" + run, b_host), node("c" + run, c_host)};
    keep(*t.a, {t.b->repair_addr(), t.c->repair_addr()});
    keep(*t.b, {t.a->repair_addr(), t.c->repair_addr()});
    keep(*t.c, {t.a->repair_addr(), t.b->repair_addr()});
    return t;
  }

  // Nodes A and B on simulated hosts of their own (B on a repair host of its own), each keep-set
  // naming the other, the chunk written on both.
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> two_on_simulated_hosts(const std::string& b_host) {
    auto a = node("a", "127.0.0.1", true);
    auto b = node("b", b_host, true);
    keep(*a, {b->repair_addr()});
    keep(*b, {a->repair_addr()});
    write_chunk(a->replica_port(), volume_);
    write_chunk(b->replica_port(), volume_);
    return {std::move(a), std::move(b)};
  }
  // A new checkpoint X taken on A and B; B is down when A deletes X, then A goes down and B comes
  // back, and with `b_takes_again` takes X again (a take made after the delete).
  void delete_while_b_is_down(Node& a, Node& b, bool b_takes_again) {
    checkpoint_ = kovra::Uuid::v4();
    take_again(a);
    take_again(b);
    b.kill();
    ASSERT_FALSE(remove(a)) << "OK while B keeps its copy";
    a.kill();
    ASSERT_TRUE(b.start()) << b.log();
    if (b_takes_again) take_again(b);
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
  kovra::Uuid checkpoint_ = kovra::Uuid::v4();
};

// Keep-set pushed, checkpoint taken, node restarted: its named peer's drop is honoured before any
// new push; a stranger's is still refused, and so are the older drops that name no take or a bare
// number of it.
TEST_F(CheckpointCopies, ARestartedNodeHonoursTheDropOfTheNamedPeer) {
  auto b = node("b");
  keep(*b, {"127.0.0.2:50057"});
  take(*b);
  b->kill();
  ASSERT_TRUE(b->start()) << b->log();
  stranger_refused(*b);
  DropSender peer("127.0.0.2", b->repair_host(), b->repair_port());
  // The older drop names no take: the copy may be one taken again after that peer's delete.
  const std::string older = peer.drop_naming_no_take(chunk_, checkpoint_);
  EXPECT_NE(older.find("only for a drop that names the take it means"), std::string::npos) << older;
  EXPECT_EQ(lists(*b), true) << b->log();
  const std::string numbered = peer.drop_naming_a_number(chunk_, checkpoint_, 0);
  EXPECT_NE(numbered.find("only for a drop that names the take it means"), std::string::npos) << numbered;
  EXPECT_EQ(lists(*b), true) << b->log();
  const std::string answer = peer.drop(chunk_, checkpoint_);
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

// X is taken on A and B by one checkpointing flush (the same take on both); B is down when A
// deletes the checkpoint, and A is killed before B is back: the restarted A still has B drop its
// copy of that take.
TEST_F(CheckpointCopies, ANodeRestartedBeforeItsRetriesFinishedStillRemovesTheCopies) {
  auto a = node("a");
  auto b = node("b", "127.0.0.7");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  for (Node* n : {a.get(), b.get()}) {
    write_chunk(n->replica_port(), volume_);
    EXPECT_EQ(Session(n->replica_port(), volume_).flush_taking(2, checkpoint_), "") << n->log();
  }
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

// A delete over a large volume whose other replicas are down: the answer that some copies stay
// reaches the caller as FAILED_PRECONDITION in a few kilobytes, naming each peer that keeps
// copies and counting them, however many chunks there are. A text naming every copy would pass
// gRPC's 8 KiB limit on a status, and the caller would get RESOURCE_EXHAUSTED instead.
TEST_F(CheckpointCopies, ADeleteOverManyChunksWithPeersDownAnswersInAFewKilobytes) {
  const auto many = chunks(64);
  auto a = node("a");
  auto c = node("c");
  keep_chunks(*c, many, {a->repair_addr()});
  const std::string down1 = fmt::format("127.0.0.1:{}", kovra::stor_agent::testing::free_port());
  const std::string down2 = fmt::format("127.0.0.1:{}", kovra::stor_agent::testing::free_port());
  struct Case {
    std::string name;
    std::vector<std::string> peers;
    std::vector<std::string> down;
  };
  const Case cases[] = {{"one peer down", {down1, c->repair_addr()}, {down1}},
                        {"two peers down", {down1, down2}, {down1, down2}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    keep_chunks(*a, many, k.peers);
    auto removed = remove_from(*a, many);
    ASSERT_FALSE(removed) << "OK while copies stay on the peers that are down";
    const std::string& says = removed.error().error_message();
    EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << says;
    EXPECT_LT(says.size(), size_t{4096}) << says;
    for (const auto& peer : k.down) {
      EXPECT_NE(says.find(fmt::format("64 chunks ({}, ", many[0].to_string())), std::string::npos) << says;
      EXPECT_NE(says.find(fmt::format("their replica at {} keeps their copies for now", peer)), std::string::npos)
          << says;
    }
    EXPECT_EQ(says.find(c->repair_addr()), std::string::npos) << "the peer that is up is named: " << says;
  }
}

// A node that knows no keep-set (none pushed yet, or its saved keep-set removed before a
// restart) cannot name the other replicas of a chunk it holds: its delete never answers OK while
// a peer still lists the checkpoint, and it still removes its own copy.
TEST_F(CheckpointCopies, ANodeWithoutAKeepSetNeverAnswersOKWhileAPeerListsTheCheckpoint) {
  for (const bool pushed_before : {false, true}) {
    SCOPED_TRACE(pushed_before ? "keep-set removed before a restart" : "no keep-set pushed");
    auto a = node(pushed_before ? "a-restarted" : "a-new");
    auto b = node(pushed_before ? "b-restarted" : "b-new");
    keep(*b, {a->repair_addr()});
    take(*b);
    if (pushed_before) {
      // A holds the chunk before its keep-set names B: a keep-set naming a chunk A lacks while B
      // holds it would start a cold restore from B, racing the test's own write and take.
      take(*a);
      keep(*a, {b->repair_addr()});
      a->kill();
      ASSERT_TRUE(fs::remove(a->store() / ".keep-set"));
      ASSERT_TRUE(a->start()) << a->log();
    } else {
      take(*a);
    }
    auto removed = remove(*a);
    EXPECT_EQ(lists(*b), true) << b->log();
    ASSERT_FALSE(removed) << "OK while a peer lists the checkpoint\n" << a->log();
    EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_NE(removed.error().error_message().find("its other replicas are not known"), std::string::npos)
        << removed.error().error_message();
    // Its own copy stays, so that the checkpoint is deleted again: once a keep-set names B, the
    // delete takes both copies and answers OK.
    EXPECT_EQ(lists(*a), true) << a->log();
    keep(*a, {b->repair_addr()});
    EXPECT_TRUE(remove(*a)) << a->log();
    EXPECT_EQ(lists(*a), false) << a->log();
    EXPECT_TRUE(gone_from(*b)) << b->log();
  }
}

// B is down when A deletes checkpoint X, so A's drop of B's copy is pending. B comes back and X
// is taken again on A, B and C, by TakeCheckpoint or by a replica session's checkpointing flush
// on A: A's retries (backing off to at most 15 s) find B's copy answered "taken" after the
// delete, end the drop, and never remove it.
TEST_F(CheckpointCopies, ACheckpointTakenAgainIsNotRemovedByAnEarlierDelete) {
  for (const bool served : {false, true}) {
    SCOPED_TRACE(served ? "taken again through a replica session" : "taken again by TakeCheckpoint");
    const std::string run = served ? "-served" : "-direct";
    auto a = node("a" + run);
    auto b = node("b" + run, "127.0.0.3");
    auto c = node("c" + run, "127.0.0.4");
    keep(*a, {b->repair_addr(), c->repair_addr()});
    keep(*b, {a->repair_addr(), c->repair_addr()});
    keep(*c, {a->repair_addr(), b->repair_addr()});
    take(*a);
    take(*b);
    take(*c);
    b->kill();
    auto removed = remove(*a);
    ASSERT_FALSE(removed) << "OK while B keeps its copy";
    EXPECT_NE(removed.error().error_message().find(fmt::format("its replica at {} keeps its copy", b->repair_addr())),
              std::string::npos)
        << removed.error().error_message();
    EXPECT_TRUE(gone_from(*c)) << removed.error().error_message() << "\n" << a->log() << c->log();
    ASSERT_TRUE(b->start()) << b->log();

    // B and C first, while no replica is ahead of them (a take on a replica that is behind is
    // refused).
    take_again(*b);  // B's earlier copy is at the same flush: the take keeps it as the new one
    take_again(*c);
    if (served) {
      write_chunk(a->replica_port(), volume_, 2, checkpoint_);
    } else {
      take_again(*a);
    }
    // A's next try finds B's copy answered "taken" after the delete, and ends the drop.
    EXPECT_TRUE(drop_settled(*a, *b)) << a->log();
    EXPECT_FALSE(drop_listed(*a)) << "A still has the drop on its list\n" << a->log();
    // Past A's longest wait between two tries of a drop.
    std::this_thread::sleep_for(milliseconds(16000));
    EXPECT_EQ(lists(*b), true) << "A's earlier delete removed B's new copy\n" << a->log() << b->log();
    EXPECT_EQ(lists(*a), true);
    EXPECT_EQ(lists(*c), true);
  }
}

// The peers of a delete are asked at once: every one of three hung peers holds a request of the
// delete before any of them is given up, so one hung peer does not hold up the others (nor the
// delete by its own time limit per peer). The retries that follow ask them at once too.
TEST_F(CheckpointCopies, ThePeersOfADeleteAreAskedAtOnce) {
  HungPeers peers(3);
  auto a = node("a");
  keep(*a, {peers.addr(0), peers.addr(1), peers.addr(2)});
  std::expected<storage::DeleteCheckpointResponse, grpc::Status> removed =
      std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "not answered"));
  std::thread call([&] { removed = remove(*a); });
  const bool at_once = kovra::testing::eventually([&] { return peers.all_at_once(); }, milliseconds(40000));
  peers.hang_up();
  call.join();
  EXPECT_TRUE(at_once) << "the delete asked its peers one after another\n" << a->log();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << removed.error().error_message();
  peers.forget();
  EXPECT_TRUE(kovra::testing::eventually([&] { return peers.all_at_once(); }, milliseconds(40000)))
      << "the retries asked the peers one after another\n" << a->log();
}

// The file system of A's store is full when A deletes X while B is down: A cannot save the drop
// it would have to ask again, so it keeps its own copy and says so; the caller sees X on A and
// deletes it again later, once A can save its drops again, and B's copy goes then. Nothing is
// forgotten across A's restart in between.
TEST_F(CheckpointCopies, AFullStoreKeepsTheCopyItCannotPromiseToDropEverywhere) {
  auto small = kovra::testing::XfsMount::create(uint64_t{320} << 20);
  ASSERT_TRUE(small) << small.error();
  auto a = std::make_unique<Node>((*small)->path() / "a", logs_.path());
  ASSERT_TRUE(a->start()) << a->log();
  auto b = node("b", "127.0.0.8");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  take(*a);
  take(*b);
  b->kill();

  // Fill A's file system.
  const fs::path filler = (*small)->path() / "filler";
  {
    kovra::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    off_t at = 0;
    for (off_t step = off_t{64} << 20; step >= 4096; step /= 2) {
      while (::fallocate(fd.get(), 0, at, step) == 0) at += step;
    }
    for (int i = 0; i < 100000; ++i) {  // and the room left for small files
      if (!std::ofstream((*small)->path() / fmt::format("f{}", i)).put('x').flush()) break;
    }
  }
  auto removed = remove(*a);
  ASSERT_FALSE(removed) << "OK while B keeps its copy";
  EXPECT_NE(removed.error().error_message().find("this node keeps its copy"), std::string::npos)
      << removed.error().error_message();
  EXPECT_EQ(lists(*a), true) << "A removed its copy of a checkpoint that B keeps for good\n" << a->log();

  a->kill();
  fs::remove(filler);
  ASSERT_TRUE(b->start()) << b->log();
  ASSERT_TRUE(a->start()) << a->log();
  // Either A still holds X (its caller deletes it again), or A has B drop its copy.
  const bool kept_here = lists(*a) == true;
  if (kept_here) (void)remove(*a);
  EXPECT_TRUE(gone_from(*b)) << (kept_here ? "deleted again, " : "") << "B keeps its copy\n" << a->log() << b->log();
  EXPECT_EQ(lists(*a), false) << a->log();
}

// A holds a chunk whose keep-set entry does not name the other replicas: the keep-set (pushed
// with no_reclaim, as under --no-gc) leaves the chunk out, names no repair peer of it, names a
// peer by no socket address, or names fewer peers than its placement has other replicas (one peer
// spelt two ways is one). DeleteCheckpoint on A never answers OK while B holds X; A keeps its
// own copy (so its caller deletes X again) and says what to do; once a keep-set names B, the
// next delete removes both copies and answers OK.
TEST_F(CheckpointCopies, AKeepSetThatDoesNotNameAHeldChunksPeersNeverAnswersOK) {
  struct Case {
    std::string name;
    std::vector<kovra::ChunkId> chunks;
    std::vector<std::string> peers;
    std::string says;
    uint32_t replica_count = 0;
  };
  const auto other = chunks(2)[1];
  const Case cases[] = {
      {"leaves the chunk out", {other}, {"B"}, "the last keep-set does not name this chunk"},
      {"names no repair peer", {chunk_}, {}, "the last keep-set names no repair peer of this chunk"},
      {"names no repair peer of two replicas", {chunk_}, {}, "the last keep-set names no repair peer of this chunk", 2},
      {"names a peer by no socket address", {chunk_}, {"node-b:50057"}, "\"node-b:50057\" may keep its copy"},
      {"names fewer peers than the placement has other replicas", {chunk_}, {"B"},
       "the last keep-set names the repair address of 1 of its 2 other replicas", 3},
      {"names one peer twice, spelt two ways", {chunk_}, {"B", "B spelt another way"},
       "the last keep-set names the repair address of 1 of its 2 other replicas", 3},
  };
  int run = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    checkpoint_ = kovra::Uuid::v4();
    auto a = node(fmt::format("a{}", run));
    auto b = node(fmt::format("b{}", run++));
    keep(*b, {a->repair_addr()});
    take(*b);
    take(*a);
    std::vector<std::string> peers = k.peers;
    for (auto& p : peers) {
      if (p == "B") p = b->repair_addr();
      if (p == "B spelt another way") p = fmt::format("{}:0{}", b->repair_host(), b->repair_port());
    }
    keep_chunks(*a, k.chunks, peers, true, k.replica_count);
    auto removed = remove(*a);
    if (removed) {
      ADD_FAILURE() << "OK while B holds X; A " << (lists(*a) == true ? "keeps" : "removed") << " its copy\n"
                    << a->log();
      continue;
    }
    const std::string& says = removed.error().error_message();
    EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << says;
    EXPECT_NE(says.find(k.says), std::string::npos) << says;
    EXPECT_NE(says.find("this node keeps its copy until"), std::string::npos) << says;
    EXPECT_NE(says.find("delete the checkpoint again later"), std::string::npos) << says;
    EXPECT_EQ(lists(*a), true) << "A removed its copy while a replica may keep X\n" << a->log();
    // B is asked to drop its copy where the keep-set names it.
    if (std::ranges::find(k.peers, "B") == k.peers.end()) {
      EXPECT_EQ(lists(*b), true) << b->log();
    }
    keep_chunks(*a, {chunk_}, {b->repair_addr()}, true);
    auto again = remove(*a);
    EXPECT_TRUE(again) << again.error().error_message() << a->log();
    EXPECT_EQ(lists(*a), false) << a->log();
    EXPECT_TRUE(gone_from(*b)) << b->log();
  }
}

// A placement that names this node alone: the keep-set names the chunk with no repair peer and
// one replica, so a delete has no other copy to account for and answers OK (a local volume's
// backup freeze must go, or the next pass could not freeze it again).
TEST_F(CheckpointCopies, ASoleReplicasDeleteAnswersOK) {
  auto a = node("sole");
  keep_chunks(*a, {chunk_}, {}, false, 1);
  take(*a);
  auto removed = remove(*a);
  EXPECT_TRUE(removed) << removed.error().error_message() << a->log();
  EXPECT_EQ(lists(*a), false) << a->log();
}

// B is down when A deletes X, so A's drop of B's copy stands. B comes back; X is taken again on B
// (which finds its earlier copy at the same flush and answers "taken" without touching the chunk)
// and on C, and on A only after A has asked B again. B's copy is still there 20 s after A's take.
TEST_F(CheckpointCopies, ADropNeverRemovesACopyTakenAgainBeforeTheDeletingNodeTakesIt) {
  auto [a, b, c] = three("", "127.0.0.10", "127.0.0.11");
  take(*a);
  take(*b);
  take(*c);
  b->kill();
  ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
  ASSERT_TRUE(gone_from(*c)) << c->log();
  ASSERT_TRUE(b->start()) << b->log();
  take_again(*b);
  take_again(*c);
  EXPECT_TRUE(drop_settled(*a, *b)) << a->log();
  take_again(*a);
  EXPECT_TRUE(stays_on(*b, milliseconds(20000))) << "A's earlier delete removed B's new copy\n" << a->log() << b->log();
  EXPECT_EQ(lists(*a), true);
  EXPECT_EQ(lists(*c), true);
}

// As above, but A is down while B and C take X again: A's start does not remove B's copy, which
// is still there 20 s later.
TEST_F(CheckpointCopies, ADropNeverRemovesACopyTakenAgainWhileTheDeletingNodeWasDown) {
  auto [a, b, c] = three("", "127.0.0.12", "127.0.0.13");
  take(*a);
  take(*b);
  take(*c);
  b->kill();
  ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
  ASSERT_TRUE(gone_from(*c)) << c->log();
  a->kill();
  ASSERT_TRUE(b->start()) << b->log();
  take_again(*b);
  take_again(*c);
  ASSERT_TRUE(a->start()) << a->log();
  EXPECT_TRUE(drop_settled(*a, *b)) << a->log();
  EXPECT_TRUE(stays_on(*b, milliseconds(20000))) << "A's start removed B's new copy\n" << a->log() << b->log();
  EXPECT_EQ(lists(*c), true);
}

// Twenty rounds: A deletes X while B refuses its drop (B's keep-set names another host for the
// chunk), B's keep-set names A again, and X is taken on B and then on A back to back, at moments
// that sweep across A's next try of the drop (half a second after the delete). No round loses
// B's copy: a drop in flight when B takes X again finds the copy a take answered after the
// delete.
TEST_F(CheckpointCopies, TakesRacingTheDeletingNodesRetryNeverLoseACopy) {
  auto a = node("a");
  auto b = node("b", "127.0.0.14");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  write_chunk(a->replica_port(), volume_);
  write_chunk(b->replica_port(), volume_);
  int lost = 0;
  std::string rounds;
  for (int round = 0; round < 20; ++round) {
    checkpoint_ = kovra::Uuid::v4();
    take_again(*a);
    take_again(*b);
    keep(*b, {"127.0.0.99:50057"});
    ASSERT_FALSE(remove(*a)) << "round " << round << ": OK while B refused to drop its copy";
    const auto deleted = Clock::now();  // A's next try comes about 500 ms later
    keep(*b, {a->repair_addr()});
    std::this_thread::sleep_until(deleted + milliseconds(380 + 10 * round));
    take_again(*b);
    take_again(*a);
    EXPECT_TRUE(drop_settled(*a, *b)) << "round " << round << "\n" << a->log();
    if (lists(*b) != true) {
      ++lost;
      rounds += fmt::format(" {}", round);
    }
  }
  EXPECT_EQ(lost, 0) << "B lost the copy it had just answered as taken in rounds" << rounds << "\n" << a->log()
                     << b->log();
}

// X is on A, B and C at flush 1; B is down when A deletes it; B comes back, and a storage agent's
// checkpoint takes X again at flush 2 on all three (block 7 written first): A and C take it, B
// refuses (it holds X at flush 1). A's drop still removes B's earlier copy, so no node holds X at
// flush 1, and the caller can tell which nodes hold the new take; a rollback to X on every node
// that holds it (B answers that it has none) leaves the three replicas alike.
TEST_F(CheckpointCopies, AServedRetakeLeavesNoCopyOfTheEarlierTake) {
  auto [a, b, c] = three("", "127.0.0.15", "127.0.0.16");
  for (Node* n : {a.get(), b.get(), c.get()}) write_chunk(n->replica_port(), volume_, 1, checkpoint_);
  b->kill();
  ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
  ASSERT_TRUE(gone_from(*c)) << c->log();
  ASSERT_TRUE(b->start()) << b->log();
  const auto retaken = Clock::now();
  for (Node* n : {a.get(), b.get(), c.get()}) {
    const std::string flushed = Session(n->replica_port(), volume_).write_and_flush(7, 0x77, 2, checkpoint_);
    if (n == b.get()) {
      // Unless A's drop came first, B refuses the take; either way its data is flushed.
      if (!flushed.empty()) {
        EXPECT_NE(flushed.find("is frozen at flush 1"), std::string::npos) << flushed;
      }
    } else {
      EXPECT_EQ(flushed, "");
    }
  }
  EXPECT_TRUE(kovra::testing::eventually([&] { return witnessed_at(*b) != uint64_t{1}; }, kGoneWithin,
                                         milliseconds(100)))
      << "B keeps X at flush 1\n" << a->log() << b->log();
  std::this_thread::sleep_until(retaken + milliseconds(20000));
  for (Node* n : {a.get(), b.get(), c.get()}) EXPECT_NE(witnessed_at(*n), uint64_t{1}) << n->log();
  EXPECT_EQ(witnessed_at(*a), uint64_t{2});
  EXPECT_EQ(witnessed_at(*c), uint64_t{2});
  EXPECT_EQ(lists(*b), witnessed_at(*b).has_value());

  for (Node* n : {a.get(), b.get(), c.get()}) {
    storage::RestoreCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint_.to_string());
    auto rolled = n->control().restore_checkpoint(req, Node::ctx(milliseconds(60000)).get());
    if (lists(*n) == true) {
      EXPECT_TRUE(rolled) << rolled.error().error_message();
    } else {
      ASSERT_FALSE(rolled);
      EXPECT_NE(rolled.error().error_message().find("(no checkpoint)"), std::string::npos)
          << rolled.error().error_message();
    }
  }
  for (Node* n : {a.get(), b.get(), c.get()}) {
    Session s(n->replica_port(), volume_);
    EXPECT_EQ(s.first_byte(7), uint8_t{0x77}) << n->log();
    EXPECT_EQ(s.first_byte(0), uint8_t{0x5b}) << n->log();
  }
}

// 64 chunks hold X on A, B and C. A deletes X while B refuses its drops (B's keep-set names
// another host for the chunks); B takes X again and its keep-set names A once more; then, while
// A's retries of that delete wait on B (B's process stopped), A deletes X again, and B goes on.
// The second delete covers the copies B holds when it asks: it answers OK only once none of them
// is left, and none is left once A is done. (A retry of the first delete, which finds B's copies
// taken after it, must not end the drops that the second delete stands on.)
TEST_F(CheckpointCopies, ASecondDeleteOverlappingARetryNeverAnswersOKOverCopiesLeft) {
  constexpr uint32_t kChunks = 64;
  const auto many = chunks(kChunks);
  auto a = node("a");
  auto b = node("b", "127.0.0.17");
  auto c = node("c", "127.0.0.18");
  {
    std::vector<std::thread> writers;
    for (Node* n : {a.get(), b.get(), c.get()}) {
      writers.emplace_back([&, port = n->replica_port()] { write_chunks(port, volume_, kChunks); });
    }
    for (auto& w : writers) w.join();
  }
  keep_chunks(*a, many, {b->repair_addr(), c->repair_addr()}, false, 3);
  keep_chunks(*b, many, {a->repair_addr(), c->repair_addr()}, false, 3);
  keep_chunks(*c, many, {a->repair_addr(), b->repair_addr()}, false, 3);
  for (Node* n : {a.get(), b.get(), c.get()}) take_all(*n, many);
  keep_chunks(*b, many, {"127.0.0.99:50057", c->repair_addr()}, false, 3);
  ASSERT_FALSE(remove_from(*a, many)) << "OK while B refuses to drop its copies";
  take_all(*b, many);  // every copy on B is now a take made after that delete
  keep_chunks(*b, many, {a->repair_addr(), c->repair_addr()}, false, 3);

  b->pause();
  // A's next retry (at most 15 s away) connects and waits for B's answer.
  const bool retrying = kovra::testing::eventually(
      [&] { return connections_to(b->repair_host(), b->repair_port()) > 0; }, milliseconds(20000),
      milliseconds(10));
  std::expected<storage::DeleteCheckpointResponse, grpc::Status> second =
      std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "not answered"));
  std::thread call([&] { second = remove_from(*a, many); });
  (void)kovra::testing::eventually([&] { return connections_to(b->repair_host(), b->repair_port()) > 1; },
                                   milliseconds(10000), milliseconds(10));
  std::this_thread::sleep_for(milliseconds(200));
  b->resume();
  call.join();
  if (!retrying) std::fprintf(stderr, "no retry of A's first delete was under way when it deleted X again\n");
  const std::optional<size_t> left = listed_on(*b, many);
  if (second) {
    EXPECT_EQ(left, size_t{0}) << "the second delete answered OK while B keeps copies\n" << a->log();
  } else {
    EXPECT_EQ(second.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION) << second.error().error_message();
    EXPECT_NE(second.error().error_message().find(b->repair_addr()), std::string::npos)
        << second.error().error_message();
  }
  EXPECT_TRUE(kovra::testing::eventually([&] { return listed_on(*b, many) == size_t{0}; }, kGoneWithin,
                                         milliseconds(200)))
      << "B keeps " << listed_on(*b, many).value_or(0) << " copies\n" << a->log();
  EXPECT_TRUE(kovra::testing::eventually(
      [&] {
        return kovra::stor_agent::testing::slurp(a->store() / ".checkpoint-drops").find(checkpoint_.to_simple()) ==
               std::string::npos;
      },
      kGoneWithin, milliseconds(200)))
      << kovra::stor_agent::testing::slurp(a->store() / ".checkpoint-drops");
  EXPECT_EQ(listed_on(*a, many), size_t{0});
  EXPECT_EQ(listed_on(*c, many), size_t{0});
}

// X on A and B; B is down when A deletes X; A goes down; B comes back and takes X again. Then one
// of them reboots (a new boot id, its boot-time clock starting again) with its wall clock 3 s or
// 60 s off either way, or restarts unable to read its boot id with its wall clock stepped; A comes
// back and asks B. B's copy, a take made after the delete, stays in every case: no wall clock is
// read, and across a reboot, or without a boot id, no clock can show the take older than the
// delete.
TEST_F(CheckpointCopies, NoRebootClockStepOrMissingBootIdRemovesACopyTakenAfterTheDelete) {
  struct Case {
    const char* name;
    bool b_moves;  // B reboots (after its take) rather than A
    int step_s;    // the wall clock's step
    bool no_boot_id;
  };
  const Case cases[] = {
      {"A reboots 3 s behind", false, -3, false},     {"A reboots 60 s behind", false, -60, false},
      {"A reboots 3 s ahead", false, 3, false},       {"A reboots 60 s ahead", false, 60, false},
      {"B reboots 3 s ahead", true, 3, false},        {"B reboots 60 s ahead", true, 60, false},
      {"B reboots 3 s behind", true, -3, false},      {"B reboots 60 s behind", true, -60, false},
      // Last: a host keeps its lost boot id.
      {"B restarts without a boot id, 3 s ahead", true, 3, true},
      {"A restarts without a boot id, 3 s behind", false, -3, true},
  };
  auto [a, b] = two_on_simulated_hosts("127.0.0.21");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete_while_b_is_down(*a, *b, true);
    ASSERT_FALSE(HasFatalFailure());
    Node& moved = c.b_moves ? *b : *a;
    if (c.b_moves) b->kill();
    if (c.no_boot_id) {
      moved.host().step_wall_clock(std::chrono::seconds(c.step_s));
      moved.host().lose_boot_id();
    } else {
      moved.host().reboot(std::chrono::seconds(c.step_s));
    }
    if (c.b_moves) {
      ASSERT_TRUE(b->start()) << b->log();
    }
    ASSERT_TRUE(a->start()) << a->log();
    EXPECT_TRUE(asked_since(*a, *b)) << a->log();
    EXPECT_EQ(lists(*b), true) << "A's delete removed B's later copy\n" << a->log() << b->log();
  }
}

// X is taken on A and on B (TakeCheckpoint: a take of each node's own), and B is killed 200 ms
// after its take was answered; A deletes X; B is back at once. No identity shows that B's copy is
// a take the delete covers (A never saw it), and no clock can show it older: A keeps it, says so
// once at WARN with its take, and stops asking. Deleting X again on A removes it (that delete's
// own try covers the copy B answers) and answers OK.
TEST_F(CheckpointCopies, ACopyNoIdentityShowsCoveredIsKeptNamedOnceAndGoesWhenDeletedAgain) {
  auto a = node("a");
  auto b = node("b", "127.0.0.22");
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  take(*a);
  take(*b);
  std::this_thread::sleep_for(milliseconds(200));
  b->kill();
  ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
  ASSERT_TRUE(b->start()) << b->log();
  kept_and_named(*a, *b);
  EXPECT_TRUE(stays_on(*b, milliseconds(3000))) << a->log();
  EXPECT_EQ(named_kept(a->log(), take_of(*b)), 1u) << "said more than once\n" << a->log();
  auto again = remove(*a);
  EXPECT_TRUE(again) << again.error().error_message() << a->log();
  EXPECT_EQ(lists(*b), false) << b->log();
}

// X taken by a storage agent's checkpointing flush is that flush's take on every replica. B is
// down while A deletes X; then A and B reboot, A's wall clock 60 s ahead and B's 60 s behind: B's
// copy of that flush is the take A's own copy was, and goes, whatever the clocks say. In the second
// case B was down for that flush too, and takes X only from a later checkpointing flush (no write
// in between: the same content) while A is down; A and B reboot with the clocks stepped the other
// way, and B's copy, another take, stays.
TEST_F(CheckpointCopies, AFlushsTakeGoesAcrossRebootsAndClockStepsWhileALaterFlushsTakeStays) {
  auto a = node("a", "127.0.0.1", true);
  auto b = node("b", "127.0.0.23", true);
  auto c = node("c", "127.0.0.24", true);
  keep(*a, {b->repair_addr(), c->repair_addr()});
  keep(*b, {a->repair_addr(), c->repair_addr()});
  keep(*c, {a->repair_addr(), b->repair_addr()});
  for (Node* n : {a.get(), b.get(), c.get()}) write_chunk(n->replica_port(), volume_);
  struct Case {
    const char* name;
    bool later_flush;
    int a_step_s, b_step_s;
  };
  const Case cases[] = {{"the deleted flush's take", false, 60, -60}, {"a later flush's take", true, -60, 60}};
  uint64_t flush = 1;
  auto flush_taking = [&](Node& n, uint64_t number) {
    EXPECT_EQ(Session(n.replica_port(), volume_).flush_taking(number, checkpoint_), "") << n.log();
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    checkpoint_ = kovra::Uuid::v4();
    ++flush;
    if (!k.later_flush) flush_taking(*b, flush);
    b->kill();
    flush_taking(*a, flush);
    flush_taking(*c, flush);
    ASSERT_FALSE(remove(*a)) << "OK while B is down";
    ASSERT_TRUE(gone_from(*c)) << c->log();
    a->kill();
    const uint64_t later = ++flush;
    if (k.later_flush) {
      ASSERT_TRUE(b->start()) << b->log();
      flush_taking(*b, later);
      flush_taking(*c, later);
      b->kill();
    }
    a->host().reboot(std::chrono::seconds(k.a_step_s));
    b->host().reboot(std::chrono::seconds(k.b_step_s));
    ASSERT_TRUE(b->start()) << b->log();
    ASSERT_TRUE(a->start()) << a->log();
    if (!k.later_flush) {
      EXPECT_TRUE(gone_from(*b)) << "B keeps its copy of the deleted flush's take\n" << a->log() << b->log();
      EXPECT_TRUE(kovra::testing::eventually([&] { return !drop_listed(*a); }, kGoneWithin)) << a->log();
    } else {
      EXPECT_TRUE(asked_since(*a, *b)) << a->log();
      EXPECT_EQ(witnessed_at(*b), later) << "A's delete removed B's copy of a later flush's take\n"
                                         << a->log() << b->log();
      EXPECT_EQ(witnessed_at(*c), later) << c->log();
    }
  }
}

// X on A and B (TakeCheckpoint); B is down when A deletes X, and A goes down. Then a store runs
// on another host, or A's clocks go back, and A comes back and asks B. A moment of another boot
// says nothing of the clocks of the host a store runs on now, and a clock that went back says
// nothing at all:
// - B took X again after the delete, and B's store then runs on a host up one hour or ten days:
//   its copy stays (the host's uptime is no age of a take made on another machine);
// - the same when A's clocks went back 100 s under the same boot id (a host restored from a
//   memory snapshot with its store kept): the delete's moment lies ahead of A's clock;
// - B's copy was taken before the delete and A's store runs on a host up one hour or ten days.
// In every case A keeps B's copy (no identity shows its delete covers it) and names it once at WARN.
TEST_F(CheckpointCopies, NoMovedStoreOrClockGoneBackOrdersACopyByAnotherMachinesClocks) {
  using std::chrono::hours;
  using std::chrono::seconds;
  enum class Change { MoveB, MoveA, ABack };
  struct Case {
    const char* name;
    Change change;
    std::chrono::microseconds by;
    bool later_take;  // B takes X again after the delete
  };
  const Case cases[] = {
      {"B's store moves to a host up one hour after its later take", Change::MoveB, hours(1), true},
      {"B's store moves to a host up ten days after its later take", Change::MoveB, hours(240), true},
      {"A's store moves to a host up one hour, B's copy from before the delete", Change::MoveA, hours(1), false},
      {"A's store moves to a host up ten days, B's copy from before the delete", Change::MoveA, hours(240), false},
      // Last: A's clocks stay back for the rest of its boot.
      {"A's clocks go back 100 s under one boot id, B's later take", Change::ABack, seconds(100), true},
  };
  auto [a, b] = two_on_simulated_hosts("127.0.0.25");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete_while_b_is_down(*a, *b, c.later_take);
    ASSERT_FALSE(HasFatalFailure());
    switch (c.change) {
      case Change::MoveB:
        b->kill();
        b->host().move(c.by);
        ASSERT_TRUE(b->start()) << b->log();
        break;
      case Change::MoveA: a->host().move(c.by); break;
      case Change::ABack: a->host().clocks_back(c.by); break;
    }
    ASSERT_TRUE(a->start()) << a->log();
    kept_and_named(*a, *b);
    EXPECT_TRUE(stays_on(*b, milliseconds(3000))) << "A's delete removed B's copy\n" << a->log() << b->log();
  }
}

// A storage agent's checkpointing flush of X at flush 2 reaches two of A, B and C while the third's
// is held back; A deletes X and answers OK (no copy anywhere at that moment). The held-back flush
// then arrives: its data is flushed and its checkpoint refused as a re-take of a deleted take (a
// refusal the storage agent neither counts nor marks the replica for), and no node keeps a copy
// of X, nor does C when the same flush reaches it again: a flush that reuses a deleted take's
// numbers is never answered OK for a checkpoint that exists nowhere. Held back on B, a peer, A's
// own copy names the take; held back on A, the deleting node, A learns it from the copies B and C
// answer.
TEST_F(CheckpointCopies, ACheckpointingFlushThatArrivesAfterTheDeletesOKLeavesNoCopy) {
  auto [a, b, c] = three("", "127.0.0.26", "127.0.0.27");
  for (Node* n : {a.get(), b.get(), c.get()}) write_chunk(n->replica_port(), volume_);
  uint64_t flush = 1;
  for (Node* held : {b.get(), a.get()}) {
    SCOPED_TRACE(held == b.get() ? "held back on B" : "held back on A");
    checkpoint_ = kovra::Uuid::v4();
    ++flush;
    Session held_back(held->replica_port(), volume_);
    for (Node* n : {a.get(), b.get(), c.get()}) {
      if (n == held) continue;
      EXPECT_EQ(Session(n->replica_port(), volume_).flush_taking(flush, checkpoint_), "") << n->log();
    }
    auto removed = remove(*a);
    ASSERT_TRUE(removed) << removed.error().error_message() << a->log();
    const auto ok_at = Clock::now();
    for (const std::string& late : {held_back.flush_taking(flush, checkpoint_),
                                    Session(c->replica_port(), volume_).flush_taking(flush, checkpoint_)}) {
      EXPECT_NE(late.find("refusing to re-take"), std::string::npos) << late;
    }
    for (const auto until = ok_at + milliseconds(30000); Clock::now() < until;
         std::this_thread::sleep_for(milliseconds(500))) {
      if (lists(*held) != false || lists(*c) != false) break;
    }
    for (Node* n : {a.get(), b.get(), c.get()}) {
      EXPECT_EQ(lists(*n), false) << "a copy of the deleted flush's take stays\n" << n->log() << a->log();
    }
  }
}


// Fills the file system at `dir` (what its owner writes from now on fails for want of space) until
// `release` is called or the filler is destroyed.
class FullFileSystem {
 public:
  explicit FullFileSystem(fs::path dir) : dir_(std::move(dir)), filler_(dir_ / "filler") {
    kovra::UniqueFd fd(::open(filler_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    off_t at = 0;
    for (off_t step = off_t{64} << 20; fd && step >= 4096; step /= 2) {
      while (::fallocate(fd.get(), 0, at, step) == 0) at += step;
    }
    for (; small_ < 100000; ++small_) {  // and the room left for small files
      if (!std::ofstream(dir_ / fmt::format("f{}", small_)).put('x').flush()) break;
    }
  }
  ~FullFileSystem() { release(); }
  void release() {
    std::error_code ec;
    fs::remove(filler_, ec);
    for (; small_ > 0; --small_) fs::remove(dir_ / fmt::format("f{}", small_ - 1), ec);
  }

 private:
  fs::path dir_, filler_;
  int small_ = 0;
};

// The base order: X taken on A and B, B down when A deletes X (A's drop of B's copy stands). Then
// a store travels to another machine (up ten days) and back to its first one in the same boot of
// that machine; on the other machine its start could not write its record of that boot (the file
// system full at the start), or ran a release that writes none (the record left as it was), or
// wrote it. A moment recorded there is bounded only by what the record shows it knows, never by a
// record of the first machine that another start left behind:
// - B's store travels, and takes X again on the other machine (P, a take made after the delete):
//   P stays when A asks B back on the first machine;
// - A's store travels and A deletes X there, B's copy taken before the delete (Q).
// Either way A keeps B's copy, which no identity shows its delete covers, and names it once at WARN.
TEST_F(CheckpointCopies, NoBootRecordThatAnotherStartDidNotKeepBoundsAMomentOfThatStart) {
  enum class Away { Full, OlderRelease, Written };
  struct Case {
    const char* name;
    bool b_travels;  // else A
    Away away;
  };
  const Case cases[] = {
      {"B's store away, its file system full at the start there", true, Away::Full},
      {"B's store away under a release that writes no record", true, Away::OlderRelease},
      {"B's store away, its record written there", true, Away::Written},
      {"A's store away and deletes there under a release that writes no record", false, Away::OlderRelease},
      {"A's store away and deletes there, its file system full at the start there", false, Away::Full},
  };
  // Each node's store on a small file system of its own, which the test fills.
  std::vector<std::unique_ptr<kovra::testing::XfsMount>> disks;
  auto disk = [&]() -> fs::path {
    auto made = kovra::testing::XfsMount::create(uint64_t{320} << 20);
    EXPECT_TRUE(made) << made.error();
    disks.push_back(std::move(*made));
    return disks.back()->path();
  };
  const fs::path a_disk = disk(), b_disk = disk();
  auto a = std::make_unique<Node>(a_disk / "a", logs_.path());
  auto b = std::make_unique<Node>(b_disk / "b", logs_.path(), "127.0.0.28");
  a->host();
  b->host();
  ASSERT_TRUE(a->start()) << a->log();
  ASSERT_TRUE(b->start()) << b->log();
  keep(*a, {b->repair_addr()});
  keep(*b, {a->repair_addr()});
  write_chunk(a->replica_port(), volume_);
  write_chunk(b->replica_port(), volume_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoint_ = kovra::Uuid::v4();
    take_again(*a);
    take_again(*b);
    b->kill();
    Node& traveller = c.b_travels ? *b : *a;
    const fs::path& traveller_disk = c.b_travels ? b_disk : a_disk;
    if (c.b_travels) {
      ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
      a->kill();
    } else {
      a->kill();
    }
    // Away: on a machine up ten days, and back to the first in the same boot of it.
    const auto home = traveller.host().machine();
    const std::string record = kovra::stor_agent::testing::slurp(traveller.store() / ".store-boot");
    traveller.host().move(std::chrono::hours(240));
    {
      std::optional<FullFileSystem> full;
      if (c.away == Away::Full) full.emplace(traveller_disk);
      ASSERT_TRUE(traveller.start()) << traveller.log();
    }
    if (c.b_travels) {
      take_again(*b);  // P
    } else {
      ASSERT_FALSE(remove(*a)) << "OK while B is down and keeps its copy";
    }
    traveller.kill();
    if (c.away == Away::OlderRelease) {
      ASSERT_TRUE(kovra::atomic_replace(traveller.store() / ".store-boot", record));
    }
    traveller.host().run_on(home);
    ASSERT_TRUE(b->start()) << b->log();
    ASSERT_TRUE(a->start()) << a->log();
    kept_and_named(*a, *b);
    EXPECT_TRUE(stays_on(*b, milliseconds(3000))) << "A's drop removed B's copy\n" << a->log() << b->log();
  }
}

// Immutable from now on (FS_IMMUTABLE_FL), until destroyed: what a node writes there fails.
class Immutable {
 public:
  explicit Immutable(const fs::path& file) : file_(file) { set(true); }
  ~Immutable() { set(false); }

 private:
  void set(bool on) {
    kovra::UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_TRUE(fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) << file_;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << file_ << ": " << std::strerror(errno);
  }
  fs::path file_;
};

// The base order: X taken on A and B (TakeCheckpoint), B down (or refusing A's drops) when A
// deletes X, and B takes X again right after the delete's answer (P, a take made after the
// delete). Then A's clocks misbehave in every way a host's can, and no way of them removes P:
// - A killed, its clocks 3 s back while it is stopped, started 12 s after the delete;
// - A running, B refusing A's drops until a push names A, A's clocks 0.95 s back between two of
//   its tries (less than the span between two readings);
// - A stopped (SIGSTOP) 1 s after the delete for 40 s, its clocks not counting the pause (a host
//   paused by its hypervisor, or restored from a memory snapshot), B taking P meanwhile;
// - A's clocks 20 s back 0.5 s after the delete while it runs, and 25 s later A stopped and its
//   store moved to another machine and back in the same boot, or its store's record of its boot
//   removed, or that record one the node could not write (immutable);
// - A's host suspended for a minute (its boot-time clock counts it, its raw one does not), and
//   B's copy the one it took before the delete.
// A keeps B's copy, names it once at WARN with its take, and stops asking about it.
TEST_F(CheckpointCopies, NoClockGoneBackPauseOrLostRecordRemovesATakeMadeAfterTheDelete) {
  using std::chrono::seconds;
  enum class Order { BackWhileStopped, BackBetweenTries, PausedUncounted, BackThenMoved, BackThenNoRecord,
                     BackUnrecordable, Suspended };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"A's clocks 3 s back while it is stopped", Order::BackWhileStopped},
      {"A's clocks 0.95 s back between two of its tries", Order::BackBetweenTries},
      {"A paused 40 s, its clocks not counting it", Order::PausedUncounted},
      {"A's clocks 20 s back, then its store moved away and back", Order::BackThenMoved},
      {"A's clocks 20 s back, then its store's boot record removed", Order::BackThenNoRecord},
      {"A's clocks 20 s back, its store's boot record not writable", Order::BackUnrecordable},
      {"A suspended a minute, B's copy from before the delete", Order::Suspended},
  };
  auto [a, b] = two_on_simulated_hosts("127.0.0.29");
  const fs::path record = a->store() / ".store-boot";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A boot of A's own for each case, its store opened in it well before the delete.
    a->kill();
    a->host().reboot({});
    ASSERT_TRUE(a->start()) << a->log();
    keep(*b, {a->repair_addr()});
    std::this_thread::sleep_for(seconds(5));
    checkpoint_ = kovra::Uuid::v4();
    take_again(*a);
    take_again(*b);
    std::optional<Immutable> unwritable;
    if (c.order == Order::BackBetweenTries) {
      keep(*b, {"127.0.0.99:9"});  // B refuses A's drops
    } else {
      b->kill();
    }
    ASSERT_FALSE(remove(*a)) << "OK while B keeps its copy";
    const auto deleted = Clock::now();
    std::string p;  // B's copy once B is back (P, or its copy from before the delete)
    auto take_p = [&] {
      if (c.order != Order::BackBetweenTries) {
        ASSERT_TRUE(b->start()) << b->log();
      }
      if (c.order != Order::Suspended) take_again(*b);
      p = take_of(*b);
    };
    std::string said;  // what A said, where it is killed afterwards
    switch (c.order) {
      case Order::BackWhileStopped:
        a->kill();
        take_p();
        a->host().clocks_back(seconds(3));
        std::this_thread::sleep_until(deleted + seconds(12));
        ASSERT_TRUE(a->start()) << a->log();
        break;
      case Order::BackBetweenTries:
        take_p();
        std::this_thread::sleep_for(seconds(2));
        a->host().clocks_back_now(milliseconds(950));
        keep(*b, {a->repair_addr()});
        break;
      case Order::PausedUncounted:
        std::this_thread::sleep_until(deleted + seconds(1));
        a->pause();
        take_p();
        std::this_thread::sleep_until(deleted + seconds(41));
        a->host().clocks_back_now(seconds(40));
        a->resume();
        break;
      case Order::BackThenMoved:
      case Order::BackThenNoRecord:
      case Order::BackUnrecordable: {
        if (c.order == Order::BackUnrecordable) {
          if (!fs::exists(record)) {
            std::ofstream(record).put('\n');
          }
          unwritable.emplace(record);
        }
        std::this_thread::sleep_until(deleted + milliseconds(500));
        a->host().clocks_back_now(seconds(20));
        take_p();
        std::this_thread::sleep_until(deleted + seconds(25));
        said = a->log();
        a->kill();
        if (c.order == Order::BackThenMoved) {
          const auto home = a->host().machine();
          a->host().move(std::chrono::hours(240));
          ASSERT_TRUE(a->start()) << a->log();
          said += a->log();
          a->kill();
          a->host().run_on(home);
        } else if (c.order == Order::BackThenNoRecord) {
          std::error_code ec;
          fs::remove(record, ec);
        }
        ASSERT_TRUE(a->start()) << a->log();
        break;
      }
      case Order::Suspended:
        a->host().suspend_now(seconds(60));
        take_p();
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(p.empty()) << b->log();
    EXPECT_EQ(take_of(*b), p) << "A removed B's copy\n" << said << a->log() << b->log();
    EXPECT_TRUE(kovra::testing::eventually([&] { return named_kept(said + a->log(), p) > 0; }, seconds(30),
                                           milliseconds(100)))
        << "A did not name B's copy (take " << p << ") as kept\n"
        << said << a->log();
    EXPECT_TRUE(stays_on(*b, milliseconds(3000))) << "A removed B's copy\n" << said << a->log() << b->log();
    EXPECT_EQ(take_of(*b), p) << "A removed B's copy";
    EXPECT_EQ(named_kept(said + a->log(), p), 1u) << said << a->log();
    EXPECT_TRUE(drop_line(*a, *b).empty()) << "A still asks about B's copy\n" << a->log();
  }
}

// A checkpointing flush of X at flush 2 reaches C, while A's and B's are held back; C is down
// when A deletes X (FAILED_PRECONDITION: C keeps its copy for now); A's and B's flushes then
// arrive (the delete knew no take of that flush, so they keep their copies); C comes back. Nothing
// shows that flush was sent before the delete (A held no copy of it when it deleted): A keeps C's
// copy, names it once at WARN with that flush's take, and stops asking; A's and B's copies stay.
// Deleting X again on A, whose own copy is now that flush's take, removes it from every replica.
TEST_F(CheckpointCopies, AFlushsTakeNoDeleteSawIsKeptEverywhereUntilDeletedAgain) {
  auto [a, b, c] = three("", "127.0.0.30", "127.0.0.31");
  for (Node* n : {a.get(), b.get(), c.get()}) write_chunk(n->replica_port(), volume_);
  Session held_a(a->replica_port(), volume_), held_b(b->replica_port(), volume_);
  EXPECT_EQ(Session(c->replica_port(), volume_).flush_taking(2, checkpoint_), "") << c->log();
  c->kill();
  auto removed = remove(*a);
  ASSERT_FALSE(removed) << "OK while C keeps its copy";
  EXPECT_EQ(held_a.flush_taking(2, checkpoint_), "") << a->log();
  EXPECT_EQ(held_b.flush_taking(2, checkpoint_), "") << b->log();
  ASSERT_TRUE(c->start()) << c->log();
  kept_and_named(*a, *c);
  for (Node* n : {c.get(), b.get(), a.get()}) {
    EXPECT_TRUE(stays_on(*n, milliseconds(1000))) << "a copy no delete saw went\n" << n->log() << a->log();
  }
  auto again = remove(*a);
  EXPECT_TRUE(again) << again.error().error_message() << a->log();
  for (Node* n : {c.get(), b.get(), a.get()}) EXPECT_EQ(lists(*n), false) << n->log();
}

// X served at flush 2 to A, B and C; a backup pass takes X again at flush 3 while B is slow: A and
// C refuse it (X is frozen at flush 2 there), B's flush 3 is held back. The delete of X answers
// OK, and B's flush 3 arrives after it:
// - deleted on A (as on C), which refused that flush: the delete covers its take, B keeps no copy;
// - deleted on B itself: A and C cannot tell whether that flush was sent before the delete, and
//   say, when their copy goes, that the flush they refused may leave a copy where it arrives late.
TEST_F(CheckpointCopies, ARetakeRefusedAsFrozenLeavesNoCopyOnTheSlowReplica) {
  auto [a, b, c] = three("", "127.0.0.32", "127.0.0.33");
  for (Node* n : {a.get(), b.get(), c.get()}) write_chunk(n->replica_port(), volume_);
  uint64_t flush = 1;
  for (Node* deleting : {a.get(), b.get()}) {
    SCOPED_TRACE(deleting == a.get() ? "deleted on A" : "deleted on B, the slow replica");
    checkpoint_ = kovra::Uuid::v4();
    const uint64_t frozen = ++flush, again = ++flush;
    for (Node* n : {a.get(), b.get(), c.get()}) {
      EXPECT_EQ(Session(n->replica_port(), volume_).flush_taking(frozen, checkpoint_), "") << n->log();
    }
    Session slow(b->replica_port(), volume_);
    for (Node* n : {a.get(), c.get()}) {
      const std::string refused = Session(n->replica_port(), volume_).flush_taking(again, checkpoint_);
      EXPECT_NE(refused.find(fmt::format("is frozen at flush {}; refusing to re-take it at flush {}", frozen, again)),
                std::string::npos)
          << refused;
    }
    auto removed = remove(*deleting);
    ASSERT_TRUE(removed) << removed.error().error_message() << deleting->log();
    const std::string late = slow.flush_taking(again, checkpoint_);
    if (deleting == a.get()) {
      EXPECT_NE(late.find("refusing to re-take"), std::string::npos) << late;
      EXPECT_EQ(lists(*b), false) << "B keeps the flush's take the others refused\n" << b->log();
    } else {
      for (Node* n : {a.get(), c.get()}) {
        EXPECT_NE(n->log().find("whose re-take at a later flush this node refused"), std::string::npos) << n->log();
      }
    }
    (void)remove(*b);  // whatever is left, for the next case
    ASSERT_TRUE(gone_from(*b)) << b->log();
  }
}


// A replica of the chunk on a repair address of its own that holds a copy of one checkpoint (one
// flush's take, taken an hour ago by its clock) and answers drops as a node does. The test decides
// when it listens (before, connections are refused, as a node that is down refuses them) and what
// happens when a peer asks it to drop its copy: `on_drop` runs before anything is answered, and
// the copy is gone afterwards (nothing is answered on that connection).
class ReplicaDouble {
 public:
  explicit ReplicaDouble(const std::string& host) : host_(host) {
    fd_ = kovra::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = v4(host, 0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ReplicaDouble() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return fmt::format("{}:{}", host_, port_); }
  // Holds `copy` from now on (none: no copy), not yet asked to drop it.
  void hold(std::optional<TakeId> copy) {
    std::lock_guard lock(mu_);
    copy_ = copy;
    asked_to_drop_ = false;
  }
  void listen(std::function<void()> on_drop) {
    on_drop_ = std::move(on_drop);
    ASSERT_EQ(::listen(fd_.get(), 16), 0);
    thread_ = std::thread([this] { loop(); });
  }
  bool asked_to_drop() const { return asked_to_drop_; }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) serve(test::bounded(conn, milliseconds(2000)));
    }
  }
  void serve(kovra::UniqueFd conn) {
    constexpr uint64_t kHourAgo = uint64_t{3600} * 1'000'000;
    InputBuffer in;
    while (!stopping_) {
      auto m = kovra::stor_agent::testing::recv_msg(conn.get(), in);
      const auto* q = m ? m->get_if<CheckpointDropIfTake>() : nullptr;
      if (q == nullptr) return;
      std::optional<TakeId> copy;
      {
        std::lock_guard lock(mu_);
        copy = copy_;
      }
      if (q->drop && copy && *q->drop == *copy) {
        if (on_drop_) on_drop_();
        {
          std::lock_guard lock(mu_);
          copy_.reset();
          asked_to_drop_ = true;
        }
        return;
      }
      const CheckpointDropIfTakeAck ack{{}, copy, copy ? kHourAgo : 0,
                                        copy ? std::optional<uint64_t>(kHourAgo) : std::nullopt};
      if (!kovra::stor_agent::testing::send_msg(conn.get(), ack)) return;
    }
  }

  std::string host_;
  kovra::UniqueFd fd_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::optional<TakeId> copy_;
  std::function<void()> on_drop_;
  std::atomic<bool> stopping_{false}, asked_to_drop_{false};
  std::thread thread_;  // last: joined before the rest goes
};

// A checkpointing flush of X reaches C (a replica double), while A's and B's are held back. While
// A's delete asks C, A learns that flush's take from it, and A is killed the moment it asks C to
// drop its copy: A has by then remembered the take, dropped its own copy of it and listed it for
// B, all saved. Restarted, A has B drop its copy of that take (B's held flush took it meanwhile),
// and A's own held flush keeps none. When C is down at the delete and answers only A's retry,
// nothing shows that C's copy is a take the delete covers (A held none of it when it deleted): A
// keeps it, names it once at WARN and never asks C to drop it.
TEST_F(CheckpointCopies, AKillOfTheDeletingNodeAsItLearnsAFlushsTakeLeavesAListThatFinishesTheJob) {
  auto a = node("a");
  auto b = node("b", "127.0.0.35");
  ReplicaDouble c("127.0.0.34");
  write_chunk(a->replica_port(), volume_);
  write_chunk(b->replica_port(), volume_);
  keep(*a, {b->repair_addr(), c.addr()});
  keep(*b, {a->repair_addr(), c.addr()});
  uint64_t flush = 1;
  // First C is down when A deletes X (it listens only from A's retries on); then it is up.
  for (const bool in_the_delete : {false, true}) {
    SCOPED_TRACE(in_the_delete ? "C answers while A's delete asks" : "C answers A's retry");
    checkpoint_ = kovra::Uuid::v4();
    const TakeId take = TakeId::flush(1, ++flush);
    const std::string take_text = fmt::format("flush:1:{}", flush);
    c.hold(take);
    std::optional<Session> held_a, held_b;
    held_a.emplace(a->replica_port(), volume_);
    held_b.emplace(b->replica_port(), volume_);
    std::expected<storage::DeleteCheckpointResponse, grpc::Status> removed =
        std::unexpected(grpc::Status(grpc::StatusCode::UNKNOWN, "not answered"));
    std::thread deleting([&] { removed = remove(*a); });
    if (!in_the_delete) {
      deleting.join();
      ASSERT_FALSE(removed) << "OK while C keeps its copy";
      EXPECT_EQ(held_a->flush_taking(flush, checkpoint_), "") << a->log();
      EXPECT_EQ(lists(*a), true);
      c.listen([&a] { a->pause(); });
      EXPECT_TRUE(kovra::testing::eventually([&] { return named_kept(a->log(), take_text) == 1; }, kGoneWithin))
          << a->log();
      std::this_thread::sleep_for(milliseconds(1000));
      EXPECT_FALSE(c.asked_to_drop()) << a->log();
      EXPECT_EQ(named_kept(a->log(), take_text), 1u) << a->log();
      EXPECT_EQ(lists(*a), true) << a->log();
      continue;
    }
    ASSERT_TRUE(kovra::testing::eventually([&] { return c.asked_to_drop(); }, kGoneWithin)) << a->log();
    a->kill();
    if (in_the_delete) deleting.join();
    EXPECT_EQ(held_b->flush_taking(flush, checkpoint_), "") << b->log();
    // What A saved before it asked C to drop its copy.
    const std::string b_drop = drop_line(*a, *b);
    EXPECT_NE(b_drop.find(take_text), std::string::npos)
        << kovra::stor_agent::testing::slurp(a->store() / ".checkpoint-drops");
    EXPECT_NE(kovra::stor_agent::testing::slurp(a->store() / ".deleted-flush-takes").find(take_text),
              std::string::npos);
    EXPECT_FALSE(witnessed_at(*a)) << "A kept its own copy of the take";
    held_a.reset();
    ASSERT_TRUE(a->start()) << a->log();
    if (in_the_delete) {
      const std::string late = Session(a->replica_port(), volume_).flush_taking(flush, checkpoint_);
      EXPECT_NE(late.find("refusing to re-take"), std::string::npos) << late;
    }
    EXPECT_TRUE(gone_from(*b)) << "B keeps its copy of the take\n" << a->log() << b->log();
    EXPECT_EQ(lists(*a), false) << a->log();
    EXPECT_TRUE(kovra::testing::eventually([&] { return !drop_listed(*a); }, kGoneWithin))
        << kovra::stor_agent::testing::slurp(a->store() / ".checkpoint-drops");
  }
}

}  // namespace
}  // namespace kovra::stor_node
