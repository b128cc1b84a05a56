// Helpers shared by the chunk store tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/stor/types.h"

namespace kovra::stor::testing {

// 4096 bytes determined by `seed` (never all zero).
inline std::vector<uint8_t> pattern(uint64_t seed) {
  std::vector<uint8_t> d(kBlockSize);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x1234567ull;
  for (size_t i = 0; i < d.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (int j = 0; j < 8; ++j) d[i + j] = static_cast<uint8_t>(x >> (8 * j));
  }
  d[0] |= 1;
  return d;
}

inline BlockWithCtx block(uint64_t seed) { return *BlockWithCtx::make(pattern(seed), EncCtx{}); }

inline std::vector<BlockWithCtx> blocks(uint64_t first_seed, size_t n) {
  std::vector<BlockWithCtx> out;
  for (size_t i = 0; i < n; ++i) out.push_back(block(first_seed + i));
  return out;
}

inline ChunkId chunk_id(uint32_t index) {
  return ChunkId::of(*kovra::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"), index);
}

// A fresh directory under the temp directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "kovra-stor-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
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

}  // namespace kovra::stor::testing
