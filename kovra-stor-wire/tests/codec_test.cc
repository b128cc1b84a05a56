// Bad headers: every malformed input is refused with a serializer error, never a crash
// and never an allocation sized by an untrusted count.
#include <algorithm>
#include <gtest/gtest.h>

#include "kovra/stor_wire/framing.h"
#include "test_messages.h"

namespace kovra::stor_wire {
namespace {

struct Builder {
  std::vector<uint8_t> b;
  Builder& u8(uint8_t v) { b.push_back(v); return *this; }
  Builder& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
  Builder& u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(uint8_t(v >> (8 * i))); return *this; }
  Builder& u64(uint64_t v) { for (int i = 0; i < 8; ++i) u8(uint8_t(v >> (8 * i))); return *this; }
  Builder& uuid(uint64_t len = 16) { u64(len); for (int i = 0; i < 16; ++i) u8(uint8_t(i)); return *this; }
  Builder& text(std::string_view s) { u64(s.size()); for (char c : s) u8(uint8_t(c)); return *this; }
};

TEST(Codec, BadHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> header;
    const char* needle;  // part of the error text
  };
  std::vector<Case> cases = {
      {"empty header", {}, "end of header"},
      {"variant 43", Builder().u32(43).b, "variant index 43"},
      {"TakeId kind 4", Builder().u32(39).uuid().uuid().u8(1).u32(4).u64(0).u64(0).b, "TakeId"},
      {"variant u32 max", Builder().u32(0xffffffff).b, "variant index"},
      {"bool byte 2", Builder().u32(5).u64(1).uuid().u32(0).u64(1).u64(1).u8(2).u8(0).b, "bool"},
      {"uuid length 15", Builder().u32(0).u32(2).uuid(15).uuid().b, "UUID length 15"},
      {"uuid length 17", Builder().u32(26).uuid(17).u32(0).b, "UUID length 17"},
      {"option tag 2", Builder().u32(15).u32(0).u64(0).u64(0).u64(0).u64(0).u64(0).u8(2).b, "option tag 2"},
      {"WireError index 7", Builder().u32(7).u64(1).u32(7).b, "WireError"},
      {"FenceReason 3", Builder().u32(7).u64(1).u32(0).u32(3).u64(0).u64(0).b, "FenceReason"},
      {"ReadCtx 3", Builder().u32(20).u32(0).u64(0).u32(0).u64(1).u32(3).b, "ReadCtx"},
      {"socket kind 2", Builder().u32(1).u32(2).u32(2).u32(0).u16(1).b, "socket address"},
      {"result tag 2", Builder().u32(14).u32(0).u64(0).u32(2).b, "result"},
      {"text not UTF-8", Builder().u32(14).u32(0).u64(0).u32(1).u32(4).text("\xc3\x28").b, "UTF-8"},
      {"text past the end", Builder().u32(14).u32(0).u64(0).u32(1).u32(4).u64(1000).u8('a').b, "end of header"},
      {"forged list count", Builder().u32(11).u32(0).u64(uint64_t{1} << 60).u64(1).b, "end of header"},
      {"forged ctx count", Builder().u32(12).u32(0).u64(0).u64(0).u64(0).u64(~uint64_t{0}).b, "end of header"},
      {"truncated ipv6", Builder().u32(1).u32(2).u32(1).u64(0).b, "end of header"},
  };
  for (const auto& c : cases) {
    auto r = decode_header(c.header);
    ASSERT_FALSE(r.has_value()) << c.what << " decoded as " << r->debug_string();
    EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.what << ": " << r.error();
  }
}

// The encoded size of a trailing field: its option tag, and its value when it has one.
size_t trailing_size(const Trailing<std::string>& t) { return t.value ? 1 + 8 + t.value->size() : 1; }
size_t trailing_size(const Trailing<uint64_t>& t) { return t.value ? 1 + 8 : 1; }
size_t trailing_size(const Trailing<bool>& t) { return t.value ? 1 + 1 : 1; }

// Where the headers of earlier releases end in `m`'s encoding of `full` bytes: each trailing
// field, from the last one back, is one that an earlier release did not send.
std::vector<size_t> earlier_ends(const Message& m, size_t full) {
  std::vector<size_t> sizes;  // of the trailing fields, last first
  if (const auto* v = m.get_if<ExtentVersions>()) {
    sizes = {trailing_size(v->lost), trailing_size(v->shown_since), trailing_size(v->data_since),
             trailing_size(v->member_since), trailing_size(v->lacks)};
  } else if (const auto* r = m.get_if<RepairReadResponse>()) {
    sizes = {trailing_size(r->data_since)};
  } else if (const auto* p = m.get_if<ExtentVersionsPlease>()) {
    sizes = {trailing_size(p->none_holds)};
  }
  std::vector<size_t> ends;
  for (size_t s : sizes) ends.push_back(full -= s);
  return ends;
}

// Every strict prefix of every variant's header is refused as truncated, but for the headers
// earlier releases send: one that ends where a trailing field begins reads as that field, and
// every one after it, left out.
TEST(Codec, EveryTruncationIsRefused) {
  for (const auto& m : testing::every_variant()) {
    auto full = encode_header(m);
    ASSERT_TRUE(full);
    const auto earlier = earlier_ends(m, full->size());
    for (size_t n = 0; n < full->size(); ++n) {
      auto r = decode_header(std::span(full->data(), n));
      if (std::find(earlier.begin(), earlier.end(), n) == earlier.end()) {
        EXPECT_FALSE(r.has_value()) << m.name() << " cut at " << n;
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      if (const auto* got = r->get_if<ExtentVersions>()) {
        EXPECT_EQ(got->flushes, m.get_if<ExtentVersions>()->flushes);
        EXPECT_FALSE(got->lost.value) << "a field an earlier release does not send reads as left out";
        if (n == earlier.back()) {
          EXPECT_FALSE(got->lacks.value) << "an earlier release's answer is a replica that holds the chunk";
        }
      } else if (const auto* please = r->get_if<ExtentVersionsPlease>()) {
        EXPECT_FALSE(please->none_holds.value);
      } else {
        ASSERT_NE(r->get_if<RepairReadResponse>(), nullptr);
        EXPECT_FALSE(r->get_if<RepairReadResponse>()->data_since.value);
      }
    }
  }
}

// An answer that says the replica holds no copy, since when it can show it never held one, and
// since when no flush of it was made anywhere, round-trips; one from an earlier release, which
// ends before those fields, reads as a replica that holds the chunk; one of the release before,
// with `lacks` alone, as one that cannot show it never held it.
TEST(Codec, ExtentVersionsSayWhenTheReplicaHoldsNoCopy) {
  const ExtentVersions lacks{SessionId{4}, {0}, {0}, {0}, {std::string("holds no copy")}, {uint64_t{7}}, {},
                             {uint64_t{9}}, {true}};
  auto full = encode_header(Message(lacks));
  ASSERT_TRUE(full);
  auto back = decode_header(*full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, Message(lacks));
  const auto earlier = earlier_ends(Message(lacks), full->size());
  for (size_t n = 0; n < full->size(); ++n) {
    auto r = decode_header(std::span(full->data(), n));
    if (n == earlier[4]) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->get_if<ExtentVersions>()->lacks.value);
    } else if (n == earlier[3]) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get_if<ExtentVersions>()->lacks.value, "holds no copy");
      EXPECT_FALSE(r->get_if<ExtentVersions>()->member_since.value);
    } else if (n == earlier[2] || n == earlier[1]) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get_if<ExtentVersions>()->member_since.value, 7u);
      EXPECT_FALSE(r->get_if<ExtentVersions>()->shown_since.value);
    } else if (n == earlier[0]) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get_if<ExtentVersions>()->shown_since.value, 9u);
      EXPECT_FALSE(r->get_if<ExtentVersions>()->lost.value) << "the release before says nothing of a lost copy";
    } else {
      EXPECT_FALSE(r) << "cut at " << n;
    }
  }
}

TEST(Codec, TrailingHeaderBytesAreIgnored) {
  auto h = Builder().u32(3).u32(99).u8(1).b;
  auto r = decode_header(h);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<Ping>());
}

TEST(Codec, WireErrorTexts) {
  EXPECT_EQ(WireError::fenced(FenceReason::StaleEpoch, 5, 2).to_string(), "fenced (StaleEpoch): current generation=5, epoch=2");
  EXPECT_EQ(WireError::not_open().to_string(), "session not open");
  EXPECT_EQ(WireError::out_of_bounds().to_string(), "block range out of bounds");
  EXPECT_EQ(WireError::corruption("x").to_string(), "integrity error: x");
  EXPECT_EQ(WireError::io("x").to_string(), "io error: x");
  EXPECT_EQ(WireError::bad_request("x").to_string(), "bad request: x");
  EXPECT_EQ(WireError::dep_gated(JobId{42}).to_string(), "dependency not satisfied: job 42");
}

TEST(Codec, DebugRendering) {
  EXPECT_EQ(Message(Ping{}).debug_string(), "Ping");
  EXPECT_EQ(Message(CloseChunk{SessionId{3}}).debug_string(), "CloseChunk { session: SessionId(3) }");
  EXPECT_EQ(Message(ChunkFenced{1, WireError::fenced(FenceReason::StaleGeneration, 5, 1)}).debug_string(),
            "ChunkFenced { req: 1, error: Fenced { reason: StaleGeneration, current_generation: 5, current_epoch: 1 } }");
  EXPECT_EQ(Message(WriteAck{SessionId{1}, JobId{2}, std::unexpected(WireError::dep_gated(JobId{7}))}).debug_string(),
            "WriteAck { session: SessionId(1), job: JobId(2), result: Err(DepGated(JobId(7))) }");
  auto w = testing::every_variant()[12].debug_string();
  EXPECT_NE(w.find("data: <8192 bytes>"), std::string::npos) << w;
}

TEST(SocketAddrText, ParsesNumericForms) {
  EXPECT_EQ(SocketAddr::parse("0.0.0.0:50057")->to_string(), "0.0.0.0:50057");
  EXPECT_EQ(SocketAddr::parse("[::1]:7")->to_string(), "[::1]:7");
  EXPECT_TRUE(SocketAddr::parse("[::]:7")->is_unspecified());
  EXPECT_FALSE(SocketAddr::parse("localhost:7"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:70000"));
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4"));
}

}  // namespace
}  // namespace kovra::stor_wire
