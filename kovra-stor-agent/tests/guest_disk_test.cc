// End to end: a volume replicated on three real kovra-stor-noded processes, served with
// serve_volume, is the virtio-blk disk of a Linux guest under QEMU. The guest writes a pattern with
// O_DIRECT (whole megabytes, 4 KiB blocks, and 512-byte-aligned writes that are not 4 KiB aligned,
// up to the disk's last byte), flushes, reads everything back, checks it and powers off. The test
// then reads the same bytes through BlockDev and from each storage node alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/data/netstore.h"
#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"

namespace kovra::stor_agent {
namespace {

namespace fs = std::filesystem;
namespace plan = kovra::testing::guest_plan;
using kovra::stor_agent::testing::NodeCluster;
using kovra::stor_agent::testing::TempDir;
using kovra::stor_wire::SocketAddr;
using namespace std::chrono_literals;

constexpr uint64_t kVolumeBytes = 64 << 20;
constexpr uint64_t kSeed = 20260;

// What the guest's writes left in [off, off + len).
std::vector<uint8_t> expected(uint64_t off, uint64_t len) {
  std::vector<uint8_t> v(len);
  plan::expected(plan::pattern_writes(kSeed, kVolumeBytes), off, v.data(), len);
  return v;
}

// The ranges the guest wrote: its first 8 MiB and its last 8 KiB.
const std::pair<uint64_t, uint64_t> kRanges[] = {{0, plan::kPatternSpan},
                                                 {kVolumeBytes - plan::kTailSpan, plan::kTailSpan}};

TEST(GuestDisk, LinuxGuestWritesFlushesAndReadsAReplicatedVolume) {
  KOVRA_NODED_OR_SKIP();
  auto tools = kovra::testing::GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  TempDir dir;
  auto initramfs = kovra::testing::build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  ASSERT_TRUE(initramfs) << initramfs.error();

  NodeCluster nodes(3);
  const std::vector<SocketAddr> addrs = nodes.addrs();
  const kovra::Uuid id = kovra::Uuid::v4();
  {
    auto attached = attach_volume({id, kVolumeBytes, 1, {ChunkReplicas{addrs, 1}}});
    ASSERT_TRUE(attached.has_value()) << attached.error().message() << nodes.logs();
    auto dev = std::make_shared<BlockDev>(attached->volume);

    const fs::path sock = dir.path() / (id.to_simple() + ".sock");
    auto exited = std::make_shared<std::atomic<bool>>(false);
    auto handle = serve_volume(dev, sock, true, [exited] { *exited = true; });
    ASSERT_TRUE(handle.has_value());
    for (int i = 0; i < 400 && !fs::exists(sock); ++i) std::this_thread::sleep_for(5ms);

    kovra::testing::GuestOptions o;
    o.vhost_socket = sock.string();
    o.args = fmt::format("kovra.mode=pattern kovra.seed={}", kSeed);
    o.deadline = 120s;
    o.log = dir.path() / "serial.log";
    const auto began = std::chrono::steady_clock::now();
    auto guest = kovra::testing::Guest::start(*tools, *initramfs, o);
    ASSERT_TRUE(guest) << guest.error();
    const int status = (*guest)->wait_exit();
    const std::string serial = (*guest)->serial();
    std::printf("guest ran %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    ASSERT_EQ(status, 0) << serial;
    const auto lines = kovra::testing::guest_lines(serial);
    ASSERT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << serial;

    // The guest is gone: the serve thread flushed, removed its socket and ended.
    for (int i = 0; i < 2000 && !*exited; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*exited);
    EXPECT_FALSE(fs::exists(sock));
    handle->stop_and_join();

    for (auto [off, len] : kRanges) {
      auto got = dev->read_bytes(off, len);
      ASSERT_TRUE(got.has_value()) << got.error().debug_string();
      EXPECT_TRUE(*got == expected(off, len)) << "through BlockDev at " << off;
    }
  }

  // Each storage node alone holds the same bytes (committed: nothing is read around).
  for (size_t i = 0; i < addrs.size(); ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    auto store = NetworkChunkStore::from_placement(id, 2 + i, {ChunkReplicas{{addrs[i]}, 1}});
    ASSERT_TRUE(store.has_value()) << store.error().debug_string();
    auto handle = (*store)->open(kovra::ChunkId::of(id, 0));
    ASSERT_TRUE(handle.has_value()) << handle.error().debug_string();
    for (auto [off, len] : kRanges) {
      auto blocks = (*store)->read(*handle, off / 4096, static_cast<uint32_t>(len / 4096));
      ASSERT_TRUE(blocks.has_value()) << blocks.error().debug_string();
      std::vector<uint8_t> got;
      for (const auto& b : *blocks) got.insert(got.end(), b.data.begin(), b.data.end());
      EXPECT_TRUE(got == expected(off, len)) << "node " << i << " at " << off;
    }
  }
}

}  // namespace
}  // namespace kovra::stor_agent
