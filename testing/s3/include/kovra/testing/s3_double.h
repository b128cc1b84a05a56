// S3Double: a small S3-compatible object store of our own on loopback, for the tests and the
// host story on machines without moto_server. It checks every request's AWS Signature Version 4
// signature against the one access key it was given, so a wrong secret is refused exactly as a
// real store refuses it.
//
// What it serves (path-style addressing, HTTP/1.1 with keep-alive, bodies by Content-Length):
//   PUT    /<bucket>               create a bucket (again: 200)
//   DELETE /<bucket>               remove an empty bucket (204; BucketNotEmpty 409)
//   GET    /<bucket>?list-type=2   ListObjectsV2: prefix, delimiter, max-keys (at most 1000),
//                                  start-after, continuation-token; without list-type the V1
//                                  listing with marker
//   PUT    /<bucket>/<key>         store an object (ETag: its MD5)
//   GET    /<bucket>/<key>         the object (NoSuchKey 404)
//   HEAD   /<bucket>/<key>         its headers
//   DELETE /<bucket>/<key>         remove it (204, also when absent)
//   GET    /                       the list of buckets
// Anything else is NotImplemented (501). A missing bucket is NoSuchBucket (404).
//
// Every request must carry an "Authorization: AWS4-HMAC-SHA256 Credential=..., SignedHeaders=...,
// Signature=..." header, x-amz-date and x-amz-content-sha256 (the body's SHA-256 in hex, or
// UNSIGNED-PAYLOAD). The canonical request is derived the standard way (path segments decoded and
// encoded again, query parameters sorted), so the server does not merely repeat the client.
// Refusals: no signature AccessDenied 403, unknown key InvalidAccessKeyId 403, wrong signature
// SignatureDoesNotMatch 403, body hash mismatch XAmzContentSHA256Mismatch 400. The request time is
// not checked against the clock.
//
// Objects live in memory; a request body may hold up to 512 MiB. Each request is appended to
// the access log as one line in the common form the tests read:
//   127.0.0.1 - - [14/Dec/2026 18:34:00] "GET /bucket/key HTTP/1.1" 200 -
//
// Threading: one accept thread and one thread per connection (at most 64 at once; more are
// answered 503 SlowDown), all owned by the server and stopped and joined by its destructor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kovra::testing {

class S3Double {
 public:
  struct Credentials {
    std::string access_key;
    std::string secret_key;
  };

  // Listens on 127.0.0.1 on a port the system picks.
  static std::expected<std::unique_ptr<S3Double>, std::string> start(Credentials credentials,
                                                                    std::filesystem::path access_log);
  ~S3Double();
  S3Double(const S3Double&) = delete;
  S3Double& operator=(const S3Double&) = delete;

  uint16_t port() const;

 private:
  struct State;
  explicit S3Double(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kovra::testing
