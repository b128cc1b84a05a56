// Helpers shared by the chunk store tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/stor/backend.h"
#include "kovra/stor/index.h"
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

// Writes region `region` of extent `extent`'s index in chunk directory `dir` as a commit of no
// written block at (generation, flush) with commit sequence `seq`, as an engine that committed
// every extent at a stamp left it: the records a hole (`hole`) or written as zeros.
inline void write_empty_index(Backend& backend, const std::string& dir, uint32_t extent, uint64_t generation,
                              uint64_t flush, uint64_t seq, uint32_t region, bool hole) {
  const RegionLayout layout = RegionLayout::make(backend.atomic_unit(), kExtentBlocks);
  const RegionHeader h{region, extent, kExtentBlocks, generation, flush, 0, seq};
  const std::vector<uint8_t> bytes = encode_region(h, std::vector<BlockRecord>(kExtentBlocks), layout);
  auto file = backend.open(rel_path(dir, index_file_name(extent)), true);
  ASSERT_TRUE(file);
  const uint64_t length = hole ? layout.records_off : layout.region_len;
  AlignedBuf buf(length, std::max<uint64_t>(4096, backend.dio_align()));
  std::memcpy(buf.data(), bytes.data(), length);
  if (hole) {
    ASSERT_TRUE((*file)->set_len(uint64_t{region + 1} * layout.region_len));
  }
  ASSERT_TRUE((*file)->write_at(uint64_t{region} * layout.region_len, buf.span()));
  ASSERT_TRUE((*file)->datasync());
  ASSERT_TRUE(backend.sync_dir(dir));
}

}  // namespace kovra::stor::testing
