// One structured log line per TLS handshake: protocol version, cipher suite and key-exchange
// group, spelled as the fleet's tooling expects (TLSv1_3, TLS13_AES_256_GCM_SHA384, X25519).
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovra::tracing::tlslog {

struct HandshakeParams {
  std::optional<std::string> version;
  std::optional<std::string> suite;
  std::optional<std::string> kx_group;
  std::optional<bool> pq_hybrid;  // absent when no group is known
};

// True when the key-exchange group is a post-quantum hybrid (its name contains "MLKEM").
bool is_pq_hybrid(std::string_view group);

HandshakeParams params(const SSL* ssl);

// The mapping behind `params`, apart so it can be checked without a live connection.
std::optional<std::string> version_name(int openssl_version);
std::optional<std::string> suite_name(std::string_view iana_name, int openssl_version);
std::optional<std::string> group_name(int nid);

// Emits INFO "TLS handshake negotiated" with target "kovra_tls" and fields purpose, role,
// version, suite, kx_group (absent values as "-") and pq_hybrid.
void log_handshake(std::string_view purpose, std::string_view role, const SSL* ssl);
void log_handshake(std::string_view purpose, std::string_view role, const HandshakeParams& p);

}  // namespace kovra::tracing::tlslog
