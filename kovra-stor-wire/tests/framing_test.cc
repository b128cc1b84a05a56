/*
 * Pins the wire format and the behaviour of the frame decoder. The golden tests compare encoded
 * frames with literal bytes and header sizes, so a change in field order or width shows up even
 * when encode and decode still agree with each other. The other tests push bytes through an
 * InputBuffer and check what comes out, what error is given, and how many bytes are left, since
 * the caller's next decode starts there.
 */
#include "kovra/stor_wire/framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "test_messages.h"

namespace kovra::stor_wire {
namespace {

using testing::block_bytes;
using testing::uuid_of;

// Reads whitespace-separated hex bytes; a run of spaces counts as one separator, so literals can
// be grouped by field.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string byte;
  while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void.
std::vector<uint8_t> frame_bytes(const Message& m) {
  auto f = framing::encode(m);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f->contiguous();
}

uint32_t header_len(const Message& m) {
  auto f = framing::encode(m);
  EXPECT_TRUE(f.has_value());
  // The head begins with the two u32 length words, T and H; the rest of it is the header.
  return static_cast<uint32_t>(f->head.size() - 8);
}

std::vector<uint8_t> u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(FramingGolden, PingIsTwelveBytes) {
  // T = 8 counts the H word and the header, and H = 4 is the variant index alone, here 3. The T
  // word itself brings the frame to 12 bytes.
  EXPECT_EQ(frame_bytes(Ping{}), hex("08 00 00 00 04 00 00 00 03 00 00 00"));
}

TEST(FramingGolden, HelloCarriesUuidsWithLengthPrefix) {
  Hello h{2, uuid_of(0x10), uuid_of(0x80)};
  auto bytes = frame_bytes(h);
  ASSERT_EQ(bytes.size(), 64u);
  // H is 4 for the variant index, 4 for the version and 2 * (8 + 16) for the UUIDs, which makes
  // 56; T adds the 4 bytes of H, and the frame another 4 for T.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), hex("3c 00 00 00 38 00 00 00"));  // T 60, H 56
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 16), hex("00 00 00 00 02 00 00 00"));
  // A UUID is preceded by its length as a u64, so 0x10 is 16 and the raw bytes start at offset 24.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 16, bytes.begin() + 24), hex("10 00 00 00 00 00 00 00"));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 24, h.agent_id.bytes().data(), 16));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 40, bytes.begin() + 48), hex("10 00 00 00 00 00 00 00"));
  EXPECT_EQ(0, std::memcmp(bytes.data() + 48, h.session_uuid.bytes().data(), 16));
}

TEST(FramingGolden, ChunkOpenedGeometry) {
  auto bytes = frame_bytes(ChunkOpened{1, SessionId{0}, ChunkGeom::standard()});
  // H = 0x24 = 36: index 4, request 8, session 4, then 20 bytes of geometry. In the literal's
  // grouping those are 4096, 16384, 64 and a u64 of 1048576.
  EXPECT_EQ(bytes, hex("28 00 00 00 24 00 00 00"
                       " 06 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00"
                       " 00 10 00 00  00 40 00 00  40 00 00 00  00 00 10 00 00 00 00 00"));
}

TEST(FramingGolden, HelloAckWithWildcardRepairAddress) {
  auto addr = SocketAddr::parse("0.0.0.0:50057");
  ASSERT_TRUE(addr);
  auto bytes = frame_bytes(HelloAck{2, *addr});
  // The port is little-endian like the other integers, not in network order: 50057 is 0xc389 and
  // is sent as 89 c3. The zero word before the address selects IPv4.
  EXPECT_EQ(bytes, hex("16 00 00 00 12 00 00 00  01 00 00 00  02 00 00 00  00 00 00 00  00 00 00 00  89 c3"));
}

// Header sizes of the size table: every variant, the variable parts exercised.
TEST(FramingGolden, HeaderSizes) {
  SocketAddr v4 = SocketAddr::v4({1, 2, 3, 4}, 5);
  SocketAddr v6 = SocketAddr::v6({}, 5);
  // Two dependencies add 2 * 8 = 16 bytes, the "+ 16" in the sums below; the list's own u64 count
  // is already part of the fixed size.
  std::vector<JobId> d2{JobId{1}, JobId{2}};
  struct Case {
    Message m;
    uint32_t h;
  };
  // Sums start with the fixed part and then add what varies. A text costs 8 bytes of length plus
  // its characters, an absent option costs 1 byte, and an error costs 4 for its kind plus its
  // fields: bad_request("abc") is 4 + 8 + 3 = 15. The two block contexts in Write are 9 bytes
  // without encryption and 9 + 28 = 37 with it, 12 for the nonce and 16 for the tag.
  std::vector<Case> cases = {
      {Hello{}, 56},
      {HelloAck{2, v4}, 18},
      {HelloAck{2, v6}, 30},
      {VersionMismatch{}, 8},
      {Pong{}, 4},
      {OpenChunk{}, 58},
      {ChunkOpened{}, 36},
      {ChunkFenced{1, WireError::fenced(FenceReason::StaleEpoch, 1, 2)}, 12 + 24},
      {ChunkFenced{1, WireError::not_open()}, 12 + 4},
      {ChunkFenced{1, WireError::bad_request("abc")}, 12 + 12 + 3},
      {ChunkFenced{1, WireError::dep_gated(JobId{4})}, 12 + 12},
      {CloseChunk{}, 8},
      {CloseChunkAck{}, 8},
      {ExtentVersionsPlease{}, 8 + 1},
      {ExtentVersionsPlease{SessionId{}, {true}}, 8 + 2},
      {ExtentVersions{SessionId{}, {1, 2}, {1, 2}, {1, 2}}, 32 + 8 * 6 + 5},
      {ExtentVersions{SessionId{}, {}, {}, {}, {std::string("ab")}}, 32 + 1 + 8 + 2 + 4},
      {ExtentVersions{SessionId{}, {}, {}, {}, {std::string("ab")}, {7}, {}}, 32 + 1 + 8 + 2 + 9 + 1 + 1 + 1},
      {Write{SessionId{}, JobId{}, d2, 0, {BlockCtx{}, BlockCtx{1, EncCtx{}}}, {}}, 40 + 16 + 9 + 37},
      {WriteUnwritten{}, 40},
      {WriteAck{}, 20},
      {WriteAck{SessionId{}, JobId{}, std::unexpected(WireError::io("xy"))}, 20 + 14},
      {Flush{}, 50},
      {Flush{SessionId{}, JobId{}, d2, 0, 0, 0, uuid_of(1), 3}, 48 + 16 + 25 + 5},
      {FlushAck{}, 20},
      {Barrier{SessionId{}, JobId{}, d2}, 24 + 16},
      {BarrierAck{}, 20},
      {Read{SessionId{}, JobId{}, d2, 0, 0}, 36 + 16},
      {ReadAck{SessionId{}, JobId{}, std::vector<ReadCtx>{ReadCtx::empty(), ReadCtx::plain(1), ReadCtx::encrypted({})}, {}},
       20 + 8 + 4 + 12 + 32},
      {ReadAck{SessionId{}, JobId{}, std::unexpected(WireError::not_open()), {}}, 20 + 4},
      {ExtentClose{}, 20},
      {ExtentFlush{}, 36},
      {ExtentRepair{SessionId{}, ReconId{}, 0, v4}, 30},
      {ExtentRepair{SessionId{}, ReconId{}, 0, v6}, 42},
      {ExtentReopen{}, 20},
      {ReconAck{}, 20},
      {RepairReadRequest{}, 32},
      {RepairReadResponse{{}, 0, 0, 0, {1, 2}, {1, 2}, {BlockCtx{}, BlockCtx{}}, {}, {}}, 4 + 4 + 20 + 8 + 8 + 8 + 16 + 8 + 18 + 1},
      {RepairReadResponse{std::unexpected(WireError::bad_request("open: x")), 0, 0, 0, {}, {}, {}, {}, {}},
       4 + 4 + 12 + 7 + 20 + 24 + 1},
      {ExtentLiveClose{SessionId{}, JobId{}, d2, 0}, 28 + 16},
      {ExtentLiveFlushClose{SessionId{}, JobId{}, d2, 0, 0, 0}, 44 + 16},
      {ExtentLiveRepair{SessionId{}, JobId{}, d2, 0, v4}, 38 + 16},
      {ExtentLiveRepair{SessionId{}, JobId{}, d2, 0, v6}, 50 + 16},
      {ExtentLiveReopen{}, 28},
      {ExtentLiveNoOp{SessionId{}, JobId{}, d2}, 24 + 16},
      {ExtentLiveAck{}, 20},
      {ErrorReport{SessionId{}, JobId{}, WireError::fenced(FenceReason::StaleGeneration, 1, 1)}, 16 + 24},
      {CheckpointDrop{}, 4 + 2 * (8 + 16)},
      {CheckpointDropAck{}, 4 + 4},
      {CheckpointDropAck{std::unexpected(WireError::bad_request("held"))}, 4 + 4 + 4 + 8 + 4},
      {CheckpointDropIf{}, 4 + 2 * (8 + 16) + 8},
      {CheckpointDropIfAck{}, 4 + 4 + 8 + 8},
      {CheckpointDropIfAck{std::unexpected(WireError::bad_request("held")), 0, 0}, 4 + 4 + 4 + 8 + 4 + 8 + 8},
      {CheckpointDropIfTake{}, 4 + 2 * (8 + 16) + 1},
      {CheckpointDropIfTake{{}, {}, TakeId::flush(1, 2)}, 4 + 2 * (8 + 16) + 1 + 4 + 8 + 8},
      {CheckpointDropIfTakeAck{}, 4 + 4 + 1 + 8 + 1},
      {CheckpointDropIfTakeAck{{}, TakeId::node(7), 5, 9}, 4 + 4 + 1 + 20 + 8 + 1 + 8},
      {RepairVersionsRequest{}, 4 + 8 + 16 + 1},
      {RepairVersionsRequest{{}, kovra::Uuid{}}, 4 + 8 + 16 + 1 + 8 + 16},
      {RepairVersionsResponse{{}, {1, 2}, {3, 4}, std::nullopt}, 4 + 4 + 2 * (8 + 16) + 1},
      {RepairVersionsResponse{{}, {}, {}, 7}, 4 + 4 + 2 * 8 + 1 + 8},
      {RepairVersionsResponse{std::unexpected(WireError::bad_request("gone")), {}, {}, std::nullopt},
       4 + 4 + 4 + 8 + 4 + 2 * 8 + 1},
  };
  // EXPECT lets the loop go on, so one run reports each size that differs, with the message that
  // caused it.
  for (const auto& c : cases) EXPECT_EQ(header_len(c.m), c.h) << c.m.debug_string();
}

TEST(FramingGolden, FlushSizes) {
  EXPECT_EQ(header_len(Flush{}), 50u);
  // Both options are present here: 48 fixed bytes, 1 + 8 + 16 for the UUID and 1 + 4 for the
  // number give 78. Left out, they cost one tag byte each, hence 50 above.
  EXPECT_EQ(header_len(Flush{SessionId{}, JobId{}, {}, 1, 2, 3, uuid_of(4), 64}), 78u);
}

TEST(FramingGolden, OneBlockWriteSharesItsData) {
  Write w{SessionId{0}, JobId{1}, {}, 0, {BlockCtx{123, std::nullopt}}, block_bytes(1, 3)};
  auto f = framing::encode(w);
  ASSERT_TRUE(f);
  // The two length words, then 40 fixed bytes and a 9-byte block context.
  EXPECT_EQ(f->head.size(), 8u + 49u);
  EXPECT_EQ(f->data.size(), 4096u);
  // The tail must be the message's own storage and not a copy of it; contiguous() is the path that
  // copies.
  EXPECT_TRUE(f->data.shares_storage_with(w.data));
  // T = 0x1035 = 4149, which is 4 + 49 + 4096; H = 0x31 = 49.
  EXPECT_EQ(std::vector<uint8_t>(f->head.begin(), f->head.begin() + 8), hex("35 10 00 00 31 00 00 00"));
}

TEST(Framing, EveryVariantRoundTrips) {
  auto all = testing::every_variant();
  // Together with the index check in the loop, this proves that the list holds each variant once
  // and in wire order, which other tests rely on when they pick a message by index.
  ASSERT_EQ(all.size(), kMessageVariants);
  for (uint32_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].index(), i);
    InputBuffer in;
    auto bytes = frame_bytes(all[i]);
    in.append(bytes.data(), bytes.size());
    auto out = framing::decode(in);
    ASSERT_TRUE(out.has_value()) << all[i].name() << ": " << out.error().message();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ(**out, all[i]) << all[i].debug_string() << "\n" << (*out)->debug_string();
    // Decoding has to use up the frame exactly, since leftover bytes would be read as the next
    // frame's length.
    EXPECT_TRUE(in.empty());
  }
}

TEST(Framing, OneAndAHalfFramesLeaveExactlyTheHalf) {
  auto first = frame_bytes(testing::every_variant()[12]);  // a Write with a tail
  auto second = frame_bytes(Flush{SessionId{1}, JobId{2}, {}, 3, 4, 5, uuid_of(6), std::nullopt});
  std::vector<uint8_t> stream = first;
  // The second frame is 8 + 74 = 82 bytes, so the half is 41: enough for its length word, which
  // means decode gets past the first size check and stops because the body is incomplete.
  size_t half = second.size() / 2;
  stream.insert(stream.end(), second.begin(), second.begin() + half);

  InputBuffer in;
  in.append(stream.data(), stream.size());
  auto one = framing::decode(in);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_TRUE((*one)->is<Write>());
  // The frame after the first must be left untouched, and the empty result that follows must not
  // consume it either, or the remaining bytes could not complete it.
  ASSERT_EQ(in.size(), half);
  EXPECT_EQ(0, std::memcmp(in.view().data(), second.data(), half));
  auto none = framing::decode(in);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  in.append(second.data() + half, second.size() - half);
  auto two = framing::decode(in);
  ASSERT_TRUE(two && two->has_value());
  EXPECT_TRUE((*two)->is<Flush>());
  EXPECT_TRUE(in.empty());
}

TEST(Framing, ByteByByteArrivalDecodesOnTheLastByte) {
  auto bytes = frame_bytes(testing::every_variant()[20]);
  InputBuffer in;
  for (size_t i = 0; i < bytes.size(); ++i) {
    in.append(&bytes[i], 1);
    auto r = framing::decode(in);
    // A partial frame is an empty optional and not an error, both before the length word is
    // complete and after.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), i + 1 == bytes.size());
  }
}

TEST(Framing, DataTailIsASliceOfTheReceivedBytes) {
  auto bytes = frame_bytes(testing::every_variant()[12]);
  InputBuffer in(1 << 16);
  in.append(bytes.data(), bytes.size());
  auto r = framing::decode(in);
  ASSERT_TRUE(r && r->has_value());
  Bytes tail = (*r)->data();
  EXPECT_EQ(tail.size(), 2 * 4096u);
  // Appending more bytes must not disturb the handed-out tail.
  std::vector<uint8_t> junk(1 << 17, 0xee);
  in.append(junk.data(), junk.size());
  EXPECT_EQ(tail, testing::block_bytes(2, 1));
}

TEST(Framing, OversizedLengthFailsAfterFourBytes) {
  InputBuffer in;
  // The length word is sent alone: the refusal has to come from T itself, without waiting for a
  // body.
  auto t = u32le(framing::kMaxFrame + 1);
  in.append(t.data(), t.size());
  auto r = framing::decode(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameErrorKind::TooLarge);
  EXPECT_EQ(r.error().message(), "frame too large: 104857601 bytes");
  EXPECT_EQ(in.size(), 4u);  // nothing consumed
}

TEST(Framing, LargestFrameIsAccepted) {
  // Ping with a tail that brings T to exactly the limit; the tail's bytes are never looked at.
  InputBuffer in;
  // T does not count its own four bytes, so the whole frame is 4 more than the limit.
  uint8_t* p = in.prepare(4 + size_t{framing::kMaxFrame});
  auto t = u32le(framing::kMaxFrame);
  // H = 4 covers just the variant index, which leaves a tail of T - 8 = 104857592 bytes. Ping has
  // no data member, so set_data drops it.
  auto h = u32le(4);
  auto idx = u32le(3);
  std::memcpy(p, t.data(), 4);
  std::memcpy(p + 4, h.data(), 4);
  std::memcpy(p + 8, idx.data(), 4);
  in.commit(4 + size_t{framing::kMaxFrame});
  auto r = framing::decode(in);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->is<Ping>());
  EXPECT_TRUE(in.empty());
}

TEST(Framing, EncodeRefusesOversizedFrames) {
  Write w;
  // Left uninitialised on purpose, as encode refuses on the size before it looks at the contents.
  // Bytes takes the shared pointer along with the address and length.
  std::shared_ptr<uint8_t[]> big = std::make_shared_for_overwrite<uint8_t[]>(framing::kMaxFrame);
  w.data = Bytes(big, big.get(), framing::kMaxFrame);
  auto r = framing::encode(w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameErrorKind::TooLarge);
  // The limit of 104857600 plus 4 for the H word and 40 for the header of an empty Write. The data
  // alone would just fit, so the check must cover the whole sum.
  EXPECT_EQ(r.error().message(), "frame too large: 104857644 bytes");
}

TEST(Framing, MalformedLengths) {
  {
    InputBuffer in;
    // T = 3 cannot even hold the H word. All 7 bytes of the claimed frame are present, yet none is
    // consumed.
    auto t = u32le(3);
    in.append(t.data(), 4);
    in.append("xyz", 3);
    auto r = framing::decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FrameErrorKind::Malformed);
    EXPECT_EQ(r.error().message(), "malformed frame");
    EXPECT_EQ(in.size(), 7u);
  }
  {
    // H = T - 3: one byte more than the frame holds; the frame is consumed.
    InputBuffer in;
    auto t = u32le(8);
    auto h = u32le(5);
    in.append(t.data(), 4);
    in.append(h.data(), 4);
    in.append("abcd", 4);
    in.append("next", 4);
    auto r = framing::decode(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FrameErrorKind::Malformed);
    // The bad frame's 4 + 8 bytes are gone and only "next" remains, unlike the T errors, which
    // leave the input as it was.
    EXPECT_EQ(in.size(), 4u);
  }
}

TEST(Framing, TailOnAVariantWithoutDataIsDropped) {
  auto head = frame_bytes(Ping{});
  // T = 12 is the H word, the 4-byte index and a 4-byte tail, aa bb cc dd. The extra bytes are
  // consumed without an error and do not reach the message.
  std::vector<uint8_t> bytes = hex("0c 00 00 00 04 00 00 00 03 00 00 00 aa bb cc dd");
  InputBuffer in;
  in.append(bytes.data(), bytes.size());
  auto r = framing::decode(in);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, Message(Ping{}));
  EXPECT_TRUE((*r)->data().empty());
}

TEST(Framing, SerializeFailureConsumesTheFrame) {
  // Two frames of 12 bytes. The first has a header with nothing but index 0x23 = 35, which does
  // not decode; the second is a Ping.
  std::vector<uint8_t> bytes = hex("08 00 00 00 04 00 00 00 23 00 00 00  08 00 00 00 04 00 00 00 03 00 00 00");
  InputBuffer in;
  in.append(bytes.data(), bytes.size());
  auto r = framing::decode(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameErrorKind::Serialize);
  EXPECT_TRUE(r.error().message().starts_with("serialize: ")) << r.error().message();
  // The bad frame is taken off before its header is decoded, so the stream stays aligned and the
  // Ping behind it can still be read.
  EXPECT_EQ(in.size(), 12u);
  auto next = framing::decode(in);
  ASSERT_TRUE(next && next->has_value());
  EXPECT_TRUE((*next)->is<Ping>());
}

TEST(Framing, Ipv6ScopeIsNotCarried) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(50057);
  // Builds fe80::7, a link-local address, the kind for which a scope id normally matters.
  sa.sin6_addr.s6_addr[0] = 0xfe;
  sa.sin6_addr.s6_addr[1] = 0x80;
  sa.sin6_addr.s6_addr[15] = 7;
  sa.sin6_scope_id = 3;
  sa.sin6_flowinfo = 99;
  auto addr = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  ASSERT_TRUE(addr);
  InputBuffer in;
  auto bytes = frame_bytes(HelloAck{2, *addr});
  in.append(bytes.data(), bytes.size());
  auto r = framing::decode(in);
  ASSERT_TRUE(r && r->has_value());
  // Not initialised here: the zero scope and flow info checked below come from to_sockaddr
  // clearing the storage first.
  sockaddr_storage back;
  (*r)->get_if<HelloAck>()->repair_addr.to_sockaddr(back);
  auto* b6 = reinterpret_cast<sockaddr_in6*>(&back);
  EXPECT_EQ(b6->sin6_scope_id, 0u);
  EXPECT_EQ(b6->sin6_flowinfo, 0u);
  EXPECT_EQ(0, std::memcmp(&b6->sin6_addr, &sa.sin6_addr, 16));
  EXPECT_EQ(ntohs(b6->sin6_port), 50057);
}

TEST(Framing, SetDataOnlyTouchesTailVariants) {
  Message ping = Ping{};
  // The buffer is discarded without an error, the same path decode takes for a tail on such a
  // variant.
  ping.set_data(block_bytes(1, 1));
  EXPECT_TRUE(ping.data().empty());
  Message ack = ReadAck{};
  ack.set_data(block_bytes(1, 1));
  EXPECT_EQ(ack.data().size(), 4096u);
}

TEST(Framing, TextThatIsNotUtf8CannotBeEncoded) {
  // The bytes 0xff and 0xfe never occur in UTF-8. The failure comes from encode_header, so no
  // frame is produced and the peer is never sent text it would refuse.
  auto r = framing::encode(WriteAck{SessionId{}, JobId{}, std::unexpected(WireError::io("\xff\xfe"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FrameErrorKind::Serialize);
}

}  // namespace
}  // namespace kovra::stor_wire
