// The strict decoder against the system's own schemas: the refusals with their exact texts, and
// what must still decode (unknown fields, packed and unpacked lists, 32-bit truncation).
#include "kovra/rpc/codec.h"

#include <string>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "kovra/net.pb.h"
#include "kovra/node.pb.h"
#include "kovra/storage.pb.h"
#include "kovra/rpc/testing/wire.h"

namespace kovra::rpc {
namespace {

using namespace kovra::rpc::testing;

// The table compares whole messages, so these two pieces must match the decoder's wording to the
// letter.
const std::string kPrefix = "failed to decode Protobuf message: ";
const std::string kUtf8 = "invalid string value: data is not UTF-8 encoded";

// Builds depth group starts of field 100 (wire type 3) followed by as many group ends (wire type
// 4). Since all groups share one field number, the ends pair up with the starts at each depth.
std::string nested_groups(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += key(100, 3);
    close = key(100, 4) + close;
  }
  return open + close;
}

// One refused input. The bytes are a std::string because they may contain NUL, and the type is a
// bare descriptor because validate walks the bytes without a message object.
struct BadInput {
  const char* name;
  const google::protobuf::Descriptor* type;
  std::string bytes;
  DecodeFault fault;
  std::string text;  // after the prefix
};

// The path in a text runs from the innermost field outwards, as in "VmSpec.name:
// NodeAssignment.vms". A fault in the key itself, such as wire type 7, names the enclosing fields
// only, since no field has been identified yet at that point.
TEST(StrictDecode, RefusesBadInputWithPathAndReason) {
  const auto* assignment = kovra::node::NodeAssignment::descriptor();
  // Some rows sit right at a boundary. Nine varint bytes carry 63 bits, so a tenth may only be 0
  // or 1, and 2 is refused. In the row where a nested field runs past its message, the declared
  // length 2 covers just the inner key and length byte; the three letters are present in the
  // buffer but outside the message, which makes it an exceeded length and not an underflow. The
  // UTF-8 rows include an overlong form (C0 80) and an encoded surrogate (ED A0 80), both invalid
  // in UTF-8.
  const BadInput table[] = {
      {"invalid UTF-8 in a nested string", assignment, len_field(7, len_field(2, "ok\xff")), DecodeFault::InvalidUtf8,
       "VmSpec.name: NodeAssignment.vms: " + kUtf8},
      {"invalid UTF-8 three levels down", assignment,
       len_field(4, len_field(9, len_field(4, len_field(6, "\xc0\x80")))), DecodeFault::InvalidUtf8,
       "RepositoryRef.secret_key: NodeRestoreSource.repository: NodeVolume.restore_from: NodeAssignment.volumes: " +
           kUtf8},
      {"invalid UTF-8 in a listed vNIC of a reply", kovra::net::ListNicsResponse::descriptor(),
       len_field(1, len_field(1, "\xed\xa0\x80")), DecodeFault::InvalidUtf8,
       "Nic.id: ListNicsResponse.nics: " + kUtf8},
      {"invalid UTF-8 in a map value", assignment, len_field(26, len_field(4, len_field(1, "k") + len_field(2, "\xff"))),
       DecodeFault::InvalidUtf8, "SystemSpec.files: NodeAssignment.system: " + kUtf8},
      {"oneof member names the oneof", kovra::node::NodeReport::descriptor(), len_field(3, len_field(1, "\xff")),
       DecodeFault::InvalidUtf8, "VmObserved.vm_id: NodeReport.kind: " + kUtf8},
      {"known field with the wrong wire type", assignment, len_field(1, "x"), DecodeFault::WrongWireType,
       "NodeAssignment.generation: invalid wire type: LengthDelimited (expected Varint)"},
      {"message field sent as varint", assignment, varint_field(7, 1), DecodeFault::WrongWireType,
       "NodeAssignment.vms: invalid wire type: Varint (expected LengthDelimited)"},
      {"packed list with a foreign wire type", kovra::storage::BackupChunkRef::descriptor(),
       key(3, 1) + std::string(8, '\0'), DecodeFault::WrongWireType,
       "BackupChunkRef.since: invalid wire type: SixtyFourBit (expected Varint)"},
      {"field number 0", assignment, std::string("\x00\x00", 2), DecodeFault::InvalidTag, "invalid tag value: 0"},
      {"wire type 6", assignment, key(1, 6), DecodeFault::InvalidWireTypeValue, "invalid wire type value: 6"},
      {"wire type 7", assignment, key(1, 7) + "\x01", DecodeFault::InvalidWireTypeValue, "invalid wire type value: 7"},
      {"wire type 7 inside a nested message", assignment, len_field(7, key(2, 7)), DecodeFault::InvalidWireTypeValue,
       "NodeAssignment.vms: invalid wire type value: 7"},
      {"key above 2^32-1", assignment, varint(1ull << 32) + "\x00", DecodeFault::InvalidKey,
       "invalid key value: 4294967296"},
      {"unknown groups nested deeper than 100", assignment, nested_groups(101), DecodeFault::RecursionLimit,
       "recursion limit reached"},
      {"truncated length", assignment, key(7, 2) + varint(5) + "\x0a\x00", DecodeFault::BufferUnderflow,
       "NodeAssignment.vms: buffer underflow"},
      {"truncated string", assignment, len_field(7, key(1, 2) + varint(9) + "abc"), DecodeFault::BufferUnderflow,
       "VmSpec.id: NodeAssignment.vms: buffer underflow"},
      {"truncated varint", assignment, key(1, 0) + "\x80", DecodeFault::InvalidVarint,
       "NodeAssignment.generation: invalid varint"},
      {"varint of eleven bytes", assignment, key(1, 0) + std::string(10, '\xff') + "\x01", DecodeFault::InvalidVarint,
       "NodeAssignment.generation: invalid varint"},
      {"tenth varint byte above 1", assignment, key(1, 0) + std::string(9, '\xff') + "\x02", DecodeFault::InvalidVarint,
       "NodeAssignment.generation: invalid varint"},
      {"nested field runs past its message", assignment, key(7, 2) + varint(2) + len_field(1, "abc"),
       DecodeFault::DelimitedLengthExceeded, "NodeAssignment.vms: delimited length exceeded"},
      {"truncated unknown fixed64", assignment, key(9, 1) + "1234", DecodeFault::BufferUnderflow, "buffer underflow"},
      {"stray end-group tag", assignment, key(9, 4), DecodeFault::UnexpectedEndGroup, "unexpected end group tag"},
      {"end-group tag of another group", assignment, key(9, 3) + key(10, 4), DecodeFault::UnexpectedEndGroup,
       "unexpected end group tag"},
      {"console frame vm_id not UTF-8", kovra::node::ConsoleFrame::descriptor(), len_field(1, "\xfe"),
       DecodeFault::InvalidUtf8, "ConsoleFrame.vm_id: " + kUtf8},
  };
  for (const BadInput& c : table) {
    // Puts the row's name into a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto r = validate(c.type, std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    // Must be an ASSERT: reading error() from a result that holds a value is undefined. A failure
    // here also ends the loop, so later rows are not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.fault);
    EXPECT_EQ(r.error().message(), kPrefix + c.text);
  }
}

TEST(StrictDecode, FailedDecodeLeavesNoPartialMessage) {
  kovra::node::NodeAssignment out;
  // The valid generation comes before the bad string, so a decoder that filled the message while
  // checking would leave 5 behind.
  std::string bytes = varint_field(1, 5) + len_field(7, len_field(2, "\xff"));
  EXPECT_FALSE(decode(bytes, out).has_value());
  EXPECT_EQ(out.generation(), 0u);
  EXPECT_EQ(out.vms_size(), 0);
}

// The accepting side of the depth limit: 100 nested groups pass here, while the table above has
// 101 refused. The known field after them shows that reading resumes at the right byte.
TEST(StrictDecode, NestingUpToTheLimitDecodes) {
  kovra::node::NodeAssignment out;
  std::string bytes = nested_groups(100) + varint_field(1, 3);
  ASSERT_TRUE(decode(bytes, out).has_value());
  EXPECT_EQ(out.generation(), 3u);
  // The two bytes are the key 08 and the value 03 of generation.
  EXPECT_EQ(out.ByteSizeLong(), 2u) << "the unknown groups are dropped";
}

TEST(StrictDecode, SkipsUnknownFieldsOfEveryWireType) {
  // Field 15 appears with wire types 0, 1, 2 and 5 and as a group. The group holds a field 1 sent
  // as a varint, which would be a wrong wire type for Nic.id; it must be skipped with its group
  // and not matched against Nic. Known fields stand on both sides of the unknown ones, so a skip
  // of the wrong length would spoil socket_path.
  std::string bytes = len_field(1, "nic-1") + varint_field(15, 7) + key(15, 1) + std::string(8, 'x') +
                      len_field(15, "whatever") + key(15, 5) + "abcd" + key(15, 3) + varint_field(1, 1) +
                      key(15, 4) + len_field(9, "/run/sock");
  auto nic = decode_as<kovra::net::Nic>(bytes);
  ASSERT_TRUE(nic.has_value()) << nic.error().message();
  EXPECT_EQ(nic->id(), "nic-1");
  EXPECT_EQ(nic->socket_path(), "/run/sock");
  EXPECT_EQ(encode(*nic), len_field(1, "nic-1") + len_field(9, "/run/sock"));
}

TEST(StrictDecode, ReadsRepeatedScalarsPackedAndUnpacked) {
  // The explicit length 3 is needed because the literal contains a NUL, at which a plain C string
  // would end.
  const std::string packed = len_field(9, std::string("\x01\x00\x01", 3));
  const std::string unpacked = varint_field(9, 1) + varint_field(9, 0) + varint_field(9, 1);
  // The third input mixes both forms; the elements are appended in wire order, giving the same
  // list.
  for (const std::string& bytes : {packed, unpacked, varint_field(9, 1) + len_field(9, std::string("\x00\x01", 2))}) {
    auto rule = decode_as<kovra::net::LbFrontendRule>(bytes);
    ASSERT_TRUE(rule.has_value()) << rule.error().message();
    ASSERT_EQ(rule->frontend_public_size(), 3);
    EXPECT_TRUE(rule->frontend_public(0));
    EXPECT_FALSE(rule->frontend_public(1));
    EXPECT_TRUE(rule->frontend_public(2));
    EXPECT_EQ(encode(*rule), packed) << "written packed";
  }
  // A packed list whose last element runs past its length.
  auto bad = decode_as<kovra::storage::BackupChunkRef>(key(3, 2) + varint(1) + "\xac\x02");
  // The declared length 1 covers only AC, whose high bit asks for another byte. The 02 exists in
  // the buffer but lies outside the list, hence an exceeded length and not an underflow.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), kPrefix + "BackupChunkRef.since: delimited length exceeded");
}

TEST(StrictDecode, KeepsLow32BitsAndLastValue) {
  // Field 3 carries bit 40 plus 4097, and dropping the upper 32 bits leaves 4097. Field 1 is sent
  // twice, first as 0 and then as 5.
  std::string bytes = varint_field(3, (1ull << 40) | 4097) + varint_field(1, 0) + varint_field(1, 5);
  auto resp = decode_as<kovra::net::SetupBorderGatewayResponse>(bytes);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->gateway_vni(), 4097u);
  EXPECT_TRUE(resp->active()) << "any non-zero varint is true, the last occurrence wins";
}

// A singular message sent twice is merged, not replaced: its repeated fields are joined in order,
// so "a" and "b" both remain. Replacement would leave one prefix.
TEST(StrictDecode, MergesRepeatedSingularMessage) {
  std::string bytes = len_field(19, len_field(1, "a")) + len_field(19, len_field(1, "b"));
  auto a = decode_as<kovra::node::NodeAssignment>(bytes);
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->border_router().pool_prefixes_size(), 2);
  EXPECT_EQ(a->border_router().pool_prefixes(1), "b");
}

TEST(Encode, NormalisesNegativeZero) {
  google::protobuf::DoubleValue v;
  // Negative zero equals zero in a comparison but has its sign bit set, so a test on the raw bits
  // would take it for a value worth writing.
  v.set_value(-0.0);
  EXPECT_EQ(encode(v), "") << "a zero is never written, whatever its sign";
  v.set_value(-1.5);
  // One key byte and the eight bytes of a double; an ordinary negative value keeps its sign and is
  // written.
  EXPECT_EQ(encode(v).size(), 9u);
  google::protobuf::FloatValue f;
  f.set_value(-0.0f);
  EXPECT_EQ(encode(f), "");
}

}  // namespace
}  // namespace kovra::rpc
