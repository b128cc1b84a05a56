// The node's key material: a fresh ECDSA P-256 key with a PKCS#10 request for it (at
// onboarding and at every certificate renewal), and the check that a certificate
// belongs to a key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::node_agent {

struct KeyAndCsr {
  std::string key_pem;  // PKCS#8 ("PRIVATE KEY")
  std::string csr_pem;  // "CERTIFICATE REQUEST", signed with ECDSA-SHA256
};

struct KeyError {
  enum class Stage { Keypair, Csr };
  Stage stage;
  std::string message;  // the library's text
};

// A new key pair and a request for it: subject CN `common_name` (an empty subject with
// none), no subject alternative names, no attributes.
std::expected<KeyAndCsr, KeyError> generate_key_and_csr(
    std::optional<std::string_view> common_name = std::string_view("kovra-node"));

// Whether the public key of the first certificate in `cert_pem` is the public half of
// the first private key in `key_pem`; the reason when either does not parse.
std::expected<bool, std::string> certificate_matches_key(std::string_view cert_pem, std::string_view key_pem);

}  // namespace kovra::node_agent
