// One onboarding exchange with the control plane's bootstrap endpoint (HTTPS).
//
// 1. The token must carry a fingerprint (BadToken before any traffic).
// 2. A fresh P-256 key and a request for it (Cert on failure).
// 3. GET /v1/bootstrap/ca without verifying the server (nothing is trusted yet); the
//    body is read up to kMaxCaBytes. Its PEM body must decode (BadCaPem) and its
//    fingerprint equal the token's (FingerprintMismatch): only then is it trusted.
// 4. POST /v1/bootstrap/onboarding over TLS that trusts exactly that CA and checks the
//    server's name, with the token as bearer credential; the answer is a RedeemResp.
// Every request is bounded by the time its budget leaves when it starts; any HTTP
// failure is Http.
//
// The token is a secret: no error text or log line carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/error.h"

namespace kovra::node_agent {

enum class BootstrapErrorKind { BadToken, FingerprintMismatch, BadCaPem, Http, Cert };

std::string describe(BootstrapErrorKind kind);

class BootstrapError : public kovra::Error<BootstrapErrorKind> {
 public:
  BootstrapError(BootstrapErrorKind kind) : kovra::Error<BootstrapErrorKind>(kind) {}  // NOLINT: implicit by design
  // "http: {cause}"
  static BootstrapError http(std::string cause);
  // "keypair/CSR: {cause}"
  static BootstrapError cert(std::string cause);
  // The cause's own text (Http and Cert only).
  const std::optional<std::string>& cause() const { return cause_; }

 private:
  BootstrapError(BootstrapErrorKind kind, std::string text, std::string cause)
      : kovra::Error<BootstrapErrorKind>(kind, std::move(text)), cause_(std::move(cause)) {}
  std::optional<std::string> cause_;
};

// The answer of the redeem request.
struct RedeemResp {
  std::string node_id;
  std::string cluster;
  std::string client_cert_pem;
  std::string tunnel_endpoint;
  int64_t cert_not_after = 0;
  std::string ca_cert_pem;  // not used
  std::string status;       // not used
};

// Required keys "nodeId", "cluster", "clientCertPem", "tunnelEndpoint" (strings) and
// "certNotAfter" (a JSON integer within 64 signed bits); optional "caCertPem" and
// "status" (strings); other keys ignored; a repeated key or a wrong type refused.
std::expected<RedeemResp, std::string> parse_redeem(std::string_view text);

struct OnboardingResult {
  std::string node_id;
  std::string cluster;
  std::string key_pem;
  std::string cert_pem;
  std::string ca_pem;  // the CA text fetched and pinned
  std::string tunnel_endpoint;
  int64_t cert_not_after = 0;
};

struct HostFacts {
  std::string hostname;
  std::string address;
  std::string agent_version;
};

// Largest CA answer read before it is pinned, and largest redeem answer.
inline constexpr size_t kMaxCaBytes = 64 * 1024;
inline constexpr size_t kMaxRedeemBytes = 1024 * 1024;

// The time one request may take: what is left before `deadline` when the request
// starts, but at least `floor` (and never unbounded).
struct RequestBudget {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds floor{0};

  std::chrono::milliseconds limit() const;
};

namespace bootstrap {

// One exchange with `endpoint` (host:port), each request bounded by `budget` as it
// stands when the request starts.
std::expected<OnboardingResult, BootstrapError> run(std::string_view endpoint, std::string_view token,
                                                    const HostFacts& host, const RequestBudget& budget);

}  // namespace bootstrap

}  // namespace kovra::node_agent
