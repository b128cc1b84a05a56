// Helpers of the storage node's data-management tests: chunks written through a real store,
// captured log output, and waiting for the cold-restore threads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/backup/local_store.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node::testing {

inline kovra::ChunkId chunk_of(uint32_t index) {
  static const kovra::Uuid volume = kovra::Uuid::v4();
  return kovra::ChunkId::of(volume, index);
}

// A 4096-byte block filled with `fill`.
inline kovra::stor::BlockWithCtx block(uint8_t fill) {
  return *kovra::stor::BlockWithCtx::make(std::vector<uint8_t>(kovra::stor::kBlockSize, fill), kovra::stor::EncCtx{});
}

inline std::shared_ptr<kovra::stor::ChunkStore> open_store(const std::filesystem::path& dir) {
  auto store = xfs_store_opener()(dir);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? *store : nullptr;
}

// Creates the chunk if needed and writes `count` blocks of `fill` at `start`, committed at `flush`.
inline void write_chunk(kovra::stor::ChunkStore& store, const kovra::ChunkId& id, uint64_t start, uint32_t count,
                        uint8_t fill, uint64_t flush, uint64_t generation = 1) {
  auto created = store.create(id, uint64_t{1} << 32);
  ASSERT_TRUE(created || created.error().kind() == kovra::stor::StorErrorKind::ChunkExists)
      << created.error().message();
  auto handle = store.open(id);
  ASSERT_TRUE(handle) << handle.error().message();
  std::vector<kovra::stor::BlockWithCtx> blocks(count, block(fill));
  auto written = store.write(*handle, start, blocks);
  ASSERT_TRUE(written) << written.error().message();
  auto flushed = store.flush(*handle, flush, generation);
  ASSERT_TRUE(flushed) << flushed.error().message();
  (void)store.close(*handle);
}

// The data of `count` blocks from `start` (each 4096 bytes, zeros where never written).
inline std::vector<uint8_t> read_chunk(kovra::stor::ChunkStore& store, const kovra::ChunkId& id, uint64_t start,
                                       uint32_t count) {
  auto handle = store.open(id);
  EXPECT_TRUE(handle) << handle.error().message();
  if (!handle) return {};
  auto blocks = store.read(*handle, start, count);
  (void)store.close(*handle);
  EXPECT_TRUE(blocks) << blocks.error().message();
  std::vector<uint8_t> out;
  if (blocks) {
    for (const auto& b : *blocks) out.insert(out.end(), b.data.begin(), b.data.end());
  }
  return out;
}

// Captures what the process logs (every level) while it lives.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
      ::setenv("SPDLOG_LEVEL", "trace", 1);
      // The daemon's set-up writes JSON lines when standard error is no terminal, which is what
      // the tests read, wherever they run.
      int saved = ::dup(STDERR_FILENO);
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(devnull, STDERR_FILENO);
      kovra::tracing::init_stor_node();
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      ::close(devnull);
    });
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    // A test that stopped early shows what it logged (and its failures, also written there).
    if (!taken_) fputs(::testing::internal::GetCapturedStdout().c_str(), stderr);
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// Waits until no cold restore or claim holds any chunk.
inline void wait_restores_done(StorNodeControl& control) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(control.in_restore()->mu);
      if (control.in_restore()->ids.empty() && control.restores_pending() == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "cold restores did not finish";
}

inline size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace kovra::stor_node::testing
