/*
 * Reads what an OpenSSL connection negotiated and logs it as one info event under "kovra_tls".
 * params collects the values through the name functions into a HandshakeParams, where whatever
 * cannot be named stays empty. The log_handshake overload taking an SSL object runs params and
 * passes the result to the other overload, which writes the event.
 */
#include "kovra/tracing/tlslog.h"

#include <openssl/obj_mac.h>

#include "kovra/tracing/tracing.h"

namespace kovra::tracing::tlslog {

// The search is case-sensitive: "X25519MLKEM768" matches, its lower-case spelling does not.
bool is_pq_hybrid(std::string_view group) { return group.find("MLKEM") != std::string_view::npos; }

std::optional<std::string> version_name(int v) {
  switch (v) {
    case TLS1_3_VERSION: return "TLSv1_3";
    case TLS1_2_VERSION: return "TLSv1_2";
    case TLS1_1_VERSION: return "TLSv1_1";
    case TLS1_VERSION: return "TLSv1_0";
    default: return std::nullopt;
  }
}

std::optional<std::string> suite_name(std::string_view iana, int version) {
  if (iana.empty()) return std::nullopt;
  // TLS 1.3 suites have no key exchange in their name; they are spelt TLS13_*.
  if (version == TLS1_3_VERSION && iana.starts_with("TLS_")) return "TLS13_" + std::string(iana.substr(4));
  return std::string(iana);
}

std::optional<std::string> group_name(int nid) {
  switch (nid) {
    case NID_X25519: return "X25519";
    case NID_X448: return "X448";
    case NID_X9_62_prime256v1: return "secp256r1";
    case NID_secp384r1: return "secp384r1";
    case NID_secp521r1: return "secp521r1";
    case NID_ffdhe2048: return "FFDHE2048";
    case NID_ffdhe3072: return "FFDHE3072";
    case NID_ffdhe4096: return "FFDHE4096";
    default: break;
  }
  // OBJ_nid2sn has a name even for NID_undef, so without this check a missing group would be
  // logged as a real one.
  if (nid == NID_undef) return std::nullopt;
  const char* sn = OBJ_nid2sn(nid);
  return sn ? std::optional<std::string>(sn) : std::nullopt;
}

HandshakeParams params(const SSL* ssl) {
  HandshakeParams p;
  int version = SSL_version(ssl);
  p.version = version_name(version);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* iana = SSL_CIPHER_standard_name(c);
    if (iana) p.suite = suite_name(iana, version);
  }
  // SSL_get_negotiated_group is not const-correct in OpenSSL 3.0.
  int nid = SSL_get_negotiated_group(const_cast<SSL*>(ssl));
  if (nid > 0) p.kx_group = group_name(nid);
  // Left unset when the group is unknown, so callers can tell "not known" from false.
  if (p.kx_group) p.pq_hybrid = is_pq_hybrid(*p.kx_group);
  return p;
}

void log_handshake(std::string_view purpose, std::string_view role, const HandshakeParams& p) {
  // Placeholders give every event the same set of fields; an unset pq_hybrid is logged as false.
  info("kovra_tls", "TLS handshake negotiated",
       {{"purpose", purpose},
        {"role", role},
        {"version", p.version.value_or("-")},
        {"suite", p.suite.value_or("-")},
        {"kx_group", p.kx_group.value_or("-")},
        {"pq_hybrid", p.pq_hybrid.value_or(false)}});
}

void log_handshake(std::string_view purpose, std::string_view role, const SSL* ssl) {
  log_handshake(purpose, role, params(ssl));
}

}  // namespace kovra::tracing::tlslog
