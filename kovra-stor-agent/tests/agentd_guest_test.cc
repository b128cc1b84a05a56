// End to end through the daemon: EnsureVolume on three real storage nodes answers a path; a Linux
// guest under QEMU takes that path (without its "vhost-user:" prefix, as the VM manager does) as
// its virtio-blk disk, writes a pattern, reads it back, checks it and powers off. Its departure
// ends the serving: the reaper drops the volume, and the registry keeps its record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agentd_fixture.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/control/registry.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"

namespace kovra::stor_agent {
namespace {

namespace plan = kovra::testing::guest_plan;
using namespace testing;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kSeed = 4117;

TEST(AgentdGuest, AGuestOnTheEnsuredPathWritesVerifiesAndPowersOff) {
  KOVRA_AGENTD_OR_SKIP();
  KOVRA_NODED_OR_SKIP();
  auto tools = kovra::testing::GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  TempDir dir;
  auto initramfs = kovra::testing::build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  ASSERT_TRUE(initramfs) << initramfs.error();

  NodeCluster nodes(3);
  auto agent = Agentd::start(dir.path() / "store", dir.path());
  ASSERT_TRUE(agent);
  auto id = kovra::Uuid::v4();
  auto handle = agent->client().ensure_volume(ensure_request(id, kVolumeBytes, 1, replica_list(nodes)));
  ASSERT_TRUE(handle.has_value()) << handle.error().error_message();
  ASSERT_TRUE(handle->path().starts_with("vhost-user:/")) << handle->path();

  kovra::testing::GuestOptions o;
  o.vhost_socket = handle->path().substr(std::string("vhost-user:").size());
  o.args = fmt::format("kovra.mode=pattern kovra.seed={}", kSeed);
  o.deadline = std::chrono::seconds(120);
  o.log = dir.path() / "serial.log";
  auto guest = kovra::testing::Guest::start(*tools, *initramfs, o);
  ASSERT_TRUE(guest) << guest.error();
  ASSERT_EQ((*guest)->wait_exit(), 0) << (*guest)->serial();
  auto lines = kovra::testing::guest_lines((*guest)->serial());
  ASSERT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << (*guest)->serial();

  // The guest is gone: the serving ended and the reaper dropped the volume; its record stays.
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    auto report = agent->client().report_volumes(kovra::storage::ReportVolumesRequest());
    ASSERT_TRUE(report.has_value());
    dropped = report->volumes().empty();
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dropped) << agent->proc().out();
  EXPECT_FALSE(fs::exists(o.vhost_socket));
  auto reg = Registry::load(dir.path() / "store" / "agent-registry.json");
  ASSERT_TRUE(reg.has_value());
  EXPECT_NE(reg->find(id), nullptr);

  // What the guest wrote is on the replicas.
  auto attached = attach_volume({id, kVolumeBytes, 2, {ChunkReplicas{nodes.addrs(), 1}}});
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  BlockDev dev(attached->volume);
  auto got = dev.read_bytes(0, plan::kPatternSpan);
  ASSERT_TRUE(got.has_value());
  std::vector<uint8_t> want(plan::kPatternSpan);
  plan::expected(plan::pattern_writes(kSeed, kVolumeBytes), 0, want.data(), want.size());
  EXPECT_TRUE(*got == want);
}

}  // namespace
}  // namespace kovra::stor_agent
