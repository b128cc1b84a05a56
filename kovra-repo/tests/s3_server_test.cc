// The client against a real signature-checking S3 server on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <thread>

#include "kovra/repo/chunker.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/reader.h"
#include "kovra/repo/s3.h"
#include "kovra/testing/s3_server.h"

namespace kovra::repo {
namespace {

using kovra::testing::S3ServerTest;

class RepoServerTest : public S3ServerTest {
 protected:
  S3Client client(RepoTarget target) {
    auto c = S3Client::create(std::move(target));
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  S3Client client() { return client(server().target()); }

  // A signed GET of a whole object, failing on any non-2xx status.
  RepoResult<std::vector<uint8_t>> get(const S3Client& c, std::string_view key) {
    auto resp = c.send("GET", c.object_path(key), "", {}, {});
    if (!resp) return std::unexpected(resp.error());
    auto ok = c.ok_or_err(std::move(*resp), "GET " + std::string(key));
    if (!ok) return std::unexpected(ok.error());
    return std::move(ok->body);
  }
};

TEST_F(RepoServerTest, SignedPutAndGetRoundTrip) {
  S3Client c = client();
  // Keys with a byte that must be encoded, dot segments that must not be
  // resolved, and an empty object. (This test server re-derives the canonical
  // path from its own decoding of the URL and so disagrees with the standard
  // encoding for reserved and non-ASCII bytes; the encoding itself is checked
  // against AWS's published vectors in s3_sign_test.)
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> objects = {
      {"plain/key", {1, 2, 3, 0, 255}},
      {"with space/t~ilde", {'x'}},
      {"dots/../kept/./as-is", {'d', 'o', 't'}},
      {"empty", {}},
  };
  for (const auto& [key, bytes] : objects) {
    auto put = c.put(key, bytes);
    ASSERT_TRUE(put) << key << ": " << put.error().message();
  }
  for (const auto& [key, bytes] : objects) {
    auto got = get(c, key);
    ASSERT_TRUE(got) << key << ": " << got.error().message();
    EXPECT_EQ(*got, bytes) << key;
  }
  // "dots/../kept" was stored under its literal key, not as "kept/...".
  auto normalised = c.send("GET", c.object_path("kept/as-is"), "", {}, {});
  ASSERT_TRUE(normalised);
  EXPECT_EQ(normalised->status, 404);
}

TEST_F(RepoServerTest, UnsignedExtraHeadersAndAQueryAreAccepted) {
  S3Client c = client();
  ASSERT_TRUE(c.put("q/one", {'1'}));
  std::vector<Header> extra = {{"x-amz-meta-kind", "blob"}, {"content-type", "application/octet-stream"}};
  std::vector<uint8_t> body = {'b'};
  auto put = c.send("PUT", c.object_path("q/two"), "", extra, body);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  auto list = c.send("GET", "/" + uri_encode(c.target().bucket, true), "list-type=2&prefix=q", {}, {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << std::string(list->body.begin(), list->body.end());
  std::string xml(list->body.begin(), list->body.end());
  EXPECT_NE(xml.find("<Key>q/one</Key>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Key>q/two</Key>"), std::string::npos) << xml;
}

TEST_F(RepoServerTest, WrongCredentialsAreRefusedWithTheStoresError) {
  RepoTarget wrong_secret = server().target();
  wrong_secret.secret_key += "x";
  auto r = client(wrong_secret).put("k", std::vector<uint8_t>(10, 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoErrorKind::Status);
  EXPECT_EQ(r.error().status(), 403);
  EXPECT_TRUE(r.error().detail().starts_with("SignatureDoesNotMatch: ")) << r.error().detail();
  EXPECT_TRUE(r.error().message().starts_with("repository PUT k (10 bytes) failed: HTTP 403 SignatureDoesNotMatch: "))
      << r.error().message();
  // Neither secret shows up in what the error says.
  EXPECT_EQ(r.error().message().find(wrong_secret.secret_key), std::string::npos);
  EXPECT_EQ(r.error().message().find(server().secret_key()), std::string::npos);
  EXPECT_FALSE(get(client(wrong_secret), "plain/key"));

  RepoTarget wrong_key = server().target();
  wrong_key.access_key = "AKIAUNKNOWNKEY000000";
  auto k = client(wrong_key).put("k", {1});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().status(), 403);
  EXPECT_TRUE(k.error().detail().starts_with("InvalidAccessKeyId")) << k.error().detail();
}

TEST_F(RepoServerTest, MissingObjectsAndBucketsAnswerWithStatusErrors) {
  S3Client c = client();
  auto resp = c.send("GET", c.object_path("no/such/key"), "", {}, {});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  auto err = c.ok_or_err(std::move(*resp), "GET no/such/key");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "repository GET no/such/key failed: HTTP 404 NoSuchKey: The specified key does not exist.");

  RepoTarget other = server().target();
  other.bucket = "no-such-bucket";
  auto put = client(other).put("k", {1});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().status(), 404);
  EXPECT_TRUE(put.error().detail().starts_with("NoSuchBucket")) << put.error().detail();
}

TEST_F(RepoServerTest, BlobsAndManifestThroughTheStore) {
  S3Client c = client();
  const std::string scope = normalise_scope("tenant-a");
  std::vector<uint8_t> compressible(1 << 20, 'k');
  std::vector<uint8_t> noise(4096);
  std::mt19937 gen(7);
  for (auto& b : noise) b = static_cast<uint8_t>(gen());

  Manifest m;
  m.chunk_size = kSliceSize;
  m.logical_size = 3 * kSliceSize;
  m.created_at = "2026-12-13T18:00:00Z";
  for (auto [idx, raw] : {std::pair{uint64_t{0}, &compressible}, std::pair{uint64_t{2}, &noise}}) {
    auto blob = encode_blob(*raw);
    ASSERT_TRUE(blob);
    ASSERT_TRUE(put_content_blob(c, scope, blob->digest, blob->stored));
    m.chunks.push_back(blob->entry(idx));
  }
  EXPECT_EQ(m.chunks[0].codec, Codec::Zstd);
  EXPECT_EQ(m.chunks[1].codec, Codec::Raw);
  const std::string key = manifest_key(scope, "b1");
  std::string json = m.to_json();
  ASSERT_TRUE(c.put(key, {json.begin(), json.end()}));

  auto fetched = get(c, key);
  ASSERT_TRUE(fetched);
  auto back = Manifest::from_json(*fetched);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  for (const ChunkEntry& e : back->chunks) {
    auto stored = get(c, blob_key(scope, e.digest));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->size(), e.stored_len);
    auto raw = decode_blob(e, *stored);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(*raw, e.idx == 0 ? compressible : noise);
  }
}

TEST_F(RepoServerTest, OneClientServesConcurrentRequests) {
  S3Client c = client();
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = "conc/" + std::to_string(t) + "/" + std::to_string(i);
        std::vector<uint8_t> bytes(1000 + t * 10 + i, static_cast<uint8_t>(t));
        if (!c.put(key, bytes)) ++failures[t];
        auto got = get(c, key);
        if (!got || *got != bytes) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(RepoServerTest, GetResponseStreamsTheBodyOrSaysAbsentOrFails) {
  S3Client c = client();
  std::vector<uint8_t> big(3 << 20);
  std::mt19937 gen(11);
  for (auto& b : big) b = static_cast<uint8_t>(gen());
  ASSERT_TRUE(c.put("stream/big", big));

  std::vector<uint8_t> got;
  int pieces = 0;
  auto found = c.get_response("stream/big", [&](std::span<const uint8_t> piece) -> RepoResult<void> {
    ++pieces;
    got.insert(got.end(), piece.begin(), piece.end());
    return {};
  });
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(*found);
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1) << "the body arrives piece by piece";

  auto never = [](std::span<const uint8_t>) -> RepoResult<void> {
    ADD_FAILURE() << "no body expected";
    return {};
  };
  auto absent = c.get_response("stream/none", never);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(*absent);
  auto whole = c.get_object("stream/none");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole);

  RepoTarget wrong = server().target();
  wrong.secret_key += "x";
  auto refused = client(wrong).get_response("stream/big", never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoErrorKind::Status);
  EXPECT_EQ(refused.error().what(), "GET stream/big");
  EXPECT_EQ(refused.error().status(), 403);
  EXPECT_TRUE(refused.error().message().starts_with(
      "repository GET stream/big failed: HTTP 403 SignatureDoesNotMatch: "))
      << refused.error().message();

  // A sink that gives up ends the transfer with its own error.
  int calls = 0;
  auto stopped = c.get_response("stream/big", [&](std::span<const uint8_t>) -> RepoResult<void> {
    ++calls;
    return std::unexpected(RepoError::integrity("enough"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), RepoError::integrity("enough"));
  EXPECT_EQ(calls, 1);
  // The client goes on serving requests.
  auto again = c.get_object("stream/big");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, big);
}

TEST_F(RepoServerTest, FetchChunkIntoReadsUnderTheClientsScopeAndChecksEverything) {
  std::vector<uint8_t> text(1 << 20);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("image block "[i % 12]);
  std::vector<uint8_t> noise(10000);
  std::mt19937 gen(12);
  for (auto& b : noise) b = static_cast<uint8_t>(gen());
  for (std::string scope : {"", "tenant-f/"}) {
    S3Client c = client(server().target(scope));
    for (const auto* raw : {&text, &noise}) {
      auto blob = encode_blob(*raw);
      ASSERT_TRUE(blob);
      ASSERT_TRUE(put_content_blob(c, scope, blob->digest, blob->stored));
      std::vector<uint8_t> out;
      auto fetched = fetch_chunk_into(c, blob->entry(0), out);
      ASSERT_TRUE(fetched) << "scope '" << scope << "': " << fetched.error().message();
      EXPECT_EQ(out, *raw);
    }
  }

  S3Client c = client();
  auto missing = ChunkEntry{0, hex_digest(std::vector<uint8_t>{1, 2, 3}), 3, 3, Codec::Raw};
  std::vector<uint8_t> out;
  auto r = fetch_chunk_into(c, missing, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "repository integrity: chunk " + missing.digest + " referenced by the manifest is missing");

  // Content stored under another content's name.
  auto text_blob = encode_blob(text);
  auto liar = ChunkEntry{0, hex_digest(noise), static_cast<uint32_t>(noise.size()), 0, Codec::Raw};
  ASSERT_TRUE(put_content_blob(c, "", liar.digest, std::vector<uint8_t>(noise.size(), 0)));
  out.clear();
  r = fetch_chunk_into(c, liar, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "repository integrity: chunk digest mismatch: expected " + liar.digest + ", got " +
                                     hex_digest(std::vector<uint8_t>(noise.size(), 0)));

  // A zstd chunk one byte short of its entry, and one that expands past it.
  auto short_entry = text_blob->entry(0);
  short_entry.raw_len += 1;
  out.clear();
  r = fetch_chunk_into(c, short_entry, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("chunk {} decoded to {} bytes, manifest says {}", short_entry.digest,
                                          text.size(), text.size() + 1));
  auto long_entry = text_blob->entry(0);
  long_entry.raw_len = 4096;
  out.clear();
  r = fetch_chunk_into(c, long_entry, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chunk " + long_entry.digest + " decoded to 4097 bytes, manifest says 4096");

  // A digest that would leave the chunks/ prefix is refused before any request.
  auto hostile = ChunkEntry{0, "../manifests/x", 1, 1, Codec::Raw};
  r = fetch_chunk_into(c, hostile, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoErrorKind::Protocol);
  EXPECT_EQ(server().log().find("manifests/x"), std::string::npos);
}

}  // namespace
}  // namespace kovra::repo
