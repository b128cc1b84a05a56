// Shared by the vhost-user block tests: a volume over an in-memory chunk store, a gate that holds
// its writes, waiting for a socket path to appear, and guest I/O through the test front end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "kovra/stor_agent/data/blockdev.h"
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

// Holds every write to `store` until released: the first one to arrive is "inside". Releases and
// lets go of the store's hook when destroyed.
class WriteGate {
 public:
  // The store's I/O ended (abort_io) releases the gate too.
  explicit WriteGate(MemChunkStore& store) : store_(store) {
    store_.before_write = [this](uint64_t) {
      std::unique_lock lock(mu_);
      inside_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
    };
    store_.on_abort = [this] { release(); };
  }
  ~WriteGate() {
    release();
    store_.before_write = nullptr;
    store_.on_abort = nullptr;
  }
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Whether a write arrived within 10 s.
  bool wait_inside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  MemChunkStore& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool inside_ = false;
  bool released_ = false;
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

// A new guest: a test front end connected to `path` from a process of its own (a hypervisor
// started anew, which the agent tells from the front ends it served before) and set up.
inline std::unique_ptr<kovra::testing::VhostFrontend> new_guest_frontend(const fs::path& path, size_t mem = 64 << 20) {
  auto fe = kovra::testing::VhostFrontend::connect_from_new_process(path.string(), mem);
  EXPECT_TRUE(fe.has_value()) << fe.error();
  if (!fe) return nullptr;
  auto h = (*fe)->handshake();
  EXPECT_TRUE(h.has_value()) << h.error();
  return std::move(*fe);
}

// Guest I/O through the test front end (virtio-blk request types).
inline constexpr uint32_t kBlkIn = 0, kBlkOut = 1, kBlkFlush = 4;

inline std::vector<uint8_t> block_of(uint8_t fill) { return std::vector<uint8_t>(4096, fill); }

inline bool fe_write_bytes(kovra::testing::VhostFrontend& fe, uint64_t offset, std::vector<uint8_t> bytes) {
  auto r = fe.run({.type = kBlkOut, .sector = offset / 512, .out = std::move(bytes)});
  return r && r->status == 0;
}
inline bool fe_write(kovra::testing::VhostFrontend& fe, uint64_t block, uint8_t fill) {
  return fe_write_bytes(fe, block * 4096, block_of(fill));
}
inline bool fe_flush(kovra::testing::VhostFrontend& fe) {
  auto r = fe.run({.type = kBlkFlush});
  return r && r->status == 0;
}
// `length` bytes from `offset` (a multiple of 512), read in requests of at most 1 MiB.
inline std::optional<std::vector<uint8_t>> fe_read_bytes(kovra::testing::VhostFrontend& fe, uint64_t offset,
                                                         uint64_t length) {
  std::vector<uint8_t> out;
  for (uint64_t at = 0; at < length;) {
    uint64_t n = std::min<uint64_t>(length - at, 1 << 20);
    auto r = fe.run({.type = kBlkIn, .sector = (offset + at) / 512, .in_len = n});
    if (!r || r->status != 0) return std::nullopt;
    out.insert(out.end(), r->data.begin(), r->data.end());
    at += n;
  }
  return out;
}
inline std::optional<std::vector<uint8_t>> fe_read(kovra::testing::VhostFrontend& fe, uint64_t block) {
  return fe_read_bytes(fe, block * 4096, 4096);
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
