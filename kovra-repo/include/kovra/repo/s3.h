// Client of an S3-compatible object store: path-style object addressing,
// AWS Signature Version 4 request signing, one-shot requests and the turning
// of failed responses into `RepoError`s.
//
// Every request names its own store through a `RepoTarget`; a client is built
// once from it and is immutable afterwards, so one client may serve requests
// from several threads at once, any number of them in flight. A copy of a
// client shares its target and its connection pool. Requests block the calling
// thread; each is sent once, with no retries at this layer. The secret key only
// derives signing keys: it is never sent, logged or put into an error text.
//
// A request ends on its own only when it is answered, fails or runs into the
// whole-request timeout. A caller that may give up before that (a gRPC call
// that its client cancelled) uses a `cancellable` copy: its requests ask the
// caller's predicate at least every 100 ms while they wait on the network and
// end at once, failing with Transport "cancelled by the caller", once it says
// so; the connection it was using is closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <ostream>

#include "kovra/repo/error.h"

namespace kovra::repo {

// Where and as whom to reach the store.
struct RepoTarget {
  std::string endpoint;    // "http(s)://host[:port][/path]"
  std::string region;      // signing region, not checked
  std::string bucket;      // addressed path-style, never in the host name
  std::string scope;       // key prefix of one repository; callers join it to names
  std::string access_key;  // sent in the clear in the Authorization header
  std::string secret_key;  // only derives the signing key; never sent
};

// A readable rendering of a target for logs and test output; the secret key is
// always shown as <redacted>.
std::string debug_string(const RepoTarget& target);
inline std::ostream& operator<<(std::ostream& out, const RepoTarget& target) { return out << debug_string(target); }

using Header = std::pair<std::string, std::string>;

// An HTTP response with its whole body.
struct HttpResponse {
  uint16_t status = 0;
  std::vector<uint8_t> body;
};

// What signing one request yields: the three header values it adds.
struct SignedRequest {
  std::string authorization;
  std::string amz_date;
  std::string payload_hash;
};

// Receives a response body piece by piece as it arrives. An error it returns
// ends the transfer at once and becomes the request's result.
using BodySink = std::function<RepoResult<void>(std::span<const uint8_t>)>;

// True once the caller has given up on its requests. Called on the requesting
// thread only; it must be quick and must not block.
using Cancelled = std::function<bool()>;

// The text of the Transport error of a request cut short by its caller.
inline constexpr std::string_view kCancelledText = "cancelled by the caller";

class S3Client {
 public:
  // Whole-request timeout of every request (connect, send and receive together).
  static constexpr long kRequestTimeoutSeconds = 300;

  // Parses the endpoint and builds the HTTP client. Fails with Config on an
  // endpoint that is not an absolute URL or has no host, or when the HTTP
  // client cannot be set up. Nothing else of the target is checked here.
  static RepoResult<S3Client> create(RepoTarget target);

  S3Client(const S3Client&);
  S3Client& operator=(const S3Client&);
  S3Client(S3Client&&) noexcept;
  S3Client& operator=(S3Client&&) noexcept;
  ~S3Client();

  // A copy (same target, same pool) whose requests end early once `cancelled`
  // says so; one started after that fails at once without being sent.
  S3Client cancellable(Cancelled cancelled) const;

  const RepoTarget& target() const;
  // The endpoint's host, with ":port" when it names a port other than the scheme's default.
  const std::string& host() const;
  // The endpoint without trailing slashes.
  const std::string& base_url() const;

  // "/" + bucket (slashes escaped) + "/" + key (slashes kept), both URI-encoded.
  std::string object_path(std::string_view key) const;

  // Signs and sends one request, returning the response whatever its status.
  // `path` is already encoded (from object_path) and `query` already canonical
  // (or empty); `extra_headers` are sent after the signed ones and are not signed.
  // The path is sent exactly as given (no dot-segment removal). A request that
  // gets no response fails with Transport.
  RepoResult<HttpResponse> send(std::string_view method, std::string_view path, std::string_view query,
                                std::span<const Header> extra_headers, std::span<const uint8_t> body) const;

  // `resp` itself for a 2xx status; otherwise Status with `what`, the status
  // and a detail taken from the body's Code and Message elements.
  RepoResult<HttpResponse> ok_or_err(HttpResponse resp, std::string_view what) const;

  // Uploads one object under `key`.
  RepoResult<void> put(std::string_view key, std::vector<uint8_t> bytes) const;

  // One signed GET of `key` (no query, no body), sent once. A 2xx response
  // streams its body into `sink` as it arrives and yields true; a 404 yields
  // false and its body is dropped; any other status fails with Status ("GET
  // <key>", the status, the detail of its Code and Message elements, as
  // ok_or_err). No response, or a body cut off, fails with Transport.
  RepoResult<bool> get_response(std::string_view key, const BodySink& sink) const;

  // The whole object under `key`, or nothing for a 404; failures as get_response.
  RepoResult<std::optional<std::vector<uint8_t>>> get_object(std::string_view key) const;

 private:
  struct Impl;
  explicit S3Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  Cancelled cancelled_;  // empty: requests run until they end on their own
};

// Byte-wise URI encoding: unreserved bytes (A-Z a-z 0-9 - . _ ~) are kept,
// "/" is kept unless `escape_slash`, every other byte becomes "%XX" (uppercase hex).
std::string uri_encode(std::string_view text, bool escape_slash);

// HMAC-SHA256 (RFC 2104).
std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::span<const uint8_t> message);
std::array<uint8_t, 32> hmac(std::string_view key, std::string_view message);

// "YYYYMMDDTHHMMSSZ" of a UTC time.
std::string amz_date(std::chrono::system_clock::time_point now);

// The SigV4 canonical request over the three signed headers
// (host, x-amz-content-sha256, x-amz-date).
std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view host, std::string_view payload_hash, std::string_view amz_date);

// The SigV4 signing key of one day, region and service.
std::array<uint8_t, 32> signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                                    std::string_view service);

// Signs one request for the service "s3" with the client's credentials and region.
SignedRequest sign(const S3Client& client, std::string_view method, std::string_view path, std::string_view query,
                   std::string_view host, std::span<const uint8_t> body, std::chrono::system_clock::time_point now);

// The text between the first "<tag>" and the first "</tag>" after it, if both
// are present. No XML parsing: no entities, no attributes.
std::optional<std::string_view> tag_value(std::string_view text, std::string_view tag);

}  // namespace kovra::repo

template <>
struct fmt::formatter<kovra::repo::RepoTarget> : fmt::formatter<std::string_view> {
  auto format(const kovra::repo::RepoTarget& target, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kovra::repo::debug_string(target), ctx);
  }
};
