/*
 * Checks StorNodeControl over a scratch directory, once through a gRPC loopback server and
 * otherwise by direct calls. The fixture shares one ChunkRegistry with the control object, so the
 * claim tests can act on one side and look at the other: a claim shows up in the registry, and a
 * session opened in the registry refuses a claim. A claim lasts as long as the object that holds
 * it.
 */
#include "kovra/stor_node/control/control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kovra/base/fs.h"
#include "kovra/rpc/testing/loopback.h"
#include "kovra/daemon_protos/storage_services.h"

namespace kovra::stor_node {
namespace {

using kovra::ChunkId;
namespace storage = kovra::storage;

// The volume id is random but static, so it is drawn once per process and chunk(0) stays the same
// id within a run.
ChunkId chunk(uint32_t index) {
  static const kovra::Uuid volume = kovra::Uuid::v4();
  return ChunkId::of(volume, index);
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kovra-control-" + kovra::Uuid::v4().to_simple());
    std::filesystem::create_directories(dir_);
    registry_ = std::make_shared<ChunkRegistry>();
    control_ = StorNodeControl::with_registry(dir_, "10.0.0.5:50056", "0.0.0.0:50057", registry_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::shared_ptr<ChunkRegistry> registry_;
  std::shared_ptr<StorNodeControl> control_;
};

TEST_F(ControlTest, InfoOverGrpcReportsTheArgumentsAndCapacity) {
  storage::stor_node_service_server::StorNodeServiceServer router(control_);
  // The router is declared before the server, so the server is destroyed first and does not
  // outlive the service it points to.
  kovra::rpc::testing::LoopbackServer server({&router});
  ASSERT_TRUE(server.started());
  storage::StorNodeServiceClient client(server.channel());
  auto info = client.info({});
  ASSERT_TRUE(info.has_value()) << info.error().error_message();
  EXPECT_EQ(info->data_addr(), "10.0.0.5:50056");
  EXPECT_EQ(info->repair_addr(), "0.0.0.0:50057");
  EXPECT_GT(info->capacity_mib(), 0u);
  EXPECT_LE(info->free_mib(), info->capacity_mib());

  // An empty keep-set is answered OK and changes nothing; the connection stays usable.
  EXPECT_TRUE(client.own_chunks({}).has_value());
  EXPECT_TRUE(client.info({}).has_value());
}

TEST_F(ControlTest, InfoOnAMissingStoreIsZeroAndOk) {
  // A missing directory shows as capacity 0 under an OK status, so the status alone does not tell
  // a caller about it.
  auto missing = StorNodeControl::with_registry(dir_ / "nope", "0.0.0.0:50056", "0.0.0.0:50057", nullptr);
  grpc::ServerContext ctx;
  storage::StorNodeInfo info;
  ASSERT_TRUE(missing->info(ctx, {}, info).ok());
  EXPECT_EQ(info.capacity_mib(), 0u);
  EXPECT_EQ(info.free_mib(), 0u);
}

TEST_F(ControlTest, ClaimsHoldEachChunkOnceAndFenceOutSessions) {
  ChunkId a = chunk(0), b = chunk(1);
  {
    // The repeated a is folded into one entry. Otherwise the second attempt at a would meet the
    // first one's claim and the call would refuse itself.
    auto claim = control_->claim_quiescent({a, a, b});
    ASSERT_TRUE(claim.has_value());
    EXPECT_EQ(claim->ids(), (std::vector<ChunkId>{a, b}));
    EXPECT_TRUE(registry_->is_open(a));
    EXPECT_TRUE(registry_->open_session(a, {1, 1}).has_value());  // refused while claimed

    auto second = control_->claim_quiescent({b});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_NE(second.error().error_message().find("is being cold-restored"), std::string::npos);
  }
  // The claim has left its scope, which frees both chunks, including b, for which the second claim
  // was refused.
  EXPECT_FALSE(registry_->is_open(a));
  EXPECT_TRUE(control_->claim_quiescent({b}).has_value());
}

TEST_F(ControlTest, ClaimRefusedByALiveSessionReleasesEverythingItTook) {
  ChunkId a = chunk(0), b = chunk(1);
  ASSERT_FALSE(registry_->open_session(b, {1, 1}).has_value());
  // a is free and b is not, so whatever was taken for a has to be undone before the refusal is
  // returned.
  auto claim = control_->claim_quiescent({a, b});
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(claim.error().error_message().find("chunk " + b.to_string() + " has a live serving session"),
            std::string::npos);
  EXPECT_FALSE(registry_->is_open(a));
  std::lock_guard lock(control_->in_restore()->mu);
  EXPECT_TRUE(control_->in_restore()->ids.empty());
}

TEST_F(ControlTest, ChunkExistsOnDiskNeedsARegularSuperFile) {
  ChunkId id = chunk(3);
  EXPECT_FALSE(chunk_exists_on_disk(dir_, id));
  std::filesystem::create_directories(dir_ / id.to_string() / "super");  // a directory is not enough
  EXPECT_FALSE(chunk_exists_on_disk(dir_, id));
  std::filesystem::remove(dir_ / id.to_string() / "super");
  // The one byte x is enough: the content is not looked at, only that super is a regular file.
  ASSERT_TRUE(kovra::atomic_replace(dir_ / id.to_string() / "super", "x").has_value());
  EXPECT_TRUE(chunk_exists_on_disk(dir_, id));
}

}  // namespace
}  // namespace kovra::stor_node
