// Digests and the blob encoding: what a backup stores per slice and how a
// reader checks it.
#include "kovra/repo/chunker.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

namespace kovra::repo {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

TEST(HexDigest, IsLowercaseSha256) {
  EXPECT_EQ(hex_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_digest(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CompressionPays, OnlyBelowNinetyFivePercent) {
  EXPECT_FALSE(compression_pays(100, 95));  // exactly 95 % stays raw
  EXPECT_TRUE(compression_pays(100, 94));
  EXPECT_FALSE(compression_pays(20, 19));
  EXPECT_TRUE(compression_pays(16777216, 15938354));   // 0.95 * 16 MiB = 15938355.2
  EXPECT_FALSE(compression_pays(16777216, 15938356));
  EXPECT_FALSE(compression_pays(0, 0));
}

TEST(EncodeBlob, CompressesWhatPaysAndKeepsTheRestRaw) {
  std::vector<uint8_t> text(1 << 20);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("kovra backup "[i % 13]);
  auto z = encode_blob(text);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->codec, Codec::Zstd);
  EXPECT_EQ(z->digest, hex_digest(text));
  EXPECT_EQ(z->raw_len, text.size());
  EXPECT_LT(z->stored.size(), text.size() / 10);
  std::vector<uint8_t> plain(text.size());
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), z->stored.data(), z->stored.size()), text.size());
  EXPECT_EQ(plain, text);
  EXPECT_EQ(z->entry(7), (ChunkEntry{7, z->digest, z->raw_len, static_cast<uint32_t>(z->stored.size()), Codec::Zstd}));

  auto noise = random_bytes(65536, 1);
  auto r = encode_blob(noise);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->codec, Codec::Raw);
  EXPECT_EQ(r->stored, noise);
  EXPECT_EQ(r->entry(0).stored_len, r->raw_len);
  // The digest names the raw bytes whichever codec stored them.
  EXPECT_EQ(r->digest, hex_digest(noise));
}

TEST(DecodeBlob, ReturnsCheckedRawBytes) {
  auto data = random_bytes(5000, 2);
  data.resize(20000, 0);  // compressible tail
  for (const auto& raw : {data, std::vector<uint8_t>{}}) {
    auto blob = encode_blob(raw);
    ASSERT_TRUE(blob);
    auto back = decode_blob(blob->entry(0), blob->stored);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, raw);
  }
}

TEST(DecodeBlob, RefusesContentThatDoesNotMatchItsEntry) {
  auto data = random_bytes(4096, 3);
  data.resize(65536, 0);
  auto blob = encode_blob(data);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->codec, Codec::Zstd);
  ChunkEntry entry = blob->entry(0);

  ChunkEntry wrong_digest = entry;
  wrong_digest.digest = std::string(64, '0');
  auto d = decode_blob(wrong_digest, blob->stored);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), RepoErrorKind::Integrity);
  EXPECT_EQ(d.error().text(), "chunk digest mismatch: expected " + wrong_digest.digest + ", got " + entry.digest);

  ChunkEntry shorter = entry;
  shorter.raw_len = 1000;  // the frame decodes to more than the entry says: decoding stops one byte past it
  auto s = decode_blob(shorter, blob->stored);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "chunk " + entry.digest + " decoded to 1001 bytes, manifest says 1000");

  ChunkEntry longer = entry;
  longer.raw_len = 70000;
  auto l = decode_blob(longer, blob->stored);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "chunk " + entry.digest + " decoded to 65536 bytes, manifest says 70000");

  auto truncated = blob->stored;
  truncated.resize(truncated.size() / 2);
  auto t = decode_blob(entry, truncated);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), RepoErrorKind::Io);

  auto garbage = random_bytes(100, 4);
  auto g = decode_blob(entry, garbage);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), RepoErrorKind::Io);
  EXPECT_TRUE(g.error().message().starts_with("repository io: zstd")) << g.error().message();

  ChunkEntry raw_entry{0, hex_digest(data), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()),
                       Codec::Raw};
  auto raw_short = decode_blob(raw_entry, std::span<const uint8_t>(data).first(100));
  ASSERT_FALSE(raw_short);
  EXPECT_EQ(raw_short.error().kind(), RepoErrorKind::Integrity);
}

// A chunk decoded into a buffer that holds room for its raw_len, as a whole-chunk download
// reserves it, stays in that buffer: decoding never grows it past raw_len, so it is never moved to
// fresh storage (a copy of the whole chunk) at its last byte; fed in pieces, as a download feeds it.
TEST(BlobDecoder, DecodesIntoTheRoomReservedForTheChunkWithoutMovingIt) {
  std::vector<uint8_t> text(3 << 20);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("kovra chunk "[i % 12] + i / 65536);
  auto blob = encode_blob(text);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->codec, Codec::Zstd);
  const ChunkEntry entry = blob->entry(0);
  std::vector<uint8_t> out;
  out.reserve(entry.raw_len);
  const uint8_t* storage = out.data();
  BlobDecoder decoder(entry, out);
  std::span<const uint8_t> stored(blob->stored);
  for (std::size_t at = 0; at < stored.size(); at += 7000) {
    ASSERT_TRUE(decoder.feed(stored.subspan(at, std::min<std::size_t>(7000, stored.size() - at))));
  }
  auto done = decoder.finish();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(out, text);
  EXPECT_EQ(out.data(), storage) << "the decoded chunk was moved out of the room reserved for it";
  EXPECT_EQ(out.capacity(), entry.raw_len);
}

TEST(IsAllZero, DetectsZeroSlices) {
  EXPECT_TRUE(is_all_zero(std::vector<uint8_t>(4096, 0)));
  EXPECT_TRUE(is_all_zero({}));
  std::vector<uint8_t> one(4096, 0);
  one[4095] = 1;
  EXPECT_FALSE(is_all_zero(one));
}

}  // namespace
}  // namespace kovra::repo
