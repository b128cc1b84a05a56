// The artifact download: one GET over HTTP or HTTPS, its body hashed as it arrives.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/node_agent/systemupdate/run.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent::systemupdate {
namespace {

constexpr long kMaxRedirects = 10;

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// State shared by on_body and verify_artifact during one transfer. The digest is borrowed: the
// unique_ptr in verify_artifact owns it.
struct Body {
  EVP_MD_CTX* digest;
  uint64_t bytes = 0;
  bool started = false;  // a byte of the body arrived: the answer was obtained
  bool hash_failed = false;
};

// libcurl takes a return value other than the byte count it offered as a write error, so a hash
// failure surfaces in verify_artifact as a failed transfer with hash_failed set.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  body->started = true;
  if (EVP_DigestUpdate(body->digest, data, n) != 1) {
    body->hash_failed = true;
    return 0;  // ends the transfer
  }
  body->bytes += n;
  return n;
}

// Folds ASCII letters only, whatever the locale, which is enough for hex digits.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Feeds the body through SHA-256 chunk by chunk, keeping none of it, and returns its length when
// the hash matches. The limit covers the whole transfer, redirects included.
std::expected<uint64_t, ErrorChain> verify_artifact(const std::string& url, const std::string& expected_sha256,
                                                    std::chrono::milliseconds limit) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!curl || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(ErrorChain("http client", {"the HTTP client or the hash could not be set up"}));
  }
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{digest.get()};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP and HTTPS, for the first request and for every redirect.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // a 4xx or 5xx answer delivers no body
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The URL reported is the one that answered, after redirects. A 404 reads "HTTP status client
    // error 404 for url (...)".
    if (rc == CURLE_HTTP_RETURNED_ERROR && status >= 400 && status <= 599) {
      const char* final_url = nullptr;
      curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
      return std::unexpected(ErrorChain(fmt::format("HTTP status {} {} for url ({})",
                                                    status < 500 ? "client error" : "server error", status,
                                                    final_url != nullptr ? final_url : url)));
    }
    // This has to come before the general case, where libcurl would only report a write error and
    // the real cause would be lost.
    if (body.hash_failed) return std::unexpected(ErrorChain("read artifact", {"hashing the body failed"}));
    // The buffer starts zeroed, so an empty one means libcurl left no detail and its generic text
    // for the code is used.
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL) detail += " (only http and https are allowed)";
    // The outer message tells a transfer that broke off midway ("read artifact") from one that
    // never delivered a byte ("fetch artifact").
    return std::unexpected(ErrorChain(body.started ? "read artifact" : "fetch artifact", {detail}));
  }

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(digest.get(), md, &md_len) != 1) {
    return std::unexpected(ErrorChain("read artifact", {"hashing the body failed"}));
  }
  const std::string got = text::hex(md, md_len);
  // Only the expected side is trimmed and folded, so the comparison relies on text::hex giving
  // lower-case digits. The message below shows the expected value as it was given.
  if (lower(text::trim(expected_sha256)) != got) {
    return std::unexpected(
        ErrorChain(fmt::format("artifact hash mismatch: expected {}, got {} ({} bytes)", expected_sha256, got, body.bytes)));
  }
  kovra::tracing::info("kovra_node::systemupdate", "artifact verified", {{"url", url}, {"bytes", body.bytes}});
  return body.bytes;
}

}  // namespace kovra::node_agent::systemupdate
