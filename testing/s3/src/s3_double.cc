/*
 * Runs a loopback HTTP server that keeps buckets and objects in maps and answers signed S3
 * requests. The accept thread hands each connection to a thread running serve, which reads one
 * request at a time, passes it to answer, logs it and sends the result as text. answer verifies
 * the signature before it looks at any bucket, then works under `mu`, the lock that guards the
 * maps, while the log file has a lock of its own. Stopping shuts the sockets down, which wakes
 * threads blocked in accept or recv so that they can be joined.
 */
#include "kovra/testing/s3_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "http.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/text.h"
#include "kovra/base/unique_fd.h"
#include "kovra/repo/s3.h"

namespace kovra::testing {
namespace {

using Clock = std::chrono::system_clock;

// Compared with the announced Content-Length before any of the body is awaited, so an oversized
// upload is refused without being buffered.
constexpr uint64_t kMaxBody = uint64_t{512} << 20;
constexpr size_t kMaxConnections = 64;
constexpr uint64_t kMaxListKeys = 1000;
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Object {
  std::string bytes;
  std::string etag;  // with its quotes
  Clock::time_point modified;
};
using Bucket = std::map<std::string, Object>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  uint64_t head_length = 0;  // Content-Length of a HEAD answer, which has no body
};

// Covers each status the code below answers with; a new one needs a case here or its status line
// reads "Unknown".
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Message and resource are escaped because the resource carries the client's path; the code is
// inserted as it is, so it must stay a plain literal.
Response error(int status, std::string_view code, std::string_view message, std::string_view resource = "") {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = fmt::format("{}<Error><Code>{}</Code><Message>{}</Message><Resource>{}</Resource></Error>", kXmlHead, code,
                       xml_escape(message), xml_escape(resource));
  return r;
}

std::string hex(std::span<const unsigned char> bytes) { return kovra::text::hex(bytes.data(), bytes.size()); }

// `len` receives the digest's real size, 16 bytes for MD5 and 32 for SHA-256, so the result has 32
// or 64 hex digits.
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return hex({out, len});
}

// Turns "%41" into "A" and gives nothing for a cut or non-hex escape such as "%4" or "%zz". A "+"
// stays a plus and does not become a space, as the signature's encoding rules require.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= s.size()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// Reverses hex() for the continuation tokens that list_objects hands out; an odd length or a
// non-hex digit gives nothing.
std::optional<std::string> hex_decode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, value, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// The decoded query parameters in the order sent.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A parameter without "=" gets an empty value, so "a&b=1" yields a="" and b="1". Splitting
    // comes before decoding, so an encoded "&" or "=" stays part of its name or value.
    auto name = percent_decode(part.substr(0, eq));
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return out;
}

std::string http_date(Clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(Clock::to_time_t(t)));
}

std::string iso_date(Clock::time_point t) {
  // to_time_t leaves whole seconds only, so the milliseconds are written as a constant.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", fmt::gmtime(Clock::to_time_t(t)));
}

// The signature's parts from "AWS4-HMAC-SHA256 Credential=<key>/<date>/<region>/<service>/
// aws4_request, SignedHeaders=<a;b>, Signature=<hex>".
struct Authorization {
  std::string access_key, date, region, service;
  std::string signed_headers;
  std::string signature;
};

// Splits on commas into name=value parts, whose order does not matter, then splits the credential
// on slashes. "K/D/R/S/aws4_request" gives five pieces; any other number, as with an access key
// that contains a slash, makes the header malformed.
std::optional<Authorization> parse_authorization(std::string_view text) {
  if (!text.starts_with(kAlgorithm) || text.size() == kAlgorithm.size() || text[kAlgorithm.size()] != ' ')
    return std::nullopt;
  text.remove_prefix(kAlgorithm.size() + 1);
  std::map<std::string, std::string, std::less<>> parts;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = http::trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) parts[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
  }
  auto credential = parts.find("Credential");
  auto signed_headers = parts.find("SignedHeaders");
  auto signature = parts.find("Signature");
  if (credential == parts.end() || signed_headers == parts.end() || signature == parts.end()) return std::nullopt;
  std::vector<std::string> scope;
  std::string_view c = credential->second;
  for (size_t slash; (slash = c.find('/')) != std::string_view::npos; c.remove_prefix(slash + 1))
    scope.emplace_back(c.substr(0, slash));
  scope.emplace_back(c);
  if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
  return Authorization{scope[0], scope[1], scope[2], scope[3], signed_headers->second, signature->second};
}

// Trims the value and squeezes runs of spaces, so "a   b" becomes "a b". Signature Version 4 signs
// header values in this form, and without it a correctly signed value with extra spaces would be
// refused.
std::string collapse_spaces(std::string_view v) {
  std::string out;
  for (char c : http::trim(v)) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// Path and query stay percent-encoded here, because the log prints the target as sent and the
// signature check does its own decoding and encoding.
struct Request {
  std::string method;
  std::string target;  // as sent
  std::string raw_path;
  std::string raw_query;
  http::Head head;
  std::string body;
};

}  // namespace

// Shared by the accept thread and the connection threads. Credentials, log path, listener and port
// are set before the first thread starts and are only read afterwards, so they need no lock; the
// counters are atomic.
struct S3Double::State {
  Credentials credentials;
  std::filesystem::path log_path;
  kovra::UniqueFd listener;
  uint16_t port = 0;
  std::atomic<size_t> connections{0};
  std::atomic<uint64_t> requests{0};
  std::mutex log_mu;
  std::mutex mu;
  std::map<std::string, Bucket> buckets;
  kovra::sync::TaskGroup tasks;  // last: joined before the state above goes away

  void accept_loop(std::stop_token stop);
  void serve(std::stop_token stop, kovra::UniqueFd client);
  Response answer(const Request& req);
  std::optional<Response> refuse_signature(const Request& req, std::string_view canonical_uri);
  Response list_objects(const std::string& bucket, const std::map<std::string, std::string>& query);
  Response list_buckets();
  void log(const Request& req, int status);
  std::string send_text(const Response& r, bool head, bool close);
};

S3Double::S3Double(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Joins the threads while the state they point into is still whole.
S3Double::~S3Double() { state_->tasks.stop_and_join(); }

uint16_t S3Double::port() const { return state_->port; }

std::expected<std::unique_ptr<S3Double>, std::string> S3Double::start(Credentials credentials,
                                                                     std::filesystem::path access_log) {
  auto state = std::make_unique<State>();
  state->credentials = std::move(credentials);
  state->log_path = std::move(access_log);
  state->listener = kovra::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state->listener.get(), 128) != 0) {
    return std::unexpected(fmt::format("listening on 127.0.0.1: {}", std::strerror(errno)));
  }
  // The bind above asked for port 0, so the port the system chose has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  state->port = ntohs(addr.sin_port);
  // Opening in append mode creates the log, so a reader finds a file even before the first
  // request.
  std::ofstream(state->log_path, std::ios::app).flush();
  // The accept thread may run before the S3Double exists. It keeps a pointer to the State itself,
  // which stays at the same heap address when the unique_ptr is moved.
  State* raw = state.get();
  if (!state->tasks.spawn("s3-accept", [raw](std::stop_token stop) { raw->accept_loop(std::move(stop)); })) {
    return std::unexpected("no thread for the S3 server");
  }
  return std::unique_ptr<S3Double>(new S3Double(std::move(state)));
}

void S3Double::State::accept_loop(std::stop_token stop) {
  const int lfd = listener.get();
  // Shutting down the listener makes a blocked accept4 fail with an error that is not in the retry
  // list below, and that ends the loop.
  std::stop_callback wake(stop, [lfd] { ::shutdown(lfd, SHUT_RDWR); });
  while (!stop.stop_requested()) {
    kovra::UniqueFd client(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    int one = 1;
    ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Only this thread raises the count, so checking first and adding later cannot overshoot. With
    // 64 connections open the next client gets a 503 and is closed; connection threads can only
    // lower the number meanwhile.
    if (connections.load() >= kMaxConnections) {
      auto busy = error(503, "SlowDown", "Please reduce your request rate.");
      http::send_all(client.get(), send_text(busy, false, true));
      continue;
    }
    // Counted before the thread starts, so the next pass of the loop already sees this connection.
    // If the spawn fails, the lambda that would lower the count never runs, and the line after it
    // does so instead.
    connections.fetch_add(1);
    auto spawned = tasks.spawn("s3-conn", [this, fd = std::move(client)](std::stop_token s) mutable {
      serve(std::move(s), std::move(fd));
      connections.fetch_sub(1);
    });
    if (!spawned) connections.fetch_sub(1);
  }
}

// `head` leaves out the body but still announces `head_length`, the size a GET would send. An
// error answer to HEAD keeps the default 0 and loses its XML. The request id is a counter in 16
// hex digits, starting at 1.
std::string S3Double::State::send_text(const Response& r, bool head, bool close) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nx-amz-request-id: {:016X}\r\nDate: {}\r\nServer: kovra-s3-double\r\n",
                                r.status, reason(r.status), requests.fetch_add(1) + 1, http_date(Clock::now()));
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  out += fmt::format("Content-Length: {}\r\n", head ? r.head_length : r.body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

// Opens and closes the file for every line, so the line has reached the file when the call
// returns. The lock keeps lines from different connections from mixing.
void S3Double::State::log(const Request& req, int status) {
  std::lock_guard lock(log_mu);
  std::ofstream out(log_path, std::ios::app);
  out << fmt::format("127.0.0.1 - - [{:%d/%b/%Y %H:%M:%S}] \"{} {} HTTP/1.1\" {} -\n",
                     fmt::gmtime(Clock::to_time_t(Clock::now())), req.method, req.target, status);
}

void S3Double::State::serve(std::stop_token stop, kovra::UniqueFd client) {
  const int fd = client.get();
  // Wakes a recv or send blocked on this socket when the server stops. `wake` is destroyed before
  // `client` closes, so the callback cannot shut down a descriptor number that has been reused.
  std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  // Lives as long as the connection: bytes read beyond one request are the start of the next one.
  std::string buf;
  while (!stop.stop_requested()) {
    auto head = http::read_head(fd, buf);
    if (!head) return;
    Request req;
    req.head = std::move(*head);
    const std::string& line = req.head.first_line;
    // The target is what lies between the first and the last space. For "GET /b/k HTTP/1.1" these
    // are at 3 and 8, which gives the four characters "/b/k". With a single space both positions
    // are equal and the line is malformed.
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
      http::send_all(fd, send_text(error(400, "BadRequest", "Malformed request line."), false, true));
      return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // HTTP/1.0 closes after one answer; later versions keep the connection unless the client asks
    // to close it.
    const bool close = line.substr(sp2 + 1) == "HTTP/1.0" ||
                       http::lower(req.head.field("connection").value_or("")) == "close";
    size_t q = req.target.find('?');
    req.raw_path = req.target.substr(0, q);
    req.raw_query = q == std::string::npos ? "" : req.target.substr(q + 1);

    std::optional<Response> refused;
    if (req.head.chunked) {
      refused = error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    } else if (req.head.content_length > kMaxBody) {
      refused = error(413, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size.");
    }
    // The body has not been read at this point, and its bytes would be taken for the next
    // request's head, so the connection has to close after the refusal.
    if (refused) {
      log(req, refused->status);
      http::send_all(fd, send_text(*refused, false, true));
      return;
    }
    // A client that sends this header holds its body back until it sees the interim answer;
    // without it, fill would wait for bytes that are not coming yet.
    if (req.head.content_length > 0 && http::lower(req.head.field("expect").value_or("")) == "100-continue" &&
        !http::send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    if (!http::fill(fd, buf, req.head.content_length)) return;
    // Takes exactly the announced bytes and leaves anything after them for the next read_head.
    req.body = buf.substr(0, req.head.content_length);
    buf.erase(0, req.head.content_length);

    Response resp = answer(req);
    // Logged before the answer goes out, so a test that has received its response already finds
    // the line in the file.
    log(req, resp.status);
    if (!http::send_all(fd, send_text(resp, req.method == "HEAD", close)) || close) return;
  }
}

// Returns nothing when the signature is good, otherwise the refusal to send. It rebuilds the text
// the client should have signed, computes its HMAC with the known secret and compares. It touches
// no bucket and needs no lock, so hashing a large body does not hold up other connections.
std::optional<Response> S3Double::State::refuse_signature(const Request& req, std::string_view canonical_uri) {
  auto header = req.head.field("authorization");
  if (!header) return error(403, "AccessDenied", "Access Denied");
  auto auth = parse_authorization(*header);
  if (!auth) return error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed.");
  if (auth->access_key != credentials.access_key) {
    return error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.");
  }
  auto payload_hash = req.head.field("x-amz-content-sha256");
  if (!payload_hash) {
    return error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256");
  }
  // Ties the body to the signature: the hash sent is part of the signed text below, and here it
  // must match the bytes received. The unsigned marker skips this comparison but is itself signed.
  if (*payload_hash != kUnsignedPayload && *payload_hash != digest_hex(EVP_sha256(), req.body)) {
    return error(400, "XAmzContentSHA256Mismatch",
                 "The provided 'x-amz-content-sha256' header does not match what was computed.");
  }
  auto amz_date = req.head.field("x-amz-date");
  // The credential carries only the day and x-amz-date the full time, so the first must be a
  // prefix of the second. Otherwise the key would be derived for a different day than the one
  // signed.
  if (!amz_date || !amz_date->starts_with(auth->date)) {
    return error(403, "AccessDenied", "x-amz-date is missing or does not match the credential's date");
  }
  auto query = parse_query(req.raw_query);
  if (!query) return error(400, "InvalidArgument", "The query string is not correctly encoded.");
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : *query) {
    encoded.emplace_back(kovra::repo::uri_encode(name, true), kovra::repo::uri_encode(value, true));
  }
  // Sorted after encoding, because the standard orders parameters by their encoded form:
  // "prefix=a&list-type=2" becomes "list-type=2&prefix=a" whichever way the client sent it.
  std::sort(encoded.begin(), encoded.end());
  std::string canonical_query;
  for (const auto& [name, value] : encoded) {
    canonical_query += (canonical_query.empty() ? "" : "&") + name + "=" + value;
  }
  std::string canonical_headers;
  std::string_view names = auth->signed_headers;
  bool host_signed = false;
  // Walks the names in the order the client listed them, since that same list goes into the
  // canonical text. A listed header that the request lacks counts as an empty value.
  while (!names.empty()) {
    size_t semi = names.find(';');
    std::string name = http::lower(names.substr(0, semi));
    names = semi == std::string_view::npos ? std::string_view{} : names.substr(semi + 1);
    host_signed = host_signed || name == "host";
    canonical_headers += name + ":" + collapse_spaces(req.head.field(name).value_or("")) + "\n";
  }
  if (!host_signed) return error(403, "AccessDenied", "The host header must be signed.");
  // Each canonical header line already ends in a newline, so the one in the format yields the
  // blank line the standard wants before the list of signed names.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, canonical_uri, canonical_query,
                                            canonical_headers, auth->signed_headers, *payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", auth->date, auth->region, auth->service);
  const std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, *amz_date, scope, digest_hex(EVP_sha256(), canonical));
  // Date, region and service come from the client's own credential, so any region works as long as
  // the client signed with the same one.
  auto key = kovra::repo::signing_key(credentials.secret_key, auth->date, auth->region, auth->service);
  auto mac = kovra::repo::hmac(std::span<const uint8_t>(key), std::span<const uint8_t>(
                                                                  reinterpret_cast<const uint8_t*>(to_sign.data()),
                                                                  to_sign.size()));
  const std::string expected = hex(mac);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (expected.size() != auth->signature.size() ||
      CRYPTO_memcmp(expected.data(), auth->signature.data(), expected.size()) != 0) {
    return error(403, "SignatureDoesNotMatch",
                 "The request signature we calculated does not match the signature you provided. Check your key and "
                 "signing method.");
  }
  return std::nullopt;
}

// Checks the signature, splits the path into bucket and key, and picks the operation by method.
// Bucket requests (no key) are settled first, so the code after that block can rely on a key.
Response S3Double::State::answer(const Request& req) {
  auto path = percent_decode(req.raw_path);
  if (!path || !path->starts_with('/')) return error(400, "InvalidURI", "Couldn't parse the specified URI.", req.raw_path);
  // The path is decoded and encoded again, so an equivalent spelling by the client, such as an
  // escaped letter, leads to the same canonical text.
  if (auto refused = refuse_signature(req, kovra::repo::uri_encode(*path, false))) return std::move(*refused);

  std::string_view rest = std::string_view(*path).substr(1);
  // Only the first slash separates: "/b/dir/a" is bucket "b" and key "dir/a", while "/b" and "/b/"
  // both leave the key empty and address the bucket.
  size_t slash = rest.find('/');
  const std::string bucket(rest.substr(0, slash));
  const std::string key(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1));
  const std::string resource = *path;
  std::map<std::string, std::string> query;
  // refuse_signature has already turned away a query that cannot be decoded, so the empty fallback
  // only satisfies the type. When a name is repeated, the last value wins.
  for (auto& [name, value] : parse_query(req.raw_query).value_or(std::vector<std::pair<std::string, std::string>>{}))
    query[name] = value;

  if (bucket.empty()) {
    // Called before `mu` is taken below, because list_buckets locks it itself and a std::mutex
    // must not be locked twice by one thread.
    if (req.method == "GET") return list_buckets();
    return error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.", resource);
  }
  std::lock_guard lock(mu);
  auto found = buckets.find(bucket);
  if (key.empty()) {
    if (req.method == "PUT") {
      // try_emplace leaves an existing bucket and its objects untouched, so creating it again is
      // harmless. This comes before the NoSuchBucket check because the bucket need not exist yet.
      buckets.try_emplace(bucket);
      Response r;
      r.headers.emplace_back("Location", "/" + bucket);
      return r;
    }
    if (found == buckets.end()) return error(404, "NoSuchBucket", "The specified bucket does not exist", resource);
    if (req.method == "GET") return list_objects(bucket, query);
    if (req.method == "HEAD") return {};
    if (req.method == "DELETE") {
      if (!found->second.empty()) {
        return error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty", resource);
      }
      buckets.erase(found);
      return Response{204, {}, {}, 0};
    }
    return error(501, "NotImplemented", "A header or query you provided implies functionality that is not implemented.",
                 resource);
  }
  if (found == buckets.end()) return error(404, "NoSuchBucket", "The specified bucket does not exist", resource);
  // A query on a write selects another S3 operation, for example one part of a multipart upload.
  // Refusing it keeps such a body from being stored as the whole object.
  if (!query.empty() && req.method != "GET" && req.method != "HEAD") {
    return error(501, "NotImplemented", "A header or query you provided implies functionality that is not implemented.",
                 resource);
  }
  Bucket& objects = found->second;
  if (req.method == "PUT") {
    Object o{req.body, "\"" + digest_hex(EVP_md5(), req.body) + "\"", Clock::now()};
    Response r;
    r.headers.emplace_back("ETag", o.etag);
    // Replaces an earlier object of that key as a whole. The ETag was copied into the response
    // first, since the move empties `o`.
    objects[key] = std::move(o);
    return r;
  }
  if (req.method == "DELETE") {
    // Erasing an absent key does nothing, which gives the same 204 in both cases.
    objects.erase(key);
    return Response{204, {}, {}, 0};
  }
  if (req.method == "GET" || req.method == "HEAD") {
    auto it = objects.find(key);
    if (it == objects.end()) {
      Response r = error(404, "NoSuchKey", "The specified key does not exist.", resource);
      if (req.method == "HEAD") r.head_length = 0;
      return r;
    }
    Response r;
    r.headers = {{"Content-Type", "binary/octet-stream"},
                 {"ETag", it->second.etag},
                 {"Last-Modified", http_date(it->second.modified)}};
    if (req.method == "GET") {
      // A copy, so the answer can be sent after `mu` is released even if another connection
      // replaces or deletes the object meanwhile.
      r.body = it->second.bytes;
    } else {
      r.head_length = it->second.bytes.size();
    }
    return r;
  }
  return error(501, "NotImplemented", "A header or query you provided implies functionality that is not implemented.",
               resource);
}

Response S3Double::State::list_buckets() {
  std::lock_guard lock(mu);
  std::string body = fmt::format("{}<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner>"
                                 "<ID>kovra</ID></Owner><Buckets>",
                                 kXmlHead);
  for (const auto& [name, _] : buckets) body += fmt::format("<Bucket><Name>{}</Name></Bucket>", xml_escape(name));
  body += "</Buckets></ListAllMyBucketsResult>";
  Response r;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = std::move(body);
  return r;
}

// Called with `mu` held.
Response S3Double::State::list_objects(const std::string& bucket, const std::map<std::string, std::string>& query) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  const bool v2 = param("list-type") == "2";
  const std::string prefix = param("prefix").value_or("");
  const std::string delimiter = param("delimiter").value_or("");
  uint64_t max_keys = kMaxListKeys;
  if (auto m = param("max-keys")) {
    auto [p, ec] = std::from_chars(m->data(), m->data() + m->size(), max_keys);
    // Refuses trailing characters, a minus sign and numbers too large for 64 bits. A valid number
    // above 1000 is lowered to 1000, and the answer reports the lowered value.
    if (ec != std::errc() || p != m->data() + m->size()) {
      return error(400, "InvalidArgument", "Provided max-keys not an integer or within integer range");
    }
    max_keys = std::min(max_keys, kMaxListKeys);
  }
  std::string after = v2 ? param("start-after").value_or("") : param("marker").value_or("");
  const auto token = param("continuation-token");
  if (v2 && token) {
    auto decoded = hex_decode(*token);
    if (!decoded) return error(400, "InvalidArgument", "The continuation token provided is incorrect");
    // With both a start-after and a token, the later key counts, so a client that repeats
    // start-after on every page still moves forward.
    after = std::max(after, *decoded);
  }

  // The caller found this bucket under the same lock, so at() does not throw.
  const Bucket& objects = buckets.at(bucket);
  // Starts at the first key not below the prefix, and jumps ahead only if that key is not already
  // beyond `after`. upper_bound leaves out `after` itself, so the last key of one page is not
  // listed again on the next.
  auto it = objects.lower_bound(prefix);
  if (!after.empty() && (it == objects.end() || it->first <= after)) it = objects.upper_bound(after);
  std::string contents, prefixes, last_consumed, last_prefix;
  uint64_t count = 0;
  bool truncated = false;
  // Keys are sorted, so those sharing the prefix are adjacent and the first one without it ends
  // the listing.
  for (; it != objects.end() && it->first.starts_with(prefix); ++it) {
    const std::string& key = it->first;
    std::string common;
    if (!delimiter.empty()) {
      // The search begins behind the prefix, so a delimiter inside it does not group. With prefix
      // "data/" and delimiter "/", the key "data/x/1" is found at 6 and gives the group "data/x/".
      size_t at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
    }
    // Further keys of a group take no room on the page, so this comes before the limit check.
    // Moving `last_consumed` along matters: with keys "a/1", "a/2", "b", delimiter "/" and
    // max-keys 1, the page ends after "a/2" and the next starts at "b". Stopping at "a/1" would
    // report "a/" twice.
    if (!common.empty() && common == last_prefix) {
      last_consumed = key;
      continue;
    }
    // Reached only when another entry exists beyond the limit, so a page that is exactly full but
    // last is not marked truncated.
    if (count == max_keys) {
      truncated = true;
      break;
    }
    ++count;
    last_consumed = key;
    if (!common.empty()) {
      last_prefix = common;
      prefixes += fmt::format("<CommonPrefixes><Prefix>{}</Prefix></CommonPrefixes>", xml_escape(common));
      continue;
    }
    contents += fmt::format(
        "<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>{}</ETag><Size>{}</Size>"
        "<StorageClass>STANDARD</StorageClass></Contents>",
        xml_escape(key), iso_date(it->second.modified), xml_escape(it->second.etag), it->second.bytes.size());
  }

  std::string body = fmt::format("{}<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>{}</Name>"
                                 "<Prefix>{}</Prefix>",
                                 kXmlHead, xml_escape(bucket), xml_escape(prefix));
  if (!delimiter.empty()) body += fmt::format("<Delimiter>{}</Delimiter>", xml_escape(delimiter));
  body += fmt::format("<MaxKeys>{}</MaxKeys>", max_keys);
  if (v2) {
    body += fmt::format("<KeyCount>{}</KeyCount>", count);
    if (token) body += fmt::format("<ContinuationToken>{}</ContinuationToken>", xml_escape(*token));
    if (truncated) {
      // Hex keeps the token plain ASCII whatever bytes the key holds; the next request's token is
      // decoded back to this key and becomes `after`.
      body += fmt::format("<NextContinuationToken>{}</NextContinuationToken>",
                          hex({reinterpret_cast<const unsigned char*>(last_consumed.data()), last_consumed.size()}));
    }
    if (auto s = param("start-after")) body += fmt::format("<StartAfter>{}</StartAfter>", xml_escape(*s));
  } else {
    body += fmt::format("<Marker>{}</Marker>", xml_escape(param("marker").value_or("")));
    // The V1 listing hands the key out directly, and the client returns it as the marker.
    if (truncated) body += fmt::format("<NextMarker>{}</NextMarker>", xml_escape(last_consumed));
  }
  // Keys and groups turn up interleaved in the loop, so they were gathered in two strings and are
  // written here one after the other.
  body += fmt::format("<IsTruncated>{}</IsTruncated>{}{}</ListBucketResult>", truncated ? "true" : "false", contents,
                      prefixes);
  Response r;
  r.headers.emplace_back("Content-Type", "application/xml");
  r.body = std::move(body);
  return r;
}

}  // namespace kovra::testing
