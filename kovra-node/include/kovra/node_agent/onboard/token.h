// The onboarding token and the pinning of the control plane's CA.
//
// A token is kTokenPrefix, then "<id>.<secret>.<fingerprint>": the fingerprint is all
// that follows the second dot after the prefix and must not be empty. The fingerprint
// is the SHA-256 of the CA certificate's DER bytes in unpadded base64url (43
// characters), compared byte for byte with that of the CA fetched before anything of
// the control plane is trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kovra::node_agent {

// The token's fixed prefix: the product word, "_", the marker "ob", "_".
inline constexpr std::string_view kTokenPrefix = "kovra_ob_";
// The token's form as help and error texts show it: the prefix, then
// "<id>.<secret>.<fingerprint>".
std::string token_form();

// The fingerprint field of a well-formed token; none otherwise.
std::optional<std::string> token_fingerprint(std::string_view token);

// The base64 body of a PEM text: lines split at "\n" (a "\r" before it dropped), lines
// starting with five dashes dropped, the rest joined unchanged and decoded as strict
// standard base64 (padding required, unused bits zero). None when that fails; a text
// with no body lines gives zero bytes.
std::optional<std::string> pem_to_der(std::string_view pem);

// SHA-256 of `der`, unpadded base64url.
std::string ca_fingerprint(std::string_view der);

// Strict standard base64 (alphabet "+/", padding required, unused bits zero).
std::optional<std::string> base64_decode_strict(std::string_view text);
// Unpadded base64url.
std::string base64url_nopad(std::string_view bytes);

}  // namespace kovra::node_agent
