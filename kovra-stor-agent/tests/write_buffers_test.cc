#include "kovra/stor_agent/data/write_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kovra/base/crc32c.h"

namespace kovra::stor_agent {
namespace {

// A buffer that comes back is handed out again for a request of its size class, and the pool
// keeps no more than its bound: what comes back beyond it, and any buffer larger than a guest
// request, is freed.
TEST(WriteBuffers, BuffersAreReusedAndWhatIsKeptStaysBounded) {
  auto pool = WriteBuffers::create(64 << 10);
  uint8_t* first = nullptr;
  {
    auto b = pool->take(5000);  // an 8 KiB buffer
    ASSERT_NE(b, nullptr);
    first = b.get();
    std::memset(b.get(), 0xa5, 8192);  // all of it is ours
  }
  EXPECT_EQ(pool->kept_bytes(), 8192u);
  auto again = pool->take(8192);
  EXPECT_EQ(again.get(), first) << "a buffer that came back was not used again";
  EXPECT_EQ(pool->kept_bytes(), 0u);

  std::vector<std::shared_ptr<uint8_t[]>> many;
  for (int i = 0; i < 20; ++i) many.push_back(pool->take(8192));
  many.clear();
  EXPECT_EQ(pool->kept_bytes(), 64u << 10) << "the pool kept more than its bound";

  auto big = pool->take(WriteBuffers::kMaxBuffer + 1);
  ASSERT_NE(big, nullptr);
  big.reset();
  EXPECT_EQ(pool->kept_bytes(), 64u << 10);
}

// Buffers outlive the pool's last handle (a slower replica's send may hold one).
TEST(WriteBuffers, ABufferMayComeBackAfterThePoolsHandleIsGone) {
  auto pool = WriteBuffers::create(1 << 20);
  auto b = pool->take(4096);
  std::weak_ptr<WriteBuffers> watch = pool;
  pool.reset();
  EXPECT_FALSE(watch.expired());
  std::memset(b.get(), 1, 4096);
  b.reset();
  EXPECT_TRUE(watch.expired());
}

// The CRCs taken while a buffer is filled piece by piece are those of its blocks, and a fill that
// fails stops the filling.
TEST(WriteBuffers, FillWithCrcsTakesEachBlocksCrc) {
  constexpr size_t kBlocks = 37;  // several pieces and a short last one
  std::vector<uint8_t> source(kBlocks * 4096);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::vector<uint8_t> dst(source.size());
  std::vector<uint32_t> crcs;
  size_t at = 0;
  ASSERT_TRUE(fill_with_crcs(dst.data(), dst.size(), crcs, [&](uint8_t* to, size_t len) {
    EXPECT_EQ(to, dst.data() + at);
    std::memcpy(to, source.data() + at, len);
    at += len;
    return true;
  }));
  EXPECT_EQ(dst, source);
  ASSERT_EQ(crcs.size(), kBlocks);
  for (size_t b = 0; b < kBlocks; ++b) EXPECT_EQ(crcs[b], kovra::crc32c(source.data() + b * 4096, 4096)) << b;

  crcs.clear();
  int fills = 0;
  EXPECT_FALSE(fill_with_crcs(dst.data(), dst.size(), crcs, [&](uint8_t*, size_t) { return ++fills < 2; }));
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(crcs.size(), 16u);  // the first piece's blocks
}

}  // namespace
}  // namespace kovra::stor_agent
