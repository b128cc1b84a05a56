/*
 * Checks UUID parsing, printing and generation, and the chunk ids derived from a volume UUID and a
 * 32-bit index. The accepted spellings must print as the same canonical text, and malformed ones
 * must name the kind of error. Random ids are checked for their version and variant bits and for
 * repeats, while name-based ids and chunk ids are compared with fixed values, so a change in hash
 * input or byte order shows as a mismatch.
 */
#include <gtest/gtest.h>

#include <set>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"

namespace kovra {
namespace {

constexpr std::string_view kVolume = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ParsesEveryAcceptedForm) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto form : forms) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u.has_value()) << form;
    EXPECT_EQ(u->to_string(), kVolume);
    EXPECT_EQ(u->to_simple(), "67e5504410b1426f9247bb680e5fe0c8");
  }
}

TEST(Uuid, RefusesMalformedText) {
  struct Case {
    std::string_view text;
    UuidErrorKind kind;
  };
  // Length is told apart from grouping: 35 characters is a length error, while 36 characters with
  // hyphens after 9 and 3 digits is a group error. An opening brace without its partner makes 37
  // characters, again a length error.
  const Case cases[] = {
      {"", UuidErrorKind::InvalidLength},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", UuidErrorKind::InvalidLength},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", UuidErrorKind::InvalidCharacter},
      {"67e5504410b1426f9247bb680e5fe0cz", UuidErrorKind::InvalidCharacter},
      {"67e550440-10b-426f-9247-bb680e5fe0c8", UuidErrorKind::InvalidGroups},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", UuidErrorKind::InvalidLength},
      {"urn:uuix:67e55044-10b1-426f-9247-bb680e5fe0c8", UuidErrorKind::InvalidCharacter},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(u.error().kind(), c.kind) << c.text;
    EXPECT_FALSE(u.error().message().empty());
  }
}

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    // The mask keeps the top two bits of byte 8, which must be binary 10, so the byte lies between
    // 0x80 and 0xbf.
    EXPECT_EQ(u.bytes()[8] & 0xc0, 0x80);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, V5MatchesRfcExample) {
  // uuid5(NAMESPACE_DNS, "python.org") as computed by Python's uuid module.
  auto dns = Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  std::string_view name = "python.org";
  auto u = Uuid::v5(dns, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  EXPECT_EQ(u.to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(ChunkId, MatchesIndependentImplementation) {
  // Computed with Python: UUID(bytes=sha1(volume.bytes + struct.pack('<I', i)).digest()[:16], version=5).hex
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "e299b04d286a51a096df75dafdbeb3f9"},
      {1, "43a3ebd7d9b750f7ad29669a5b3f2fd5"},
      {63, "e61e6a83ab0856ebbf0b16980ec52b4a"},
      {0x01020304, "667faeb96fc85785992926931ffb93c3"},
      {0xffffffff, "01f2a9eccd75536e854b323e54f22851"},
  };
  auto volume = Uuid::parse(kVolume).value();
  // Index 0x01020304 is hashed as the bytes 04 03 02 01, so it would expose a swapped byte order
  // that index 0 cannot.
  for (auto [index, want] : cases) {
    ChunkId id = ChunkId::of(volume, index);
    EXPECT_EQ(id.to_string(), want) << index;
    EXPECT_EQ(ChunkId::parse(want).value(), id);
  }
}

}  // namespace
}  // namespace kovra
