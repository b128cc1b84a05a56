// A real kovra-stor-noded whose checkpoint is removed by a peer (CheckpointDrop on its repair
// port) around a rollback or a backup of it on its control port. Whatever the timing, a rollback
// either restores the checkpoint or fails leaving the current data, and a backup either fails or
// lists every written extent. A drop from a host that the chunk's keep-set does not name as a
// repair peer removes nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "kovra/testing/s3_server.h"
#include "drop_sender.h"

namespace kovra::stor_node {
namespace {

using namespace kovra::stor_wire;
using kovra::stor_agent::testing::NodeCluster;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
namespace storage = kovra::storage;
namespace fs = std::filesystem;

constexpr uint32_t kExtents = 64;
constexpr uint64_t kExtentBlocks = 16384;
// A bound on every answer the node owes, far above what a loaded machine needs (a take or a
// rollback of the 64 extents can take over ten seconds there): it only keeps a node that
// never answers from hanging the test.
constexpr milliseconds kReplyWithin{120000};
constexpr uint32_t kBackedUp = 16;  // written extents of the backed-up chunk (of its 64)

kovra::UniqueFd bounded(int fd) { return test::bounded(fd, kReplyWithin); }

// A session on chunk 0 of a volume, as a storage agent opens it: block 0 of every extent written
// with one fill and flushed, or read back. Closed when destroyed, so the chunk is unserved again.
class Session {
 public:
  Session(uint16_t port, const kovra::Uuid& volume)
      : fd_(bounded(kovra::stor_agent::testing::connect_loopback(port))) {
    auto opened = call(OpenChunk{.req = 1, .volume_id = volume, .chunk_idx = 0, .generation = 1, .epoch = 1});
    EXPECT_TRUE(opened && opened->is<ChunkOpened>()) << (opened ? opened->debug_string() : "no reply");
    if (opened && opened->is<ChunkOpened>()) session_ = opened->get_if<ChunkOpened>()->session;
  }
  ~Session() { (void)call(CloseChunk{session_}); }

  void write_all(uint8_t fill, uint64_t flush, uint32_t extents = kExtents) {
    const std::vector<uint8_t> block(4096, fill);
    for (uint32_t e = 0; e < extents; ++e) {
      auto w = call(Write{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = e * kExtentBlocks,
                          .ctxs = {BlockCtx{kovra::crc32c(block.data(), block.size()), std::nullopt}},
                          .data = Bytes::copy_of(block)});
      ASSERT_TRUE(w && w->is<WriteAck>() && w->get_if<WriteAck>()->result) << (w ? w->debug_string() : "no reply");
    }
    auto f = call(Flush{.session = session_, .job = JobId{++job_}, .deps = {JobId{job_ - 1}}, .flush_number = flush,
                        .generation = 1, .epoch = 1});
    ASSERT_TRUE(f && f->is<FlushAck>() && f->get_if<FlushAck>()->result) << (f ? f->debug_string() : "no reply");
  }

  // The first byte of block 0 of every extent (0 where never written), or the failure.
  std::expected<std::vector<uint8_t>, std::string> read_all() {
    std::vector<uint8_t> fills;
    for (uint32_t e = 0; e < kExtents; ++e) {
      auto r = call(Read{.session = session_, .job = JobId{++job_}, .deps = {}, .start_block = e * kExtentBlocks,
                         .count = 1});
      const auto* ack = r ? r->get_if<ReadAck>() : nullptr;
      if (!ack || !ack->result || ack->data.size() != 4096)
        return std::unexpected(r ? r->debug_string() : std::string("no reply"));
      fills.push_back(ack->data.data()[0]);
    }
    return fills;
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

// A repair connection made from `source` (an address of this host) to the node's repair port on
// loopback, on which one CheckpointDrop is sent when the caller says.
struct DropSender : test::DropSender {
  DropSender(const std::string& source, uint16_t repair_port)
      : test::DropSender(source, "127.0.0.1", repair_port, kReplyWithin) {}
};

class CheckpointRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cluster_.on_xfs()) {
      std::fprintf(stderr, "\n*** SKIPPED (no reflink XFS): checkpoints are reflinks ***\n\n");
      GTEST_SKIP() << "no reflink XFS";
    }
    control_ = std::make_unique<storage::StorNodeServiceClient>(
        grpc::CreateChannel(cluster_.control_addr(0), grpc::InsecureChannelCredentials()));
    for (int i = 0; i < 400; ++i) {
      if (control_->info({}, ctx(milliseconds(500)).get())) break;
      std::this_thread::sleep_for(milliseconds(25));
    }
    repair_port_ = static_cast<uint16_t>(std::stoi(cluster_.repair_addr(0).substr(10)));
  }

  static std::unique_ptr<grpc::ClientContext> ctx(milliseconds limit = kReplyWithin) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + limit);
    return c;
  }

  // This node's keep-set names the chunk with a repair peer on `peer_host`.
  void keep_with_peer(const std::string& peer_host) {
    storage::OwnChunksRequest keep;
    auto* entry = keep.add_chunks();
    entry->set_chunk_id(chunk_.to_string());
    entry->set_epoch(1);
    entry->set_generation(1);
    entry->add_repair_peers(peer_host + ":50057");
    auto pushed = control_->own_chunks(keep, ctx().get());
    ASSERT_TRUE(pushed) << pushed.error().error_message();
  }

  void take(const kovra::Uuid& checkpoint) {
    storage::TakeCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint.to_string());
    auto taken = control_->take_checkpoint(req, ctx().get());
    ASSERT_TRUE(taken && taken->taken_chunk_ids_size() == 1) << (taken ? "" : taken.error().error_message());
  }

  std::expected<storage::RestoreCheckpointResponse, grpc::Status> roll_back(const kovra::Uuid& checkpoint) {
    storage::RestoreCheckpointRequest req;
    req.add_chunk_ids(chunk_.to_string());
    req.set_checkpoint_id(checkpoint.to_string());
    return control_->restore_checkpoint(req, ctx().get());
  }

  std::expected<std::vector<uint8_t>, std::string> fills() { return Session(cluster_.port(0), volume_).read_all(); }

  // Runs `call` at a moment and sends `drop` `offset` after it (before it when negative).
  template <typename Call>
  auto race(std::chrono::microseconds offset, DropSender& sender, const kovra::Uuid& checkpoint, Call call) {
    const auto start = Clock::now() + milliseconds(20);
    const auto drop_at = start + offset;
    std::string dropped;
    std::thread dropper([&] {
      std::this_thread::sleep_until(drop_at);
      dropped = sender.drop(chunk_, checkpoint);
    });
    std::this_thread::sleep_until(start);
    auto answer = call();
    dropper.join();
    return std::make_pair(std::move(answer), dropped);
  }

  // Drops from -4 ms to +1.5 ms around the call, in steps of 0.5 ms.
  static std::chrono::microseconds offset_of(int round) { return std::chrono::microseconds(-4000 + (round % 12) * 500); }

  NodeCluster cluster_{1, {.log_filter = "info"}};
  std::unique_ptr<storage::StorNodeServiceClient> control_;
  uint16_t repair_port_ = 0;
  const kovra::Uuid volume_ = kovra::Uuid::v4();
  const kovra::ChunkId chunk_ = kovra::ChunkId::of(volume_, 0);
};

// Every round: the chunk's data checkpointed, new data written over it; then a rollback to the
// checkpoint while a peer drops it. An answered rollback leaves the checkpoint's data in every
// extent, a refused one the new data.
TEST_F(CheckpointRaces, ARollbackRacingADropRestoresTheCheckpointOrLeavesTheCurrentData) {
  uint8_t current = 0x50;
  uint64_t flush = 1;
  Session(cluster_.port(0), volume_).write_all(current, flush);
  keep_with_peer("127.0.0.2");
  int rolled_back = 0, refused = 0;
  for (int round = 0; round < 40; ++round) {
    const kovra::Uuid checkpoint = kovra::Uuid::v4();
    take(checkpoint);
    const auto next = static_cast<uint8_t>(0x60 + round);
    Session(cluster_.port(0), volume_).write_all(next, ++flush);
    DropSender sender("127.0.0.2", repair_port_);
    auto [answer, dropped] = race(offset_of(round), sender, checkpoint, [&] { return roll_back(checkpoint); });
    // A rollback the call stopped waiting for is no refusal: the node goes on with it.
    ASSERT_TRUE(answer || answer.error().error_code() != grpc::StatusCode::DEADLINE_EXCEEDED)
        << "round " << round << ": the rollback was not answered within " << kReplyWithin.count() / 1000 << " s";
    auto now = fills();
    ASSERT_TRUE(now) << "round " << round << ": the chunk cannot be read: " << now.error() << "\n"
                     << cluster_.log(0);
    const uint8_t want = answer ? current : next;
    ASSERT_EQ(*now, std::vector<uint8_t>(kExtents, want))
        << "round " << round << ": rollback " << (answer ? "answered OK" : answer.error().error_message())
        << ", drop " << (dropped.empty() ? "honoured" : dropped) << "\n"
        << cluster_.log(0);
    (answer ? rolled_back : refused) += 1;
    current = want;
  }
  std::cout << fmt::format("{} rollbacks restored the checkpoint, {} were refused and kept the current data\n",
                           rolled_back, refused);
}

// Every round: a checkpoint of 64 written extents backed up while a peer drops it. An answered
// backup ships all 64.
TEST_F(CheckpointRaces, ABackupRacingADropFailsOrShipsEveryWrittenExtent) {
  auto s3 = kovra::testing::S3TestServer::start();
  ASSERT_TRUE(s3) << s3.error();
  Session(cluster_.port(0), volume_).write_all(0x42, 1, kBackedUp);
  keep_with_peer("127.0.0.2");
  int shipped = 0, failed = 0;
  for (int round = 0; round < 40; ++round) {
    const kovra::Uuid checkpoint = kovra::Uuid::v4();
    take(checkpoint);
    storage::BackupVolumeRequest req;
    auto* ref = req.add_chunks();
    ref->set_chunk_id(chunk_.to_string());
    ref->set_chunk_index(0);
    req.set_checkpoint_id(checkpoint.to_string());
    req.set_logical_size(uint64_t{4} << 30);
    req.set_backup_id(fmt::format("race-{}", round));
    req.set_created_at("2026-12-14T03:00:00Z");
    auto* repo = req.mutable_repository();
    const auto target = (*s3)->target();
    repo->set_endpoint(target.endpoint);
    repo->set_region(target.region);
    repo->set_bucket(target.bucket);
    repo->set_scope("races");
    repo->set_access_key(target.access_key);
    repo->set_secret_key(target.secret_key);
    DropSender sender("127.0.0.2", repair_port_);
    auto [answer, dropped] = race(offset_of(round), sender, checkpoint, [&] {
      return control_->backup_volume(req, ctx(milliseconds(120000)).get());
    });
    if (answer) {
      ASSERT_EQ(answer->extents_shipped(), kBackedUp)
          << "round " << round << ": a backup answered OK without the checkpoint's data; drop "
          << (dropped.empty() ? "honoured" : dropped) << "\n"
          << cluster_.log(0);
      ++shipped;
    } else {
      ++failed;
    }
  }
  std::cout << fmt::format("{} backups shipped every extent, {} failed\n", shipped, failed);
}

// A drop from a host that the keep-set does not name as a repair peer of the chunk is refused
// and removes nothing; the same drop from the named peer is honoured. IPv4-mapped and plain
// IPv4 peers are the same host.
TEST_F(CheckpointRaces, ADropFromAStrangerRemovesNothing) {
  Session(cluster_.port(0), volume_).write_all(0x33, 1);
  const kovra::Uuid checkpoint = kovra::Uuid::v4();
  take(checkpoint);
  const fs::path dir = cluster_.store(0) / chunk_.to_string() / ".snap" / checkpoint.to_simple();
  struct Case {
    std::string keep_peer;  // empty: no keep-set names the chunk
    std::string source;
    bool honoured;
  };
  const Case cases[] = {
      {"", "127.0.0.2", false},
      {"127.0.0.2", "127.0.0.3", false},
      {"[::ffff:127.0.0.3]", "127.0.0.3", true},
  };
  for (const auto& c : cases) {
    if (!c.keep_peer.empty()) keep_with_peer(c.keep_peer);
    const std::string answer = DropSender(c.source, repair_port_).drop(chunk_, checkpoint);
    EXPECT_EQ(answer.empty(), c.honoured) << c.source << " with keep-set peer " << c.keep_peer << ": " << answer;
    EXPECT_EQ(fs::exists(dir), !c.honoured) << c.source;
  }
}

}  // namespace
}  // namespace kovra::stor_node
