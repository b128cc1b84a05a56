/*
 * Talks to an S3-style store over libcurl, signing each request with AWS Signature Version 4. The
 * public calls build an object path and hand it to perform, which signs, sets up a pooled handle,
 * runs the transfer and returns the HTTP status. Bodies are either collected whole or streamed to
 * a sink, and statuses outside 2xx become errors in the callers. Copies of a client share one Impl
 * with its handle pools, while a cancellation callback belongs to the single copy.
 */
#include "kovra/repo/s3.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <mutex>

#include "kovra/repo/chunker.h"
#include "kovra/base/text.h"

namespace kovra::repo {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Lower-case and in alphabetical order, as the signature scheme demands. canonical_request must
// list the same headers in the same order, or the store rejects the signature.
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
// Applies to each of the two pools separately; handles beyond it are destroyed when returned.
constexpr std::size_t kMaxIdleHandles = 8;

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string sha256_hex(std::string_view s) { return hex_digest(as_bytes(s)); }

// The local static runs libcurl's global setup once, even with several threads, and a failure is
// remembered for later calls.
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags) const {
    char* out = nullptr;
    // On success libcurl hands over an allocated string, which is copied and freed here.
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Header names are case-insensitive in HTTP, so "accept" from a caller matches "Accept".
bool has_header(std::span<const Header> headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure the append returns null and leaves the old list intact, so the list is replaced
    // only on success and the destructor can still free it.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// At most this much of a failed response's body is kept for its error detail.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Receive buffer of a transfer; larger pieces mean fewer sink calls on big objects.
constexpr long kReceiveBuffer = 256 * 1024;

// Where one transfer's body goes: all of it into `whole` (send), or, for a
// streamed GET, a 2xx body piece by piece into `sink` and the start of any
// other body into `error_body`.
struct BodyTarget {
  CURL* handle = nullptr;
  std::vector<uint8_t>* whole = nullptr;
  const BodySink* sink = nullptr;
  std::vector<uint8_t> error_body;
  std::optional<RepoError> sink_error;
  long status = -1;  // read at the first body byte, once the headers are in
};

// Called by libcurl for each piece of the body. Returning n, even for bytes that are dropped, lets
// the transfer run to its end.
size_t receive_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<BodyTarget*>(user);
  size_t n = size * nmemb;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (t->whole != nullptr) {
    t->whole->insert(t->whole->end(), bytes, bytes + n);
    return n;
  }
  if (t->status < 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 200 && t->status <= 299) {
    if (auto ok = (*t->sink)(std::span<const uint8_t>(bytes, n)); !ok) {
      // libcurl would report only a generic write error, so the sink's own error is kept for
      // perform to return instead.
      t->sink_error = std::move(ok.error());
      return 0;  // anything but n ends the transfer
    }
    return n;
  }
  // get_response reports 404 as "not found" without any detail, so that body is dropped.
  if (t->status != 404) {
    // error_body never exceeds the limit, so the subtraction cannot wrap. With 65000 bytes held,
    // 536 more are kept and the rest is discarded.
    size_t keep = std::min(n, kMaxErrorBody - t->error_body.size());
    t->error_body.insert(t->error_body.end(), bytes, bytes + keep);
  }
  return n;
}

// Status for a response outside 2xx: the detail is "Code: Message" from the
// body's first Code and Message elements, the Code alone without a usable
// Message, else the body's first 200 characters.
RepoError status_error(std::string_view what, uint16_t status, const std::vector<uint8_t>& body_bytes) {
  // code and message are views into this string, so it must live until detail has been built.
  std::string body =
      kovra::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body_bytes.data()), body_bytes.size()));
  std::optional<std::string_view> code = tag_value(body, "Code");
  std::optional<std::string_view> message = tag_value(body, "Message");
  std::string detail;
  if (code && message && !message->empty()) {
    detail = fmt::format("{}: {}", *code, *message);
  } else if (code) {
    detail = std::string(*code);
  } else {
    detail = std::string(kovra::text::first_chars(body, 200));
  }
  return RepoError::status(std::string(what), status, std::move(detail));
}

}  // namespace

struct S3Client::Impl {
  RepoTarget target;
  std::string host;
  std::string base_url;

  // Guards the two idle lists. The target, host and base URL are set in create and only read
  // afterwards, so they need no lock.
  std::mutex mu;
  std::vector<CURL*> idle;  // easy handles keep their connections alive between requests
  // Multi handles of cancellable requests; each keeps the connections its requests made.
  std::vector<CURLM*> idle_multis;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    for (CURLM* m : idle_multis) curl_multi_cleanup(m);
  }

  // The lock covers only the list; a new handle is created outside it. The result can be null,
  // which the caller must check.
  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    // The reset drops options that point at perform's local data, such as the error buffer and
    // header list, but keeps live connections. It must come before the handle is visible to other
    // threads.
    curl_easy_reset(h);
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  CURLM* take_multi() {
    {
      std::lock_guard lock(mu);
      if (!idle_multis.empty()) {
        CURLM* m = idle_multis.back();
        idle_multis.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }

  void give_multi(CURLM* m) {
    std::lock_guard lock(mu);
    if (idle_multis.size() < kMaxIdleHandles) {
      idle_multis.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  // Runs the prepared transfer `h` to its end, or until `cancelled` says so (then false and
  // the transfer is dropped with its connection). `rc` is the transfer's result.
  bool run_cancellable(CURL* h, const Cancelled& cancelled, CURLcode& rc);

  // Signs and sends one request; its body goes to `target`. Yields the status.
  RepoResult<uint16_t> perform(const S3Client& client, std::string_view method, std::string_view path,
                               std::string_view query, std::span<const Header> extra_headers,
                               std::span<const uint8_t> body, BodyTarget& target);
};

// Prints a fixed marker in place of the secret key, so the text can go into logs without it.
std::string debug_string(const RepoTarget& target) {
  return fmt::format("RepoTarget {{ endpoint: {}, region: {}, bucket: {}, scope: {}, access_key: {}, secret_key: <redacted> }}",
                     kovra::text::quoted(target.endpoint), kovra::text::quoted(target.region), kovra::text::quoted(target.bucket),
                     kovra::text::quoted(target.scope), kovra::text::quoted(target.access_key));
}

// Copying a client copies only the shared pointer, so copies use the same pools and target; the
// last one to go frees the handles.
S3Client::S3Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Client::S3Client(const S3Client&) = default;
S3Client& S3Client::operator=(const S3Client&) = default;
S3Client::S3Client(S3Client&&) noexcept = default;
S3Client& S3Client::operator=(S3Client&&) noexcept = default;
S3Client::~S3Client() = default;

RepoResult<S3Client> S3Client::create(RepoTarget target) {
  if (!curl_ready()) return std::unexpected(RepoError::config("http client: libcurl could not be initialised"));

  UrlHandle url;
  if (url.u == nullptr) return std::unexpected(RepoError::config("http client: out of memory"));
  // No default scheme is requested, so "host:9000/x" style text without a proper scheme is not
  // completed. Unknown schemes get past the parser here; perform limits transfers to http and
  // https.
  CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, target.endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(RepoError::config(
        fmt::format("endpoint {} is not a URL: {}", kovra::text::quoted(target.endpoint), curl_url_strerror(rc))));
  }
  std::optional<std::string> host = url.get(CURLUPART_HOST, 0);
  if (!host || host->empty()) {
    return std::unexpected(RepoError::config(fmt::format("endpoint {} has no host", kovra::text::quoted(target.endpoint))));
  }
  auto impl = std::make_shared<Impl>();
  impl->host = *host;
  // Asked without the default port, the parser reports only a port that differs
  // from the scheme's own (80 for http, 443 for https).
  if (std::optional<std::string> port = url.get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    // The host text goes into the signature and the Host header, so a non-default port has to be
    // part of it: "store.local" with port 9000 gives "store.local:9000".
    impl->host += ":" + *port;
  }
  // object_path begins with a slash, so trailing ones are removed here to avoid a double slash in
  // the URL.
  std::string_view base = target.endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  impl->base_url = std::string(base);

  // Creates a handle now so that failure shows at construction; it then waits in the pool for the
  // first request.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return std::unexpected(RepoError::config("http client: cannot create a transfer handle"));
  impl->idle.push_back(probe);
  impl->target = std::move(target);
  return S3Client(std::move(impl));
}

const RepoTarget& S3Client::target() const { return impl_->target; }
const std::string& S3Client::host() const { return impl_->host; }
const std::string& S3Client::base_url() const { return impl_->base_url; }

std::string S3Client::object_path(std::string_view key) const {
  std::string path = "/";
  // A slash in the bucket name is escaped to keep it one path segment, while slashes in the key
  // stay as separators.
  path += uri_encode(impl_->target.bucket, true);
  path += '/';
  path += uri_encode(key, false);
  return path;
}

RepoResult<uint16_t> S3Client::Impl::perform(const S3Client& client, std::string_view method, std::string_view path,
                                             std::string_view query, std::span<const Header> extra_headers,
                                             std::span<const uint8_t> body, BodyTarget& target) {
  // The signature covers method, path, query, host and body, so the request below must send
  // exactly these values. The extra headers are not covered by it.
  SignedRequest signed_req = sign(client, method, path, query, host, body, std::chrono::system_clock::now());

  std::string url = base_url;
  url += path;
  if (!query.empty()) {
    url += '?';
    url += query;
  }

  HeaderList headers;
  bool ok = headers.add("host: " + host) && headers.add("x-amz-date: " + signed_req.amz_date) &&
            headers.add("x-amz-content-sha256: " + signed_req.payload_hash) &&
            headers.add("authorization: " + signed_req.authorization);
  for (const auto& [name, value] : extra_headers) ok = ok && headers.add(name + ": " + value);
  // libcurl adds some headers of its own; the request carries only ours (and
  // the body's length).
  for (std::string_view own : {"Accept", "Expect", "Content-Type"}) {
    // A name followed by a bare colon tells libcurl to leave that header out. One the caller
    // supplied is kept.
    if (!has_header(extra_headers, own)) ok = ok && headers.add(std::string(own) + ":");
  }
  if (!ok) return std::unexpected(RepoError::transport("out of memory building the request headers"));

  // Asked before a handle is taken, so a request already cancelled causes no network traffic.
  if (client.cancelled_ && client.cancelled_()) return std::unexpected(RepoError::transport(std::string(kCancelledText)));
  CURL* h = take();
  if (h == nullptr) return std::unexpected(RepoError::transport("cannot create a transfer handle"));
  target.handle = h;

  // Starts empty so that, after a failure, it shows whether libcurl wrote a specific message;
  // otherwise the general text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method_text(method);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keys are sent as they are, "./" and "../" included
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole request, including the time spent inside the sink.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  // The signature is valid for this host and path only, so a redirect is returned as its status
  // rather than followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  if (method == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    // PUT and POST always state their length, "Content-Length: 0" for an empty
    // body, which stores require of an upload.
    if (!body.empty() || method == "PUT" || method == "POST") {
      // A non-null pointer is needed even for an empty body: with null, libcurl would try to
      // obtain the data from a read callback. The body is not copied, so it must outlive the
      // transfer, which it does because perform blocks.
      static const char kEmpty[] = "";
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? kEmpty : reinterpret_cast<const char*>(body.data()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  CURLcode rc = CURLE_OK;
  bool ran = true;
  if (client.cancelled_) {
    ran = run_cancellable(h, client.cancelled_, rc);
  } else {
    rc = curl_easy_perform(h);
  }
  long status = 0;
  // Read before the handle is given back, since another thread may take it or it may be destroyed
  // right after.
  if (ran && rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  give(h);
  target.handle = nullptr;
  if (!ran) return std::unexpected(RepoError::transport(std::string(kCancelledText)));
  // Comes ahead of the libcurl code, which for a sink failure says only that writing failed.
  if (target.sink_error) return std::unexpected(std::move(*target.sink_error));
  if (rc != CURLE_OK) {
    std::string err = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(RepoError::transport(std::move(err)));
  }
  return static_cast<uint16_t>(status);
}

bool S3Client::Impl::run_cancellable(CURL* h, const Cancelled& cancelled, CURLcode& rc) {
  // How long one wait on the network lasts at most before the caller is asked again.
  constexpr int kAskEveryMs = 100;
  CURLM* m = take_multi();
  // Returning true with an error in rc means the transfer failed; false is reserved for
  // cancellation.
  if (m == nullptr) {
    rc = CURLE_OUT_OF_MEMORY;
    return true;
  }
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    rc = CURLE_FAILED_INIT;
    return true;
  }
  bool ran = true;
  rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
      rc = CURLE_SEND_ERROR;
      break;
    }
    // Completion is tested before cancellation, so a transfer that has just finished counts as
    // finished even if the caller wants to stop.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      }
      break;
    }
    if (cancelled()) {
      ran = false;
      break;
    }
    // Wakes early on network activity, so the limit delays only the next cancellation check and
    // not the data.
    if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, kAskEveryMs, nullptr); mc != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  // Removing a transfer that has not ended closes its connection; an ended one stays cached
  // in the multi handle for the next cancellable request.
  curl_multi_remove_handle(m, h);
  // The transfer has been detached by now, so the pool holds only multi handles without one, and
  // the caller may pool the easy handle.
  give_multi(m);
  return ran;
}

// The callback is set on the copy alone; the original stays uncancellable, though both share
// handles and connections.
S3Client S3Client::cancellable(Cancelled cancelled) const {
  S3Client copy(*this);
  copy.cancelled_ = std::move(cancelled);
  return copy;
}

// Any HTTP status counts as success here; an error means that no complete response arrived.
// Callers judge the status themselves, for instance through ok_or_err.
RepoResult<HttpResponse> S3Client::send(std::string_view method, std::string_view path, std::string_view query,
                                        std::span<const Header> extra_headers,
                                        std::span<const uint8_t> body) const {
  HttpResponse resp;
  BodyTarget target;
  target.whole = &resp.body;
  auto status = impl_->perform(*this, method, path, query, extra_headers, body, target);
  if (!status) return std::unexpected(std::move(status.error()));
  resp.status = *status;
  return resp;
}

RepoResult<HttpResponse> S3Client::ok_or_err(HttpResponse resp, std::string_view what) const {
  if (resp.status >= 200 && resp.status <= 299) return resp;
  return std::unexpected(status_error(what, resp.status, resp.body));
}

RepoResult<void> S3Client::put(std::string_view key, std::vector<uint8_t> bytes) const {
  std::string what = fmt::format("PUT {} ({} bytes)", key, bytes.size());
  auto resp = send("PUT", object_path(key), "", {}, bytes);
  if (!resp) return std::unexpected(std::move(resp.error()));
  auto ok = ok_or_err(std::move(*resp), what);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// Yields true for 2xx and false for 404; other statuses are errors. The sink sees 2xx bodies only,
// but may have received part of one when a transfer error is returned.
RepoResult<bool> S3Client::get_response(std::string_view key, const BodySink& sink) const {
  BodyTarget target;
  target.sink = &sink;
  auto status = impl_->perform(*this, "GET", object_path(key), "", {}, {}, target);
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status >= 200 && *status <= 299) return true;
  if (*status == 404) return false;
  return std::unexpected(status_error(fmt::format("GET {}", key), *status, target.error_body));
}

// A missing object gives no value, while an existing empty object gives an empty vector.
RepoResult<std::optional<std::vector<uint8_t>>> S3Client::get_object(std::string_view key) const {
  std::vector<uint8_t> body;
  auto found = get_response(key, [&body](std::span<const uint8_t> piece) -> RepoResult<void> {
    body.insert(body.end(), piece.begin(), piece.end());
    return {};
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return body;
}

// Works on bytes, so a multi-byte UTF-8 character becomes several escapes. "a b/c" gives
// "a%20b/c", or "a%20b%2Fc" with escape_slash.
std::string uri_encode(std::string_view text, bool escape_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && !escape_slash)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // One-shot HMAC: OpenSSL hashes a key longer than the block first.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len);
  return out;
}

std::array<uint8_t, 32> hmac(std::string_view key, std::string_view message) {
  return hmac(as_bytes(key), as_bytes(message));
}

// Uses UTC. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are printed as 202401. sign
// takes the first eight characters as the date.
std::string amz_date(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string canonical_request(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view host, std::string_view payload_hash, std::string_view amz_date) {
  // Each header line ends in a newline and the next format adds another, which produces the blank
  // line required after the headers.
  std::string headers = fmt::format("host:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n", host, payload_hash, amz_date);
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, query, headers, kSignedHeaders, payload_hash);
}

// Each HMAC result is the key of the next, so the order of date, region and service matters. The
// key changes with the date and must match the scope text in sign.
std::array<uint8_t, 32> signing_key(std::string_view secret_key, std::string_view date, std::string_view region,
                                    std::string_view service) {
  std::string k0 = "AWS4";
  k0 += secret_key;
  auto k1 = hmac(as_bytes(k0), as_bytes(date));
  OPENSSL_cleanse(k0.data(), k0.size());
  auto k2 = hmac(k1, as_bytes(region));
  auto k3 = hmac(k2, as_bytes(service));
  return hmac(k3, as_bytes(std::string_view("aws4_request")));
}

SignedRequest sign(const S3Client& client, std::string_view method, std::string_view path, std::string_view query,
                   std::string_view host, std::span<const uint8_t> body, std::chrono::system_clock::time_point now) {
  const RepoTarget& target = client.target();
  SignedRequest out;
  out.payload_hash = hex_digest(body);
  out.amz_date = amz_date(now);
  // A view into out.amz_date, which must stay unchanged while date is in use. Taking both from one
  // instant keeps them consistent across midnight.
  std::string_view date = std::string_view(out.amz_date).substr(0, 8);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, target.region);
  std::string canonical = canonical_request(method, path, query, host, out.payload_hash, out.amz_date);
  std::string to_sign = fmt::format("{}\n{}\n{}\n{}", kAlgorithm, out.amz_date, scope, sha256_hex(canonical));
  auto key = signing_key(target.secret_key, date, target.region, "s3");
  auto sig = hmac(key, as_bytes(to_sign));
  OPENSSL_cleanse(key.data(), key.size());
  out.authorization = fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                  target.access_key, scope, kSignedHeaders, kovra::text::hex(sig.data(), sig.size()));
  return out;
}

// A plain text search, not an XML parser: it takes the first opening tag without attributes and
// decodes no entities. "<Code>NoSuchKey</Code>" gives "NoSuchKey", and a missing closing tag gives
// no value. The result points into text.
std::optional<std::string_view> tag_value(std::string_view text, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  std::size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

}  // namespace kovra::repo
