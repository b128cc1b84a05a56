// The request-side pieces of the S3 client that need no server: URI encoding,
// object paths, endpoint handling, HMAC and SigV4 against published vectors,
// and the turning of failed responses into errors.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "kovra/repo/chunker.h"
#include "kovra/repo/s3.h"
#include "kovra/base/text.h"

namespace kovra::repo {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

std::string hex(const std::array<uint8_t, 32>& a) { return kovra::text::hex(a.data(), a.size()); }

S3Client client_for(std::string endpoint, std::string bucket = "bk", std::string region = "us-east-1",
                    std::string access = "AKIAIOSFODNN7EXAMPLE",
                    std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY") {
  auto c = S3Client::create(RepoTarget{std::move(endpoint), std::move(region), std::move(bucket), "",
                                       std::move(access), std::move(secret)});
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(UriEncode, KeepsUnreservedAndOptionallySlashes) {
  EXPECT_EQ(uri_encode("a b/c~", false), "a%20b/c~");
  EXPECT_EQ(uri_encode("a b/c~", true), "a%20b%2Fc~");
  EXPECT_EQ(uri_encode("\xC3\xA9", false), "%C3%A9");
  EXPECT_EQ(uri_encode("AZaz09-._~", true), "AZaz09-._~");
  EXPECT_EQ(uri_encode("+=&?%", false), "%2B%3D%26%3F%25");
  EXPECT_EQ(uri_encode("", true), "");
  // The canonical path of AWS's published PUT example.
  EXPECT_EQ(uri_encode("/test$file.text", false), "/test%24file.text");
}

TEST(ObjectPath, IsPathStyleWithBucketSlashesEscaped) {
  EXPECT_EQ(client_for("http://127.0.0.1:9000").object_path("s/manifests/x.json"), "/bk/s/manifests/x.json");
  EXPECT_EQ(client_for("http://127.0.0.1:9000", "a/b").object_path("k"), "/a%2Fb/k");
  // Dot segments are ordinary key text; they are encoded nowhere and never resolved.
  EXPECT_EQ(client_for("http://127.0.0.1:9000").object_path("x/../y z"), "/bk/x/../y%20z");
}

TEST(S3ClientCreate, TakesHostValueAndBaseUrlFromEndpoint) {
  struct Case {
    std::string endpoint, host, base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/", "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"https://store.example:443", "store.example", "https://store.example:443"},
      {"http://store.example:80//", "store.example", "http://store.example:80"},
      {"https://store.example:8443/base/", "store.example:8443", "https://store.example:8443/base"},
      {"http://[::1]:9000", "[::1]:9000", "http://[::1]:9000"},
  };
  for (const auto& c : cases) {
    S3Client client = client_for(c.endpoint);
    EXPECT_EQ(client.host(), c.host) << c.endpoint;
    EXPECT_EQ(client.base_url(), c.base) << c.endpoint;
  }
}

TEST(S3ClientCreate, RefusesEndpointsThatAreNotUrlsOrHaveNoHost) {
  auto bad = S3Client::create(RepoTarget{"not a url", "r", "b", "", "a", "s"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), RepoErrorKind::Config);
  EXPECT_TRUE(bad.error().text().starts_with("endpoint \"not a url\" is not a URL: ")) << bad.error().text();
  EXPECT_GT(bad.error().text().size(), std::string("endpoint \"not a url\" is not a URL: ").size());
  EXPECT_TRUE(bad.error().message().starts_with("repository config: endpoint \"not a url\""));

  for (std::string endpoint : {"", "http://", "file:///tmp/x"}) {
    auto e = S3Client::create(RepoTarget{endpoint, "r", "b", "", "a", "s"});
    ASSERT_FALSE(e) << endpoint;
    EXPECT_EQ(e.error().kind(), RepoErrorKind::Config);
    EXPECT_TRUE(e.error().text().starts_with("endpoint " + kovra::text::quoted(endpoint))) << e.error().text();
  }
  auto nohost = S3Client::create(RepoTarget{"file:///tmp/x", "r", "b", "", "a", "s"});
  ASSERT_FALSE(nohost);
  EXPECT_EQ(nohost.error().text(), "endpoint \"file:///tmp/x\" has no host");
}

TEST(Hmac, MatchesRfc4231Vectors) {
  // Test case 1 and test case 6 (a key longer than the block, hashed first).
  EXPECT_EQ(hex(hmac(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(SigV4, SigningKeyMatchesPublishedDerivation) {
  EXPECT_EQ(hex(signing_key("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// AWS's published S3 header-signing examples whose signed headers are exactly
// host, x-amz-content-sha256 and x-amz-date (GET bucket lifecycle, list objects).
TEST(SigV4, MatchesPublishedS3Examples) {
  const auto when = sys_days{2013y / May / 24};
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  S3Client client = client_for("https://examplebucket.s3.amazonaws.com");
  struct Case {
    std::string query, canonical_hash, signature;
  };
  const Case cases[] = {
      {"lifecycle=", "9766c798316ff2757b517bc739a67f6213b4ab36dd5da2f94eaebf79c77395ca",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"max-keys=2&prefix=J", "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    std::string canonical =
        canonical_request("GET", "/", c.query, "examplebucket.s3.amazonaws.com", empty_hash, "20130524T000000Z");
    EXPECT_EQ(canonical, "GET\n/\n" + c.query +
                             "\nhost:examplebucket.s3.amazonaws.com\n"
                             "x-amz-content-sha256:" + empty_hash + "\nx-amz-date:20130524T000000Z\n\n"
                             "host;x-amz-content-sha256;x-amz-date\n" + empty_hash);
    EXPECT_EQ(hex_digest({reinterpret_cast<const uint8_t*>(canonical.data()), canonical.size()}), c.canonical_hash);
    SignedRequest s = sign(client, "GET", "/", c.query, "examplebucket.s3.amazonaws.com", {}, when);
    EXPECT_EQ(s.amz_date, "20130524T000000Z");
    EXPECT_EQ(s.payload_hash, empty_hash);
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + c.signature);
  }
}

TEST(SigV4, SameInputsInOneSecondSignAlikeAndTheBodyIsHashed) {
  S3Client client = client_for("http://127.0.0.1:9000");
  const auto t = sys_days{2026y / January / 2} + 3h + 4min + 5s;
  const std::string body = "Welcome to Amazon S3.";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  SignedRequest a = sign(client, "PUT", "/bk/k", "", client.host(), bytes, t);
  SignedRequest b = sign(client, "PUT", "/bk/k", "", client.host(), bytes, t + 999ms);
  EXPECT_EQ(a.authorization, b.authorization);
  EXPECT_EQ(a.amz_date, "20260102T030405Z");
  EXPECT_EQ(a.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SignedRequest later = sign(client, "PUT", "/bk/k", "", client.host(), bytes, t + 1s);
  EXPECT_NE(a.authorization, later.authorization);
  // The secret only derives the key: it is nowhere in what is sent.
  for (const auto& part : {a.authorization, a.amz_date, a.payload_hash}) {
    EXPECT_EQ(part.find(client.target().secret_key), std::string::npos);
  }
}

TEST(TagValue, TakesTextBetweenFirstOpenAndNextCloseTag) {
  EXPECT_EQ(tag_value("<Error><Code>NoSuchKey</Code></Error>", "Code"), "NoSuchKey");
  EXPECT_EQ(tag_value("<Code></Code>", "Code"), "");
  EXPECT_EQ(tag_value("<Code>a</Code><Code>b</Code>", "Code"), "a");
  EXPECT_EQ(tag_value("<Code>&amp;</Code>", "Code"), "&amp;");
  EXPECT_EQ(tag_value("<Code x=\"1\">a</Code>", "Code"), std::nullopt);
  EXPECT_EQ(tag_value("</Code><Code>a", "Code"), std::nullopt);
  EXPECT_EQ(tag_value("plain text", "Code"), std::nullopt);
}

HttpResponse response(uint16_t status, std::string body) { return HttpResponse{status, {body.begin(), body.end()}}; }

TEST(OkOrErr, PassesSuccessAndBuildsDetailFromFailedBodies) {
  S3Client client = client_for("http://127.0.0.1:9000");
  auto ok = client.ok_or_err(response(204, "kept"), "GET k");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(std::string(ok->body.begin(), ok->body.end()), "kept");

  const std::string plain300 = std::string(150, 'x') + std::string(150, 'y');
  const std::string accented = std::string(199, 'a') + "\xC3\xA9\xC3\xA9";
  struct Case {
    uint16_t status;
    std::string body, what, message;
  };
  const Case cases[] = {
      {403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", "PUT k (10 bytes)",
       "repository PUT k (10 bytes) failed: HTTP 403 AccessDenied: Access Denied"},
      {404, "", "GET k", "repository GET k failed: HTTP 404 "},
      {500, plain300, "GET k", "repository GET k failed: HTTP 500 " + plain300.substr(0, 200)},
      {503, "<Code>SlowDown</Code><Message></Message>", "PUT k (1 bytes)",
       "repository PUT k (1 bytes) failed: HTTP 503 SlowDown"},
      {400, "<Code>Bad</Code>", "GET k", "repository GET k failed: HTTP 400 Bad"},
      {302, "<Message>no code</Message>", "GET k", "repository GET k failed: HTTP 302 <Message>no code</Message>"},
      // 200 characters, not bytes: the cut keeps the first two-byte character whole.
      {500, accented, "GET k", "repository GET k failed: HTTP 500 " + std::string(199, 'a') + "\xC3\xA9"},
      // Invalid UTF-8 from the network is replaced, never passed on.
      {500, "bad \xFF byte", "GET k", "repository GET k failed: HTTP 500 bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto err = client.ok_or_err(response(c.status, c.body), c.what);
    ASSERT_FALSE(err) << c.status;
    EXPECT_EQ(err.error().kind(), RepoErrorKind::Status);
    EXPECT_EQ(err.error().status(), c.status);
    EXPECT_EQ(err.error().what(), c.what);
    EXPECT_EQ(err.error().message(), c.message);
  }
  auto plain = client.ok_or_err(response(500, plain300), "GET k");
  EXPECT_EQ(plain.error().detail().size(), 200u);
}

TEST(RepoErrorDisplay, EachKindHasItsPrefix) {
  EXPECT_EQ(RepoError::config("c").message(), "repository config: c");
  EXPECT_EQ(RepoError::transport("t").message(), "repository transport: t");
  EXPECT_EQ(RepoError::protocol("p").message(), "repository protocol: p");
  EXPECT_EQ(RepoError::integrity("i").message(), "repository integrity: i");
  EXPECT_EQ(RepoError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "repository io: No such file or directory");
  EXPECT_EQ(RepoError::status("GET k", 404, "NoSuchKey").message(), "repository GET k failed: HTTP 404 NoSuchKey");
}

TEST(RepoTargetRendering, NeverShowsTheSecret) {
  RepoTarget t{"http://127.0.0.1:9000", "us-east-1", "bk", "s/", "AKIDEXAMPLE", "very-secret-key"};
  std::string formatted = fmt::format("{}", t);
  std::ostringstream streamed;
  streamed << t;
  for (const std::string& rendering : {formatted, streamed.str(), debug_string(t)}) {
    EXPECT_EQ(rendering,
              "RepoTarget { endpoint: \"http://127.0.0.1:9000\", region: \"us-east-1\", bucket: \"bk\", "
              "scope: \"s/\", access_key: \"AKIDEXAMPLE\", secret_key: <redacted> }");
  }
}

TEST(S3ClientSend, NoServerIsATransportError) {
  // A port nothing listens on (port 1 on loopback is refused without a wait).
  S3Client client = client_for("http://127.0.0.1:1");
  auto r = client.put("k", {1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RepoErrorKind::Transport);
  EXPECT_TRUE(r.error().message().starts_with("repository transport: ")) << r.error().message();
  EXPECT_EQ(r.error().message().find(client.target().secret_key), std::string::npos);
}

}  // namespace
}  // namespace kovra::repo
