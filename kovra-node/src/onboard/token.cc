/*
 * Extracts the fingerprint field from a join token and computes the fingerprint of a DER
 * certificate, as SHA-256 in unpadded base64url. pem_to_der bridges the two encodings by stripping
 * the PEM frame and passing the rest to the strict decoder. The functions share no state, and
 * malformed input yields nullopt.
 */
#include "kovra/node_agent/onboard/token.h"

#include <openssl/sha.h>

#include <array>

namespace kovra::node_agent {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  auto pos = kStd.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string token_form() { return std::string(kTokenPrefix) + "<id>.<secret>.<fingerprint>"; }

// Only the first two dots after the prefix separate fields, so "a.b.c" gives "c" and "a.b.c.d"
// gives "c.d". The id and secret are not checked, but an empty fingerprint is refused.
std::optional<std::string> token_fingerprint(std::string_view token) {
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  std::string_view rest = token.substr(kTokenPrefix.size());
  size_t first = rest.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = rest.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view fingerprint = rest.substr(second + 1);
  if (fingerprint.empty()) return std::nullopt;
  return std::string(fingerprint);
}

// Accepts one spelling per byte string: "TQ==" decodes to "M", while "TR==" is refused because its
// unused bits are 0x1000. Whitespace and missing padding fail too; empty text decodes to an empty
// string.
std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last quantum, in its last one or two places.
        if (!last || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      // Data after padding, as in "TQ=A", is refused.
      if (pad > 0) return std::nullopt;
      v[j] = sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(bits >> 16));
    if (pad == 2) {
      if ((bits & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
      continue;
    }
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad == 1) {
      if ((bits & 0xFF) != 0) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string base64url_nopad(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  // The cast through unsigned char keeps bytes from 0x80 up from sign-extending into the
  // neighbouring bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kUrl[(v >> s) & 63]);
  }
  // One leftover byte makes two characters and two make three, without padding: the byte 0xFF
  // becomes "_w".
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kUrl[(v >> 18) & 63]);
    out.push_back(kUrl[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kUrl[(v >> 18) & 63]);
    out.push_back(kUrl[(v >> 12) & 63]);
    out.push_back(kUrl[(v >> 6) & 63]);
  }
  return out;
}

// Expects a single block, since the bodies of several would be joined and decoded as one. Text
// with no body lines gives an empty string, not nullopt.
std::optional<std::string> pem_to_der(std::string_view pem) {
  std::string body;
  while (!pem.empty()) {
    size_t nl = pem.find('\n');
    std::string_view line = pem.substr(0, nl);
    pem = nl == std::string_view::npos ? std::string_view() : pem.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("-----")) continue;
    body += line;
  }
  return base64_decode_strict(body);
}

std::string ca_fingerprint(std::string_view der) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest.data());
  // The 32 digest bytes become 43 characters.
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace kovra::node_agent
