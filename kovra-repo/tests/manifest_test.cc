// The manifest's exact bytes, the strict reader and the object key layout.
#include "kovra/repo/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::repo {
namespace {

// Pins how a Manifest becomes JSON, how that JSON is read back, and how scopes, digests and backup
// ids turn into object keys. two_entries supplies the sample for both the golden text and the
// round trip, so changing it means changing the expected text too. The refusal table builds most
// inputs with a small helper that appends a chunks member, and it compares mostly exact error
// texts, so rewording a parser message breaks it.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Covers both codecs and a gap in idx. At this chunk_size a logical_size of 4294967296 spans 256
// chunks, so idx 300 lies past the end; to_json and from_json accept it all the same.
Manifest two_entries() {
  Manifest m;
  m.chunk_size = 16777216;
  m.logical_size = 4294967296;
  m.created_at = "2026-12-13T18:00:00Z";
  m.chunks = {{3, kDigestA, 16777216, 1048576, Codec::Zstd}, {300, kDigestB, 4096, 4096, Codec::Raw}};
  return m;
}

TEST(ManifestToJson, WritesTheGoldenBytes) {
  // Fixes member order, two-space indentation and the absence of a newline after the last brace.
  // source is unset in the sample, so the member is left out instead of being written as null.
  const std::string golden =
      "{\n"
      "  \"version\": 1,\n"
      "  \"chunk_size\": 16777216,\n"
      "  \"logical_size\": 4294967296,\n"
      "  \"created_at\": \"2026-12-13T18:00:00Z\",\n"
      "  \"chunks\": [\n"
      "    {\n"
      "      \"idx\": 3,\n"
      "      \"digest\": \"" + kDigestA + "\",\n"
      "      \"raw_len\": 16777216,\n"
      "      \"stored_len\": 1048576,\n"
      "      \"codec\": \"zstd\"\n"
      "    },\n"
      "    {\n"
      "      \"idx\": 300,\n"
      "      \"digest\": \"" + kDigestB + "\",\n"
      "      \"raw_len\": 4096,\n"
      "      \"stored_len\": 4096,\n"
      "      \"codec\": \"raw\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(two_entries().to_json(), golden);
}

TEST(ManifestToJson, EmptyChunksSourceAndEscapes) {
  Manifest m;
  m.chunk_size = 16777216;
  m.logical_size = 0;
  // Tab and newline take the short escapes, other control characters such as 0x07 get the
  // four-digit form, and the two bytes of U+00E9 pass through unescaped.
  m.created_at = "quote \" slash \\ tab \t nl \n bell \x07 \xC3\xA9";
  m.source = "tmpl/\x1f";
  EXPECT_EQ(m.to_json(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"chunk_size\": 16777216,\n"
            "  \"logical_size\": 0,\n"
            "  \"created_at\": \"quote \\\" slash \\\\ tab \\t nl \\n bell \\u0007 \xC3\xA9\",\n"
            "  \"source\": \"tmpl/\\u001f\",\n"
            "  \"chunks\": []\n"
            "}");
  // A text that is not UTF-8 is still written as a document that reads back.
  m.created_at = "bad \xFF";
  // The byte 0xFF is written as U+FFFD, which is EF BF BD in UTF-8, so the round trip is lossy for
  // such a text.
  auto back = Manifest::from_json(m.to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->created_at, "bad \xEF\xBF\xBD");
}

TEST(ManifestFromJson, RoundTripsAndReadsLooseForms) {
  Manifest m = two_entries();
  auto back = Manifest::from_json(m.to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // Any member order, unknown members (dropped), a null source, compact form.
  auto loose = Manifest::from_json(
      R"({"chunks":[{"codec":"raw","stored_len":1,"raw_len":1,"digest":"d","idx":0,"extra":{"idx":1,"idx":2}}],)"
      R"("source":null,"zzz":[1,{"a":1,"a":2}],"created_at":"t","logical_size":18446744073709551615,)"
      R"("chunk_size":1,"version":1})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->source, std::nullopt);
  // 2^64 - 1 has to come back exactly; going through a double would round it up to 2^64.
  EXPECT_EQ(loose->logical_size, 18446744073709551615ull);
  ASSERT_EQ(loose->chunks.size(), 1u);
  // The two idx members inside the unknown extra object must neither reach this entry nor count as
  // duplicates, so idx stays 0.
  EXPECT_EQ(loose->chunks[0], (ChunkEntry{0, "d", 1, 1, Codec::Raw}));
  EXPECT_EQ(loose->to_json().find("zzz"), std::string::npos);

  auto sourced = Manifest::from_json(
      R"({"version":1,"chunk_size":4096,"logical_size":0,"created_at":"","source":"tmpl","chunks":[]})");
  ASSERT_TRUE(sourced);
  EXPECT_EQ(sourced->source, "tmpl");
  EXPECT_TRUE(sourced->chunks.empty());
  // Order, uniqueness and bounds of entries are the readers' business.
  auto repeated = Manifest::from_json(
      R"({"version":1,"chunk_size":1,"logical_size":0,"created_at":"","chunks":[)"
      R"({"idx":5,"digest":"x","raw_len":9,"stored_len":9,"codec":"raw"},)"
      R"({"idx":5,"digest":"y","raw_len":9,"stored_len":9,"codec":"raw"}]})");
  ASSERT_TRUE(repeated);
  // Both entries with idx 5 survive, even with raw_len 9 against chunk_size 1. Code that uses a
  // parsed manifest gets bounds from check_readable and one entry per idx from ChunkIndex::build.
  EXPECT_EQ(repeated->chunks.size(), 2u);
}

// Joins top-level members and one chunk entry into a document with chunks placed last; an empty
// entry gives an empty array. The default entry is valid, so a case that alters the members fails
// for that reason alone.
std::string with(std::string_view members, std::string_view entry = R"({"idx":0,"digest":"d","raw_len":1,"stored_len":1,"codec":"zstd"})") {
  std::string chunks = entry.empty() ? "[]" : "[" + std::string(entry) + "]";
  return "{" + std::string(members) + (members.empty() ? "" : ",") + "\"chunks\":" + chunks + "}";
}

TEST(ManifestFromJson, RefusesMalformedInputWithProtocolErrors) {
  // Complete except for chunks, which with() adds. Cases append a member to it to provoke a
  // duplicate or a wrongly typed source.
  const std::string base = R"("version":1,"chunk_size":16777216,"logical_size":0,"created_at":"t")";
  struct Case {
    std::string input;
    std::string message;  // exact, or a prefix when ending in "..."
  };
  // The integer cases sit just outside u32: 4294967296 is 2^32, and -1 is below zero. The case
  // with version 2 and chunk_size 0 settles precedence, because the version is reported and the
  // zero is not.
  const Case cases[] = {
      {R"({"version":1,"chunk_size":1,"logical_size":0,"created_at":"t"})", "manifest is not valid JSON: missing field `chunks`"},
      {with(R"("chunk_size":1,"logical_size":0,"created_at":"t")"), "manifest is not valid JSON: missing field `version`"},
      {with(base, R"({"idx":0,"raw_len":1,"stored_len":1,"codec":"raw"})"),
       "manifest is not valid JSON: missing field `digest`"},
      {with(base + R"(,"version":1)"), "manifest is not valid JSON: duplicate field `version`"},
      {with(base, R"({"idx":0,"idx":1,"digest":"d","raw_len":1,"stored_len":1,"codec":"raw"})"),
       "manifest is not valid JSON: duplicate field `idx`"},
      {with(base, R"({"idx":0,"digest":"d","raw_len":1,"stored_len":1,"codec":"lz4"})"),
       "manifest is not valid JSON: unknown variant `lz4`, expected `zstd` or `raw`"},
      {with(R"("version":4294967296,"chunk_size":1,"logical_size":0,"created_at":"t")"),
       "manifest is not valid JSON: invalid value: integer `4294967296`, expected u32"},
      {with(base, R"({"idx":0,"digest":"d","raw_len":-1,"stored_len":1,"codec":"raw"})"),
       "manifest is not valid JSON: invalid value: integer `-1`, expected u32"},
      {with(R"("version":"1","chunk_size":1,"logical_size":0,"created_at":"t")"),
       "manifest is not valid JSON: invalid type: string \"1\", expected u32"},
      {with(R"("version":1,"chunk_size":1.5,"logical_size":0,"created_at":"t")"),
       "manifest is not valid JSON: invalid type: floating point `1.5`, expected u64"},
      {with(base + R"(,"source":7)"), "manifest is not valid JSON: invalid type: integer `7`, expected a string"},
      {R"([1,2])", "manifest is not valid JSON: invalid type: sequence, expected a manifest"},
      {with(base, "3"), "manifest is not valid JSON: invalid type: integer `3`, expected a chunk entry"},
      {"", "manifest is not valid JSON: ..."},
      {"{\"version\":1,", "manifest is not valid JSON: ..."},
      {with(base) + " trailing", "manifest is not valid JSON: ..."},
      {with(base + ",\"created_at\":\"\xFF\""), "manifest is not valid JSON: ..."},
      {with(R"("version":2,"chunk_size":1,"logical_size":0,"created_at":"t")"),
       "manifest version 2 is not supported (this build reads version 1)"},
      {with(R"("version":2,"chunk_size":0,"logical_size":0,"created_at":"t")"),
       "manifest version 2 is not supported (this build reads version 1)"},
      {with(R"("version":1,"chunk_size":0,"logical_size":0,"created_at":"t")"), "manifest declares chunk_size 0"},
  };
  for (const auto& c : cases) {
    auto r = Manifest::from_json(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().kind(), RepoErrorKind::Protocol) << c.input;
    // These cases leave the parser's own reason open: the three dots are cut off to get the
    // prefix, and the size check then requires some text after it.
    if (c.message.ends_with("...")) {
      std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
      EXPECT_GT(r.error().text().size(), prefix.size()) << c.input;
    } else {
      EXPECT_EQ(r.error().text(), c.message) << c.input;
    }
    EXPECT_EQ(r.error().message(), "repository protocol: " + r.error().text());
  }
}

TEST(ManifestFromJson, DeeplyNestedUnknownMemberIsIgnoredWithoutCrashing) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = Manifest::from_json(with(R"("version":1,"chunk_size":1,"logical_size":0,"created_at":"t","x":)" + deep));
  // Unknown members are ignored however deep they nest; the parser and the tree are iterative.
  ASSERT_TRUE(r) << r.error().message();
  // chunks follows the deep member in the text, so finding its one entry shows that reading
  // resumed at the right place.
  EXPECT_EQ(r->chunks.size(), 1u);
}

TEST(RepositoryLayout, KeysUnderTheNormalisedScope) {
  // The slash is added only when absent. The key functions put their folder name straight after
  // the scope, so they need the normalised form.
  EXPECT_EQ(normalise_scope("tenant-a"), "tenant-a/");
  EXPECT_EQ(normalise_scope("tenant-a/"), "tenant-a/");
  EXPECT_EQ(manifest_key(normalise_scope("tenant-a"), "b1"), "tenant-a/manifests/b1.json");
  EXPECT_EQ(blob_key(normalise_scope("tenant-a/"), kDigestB), "tenant-a/chunks/" + kDigestB);
}

TEST(RepositoryLayout, BackupIdsThatMayBecomeKeys) {
  for (std::string id : {"b1", "nightly_2026-12-13.1", "67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e5504410b1426f9247bb680e5fe0c8"}) {
    EXPECT_TRUE(backup_id_is_key_safe(id)) << id;
  }
  // A slash would add a level to the object path, and an empty id would leave the manifest without
  // a name of its own.
  for (std::string id : {"", "a/b", "../x", "a b", "x?y", "\xC3\xA9"}) EXPECT_FALSE(backup_id_is_key_safe(id)) << id;
}

}  // namespace
}  // namespace kovra::repo
