// Block contexts between the chunk store and the wire: what each kind of block becomes on the
// wire, and that a block read back through a reply is the block the store held.
#include <gtest/gtest.h>

#include "kovra/base/crc32c.h"
#include "kovra/stor_wire/block_ctx.h"

namespace kovra::stor_wire {
namespace {

using kovra::stor::BlockWithCtx;

std::vector<uint8_t> bytes(uint8_t seed) {
  std::vector<uint8_t> v(kBlockSize);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// Nonce bytes 1..12, tag bytes 101..116: the order the store keeps them in.
kovra::stor::EncCtx store_enc() {
  kovra::stor::EncCtx e{};
  for (size_t i = 0; i < e.size(); ++i) e[i] = static_cast<uint8_t>(i < 12 ? 1 + i : 89 + i);
  return e;
}

TEST(BlockCtx, EachKindOfBlockOnTheWireAndBack) {
  kovra::stor::EncCtx last_tag_byte{};
  last_tag_byte[27] = 0x5a;
  struct Case {
    const char* name;
    BlockWithCtx block;
    bool encrypted;  // the wire carries an encryption context
  };
  const std::vector<Case> cases = {
      {"never written", BlockWithCtx::unwritten(), false},
      {"written, no context", BlockWithCtx{bytes(3), kovra::stor::EncCtx{}}, false},
      {"written, encrypted", BlockWithCtx{bytes(4), store_enc()}, true},
      {"only the last tag byte set", BlockWithCtx{bytes(5), last_tag_byte}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = write_ctx(c.block);
    EXPECT_EQ(w.hash, kovra::crc32c(c.block.data.data(), kBlockSize));
    EXPECT_EQ(w.enc.has_value(), c.encrypted);

    auto r = read_ctx(c.block);
    if (!c.block.written()) {
      EXPECT_EQ(r, ReadCtx::empty());
    } else if (c.encrypted) {
      EXPECT_EQ(r, ReadCtx::encrypted(*w.enc));
    } else {
      EXPECT_EQ(r, ReadCtx::plain(w.hash));
    }
    auto back = block_from_read(r, c.block.data.data());
    EXPECT_EQ(back.data, c.block.data);
    EXPECT_EQ(back.enc, c.block.enc);
  }
}

TEST(BlockCtx, NonceThenTagAndAllZeroIsNone) {
  auto wire = enc_to_wire(store_enc());
  ASSERT_TRUE(wire.has_value());
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(wire->nonce[i], 1 + i);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(wire->tag[i], 101 + i);
  EXPECT_EQ(enc_from_wire(wire), store_enc());

  EXPECT_FALSE(enc_to_wire(kovra::stor::EncCtx{}).has_value());
  EXPECT_EQ(enc_from_wire(std::nullopt), kovra::stor::EncCtx{});
}

TEST(BlockCtx, AnEmptyReadContextIgnoresTheBytesBesideIt) {
  auto garbage = bytes(9);
  auto block = block_from_read(ReadCtx::empty(), garbage.data());
  EXPECT_FALSE(block.written());
  EXPECT_EQ(block.data, std::vector<uint8_t>(kBlockSize, 0));
}

}  // namespace
}  // namespace kovra::stor_wire
