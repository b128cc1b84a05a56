/*
 * Trades an onboarding token for a node certificate over HTTPS. The run function checks the token,
 * makes a key and signing request, and fetches the CA without verifying the server. Only when that
 * CA matches the fingerprint taken from the token does run pin it for a second request, which
 * carries the token and the signing request. Both requests go through https and share one time
 * budget. The private key goes into the result, not into a request.
 */
#include "kovra/node_agent/onboard/bootstrap.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/text.h"
#include "kovra/node_agent/onboard/keys.h"
#include "kovra/node_agent/onboard/token.h"
#include "kovra/node_agent/strict_json.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {

// Http and Cert give only a prefix here; the two factories below build the full text with its
// cause.
std::string describe(BootstrapErrorKind kind) {
  switch (kind) {
    case BootstrapErrorKind::BadToken:
      return fmt::format("malformed onboarding token (expected {})", token_form());
    case BootstrapErrorKind::FingerprintMismatch:
      return "the fetched CA does not match the fingerprint in the token — refusing to trust it";
    case BootstrapErrorKind::BadCaPem: return "could not parse the fetched CA PEM";
    case BootstrapErrorKind::Http: return "http";
    case BootstrapErrorKind::Cert: return "keypair/CSR";
  }
  return "onboarding failed";
}

// The text is built before the cause is moved out, so the error holds both: the cause "timeout"
// gives the text "http: timeout".
BootstrapError BootstrapError::http(std::string cause) {
  std::string text = "http: " + cause;
  return BootstrapError(BootstrapErrorKind::Http, std::move(text), std::move(cause));
}

BootstrapError BootstrapError::cert(std::string cause) {
  std::string text = "keypair/CSR: " + cause;
  return BootstrapError(BootstrapErrorKind::Cert, std::move(text), std::move(cause));
}

// Unknown keys are ignored. The first missing or mistyped key ends the parse with an error that
// names it, so a caller gets a whole answer or none.
std::expected<RedeemResp, std::string> parse_redeem(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("the onboarding answer is not a JSON object"));
  RedeemResp r;
  auto text_key = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
    auto it = doc->find(key);
    if (it == doc->end()) {
      if (required) return std::unexpected(fmt::format("missing field `{}`", key));
      return {};
    }
    // An optional key may be absent, but if present it must be a string; a JSON null is refused.
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out, required] : {std::tuple{"nodeId", &r.node_id, true}, std::tuple{"cluster", &r.cluster, true},
                                    std::tuple{"clientCertPem", &r.client_cert_pem, true},
                                    std::tuple{"tunnelEndpoint", &r.tunnel_endpoint, true},
                                    std::tuple{"caCertPem", &r.ca_cert_pem, false},
                                    std::tuple{"status", &r.status, false}}) {
    if (auto ok = text_key(key, *out, required); !ok) return std::unexpected(ok.error());
  }
  auto expiry = doc->find("certNotAfter");
  if (expiry == doc->end()) return std::unexpected(std::string("missing field `certNotAfter`"));
  // The JSON library stores non-negative integers as unsigned and negative ones as signed, so both
  // forms need a branch. -5 is taken here and 1700000000 by the next branch; 9223372036854775808
  // is one above the int64 maximum and is refused, as is 1.5.
  if (expiry->is_number_integer() && !expiry->is_number_unsigned()) {
    r.cert_not_after = expiry->get<int64_t>();
  } else if (expiry->is_number_unsigned() && expiry->get<uint64_t>() <= std::numeric_limits<int64_t>::max()) {
    r.cert_not_after = static_cast<int64_t>(expiry->get<uint64_t>());
  } else {
    return std::unexpected(std::string("invalid type for `certNotAfter`: expected a 64-bit integer"));
  }
  return r;
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Gathers one answer. The overflow flag lets https tell an answer over the limit from other
// transfer failures.
struct Body {
  std::string data;
  size_t limit = 0;
  bool overflow = false;
};

size_t collect(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * nmemb;
  // The limit itself still fits: with a limit of 10 and 8 bytes held, a chunk of 2 is kept and a
  // chunk of 3 is refused whole.
  if (body->data.size() + n > body->limit) {
    body->overflow = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// Installs a trust store that holds the pinned CA certificates and nothing else; each
// is an anchor in its own right (the pinned CA may be an intermediate).
CURLcode pin_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  int added = 0;
  // The PEM text may hold several certificates. The store takes its own reference to each, so the
  // local one is freed either way.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  // The loop ends on a failed read, which leaves an error queued; without this it could be
  // mistaken for a failure of the handshake that follows.
  ERR_clear_error();
  if (added == 0) {
    X509_STORE_free(store);
    return CURLE_SSL_CACERT_BADFILE;
  }
  // The context now owns the store, so it must not be freed here.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// One HTTPS call. It borrows the budget and the pinned CA, so both must outlive the call; a JSON
// body turns the GET into a POST.
struct Request {
  std::string url;
  const RequestBudget* budget;
  size_t max_body;
  const std::string* pinned_ca = nullptr;  // none: the server is not verified
  std::optional<std::string> bearer;
  std::optional<std::string> json_body;
};

// Runs one request to its end and returns the body of a 2xx answer. Every other outcome becomes an
// Http error.
std::expected<std::string, BootstrapError> https(const Request& req) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(BootstrapError::http("could not build the HTTP client"));
  CURL* c = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Body body{{}, req.max_body, false};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (req.pinned_ca == nullptr) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    // With a pinned CA both the chain and the host name are checked. The default CA file and
    // directory are cleared, and pin_ca supplies the store when libcurl sets up its TLS context.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, req.pinned_ca);
    // A TLS backend without this hook refuses the option; going on would leave the pin without
    // effect.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, pin_ca) != CURLE_OK) {
      return std::unexpected(BootstrapError::http("the HTTP client cannot pin a CA"));
    }
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  // The append returns the head of the list, usually the same pointer. Ownership is released first
  // because a reset to a pointer still held would free the list.
  auto add_header = [&](const std::string& h) { headers.reset(curl_slist_append(headers.release(), h.c_str())); };
  if (req.bearer) add_header("Authorization: Bearer " + *req.bearer);
  if (req.json_body) {
    add_header("Content-Type: application/json");
    // libcurl does not copy the body, so the request must stay alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.json_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.json_body->size()));
  }
  // A header name without a value removes the header: no "Expect: 100-continue" is sent, and a
  // POST does not wait for an interim reply.
  add_header("Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // The limit as it stands now, when the request starts.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.budget->limit().count()));
  CURLcode rc = curl_easy_perform(c);
  // Checked before the result code, because the aborted transfer also reports a write error, which
  // would hide the real reason.
  if (body.overflow) {
    return std::unexpected(
        BootstrapError::http(fmt::format("the answer of {} is larger than {} bytes", req.url, req.max_body)));
  }
  if (rc != CURLE_OK) {
    // The error buffer has the more exact text but can stay empty; then the generic text for the
    // code is used.
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(BootstrapError::http(fmt::format("error sending request for url ({}): {}", req.url, detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 3xx answer ends here too.
  if (status < 200 || status > 299) {
    return std::unexpected(BootstrapError::http(fmt::format("HTTP status {} for url ({})", status, req.url)));
  }
  return std::move(body.data);
}

}  // namespace

// Time left until the deadline, but at least the floor. With 2 s left and a floor of 5 s the limit
// is 5 s, so a request may end after the deadline; past the deadline the negative remainder also
// yields the floor.
std::chrono::milliseconds RequestBudget::limit() const {
  using std::chrono::milliseconds;
  auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max({left, floor, milliseconds(1)});  // 0 would mean no limit at all
}

namespace bootstrap {

// The order matters: the token goes out only in the second request, after the fingerprint has
// matched. Any failure returns at once, and nothing is written to disk here.
std::expected<OnboardingResult, BootstrapError> run(std::string_view endpoint, std::string_view token,
                                                    const HostFacts& host, const RequestBudget& budget) {
  auto fingerprint = token_fingerprint(token);
  // A control character would end the bearer header early: not a token either.
  bool printable = true;
  for (char ch : token) printable = printable && static_cast<unsigned char>(ch) > 0x20 && ch != 0x7f;
  if (!fingerprint || !printable) return std::unexpected(BootstrapError(BootstrapErrorKind::BadToken));

  const std::string base = fmt::format("https://{}", endpoint);
  auto keys = generate_key_and_csr();
  if (!keys) return std::unexpected(BootstrapError::cert(keys.error().message));

  auto ca = https({base + "/v1/bootstrap/ca", &budget, kMaxCaBytes});
  if (!ca) return std::unexpected(ca.error());
  // This converted text, not the raw answer, is what gets checked, pinned and returned.
  std::string ca_pem = kovra::text::utf8_lossy(*ca);
  auto der = pem_to_der(ca_pem);
  if (!der) return std::unexpected(BootstrapError(BootstrapErrorKind::BadCaPem));
  if (ca_fingerprint(*der) != *fingerprint) return std::unexpected(BootstrapError(BootstrapErrorKind::FingerprintMismatch));

  nlohmann::ordered_json request;
  request["csrPem"] = keys->csr_pem;
  request["host"]["address"] = host.address;
  request["host"]["agentVersion"] = host.agent_version;
  request["host"]["hostname"] = host.hostname;
  // Without the replace handler, a host fact that is not valid UTF-8 would make dump throw; now
  // the bad bytes become U+FFFD.
  std::string json_body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  Request redeem{base + "/v1/bootstrap/onboarding", &budget, kMaxRedeemBytes, &ca_pem, std::string(token),
                 std::move(json_body)};
  auto answer = https(redeem);
  if (!answer) return std::unexpected(answer.error());
  auto parsed = parse_redeem(*answer);
  if (!parsed) {
    return std::unexpected(BootstrapError::http(fmt::format("error decoding response body: {}", parsed.error())));
  }
  // The CA returned is the one checked against the fingerprint; a caCertPem in the answer is not
  // used.
  return OnboardingResult{parsed->node_id,         parsed->cluster, keys->key_pem, parsed->client_cert_pem, ca_pem,
                          parsed->tunnel_endpoint, parsed->cert_not_after};
}

}  // namespace bootstrap
}  // namespace kovra::node_agent
