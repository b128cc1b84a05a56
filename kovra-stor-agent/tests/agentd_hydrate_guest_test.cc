// A Linux guest under QEMU boots on a volume restored in the background from one of the system's
// own backups, all real processes: a volume is written through the agent, checkpointed and backed
// up by a storage node to moto_server; a new volume is ensured from that backup in the background
// (the sweep's first download held back a while by the fault proxy, so the guest reads while the
// image is still arriving). The guest checks the image, writes some blocks and powers off. Once
// hydration is complete the whole volume reads back as the image with the guest's writes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>

#include "agentd_fixture.h"
#include "kovra/base/chunk_id.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"
#include "kovra/testing/s3_fault_proxy.h"
#include "kovra/testing/s3_server.h"
#include "vhost_fixture.h"

namespace kovra::stor_agent {
namespace {

namespace plan = kovra::testing::guest_plan;
using namespace testing;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeBytes = 64 * kMiB;
constexpr uint64_t kSpan = 24 * kMiB;  // the image: two backup slices of 16 MiB
constexpr uint64_t kSeed = 5113;

class AgentdHydrateGuest : public kovra::testing::S3ServerTest {};

TEST_F(AgentdHydrateGuest, AGuestBootsOnABackupRestoredInTheBackground) {
  KOVRA_AGENTD_OR_SKIP();
  KOVRA_NODED_OR_SKIP();
  auto tools = kovra::testing::GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  TempDir dir;
  auto initramfs = kovra::testing::build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  ASSERT_TRUE(initramfs) << initramfs.error();
  auto proxy = kovra::testing::S3FaultProxy::start(server().port());
  ASSERT_TRUE(proxy.has_value()) << proxy.error();

  NodeCluster nodes(3);
  fs::create_directories(dir.path() / "store");
  auto agent = Agentd::start(dir.path() / "store", dir.path(), dir.path() / "run");
  ASSERT_TRUE(agent);
  auto client = agent->client();

  // The source volume: the image pattern over its first kSpan bytes, flushed.
  auto source = kovra::Uuid::v4();
  std::vector<uint8_t> image(kSpan);
  plan::fill(kSeed, 0, image.data(), image.size());
  auto cp = kovra::Uuid::v4();
  {
    auto handle = client.ensure_volume(ensure_request(source, kVolumeBytes, 1, replica_list(nodes)));
    ASSERT_TRUE(handle.has_value()) << handle.error().error_message();
    ASSERT_TRUE(wait_for_path(socket_of(handle->path())));
    auto fe = ready_frontend(socket_of(handle->path()));
    ASSERT_TRUE(fe);
    for (uint64_t at = 0; at < kSpan; at += kMiB) {
      ASSERT_TRUE(fe_write_bytes(*fe, at, std::vector<uint8_t>(image.begin() + at, image.begin() + at + kMiB)));
    }
    ASSERT_TRUE(fe_flush(*fe));
    // Checkpointed while the front end is still connected: the agent stops serving a volume
    // once its guest has gone, and a checkpoint needs the volume served.
    kovra::storage::CheckpointVolumeRequest creq;
    creq.set_volume_id(source.to_string());
    creq.set_checkpoint_id(cp.to_string());
    auto taken = client.checkpoint_volume(creq);
    ASSERT_TRUE(taken.has_value()) << taken.error().error_message();
  }

  // Its backup, by storage node 0, under the scope "tenant-b/".
  kovra::storage::StorNodeServiceClient node(grpc::CreateChannel(nodes.control_addr(0), grpc::InsecureChannelCredentials()));
  kovra::storage::BackupVolumeRequest breq;
  auto* ref = breq.add_chunks();
  ref->set_chunk_id(kovra::ChunkId::of(source, 0).to_string());
  ref->set_chunk_index(0);
  breq.set_checkpoint_id(cp.to_string());
  breq.set_logical_size(kVolumeBytes);
  breq.set_backup_id("guest-restore");
  breq.set_created_at("2026-02-03T04:05:06Z");
  auto target = server().target();
  auto fill_repo = [&](auto* repo, const std::string& endpoint) {
    repo->set_endpoint(endpoint);
    repo->set_region(target.region);
    repo->set_bucket(target.bucket);
    repo->set_scope("tenant-b");
    repo->set_access_key(target.access_key);
    repo->set_secret_key(target.secret_key);
  };
  fill_repo(breq.mutable_repository(), target.endpoint);
  auto backup = node.backup_volume(breq);
  ASSERT_TRUE(backup.has_value()) << backup.error().error_message() << nodes.logs();
  auto manifest_json = (*kovra::repo::S3Client::create(target)).get_object(backup->manifest_key());
  ASSERT_TRUE(manifest_json && *manifest_json);
  auto manifest = kovra::repo::Manifest::from_json(**manifest_json);
  ASSERT_TRUE(manifest.has_value());
  ASSERT_EQ(manifest->chunks.size(), 2u);

  // The restore, in the background, through the proxy; the sweep's first download waits 4 s.
  (*proxy)->set_fault("tenant-b/chunks/" + manifest->chunks[0].digest, {kovra::testing::S3FaultProxy::Fault::Delay, 4000ms});
  auto id = kovra::Uuid::v4();
  auto req = ensure_request(id, kVolumeBytes, 1, replica_list(nodes));
  fill_repo(req.mutable_clone_source()->mutable_repository(), (*proxy)->endpoint());
  req.mutable_clone_source()->set_manifest_key(backup->manifest_key());
  req.mutable_clone_source()->set_background(true);
  auto handle = client.ensure_volume(req);
  ASSERT_TRUE(handle.has_value()) << handle.error().error_message();
  ASSERT_TRUE(handle->has_hydration());
  EXPECT_EQ(handle->hydration().total_chunks(), 2u);

  kovra::testing::GuestOptions o;
  o.vhost_socket = socket_of(handle->path());
  o.args = fmt::format("kovra.mode=hydrated kovra.seed={} kovra.span={}", kSeed, kSpan / kMiB);
  o.deadline = std::chrono::seconds(120);
  o.log = dir.path() / "serial.log";
  auto guest = kovra::testing::Guest::start(*tools, *initramfs, o);
  ASSERT_TRUE(guest) << guest.error();
  ASSERT_EQ((*guest)->wait_exit(), 0) << (*guest)->serial();
  auto lines = kovra::testing::guest_lines((*guest)->serial());
  ASSERT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << (*guest)->serial();

  // The guest's departure ends the serving (and a sweep still running with it): ensuring again
  // with the same source serves the volume and, if it is not complete yet, resumes the sweep.
  ASSERT_TRUE(eventually([&] { return !reported(*agent, id); }, 10s));
  auto again = client.ensure_volume(req);
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  ASSERT_TRUE(eventually(
      [&] {
        auto h = reported(*agent, id);
        return h && !h->has_hydration();
      },
      60s))
      << agent->proc().out();
  auto rec = record_on_disk(dir.path() / "store", id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->copy_state, CopyState::Complete);

  ASSERT_TRUE(wait_for_path(socket_of(again->path())));
  auto fe = ready_frontend(socket_of(again->path()));
  ASSERT_TRUE(fe);
  auto got = fe_read_bytes(*fe, 0, kVolumeBytes);
  ASSERT_TRUE(got);
  std::vector<uint8_t> want(kVolumeBytes);
  auto writes = plan::image_writes(kSeed, kSpan);
  for (const auto& w : plan::hydrated_writes(kSeed, kSpan)) writes.push_back(w);
  plan::expected(writes, 0, want.data(), want.size());
  size_t first = 0;
  while (first < want.size() && (*got)[first] == want[first]) ++first;
  EXPECT_EQ(first, want.size()) << "first difference at byte " << first;
}

}  // namespace
}  // namespace kovra::stor_agent
