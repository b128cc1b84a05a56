// Shared by the vhost-user block tests: a volume over an in-memory chunk store, and waiting for a
// socket path to appear.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "kovra/stor_agent/blockdev.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/vhost_frontend.h"

namespace kovra::stor_agent::testing {

struct MemVolume {
  explicit MemVolume(uint64_t bytes, const kovra::Uuid& id = kovra::Uuid::v4()) {
    auto v = Volume::open(id, bytes, store);
    EXPECT_TRUE(v.has_value());
    volume = *v;
    dev = std::make_shared<BlockDev>(volume);
  }
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<Volume> volume;
  std::shared_ptr<BlockDev> dev;
};

inline bool wait_for_path(const fs::path& p, bool present = true, milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)) == present) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A test front end connected to `path` and set up like a hypervisor does.
inline std::unique_ptr<kovra::testing::VhostFrontend> ready_frontend(const fs::path& path, size_t mem = 64 << 20) {
  auto fe = kovra::testing::VhostFrontend::connect(path.string(), mem);
  EXPECT_TRUE(fe.has_value()) << fe.error();
  if (!fe) return nullptr;
  auto h = (*fe)->handshake();
  EXPECT_TRUE(h.has_value()) << h.error();
  return std::move(*fe);
}

}  // namespace kovra::stor_agent::testing

// What every vhost-user block test file names.
namespace kovra::stor_agent {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using kovra::testing::VhostFrontend;
using testing::MemVolume;
using testing::TempDir;
}  // namespace kovra::stor_agent
