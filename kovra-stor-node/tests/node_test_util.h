// Shared fixtures of the storage node tests: a store directory, sample blocks and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "kovra/base/crc32c.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/direct.h"
#include "kovra/stor/uring.h"
#include "kovra/stor_node/transport/downstairs.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_wire {
// Test failures show messages and errors readably.
inline void PrintTo(const Message& m, std::ostream* os) { *os << m.debug_string(); }
inline void PrintTo(const WireError& e, std::ostream* os) { *os << e.to_string(); }
inline void PrintTo(const Bytes& b, std::ostream* os) { *os << "<" << b.size() << " bytes>"; }
}  // namespace kovra::stor_wire

namespace kovra::stor_node::testing {

using namespace kovra::stor_wire;

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("kovra-node-" + kovra::Uuid::v4().to_simple())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<kovra::stor::ChunkStore> open_store(const std::filesystem::path& dir) {
  auto backend = kovra::stor::UringBackend::open(dir);
  EXPECT_TRUE(backend.has_value());
  return std::make_shared<kovra::stor::DirectChunkStore>(std::move(*backend));
}

// `n` blocks, each filled with its own byte pattern derived from `seed`.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n * kBlockSize);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed * 31 + i / kBlockSize * 7 + i % 251);
  return v;
}

// A Write of the bytes with a correct CRC-32C per block.
inline Write make_write(SessionId session, uint64_t job, uint64_t start, const std::vector<uint8_t>& bytes,
                        std::vector<JobId> deps = {}) {
  Write w;
  w.session = session;
  w.job = JobId{job};
  w.deps = std::move(deps);
  w.start_block = start;
  for (size_t i = 0; i < bytes.size() / kBlockSize; ++i)
    w.ctxs.push_back(BlockCtx{kovra::crc32c(bytes.data() + i * kBlockSize, kBlockSize), std::nullopt});
  w.data = Bytes::copy_of(bytes);
  return w;
}

inline OpenChunk open_req(const kovra::Uuid& volume, uint32_t idx, uint64_t gen, uint64_t epoch, uint64_t req = 1,
                          bool read_only = false) {
  return OpenChunk{req, volume, idx, gen, epoch, false, read_only};
}

}  // namespace kovra::stor_node::testing
