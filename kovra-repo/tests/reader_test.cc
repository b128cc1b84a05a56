// The reader's side of the repository without a server: manifest checks, the chunk index, the
// streaming decoder and a bounded mutation run of manifest loading (meant for the sanitizer
// build, KOVRA_SANITIZE=ON).
#include "kovra/repo/reader.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <limits>
#include <random>

#include "kovra/repo/chunker.h"

namespace kovra::repo {
namespace {

// Checks the steps that make a parsed manifest usable for reading: check_readable refuses unusable
// values, ChunkIndex::build sorts the entries and maps byte offsets to them, and BlobDecoder turns
// stored bytes back into verified content. The helpers build manifests and entries in memory, so
// no storage is involved. The mutation test at the end chains parsing, checking and indexing in
// that order, because the offset arithmetic depends on the bounds that check_readable has
// established.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// A well-formed digest that differs for n from 0 to 255; n is cut to one byte before hashing.
std::string digest_of(int n) { return hex_digest(std::vector<uint8_t>{static_cast<uint8_t>(n)}); }

// The default digest is valid, so a case in the check_readable table fails for the field it sets
// and not for this one. stored_len equals raw_len because the codec is raw.
ChunkEntry entry(uint64_t idx, uint32_t raw_len, std::string digest = digest_of(0)) {
  return ChunkEntry{idx, std::move(digest), raw_len, raw_len, Codec::Raw};
}

// logical_size covers four chunks whatever idx the entries carry, and check_readable accepts idx 9
// with it. For chunk_size 2^62 the product wraps to 0, but that case is refused for its
// chunk_size.
Manifest manifest(uint64_t chunk_size, std::vector<ChunkEntry> chunks) {
  Manifest m;
  m.chunk_size = chunk_size;
  m.logical_size = 4 * chunk_size;
  m.created_at = "2026-01-02T03:04:05Z";
  m.chunks = std::move(chunks);
  return m;
}

TEST(ChunkIndex, LaterDuplicateWinsAndEntriesAreSortedOncePerIdx) {
  auto m = manifest(16384, {entry(7, 16384, digest_of(1)), entry(2, 100, digest_of(2)), entry(7, 4096, digest_of(3))});
  auto index = ChunkIndex::build(m);
  ASSERT_EQ(index.entries().size(), 2u);
  EXPECT_EQ(index.entries()[0].idx, 2u);
  EXPECT_EQ(index.entries()[1].idx, 7u);
  EXPECT_EQ(index.entries()[1].digest, digest_of(3));
  ASSERT_NE(index.at(7 * 16384), nullptr);
  EXPECT_EQ(index.at(7 * 16384)->digest, digest_of(3));
  // Offset 118784 lies inside the first idx 7 entry, which is 16384 long, but just past the 4096
  // bytes of the one that replaced it.
  EXPECT_EQ(index.at(7 * 16384 + 4096), nullptr) << "the later entry's raw_len counts";
  EXPECT_EQ(index.offset_of(index.entries()[1]), 7u * 16384);
  // The index keeps its own copies.
  m.chunks.clear();
  EXPECT_EQ(index.at(2 * 16384)->digest, digest_of(2));
}

TEST(ChunkIndex, OffsetsFindTheChunkThatHoldsThem) {
  constexpr uint64_t cs = 16384;
  auto index = ChunkIndex::build(manifest(cs, {entry(0, cs), entry(2, cs), entry(3, 5000)}));
  EXPECT_EQ(index.chunk_size(), cs);
  EXPECT_EQ(index.logical_size(), 4 * cs);
  // Chunk 3 starts at 49152 and holds 5000 bytes: 54151 is its last offset, and 54152 gives null
  // although it is still below the logical_size of 65536.
  const struct {
    uint64_t offset;
    std::optional<uint64_t> idx;
  } cases[] = {
      {0, 0},           {cs - 1, 0},
      {cs, {}},         {2 * cs - 1, {}},  // chunk 1 is not listed: no content in the source
      {2 * cs, 2},      {3 * cs + 4999, 3},
      {3 * cs + 5000, {}},                 // past the short last chunk's raw_len
      {4 * cs, {}},     {kU64Max, {}},
  };
  for (const auto& c : cases) {
    const ChunkEntry* e = index.at(c.offset);
    if (!c.idx) {
      EXPECT_EQ(e, nullptr) << c.offset;
    } else {
      ASSERT_NE(e, nullptr) << c.offset;
      EXPECT_EQ(e->idx, *c.idx) << c.offset;
    }
  }
  auto empty = ChunkIndex::build(manifest(cs, {}));
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_EQ(empty.at(0), nullptr);
  // With a chunk_size of 0, at() has to answer without dividing by it.
  EXPECT_EQ(ChunkIndex().at(0), nullptr) << "an index of nothing (chunk_size 0) answers nothing";
}

TEST(CheckReadable, RefusesValuesAReaderCannotUse) {
  constexpr uint64_t k16M = 16 << 20;
  // The largest idx for chunk_size 4096 is 4503599627370495, which starts at 2^64 - 4096. With
  // raw_len 4095 the end is 2^64 - 1 and fits; with 4096 it is 2^64 and would wrap to 0. At idx
  // 2^60 and 16 MiB the product alone is 2^84, so the multiplication has to be checked as well as
  // the sum.
  const struct {
    const char* name;
    Manifest m;
    std::string error;  // empty: accepted
  } cases[] = {
      {"a plain manifest", manifest(k16M, {entry(0, k16M), entry(3, 5000)}), ""},
      {"no chunks", manifest(k16M, {}), ""},
      {"chunk_size of 4 GiB", manifest(uint64_t{1} << 32, {entry(0, 4096)}), ""},
      {"raw_len equal to chunk_size", manifest(4096, {entry(9, 4096)}), ""},
      {"the last chunk ending at 2^64 - 1", manifest(4096, {entry(kU64Max / 4096, 4095)}), ""},
      {"chunk_size above 4 GiB", manifest((uint64_t{1} << 32) + 4096, {}),
       "manifest declares chunk_size 4294971392, more than the 4294967296 bytes a reader accepts"},
      {"chunk_size 2^62", manifest(uint64_t{1} << 62, {entry(0, 1)}),
       "manifest declares chunk_size 4611686018427387904, more than the 4294967296 bytes a reader accepts"},
      {"a path for a digest", manifest(k16M, {entry(1, 10, "../x")}),
       "manifest chunk 1 names digest \"../x\", which is not 64 lower-case hexadecimal characters"},
      {"an upper-case digest", manifest(k16M, {entry(2, 10, std::string(64, 'A'))}),
       "manifest chunk 2 names digest \"" + std::string(64, 'A') +
           "\", which is not 64 lower-case hexadecimal characters"},
      {"a 63-character digest", manifest(k16M, {entry(3, 10, std::string(63, 'a'))}),
       "manifest chunk 3 names digest \"" + std::string(63, 'a') +
           "\", which is not 64 lower-case hexadecimal characters"},
      {"a 64-character digest with a slash", manifest(k16M, {entry(3, 10, std::string(63, 'a') + "/")}),
       "manifest chunk 3 names digest \"" + std::string(63, 'a') +
           "/\", which is not 64 lower-case hexadecimal characters"},
      {"raw_len above chunk_size", manifest(4096, {entry(0, 4097)}),
       "manifest chunk 0 has raw_len 4097, more than its chunk_size 4096"},
      {"idx * chunk_size overflowing", manifest(k16M, {entry(uint64_t{1} << 60, 1)}),
       "manifest chunk 1152921504606846976 ends beyond the 64-bit byte range (chunk_size 16777216, raw_len 1)"},
      {"the end overflowing", manifest(4096, {entry(kU64Max / 4096, 4096)}),
       "manifest chunk 4503599627370495 ends beyond the 64-bit byte range (chunk_size 4096, raw_len 4096)"},
  };
  for (const auto& c : cases) {
    auto r = check_readable(c.m);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), RepoErrorKind::Protocol) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // A hostile digest is shown only in part.
  auto long_digest = check_readable(manifest(4096, {entry(0, 1, std::string(100000, 'z'))}));
  ASSERT_FALSE(long_digest);
  EXPECT_LT(long_digest.error().text().size(), 300u);
}

TEST(CopyBufferSize, IsTheLongestChunkAndNeverMoreThanChunkSize) {
  EXPECT_EQ(copy_buffer_size(manifest(16 << 20, {entry(0, 4096), entry(5, 12288), entry(6, 100)})), 12288u);
  EXPECT_EQ(copy_buffer_size(manifest(16 << 20, {})), 0u);
  // check_readable would refuse this raw_len, but the cap holds without that call having been
  // made.
  EXPECT_EQ(copy_buffer_size(manifest(4096, {entry(0, 8192)})), 4096u);
}

// One byte in three is random and the others follow the index, which compresses well enough for
// encode_blob to choose zstd. The same seed gives the same bytes.
std::vector<uint8_t> patterned(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i % 3 == 0 ? static_cast<uint8_t>(gen()) : static_cast<uint8_t>(i);
  return out;
}

TEST(BlobDecoder, StreamedPiecesDecodeLikeTheWholeAndAppendAfterWhatIsThere) {
  auto raw = patterned(300000, 5);
  auto z = encode_blob(raw);
  ASSERT_TRUE(z);
  ASSERT_EQ(z->codec, Codec::Zstd);
  // Describes the same content as stored raw. A digest names the raw bytes under either codec, so
  // the one from z fits here too.
  ChunkEntry raw_entry{0, z->digest, z->raw_len, z->raw_len, Codec::Raw};
  for (const auto& [e, stored] : {std::pair{z->entry(0), z->stored}, std::pair{raw_entry, raw}}) {
    // One-byte pieces split the zstd frame inside its header and blocks, so the decoder has to
    // keep its state between calls to feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stored.size()}) {
      // The decoder must measure and hash its own output apart from these three bytes; counting
      // them would give 300003 against a raw_len of 300000.
      std::vector<uint8_t> out = {'p', 'r', 'e'};
      BlobDecoder d(e, out);
      for (std::size_t at = 0; at < stored.size(); at += piece) {
        ASSERT_TRUE(d.feed(std::span<const uint8_t>(stored).subspan(at, std::min(piece, stored.size() - at))));
      }
      auto done = d.finish();
      ASSERT_TRUE(done) << codec_name(e.codec) << " in pieces of " << piece << ": " << done.error().message();
      ASSERT_EQ(out.size(), raw.size() + 3);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin() + 3));
    }
  }
}

TEST(BlobDecoder, StopsOneBytePastRawLenAndKeepsMemoryToRawLen) {
  // 1 GiB of zeros in a few kilobytes, described as a 4096-byte chunk.
  std::vector<uint8_t> frame;
  {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    std::vector<uint8_t> zeros(1 << 20, 0), out(ZSTD_CStreamOutSize());
    for (int i = 0; i < 1024; ++i) {
      ZSTD_inBuffer in{zeros.data(), zeros.size(), 0};
      ZSTD_EndDirective mode = i == 1023 ? ZSTD_e_end : ZSTD_e_continue;
      size_t left;
      // ZSTD_e_continue is done once the input is consumed, while ZSTD_e_end has to be repeated
      // until it returns 0, or the tail of the frame would stay in the context.
      do {
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        left = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
        ASSERT_FALSE(ZSTD_isError(left));
        frame.insert(frame.end(), out.begin(), out.begin() + o.pos);
      } while (in.pos < in.size || (mode == ZSTD_e_end && left != 0));
    }
  }
  ASSERT_LT(frame.size(), 1u << 20);
  // The digest is right for the first 4096 zeros, so the length is what gives the chunk away.
  std::vector<uint8_t> page(4096, 0);
  ChunkEntry e{0, hex_digest(page), 4096, static_cast<uint32_t>(frame.size()), Codec::Zstd};
  std::vector<uint8_t> out;
  BlobDecoder d(e, out);
  auto fed = d.feed(frame);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind(), RepoErrorKind::Integrity);
  EXPECT_EQ(fed.error().text(), "chunk " + e.digest + " decoded to 4097 bytes, manifest says 4096");
  // Twice raw_len leaves room for the vector's own growth policy while excluding output anywhere
  // near 1 GiB.
  EXPECT_LE(out.capacity(), 8192u) << "the decoder grew its output past raw_len";
  EXPECT_FALSE(d.finish()) << "a failed decoder stays failed";

  // One byte short: the length is reported before any digest is compared.
  auto data = patterned(10000, 6);
  auto z = encode_blob(data);
  ASSERT_TRUE(z);
  ChunkEntry longer = z->entry(0);
  longer.raw_len += 1;
  longer.digest = std::string(64, '0');
  auto short_decode = decode_blob(longer, z->stored);
  ASSERT_FALSE(short_decode);
  EXPECT_EQ(short_decode.error().text(), "chunk " + longer.digest + " decoded to 10000 bytes, manifest says 10001");
}

// Random edits of a valid manifest's JSON, run through what loading a manifest does: parse,
// check, index. Nothing may crash or read out of bounds, and whatever is accepted must keep the
// promises a reader relies on. Bounded: a fixed seed and a fixed number of rounds.
TEST(ManifestLoading, SurvivesBoundedMutation) {
  // Chunk 1 is missing and two chunks are short, so gaps and short ends are present before the
  // first edit.
  Manifest base = manifest(16384, {entry(0, 16384, digest_of(1)), entry(2, 5000, digest_of(2)),
                                   ChunkEntry{3, digest_of(3), 4096, 77, Codec::Zstd}});
  const std::string seed_json = base.to_json();
  const std::vector<std::string> tokens = {"0", "1", "4095", "4096", "4294967295", "4294967296", "18446744073709551615",
                                           "18446744073709551616", "-1", "1e30", "null", "\"../x\"", "\"zstd\"",
                                           "\"raw\"", "[]", "{}", "\"" + std::string(64, 'f') + "\"", "\"\""};
  std::mt19937 gen(20260101);
  int parsed = 0, accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string json = seed_json;
    int edits = 1 + static_cast<int>(gen() % 4);
    for (int i = 0; i < edits && !json.empty(); ++i) {
      std::size_t at = gen() % json.size();
      switch (gen() % 5) {
        case 0: json[at] = static_cast<char>(gen()); break;
        case 1: json.erase(at, 1 + gen() % 16); break;
        case 2: json.insert(at, json.substr(gen() % json.size(), 1 + gen() % 40)); break;
        case 3: {
          // A value replaced: from a ": " to the next separator.
          std::size_t colon = json.find(": ", at);
          if (colon == std::string::npos) break;
          std::size_t end = json.find_first_of(",\n}", colon + 2);
          if (end == std::string::npos) break;
          // Relies on to_json writing a space after the colon. For an idx line the number is
          // replaced; for the chunks line, which ends at its bracket, the bracket itself is. When
          // either search fails, the break leaves the switch and this edit is skipped.
          json.replace(colon + 2, end - colon - 2, tokens[gen() % tokens.size()]);
          break;
        }
        default: json.insert(at, tokens[gen() % tokens.size()]); break;
      }
    }
    auto m = Manifest::from_json(json);
    if (!m) {
      EXPECT_EQ(m.error().kind(), RepoErrorKind::Protocol);
      continue;
    }
    ++parsed;
    // A document that parses may still hold an idx or raw_len that overflows; the arithmetic below
    // depends on this check having passed.
    if (!check_readable(*m)) continue;
    ++accepted;
    auto index = ChunkIndex::build(*m);
    EXPECT_LE(copy_buffer_size(*m), m->chunk_size);
    for (const ChunkEntry& e : index.entries()) {
      ASSERT_TRUE(is_hex_digest(e.digest)) << json;
      ASSERT_LE(e.raw_len, m->chunk_size) << json;
      uint64_t start = index.offset_of(e);
      // An empty chunk has no first or last byte to look up, and start + raw_len - 1 would name
      // the byte before it.
      if (e.raw_len > 0) {
        ASSERT_EQ(index.at(start), &e) << json;
        ASSERT_EQ(index.at(start + e.raw_len - 1), &e) << json;
      }
      // A full chunk is left out because the offset after it may start the next chunk. The sum
      // cannot wrap, as check_readable keeps the end within 64 bits.
      if (e.raw_len < m->chunk_size) {
        ASSERT_EQ(index.at(start + e.raw_len), nullptr) << json;
      }
    }
  }
  // The run reached all three outcomes.
  EXPECT_GT(parsed, 100);
  // The floors catch a run whose edits break nearly every document, which would leave the index
  // assertions almost unused; the ceiling requires at least one refusal.
  EXPECT_GT(accepted, 50);
  EXPECT_LT(accepted, 4000);
}

}  // namespace
}  // namespace kovra::repo
