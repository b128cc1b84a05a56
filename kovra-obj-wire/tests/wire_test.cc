/*
 * Pins the byte layout of requests and responses by comparing encoded frames with bodies built by
 * hand from little-endian integers and raw bytes, then decoding those bodies and encoding the
 * result again. A frame is a 4-byte big-endian length followed by the body; the decoders take the
 * bare body, so the length is stripped before comparing or decoding. Later tests feed the decoders
 * large, malformed and randomly damaged bodies, and fix the error texts and the checksum.
 */
#include "kovra/obj_wire/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kovra::obj_wire {
namespace {

const Uuid kBlob = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();

// Gives the low n bytes of v, least significant first: le(0x01020304, 4) is 04 03 02 01. Keep n at
// 8 or less, since shifting a 64-bit value by 64 is undefined.
std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

// Concatenates byte runs into one body.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A uuid travels as an 8-byte count of 16 followed by its raw bytes, 24 bytes in all.
std::vector<uint8_t> uuid_bytes(const Uuid& u) { return cat({le(16, 8), {u.bytes().begin(), u.bytes().end()}}); }

// The frame must hold at least the 4 length bytes, or the range would start past its end.
std::vector<uint8_t> body_of(const Frame& f) {
  auto all = f.bytes();
  return {all.begin() + 4, all.end()};
}

TEST(WireFormat, RequestsEncodeFieldByField) {
  struct Case {
    const char* name;
    Req req;
    std::vector<uint8_t> body;
  };
  // Every body opens with a 4-byte variant index, from 0 for put to 5 for fence.
  std::vector<Case> cases = {
      {"put", req::Put{7, kBlob, {0xAA, 0xBB}, 9},
       cat({le(0, 4), le(7, 4), uuid_bytes(kBlob), le(2, 8), {0xAA, 0xBB}, le(9, 8)})},
      {"get", req::Get{1, kBlob}, cat({le(1, 4), le(1, 4), uuid_bytes(kBlob)})},
      {"delete", req::Delete{2, kBlob, 3}, cat({le(2, 4), le(2, 4), uuid_bytes(kBlob), le(3, 8)})},
      {"stat", req::Stat{0xFFFFFFFF, kBlob}, cat({le(3, 4), le(0xFFFFFFFF, 4), uuid_bytes(kBlob)})},
      {"list", req::List{5}, cat({le(4, 4), le(5, 4)})},
      {"fence", req::Fence{6, ~uint64_t{0}}, cat({le(5, 4), le(6, 4), le(~uint64_t{0}, 8)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = encode_frame(c.req);
    auto all = f.bytes();
    ASSERT_EQ(all.size(), c.body.size() + 4);
    // The first byte is widened before its shift because a uint8_t promotes to int, where 0x80
    // shifted by 24 would not fit.
    uint32_t prefix = (uint32_t{all[0]} << 24) | (all[1] << 16) | (all[2] << 8) | all[3];
    EXPECT_EQ(prefix, c.body.size()) << "length prefix is big-endian";
    EXPECT_EQ(body_of(f), c.body);
    // Decodes the hand-built body, not the encoder's output, so a mistake shared by encoder and
    // decoder cannot cancel out.
    auto back = decode_req(c.body);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->index(), c.req.index());
    EXPECT_EQ(body_of(encode_frame(*back)), c.body) << "decode then encode is the identity";
  }
}

TEST(WireFormat, ResponsesEncodeFieldByField) {
  struct Case {
    const char* name;
    Resp resp;
    std::vector<uint8_t> body;
  };
  // Presence and booleans take one byte, so an absent stat is 5 bytes and a present one 17: index
  // 4, tag 1, then 8 and 4.
  std::vector<Case> cases = {
      {"done", resp::Done{0xDEADBEEF}, cat({le(0, 4), le(0xDEADBEEF, 4)})},
      {"blob", resp::Blob{{1, 2, 3}, 0x01020304}, cat({le(1, 4), le(3, 8), {1, 2, 3}, le(0x01020304, 4)})},
      {"not found", resp::NotFound{}, le(2, 4)},
      {"deleted", resp::Deleted{true}, cat({le(3, 4), {1}})},
      {"stat absent", resp::Stat{}, cat({le(4, 4), {0}})},
      {"stat present", resp::Stat{BlobStat{10, 11}}, cat({le(4, 4), {1}, le(10, 8), le(11, 4)})},
      {"list", resp::List{{{kBlob, 4, 5}}}, cat({le(5, 4), le(1, 8), uuid_bytes(kBlob), le(4, 8), le(5, 4)})},
      {"epoch", resp::Epoch{9}, cat({le(6, 4), le(9, 8)})},
      {"fenced", resp::Fenced{7}, cat({le(7, 4), le(7, 8)})},
      {"err", resp::Err{"no"}, cat({le(8, 4), le(2, 8), {'n', 'o'}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body_of(encode_frame(c.resp)), c.body);
    auto back = decode_resp(c.body);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->index(), c.resp.index());
    EXPECT_EQ(body_of(encode_frame(*back)), c.body);
  }
  // A list entry is 36 bytes encoded.
  EXPECT_EQ(body_of(encode_frame(resp::List{{{kBlob, 1, 2}}})).size(), 4u + 8u + 36u);
}

TEST(WireFormat, LargePayloadsSurviveWithoutCorruption) {
  std::vector<uint8_t> data(1 << 20);
  // The pattern repeats only after 256 bytes, because 7 is odd, so a short shift or gap in the
  // payload shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto body = body_of(encode_put(3, kBlob, data, 4));
  auto back = decode_req(body);
  ASSERT_TRUE(back.has_value());
  auto& put = std::get<req::Put>(*back);
  EXPECT_EQ(put.data, data);
  EXPECT_EQ(put.epoch, 4u);
  EXPECT_EQ(put.blob, kBlob);
}

TEST(WireFormat, TrailingBytesAfterARequestAreIgnored) {
  auto body = cat({le(4, 4), le(5, 4), {0xFF, 0xFF, 0xFF}});
  auto back = decode_req(body);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<req::List>(*back).pg, 5u);
}

TEST(WireFormat, MalformedBodiesAreRefusedWithAnEncodingError) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::string says;  // part of the message
  };
  // Six request variants exist, so 6 is the first refused index. The 15 and 17 byte uuids carry
  // all the bytes they announce, so they fail on the count itself, while the cut one announces 16
  // and brings 10. The all-ones payload count would wrap if added to a read position, yet must
  // still be reported as past the end.
  std::vector<Case> cases = {
      {"empty", {}, "unexpected end"},
      {"variant index 6", le(6, 4), "expected variant index 0 <= i < 6"},
      {"variant index max", le(0xFFFFFFFF, 4), "expected variant index 0 <= i < 6"},
      {"truncated pg", cat({le(4, 4), {1, 0}}), "unexpected end"},
      {"uuid length 15", cat({le(1, 4), le(1, 4), le(15, 8), std::vector<uint8_t>(15)}), "16-byte uuid"},
      {"uuid length 17", cat({le(1, 4), le(1, 4), le(17, 8), std::vector<uint8_t>(17)}), "16-byte uuid"},
      {"uuid cut short", cat({le(1, 4), le(1, 4), le(16, 8), std::vector<uint8_t>(10)}), "unexpected end"},
      {"payload length past end", cat({le(0, 4), le(1, 4), uuid_bytes(kBlob), le(100, 8), {1, 2}}), "past the end"},
      {"payload length huge", cat({le(0, 4), le(1, 4), uuid_bytes(kBlob), le(~uint64_t{0}, 8)}), "past the end"},
      {"put without epoch", cat({le(0, 4), le(1, 4), uuid_bytes(kBlob), le(1, 8), {9}}), "unexpected end"},
      {"fence epoch cut", cat({le(5, 4), le(1, 4), {1, 2, 3}}), "unexpected end"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_req(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WireErrorKind::Encoding);
    EXPECT_TRUE(r.error().message().starts_with("encode/decode: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

TEST(WireFormat, MalformedResponsesAreRefused) {
  // The list announces 10^12 entries with no bytes behind them. In the texts, C3 needs a
  // continuation byte and 28 is none, C0 AF is a two-byte form of a slash, ED A0 80 encodes
  // U+D800, and E2 opens a three-byte sequence that never comes.
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"variant 9", le(9, 4)},
      {"bool 2", cat({le(3, 4), {2}})},
      {"option tag 2", cat({le(4, 4), {2}})},
      {"list count beyond frame", cat({le(5, 4), le(1000000000000ull, 8)})},
      {"err text not utf-8", cat({le(8, 4), le(2, 8), {0xC3, 0x28}})},
      {"err text overlong encoding", cat({le(8, 4), le(2, 8), {0xC0, 0xAF}})},
      {"err text surrogate", cat({le(8, 4), le(3, 8), {0xED, 0xA0, 0x80}})},
      {"err text cut in a sequence", cat({le(8, 4), le(1, 8), {0xE2}})},
      {"blob without crc", cat({le(1, 4), le(1, 8), {7}})},
  };
  for (auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto r = decode_resp(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WireErrorKind::Encoding);
  }
  auto ok = decode_resp(cat({le(8, 4), le(4, 8), {0xE2, 0x80, 0x94, 'x'}}));  // an em dash
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<resp::Err>(*ok).text, "\xE2\x80\x94x");
}

TEST(WireFormat, DamagedFramesNeverCrashTheDecoders) {
  // Valid bodies with bytes flipped, cut or appended decode or fail cleanly.
  std::vector<std::vector<uint8_t>> seeds = {
      body_of(encode_frame(req::Put{1, kBlob, {1, 2, 3}, 4})), body_of(encode_frame(req::Fence{1, 2})),
      body_of(encode_frame(resp::List{{{kBlob, 1, 2}, {kBlob, 3, 4}}})), body_of(encode_frame(resp::Stat{BlobStat{}})),
      body_of(encode_frame(resp::Err{"blob too large"})), body_of(encode_frame(resp::Blob{{9, 9}, 1}))};
  // A fixed seed makes each run damage the same bodies. No result is checked, since a damaged body
  // may still decode; the test fails only if a decoder crashes or throws.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    auto body = seeds[rng() % seeds.size()];
    switch (rng() % 3) {
      case 0: body[rng() % body.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: body.resize(rng() % body.size()); break;
      case 2: body.push_back(static_cast<uint8_t>(rng())); break;
    }
    // The cut may have left an empty body, and a remainder by zero is undefined. The first 16
    // bytes hold the index and leading fields, so 0xFF there tends to produce huge values.
    if (!body.empty() && rng() % 4 == 0) body[rng() % std::min<size_t>(body.size(), 16)] = 0xFF;
    (void)decode_req(body);
    (void)decode_resp(body);
  }
}

TEST(WireErrors, DisplayTexts) {
  EXPECT_EQ(frame_too_large(67112961).message(), "frame too large: 67112961 bytes (max 67112960)");
  EXPECT_EQ(crc_mismatch(0xab, 0x1234).message(), "blob crc mismatch: got 000000ab, want 00001234");
  EXPECT_EQ(fenced_error(7).message(), "fenced: writer epoch below the PG floor 7");
  EXPECT_EQ(server_error("x").message(), "server: x");
  EXPECT_EQ(WireError(WireErrorKind::UnexpectedResponse).message(), "unexpected response");
  // The standard check value of CRC-32C over the digits 1 to 9; plain CRC-32 gives 0xCBF43926.
  EXPECT_EQ(blob_crc(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xE3069283u);
}

}  // namespace
}  // namespace kovra::obj_wire
