// The project's own S3 server: chosen when moto_server is not on PATH, serving what the system
// and its tests ask of an object store, and refusing what a real store refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra/repo/s3.h"
#include "kovra/testing/s3_server.h"
#include "kovra/testing/scoped_env.h"

namespace kovra::testing {
namespace {

namespace fs = std::filesystem;
using kovra::repo::S3Client;

// One request over a fresh connection; the whole response.
std::string raw_request(uint16_t port, const std::string& text) {
  // An empty result means the connection failed. Otherwise the reply is read until the server
  // closes, which is why the callers send "Connection: close".
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::write(fd, text.data(), text.size());
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A request signed for `signed_path`/`signed_query`/`signed_body`, sent with `sent_*`.
std::string tampered(const S3TestServer& server, const std::string& method, const std::string& signed_path,
                     const std::string& signed_query, const std::string& signed_body, const std::string& sent_path,
                     const std::string& sent_query, const std::string& sent_body) {
  auto client = S3Client::create(server.target());
  // The host is part of what is signed, so the same text must go into the header, or each case
  // would fail for that reason alone.
  const std::string host = client->host();
  auto s = kovra::repo::sign(*client, method, signed_path, signed_query, host,
                             {reinterpret_cast<const uint8_t*>(signed_body.data()), signed_body.size()},
                             std::chrono::system_clock::now());
  // The request line and Content-Length describe what is sent, while the hash and authorization
  // headers describe what was signed. With equal arguments the request is consistent, so a refusal
  // comes down to the one argument a case varies.
  std::string target = sent_path + (sent_query.empty() ? "" : "?" + sent_query);
  return raw_request(server.port(),
                     fmt::format("{} {} HTTP/1.1\r\nhost: {}\r\nx-amz-date: {}\r\nx-amz-content-sha256: {}\r\n"
                                 "authorization: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 method, target, host, s.amz_date, s.payload_hash, s.authorization, sent_body.size(),
                                 sent_body));
}

class OwnS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Needed only while start() reads the variable; it makes the suite use the own server even
    // where moto_server is installed.
    ScopedEnv own("KOVRA_S3_SERVER", "own");
    auto started = S3TestServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }
  static void TearDownTestSuite() { server_.reset(); }
  // Dereferences the result unchecked, so the target must be one that S3Client::create accepts.
  S3Client client(kovra::repo::RepoTarget t) { return *S3Client::create(std::move(t)); }
  S3Client client() { return client(server_->target()); }
  // One server serves the whole suite, so objects stay behind between tests. Each test therefore
  // keeps to keys of its own.
  static inline std::unique_ptr<S3TestServer> server_;
};

TEST(S3ServerChoice, MotoWhenOnPathOtherwiseOurOwnAndTheChoiceCanBeForced) {
  // With PATH reduced to this empty directory, moto_server cannot be found even where it is
  // installed. The process id keeps concurrent runs apart.
  const fs::path empty = fs::path(::testing::TempDir()) / ("no-moto-here-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  {
    ScopedEnv path("PATH", empty.string());
    // Unset as well, because a value from the outer environment would override the lookup being
    // tested.
    ScopedEnv unset("KOVRA_S3_SERVER", std::nullopt);
    auto s = S3TestServer::start();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->implementation(), "the project's own S3 server (testing/s3)");
    EXPECT_TRUE(S3Client::create((*s)->target())->put("k", {1, 2, 3}));
  }
  {
    ScopedEnv path("PATH", empty.string());
    ScopedEnv forced("KOVRA_S3_SERVER", "moto_server");
    auto s = S3TestServer::start();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "KOVRA_S3_SERVER=moto_server, but moto_server is not on PATH");
  }
  // PATH is back to its real value here, but that has no effect: an unknown name is refused before
  // any lookup.
  ScopedEnv wrong("KOVRA_S3_SERVER", "minio");
  auto s = S3TestServer::start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "KOVRA_S3_SERVER=minio: want moto_server or own");
}

TEST_F(OwnS3, ObjectsRoundTripUnderAnyKeyAndAreLogged) {
  S3Client c = client();
  // The keys cover bytes 0 and 255 in a body, characters that need percent-encoding, dot segments
  // that a URL library might collapse, and a non-ASCII name with an empty body.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> objects = {
      {"plain/key", {1, 2, 3, 0, 255}},
      {"with space/t~ilde+plus", {'x'}},
      {"dots/../kept/./as-is", {'d'}},
      {"ümlaut/empty", {}},
  };
  for (const auto& [key, bytes] : objects) ASSERT_TRUE(c.put(key, bytes)) << key;
  for (const auto& [key, bytes] : objects) {
    auto got = c.get_object(key);
    // The outer result says whether the request worked, the inner one whether the object exists.
    // An empty object must thus come back as present with no bytes.
    ASSERT_TRUE(got && *got) << key;
    EXPECT_EQ(**got, bytes) << key;
  }
  // This is what "dots/../kept/./as-is" would become if either side normalised the path.
  auto resolved = c.get_object("kept/as-is");
  ASSERT_TRUE(resolved);
  EXPECT_FALSE(*resolved) << "the key is stored as sent, not with its dot segments resolved";
  auto head = c.send("HEAD", c.object_path("plain/key"), "", {}, {});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto del = c.send("DELETE", c.object_path("plain/key"), "", {}, {});
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 204);
  EXPECT_FALSE(*c.get_object("plain/key"));

  const std::string log = server_->log();
  // The log shows the path as it travelled: the space as %20 and the plus as %2B, with the tilde
  // left alone.
  EXPECT_NE(log.find("\"PUT /kovra-test/with%20space/t~ilde%2Bplus HTTP/1.1\" 200 -"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /kovra-test/kept/as-is HTTP/1.1\" 404 -"), std::string::npos) << log;
}

TEST_F(OwnS3, ListingsPageThroughPrefixesAndDelimiters) {
  S3Client c = client();
  // m/x lies outside the prefix l/ and must appear in none of the listings below.
  for (const char* key : {"l/a", "l/b", "l/c/1", "l/c/2", "l/d", "m/x"}) ASSERT_TRUE(c.put(key, {'1'}));
  auto list = [&](const std::string& query) {
    auto r = c.send("GET", "/kovra-test", query, {}, {});
    EXPECT_TRUE(r && r->status == 200);
    return r ? std::string(r->body.begin(), r->body.end()) : std::string();
  };
  std::string all;
  std::string token;
  int pages = 0;
  for (;;) {
    std::string q = "list-type=2&max-keys=2&prefix=l%2F";
    // The token goes in front to keep the parameters in name order, the order in which Signature
    // Version 4 signs them.
    if (!token.empty()) q = "continuation-token=" + token + "&" + q;
    std::string page = list(q);
    all += page;
    ++pages;
    auto at = page.find("<NextContinuationToken>");
    // The last page has no token, and it must also say outright that it is not truncated.
    if (at == std::string::npos) {
      EXPECT_NE(page.find("<IsTruncated>false</IsTruncated>"), std::string::npos) << page;
      break;
    }
    // 23 is the length of "<NextContinuationToken>", so the position moves to the first character
    // of the token.
    at += 23;
    token = page.substr(at, page.find('<', at) - at);
    // Stops the loop if the server keeps handing out tokens without making progress.
    ASSERT_LT(pages, 10);
  }
  // Five keys under l/ at two per page come as 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  for (const char* key : {"l/a", "l/b", "l/c/1", "l/c/2", "l/d"}) {
    EXPECT_NE(all.find(fmt::format("<Key>{}</Key>", key)), std::string::npos) << key;
  }
  EXPECT_EQ(all.find("<Key>m/x</Key>"), std::string::npos);

  std::string grouped = list("delimiter=%2F&list-type=2&prefix=l%2F");
  EXPECT_NE(grouped.find("<CommonPrefixes><Prefix>l/c/</Prefix></CommonPrefixes>"), std::string::npos) << grouped;
  EXPECT_EQ(grouped.find("<Key>l/c/1</Key>"), std::string::npos) << grouped;
  // Keys and groups are counted together: l/a, l/b and l/d plus the one prefix l/c/ make 4,
  // although l/c/ stands for two objects.
  EXPECT_NE(grouped.find("<KeyCount>4</KeyCount>"), std::string::npos) << grouped;
}

TEST_F(OwnS3, RefusesWhatARealStoreRefuses) {
  // send is a function so that each request is made in the loop below. code is any text the
  // response must contain; for the accepted case it is the root element of a listing.
  struct Case {
    std::string what;
    std::function<std::string()> send;
    std::string status_line;
    std::string code;
  };
  auto status_of = [&](kovra::repo::RepoTarget t, std::string key) {
    auto c = client(std::move(t));
    auto r = c.send("PUT", c.object_path(key), "", {}, std::vector<uint8_t>{1});
    // Written in the shape of a raw response, so the loop can check client and socket requests
    // alike.
    return r ? fmt::format("HTTP/1.1 {} {}", r->status, std::string(r->body.begin(), r->body.end())) : "no answer";
  };
  auto wrong_secret = server_->target();
  // The access key stays valid, so the server finds the account and fails only on comparing
  // signatures.
  wrong_secret.secret_key += "x";
  auto wrong_key = server_->target();
  wrong_key.access_key = "AKIAUNKNOWNKEY000000";
  auto no_bucket = server_->target();
  no_bucket.bucket = "no-such-bucket";
  // "signed" and "sent!!" are both six bytes long, so only the hash can tell them apart. The
  // header still carries the signed hash, hence a mismatch with status 400 and not a signature
  // error. The last case must succeed: the order of query parameters does not count, because the
  // canonical form sorts them.
  const Case cases[] = {
      {"a wrong secret", [&] { return status_of(wrong_secret, "k"); }, "HTTP/1.1 403", "SignatureDoesNotMatch"},
      {"an unknown access key", [&] { return status_of(wrong_key, "k"); }, "HTTP/1.1 403", "InvalidAccessKeyId"},
      {"a missing bucket", [&] { return status_of(no_bucket, "k"); }, "HTTP/1.1 404", "NoSuchBucket"},
      {"no signature",
       [&] { return raw_request(server_->port(), "GET /kovra-test/k HTTP/1.1\r\nhost: x\r\nConnection: close\r\n\r\n"); },
       "HTTP/1.1 403", "AccessDenied"},
      {"a body other than the signed one",
       [&] { return tampered(*server_, "PUT", "/kovra-test/t", "", "signed", "/kovra-test/t", "", "sent!!"); },
       "HTTP/1.1 400", "XAmzContentSHA256Mismatch"},
      {"another key than the signed one",
       [&] { return tampered(*server_, "GET", "/kovra-test/a", "", "", "/kovra-test/b", "", ""); }, "HTTP/1.1 403",
       "SignatureDoesNotMatch"},
      {"another query than the signed one",
       [&] { return tampered(*server_, "GET", "/kovra-test", "list-type=2", "", "/kovra-test", "list-type=2&prefix=x", ""); },
       "HTTP/1.1 403", "SignatureDoesNotMatch"},
      {"a query signed in another order",
       [&] { return tampered(*server_, "GET", "/kovra-test", "list-type=2&prefix=x", "", "/kovra-test", "prefix=x&list-type=2", ""); },
       "HTTP/1.1 200", "ListBucketResult"},
  };
  for (const auto& c : cases) {
    std::string got = c.send();
    // Only the start of the status line is compared, since raw responses continue with a reason
    // phrase and the client's with the body.
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.what << ": " << got;
    EXPECT_NE(got.find(c.code), std::string::npos) << c.what << ": " << got;
  }
  auto missing = client().send("GET", client().object_path("no/such/key"), "", {}, {});
  // A 404 is still an answered request, so send() succeeds; ok_or_err() is what makes it an error.
  ASSERT_TRUE(missing);
  auto err = client().ok_or_err(std::move(*missing), "GET no/such/key");
  ASSERT_FALSE(err);
  // Pins the whole message: the operation passed in, the HTTP status, then the code and text from
  // the server's XML.
  EXPECT_EQ(err.error().message(), "repository GET no/such/key failed: HTTP 404 NoSuchKey: The specified key does not exist.");
}

}  // namespace
}  // namespace kovra::testing
