// kovra.storage on the wire and through StorAgentServiceServer / StorNodeServiceServer and the
// node agent's clients.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kovra/rpc/codec.h"
#include "kovra/rpc/testing/loopback.h"
#include "kovra/rpc/testing/wire.h"
#include "kovra/daemon_protos/storage_services.h"

namespace kovra::storage {
namespace {

using kovra::rpc::decode_as;
using kovra::rpc::encode;
using namespace kovra::rpc::testing;

TEST(StorageWire, PresenceOfCloneSourceAndManifestKey) {
  EnsureVolumeRequest req;
  req.set_volume_id("v");
  EXPECT_EQ(encode(req), len_field(1, "v"));
  // Calling the mutable accessor is enough to make the submessage present, even with nothing in
  // it. It is written as the key of field 5 and a length of zero (2A 00), and the decoder must
  // keep that apart from no clone source.
  req.mutable_clone_source();
  EXPECT_EQ(encode(req), len_field(1, "v") + len_field(5, ""));
  EXPECT_TRUE(decode_as<EnsureVolumeRequest>(encode(req))->has_clone_source());
  EXPECT_FALSE(decode_as<EnsureVolumeRequest>(len_field(1, "v"))->has_clone_source());

  CloneSource src;
  // The key tracks presence too: an explicitly empty string is written as 32 00, field 6 with
  // length zero, whereas an untouched one is not written.
  src.set_manifest_key("");
  EXPECT_EQ(encode(src), len_field(6, ""));
  EXPECT_TRUE(decode_as<CloneSource>(encode(src))->has_manifest_key());
  EXPECT_FALSE(decode_as<CloneSource>("")->has_manifest_key());
  EXPECT_EQ(encode(*decode_as<CloneSource>(varint_field(3, 9))), "") << "number 3 is not used";

  BackupVolumeRequest backup;
  // The same rule holds for the prior manifest key, here under field 7.
  backup.set_prior_manifest_key("");
  EXPECT_EQ(encode(backup), len_field(7, ""));
}

TEST(StorageWire, SequenceNumbersArePacked) {
  BackupChunkRef ref;
  ref.add_since(1);
  ref.add_since(300);
  // 1A is field 3 with wire type 2, and 03 counts the three bytes that follow. 01 is the first
  // number; AC 02 is 300, since 0x2C is 44 and 2 * 128 adds 256.
  EXPECT_EQ(hex(encode(ref)), "1A 03 01 AC 02");
  // Here each number comes with its own key, the unpacked form. Decoders must take both forms, and
  // encoding again gives the packed one.
  auto unpacked = decode_as<BackupChunkRef>(varint_field(3, 1) + varint_field(3, 300));
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(encode(*unpacked), encode(ref));

  EXPECT_EQ(encode(ChunkWatermark()), "");
  EXPECT_EQ(encode(OwnChunksRequest()), "");
}

// The counts lie above 2147483647, the largest signed 32-bit value, and one is the uint32 maximum,
// so a signed field would turn them negative.
TEST(StorageWire, ReplicaCountsAreUnsigned) {
  VolumeHandle h;
  h.set_reachable_replicas(4000000000u);
  h.set_expected_replicas(2147483648u);
  h.set_needs_repair(4294967295u);
  auto back = decode_as<VolumeHandle>(encode(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->reachable_replicas(), 4000000000u);
  EXPECT_EQ(back->expected_replicas(), 2147483648u);
  EXPECT_EQ(back->needs_repair(), 4294967295u);
  EXPECT_FALSE(back->has_hydration());
}

// Echoes parts of the request or returns fixed values, so a test can tell from the reply which
// handler ran and what it was given.
class FakeStorAgent : public stor_agent_service_server::StorAgentService {
 public:
  grpc::Status ensure_volume(grpc::ServerContext&, const EnsureVolumeRequest& req, VolumeHandle& resp) override {
    resp.set_volume_id(req.volume_id());
    resp.set_path("vhost-user:/run/kovra/" + req.volume_id() + ".sock");
    resp.set_ready(true);
    // Hydration is present in each reply from this handler. Without a clone source in the request,
    // the getter gives a default message, so background reads as false.
    resp.mutable_hydration()->set_hydrating(req.clone_source().background());
    return grpc::Status::OK;
  }
  grpc::Status remove_volume(grpc::ServerContext&, const RemoveVolumeRequest&, RemoveVolumeResponse&) override {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such volume");
  }
  grpc::Status report_volumes(grpc::ServerContext&, const ReportVolumesRequest&, ReportVolumesResponse& r) override {
    r.add_volumes()->set_volume_id("v1");
    return grpc::Status::OK;
  }
  grpc::Status checkpoint_volume(grpc::ServerContext&, const CheckpointVolumeRequest&,
                                 CheckpointVolumeResponse& r) override {
    r.set_flush_number(77);
    return grpc::Status::OK;
  }
};

// Leaves out accept_restore, which still compiles because the interface gives that one method a
// body.
class FakeStorNode : public stor_node_service_server::StorNodeService {
 public:
  grpc::Status info(grpc::ServerContext&, const InfoRequest&, StorNodeInfo& r) override {
    r.set_data_addr("0.0.0.0:50056");
    r.set_capacity_mib(1024);
    return grpc::Status::OK;
  }
  grpc::Status own_chunks(grpc::ServerContext&, const OwnChunksRequest& req, OwnChunksResponse&) override {
    last_chunks = req.chunks_size();
    return grpc::Status::OK;
  }
  grpc::Status backup_volume(grpc::ServerContext&, const BackupVolumeRequest&, BackupVolumeResponse& r) override {
    auto* w = r.add_watermarks();
    w->set_chunk_index(3);
    w->add_commit_seq(2);
    return grpc::Status::OK;
  }
  grpc::Status take_checkpoint(grpc::ServerContext&, const TakeCheckpointRequest& req,
                               TakeCheckpointResponse& r) override {
    *r.mutable_taken_chunk_ids() = req.chunk_ids();
    return grpc::Status::OK;
  }
  grpc::Status list_checkpoints(grpc::ServerContext&, const ListCheckpointsRequest&,
                                ListCheckpointsResponse&) override {
    return grpc::Status::OK;
  }
  grpc::Status delete_checkpoint(grpc::ServerContext&, const DeleteCheckpointRequest&,
                                 DeleteCheckpointResponse&) override {
    return grpc::Status::OK;
  }
  grpc::Status restore_checkpoint(grpc::ServerContext&, const RestoreCheckpointRequest&,
                                  RestoreCheckpointResponse&) override {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "chunk busy");
  }
  // Starts at -1 so that a call with an empty chunk list, which stores 0, can be told from no call
  // at all.
  int last_chunks = -1;
};

// Runs both routers on one loopback server, with two clients on its channel, so a call that ends
// at the wrong service would show.
class StorageRouterTest : public ::testing::Test {
 protected:
  StorageRouterTest()
      : node_(std::make_shared<FakeStorNode>()),
        agent_router_(std::make_shared<FakeStorAgent>()),
        node_router_(node_),
        server_({&agent_router_, &node_router_}),
        agent_(server_.channel()),
        node_client_(server_.channel()) {}

  // Kept apart from the router so tests can read what the fake recorded; the agent fake has no
  // such state and is owned by its router alone.
  std::shared_ptr<FakeStorNode> node_;
  stor_agent_service_server::StorAgentServiceServer agent_router_;
  stor_node_service_server::StorNodeServiceServer node_router_;
  // The order of these members matters: the server holds pointers to the routers, so they are
  // built before it and destroyed after it, and the clients, which need its channel, come last.
  LoopbackServer server_;
  StorAgentServiceClient agent_;
  StorNodeServiceClient node_client_;
};

TEST_F(StorageRouterTest, ClientsReachTheirHandlers) {
  EnsureVolumeRequest req;
  req.set_volume_id("vol-9");
  req.mutable_clone_source()->set_background(true);
  auto h = agent_.ensure_volume(req);
  ASSERT_TRUE(h.has_value()) << h.error().error_message();
  EXPECT_EQ(h->path(), "vhost-user:/run/kovra/vol-9.sock");
  EXPECT_TRUE(h->hydration().hydrating());
  // Calls chained like this read the reply without a check, so they count on success; a failed
  // call has no reply to read.
  EXPECT_EQ(agent_.report_volumes(ReportVolumesRequest())->volumes(0).volume_id(), "v1");
  EXPECT_EQ(agent_.checkpoint_volume(CheckpointVolumeRequest())->flush_number(), 77u);
  auto removed = agent_.remove_volume(RemoveVolumeRequest());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().error_code(), grpc::StatusCode::NOT_FOUND);

  EXPECT_EQ(node_client_.info(InfoRequest())->capacity_mib(), 1024u);
  ASSERT_TRUE(node_client_.own_chunks(OwnChunksRequest()).has_value());
  EXPECT_EQ(node_->last_chunks, 0);
  EXPECT_EQ(node_client_.backup_volume(BackupVolumeRequest())->watermarks(0).commit_seq(0), 2u);
  TakeCheckpointRequest take;
  take.add_chunk_ids("00112233445566778899aabbccddeeff");
  EXPECT_EQ(node_client_.take_checkpoint(take)->taken_chunk_ids_size(), 1);
  EXPECT_TRUE(node_client_.list_checkpoints(ListCheckpointsRequest()).has_value());
  EXPECT_TRUE(node_client_.delete_checkpoint(DeleteCheckpointRequest()).has_value());
  EXPECT_EQ(node_client_.restore_checkpoint(RestoreCheckpointRequest()).error().error_message(), "chunk busy");
}

TEST_F(StorageRouterTest, UndecodableRequestNamesMessageAndField) {
  // Opens the path of a unary method as a stream, because a typed request cannot be made to encode
  // a field with the wrong wire type.
  kovra::rpc::BidiMethod<EnsureVolumeRequest, VolumeHandle> raw{stor_agent_service::ensure_volume.path, "raw"};
  auto call = agent_.open(raw);
  // Field 1 is a proper volume id; field 4 is chunks, sent as a varint where a length-delimited
  // value belongs.
  call.send_encoded(len_field(1, "v") + varint_field(4, 1));
  call.finish_sending();
  auto r = call.next();
  ASSERT_FALSE(r.has_value());
  // The client sent raw bytes without decoding them, so this status is the server's refusal of the
  // request.
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.error().error_message(),
            "failed to decode Protobuf message: EnsureVolumeRequest.chunks: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

TEST_F(StorageRouterTest, UnknownPathsAreUnimplemented) {
  // One path differs only in the case of a letter, one has a trailing slash and one an extra
  // letter, so matching by prefix or without regard to case would let one through.
  for (const char* path : {"/kovra.storage.StorAgentService/ensureVolume", "/kovra.storage.StorNodeService/Info/",
                           "/kovra.storage.StorNodeService/Infos"}) {
    kovra::rpc::UnaryMethod<InfoRequest, StorNodeInfo> bogus{path, "bogus"};
    auto r = node_client_.call(bogus, InfoRequest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  // The correct path still works on the same connection after the refusals.
  EXPECT_TRUE(node_client_.info(InfoRequest()).has_value());
}

}  // namespace
}  // namespace kovra::storage
