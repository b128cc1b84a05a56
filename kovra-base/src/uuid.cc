/*
 * Builds UUIDs at random or from a namespace and a name, converts them to and from text, and
 * derives chunk ids from them. Uuid::parse picks a text form by length and wrapper; the hyphenated
 * forms are reduced to 32 hex digits, so one decoder makes the bytes for them all. ChunkId::of
 * rests on v5 and ChunkId::parse on Uuid::parse, so a change to either also changes chunk ids.
 */
#include "kovra/base/uuid.h"

#include <openssl/sha.h>
#include <uuid/uuid.h>

#include <algorithm>

#include "kovra/base/chunk_id.h"

namespace kovra {

std::string_view describe(UuidErrorKind kind) {
  switch (kind) {
    case UuidErrorKind::InvalidLength: return "invalid UUID length";
    case UuidErrorKind::InvalidCharacter: return "invalid character in UUID";
    case UuidErrorKind::InvalidGroups: return "invalid UUID group layout";
  }
  return "invalid UUID";
}

Uuid Uuid::v4() {
  Bytes b;
  // libuuid sets the version and variant bits itself, so no masking is needed here as it is in v5.
  uuid_generate_random(b.data());
  return Uuid(b);
}

Uuid Uuid::v5(const Uuid& ns, std::span<const uint8_t> name) {
  SHA_CTX ctx;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // SHA1_* is deprecated in OpenSSL 3 in favour of EVP; this one-shot use is fine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA1_Init(&ctx);
  // The namespace bytes go in before the name; swapping the two updates would change the resulting
  // ids.
  SHA1_Update(&ctx, ns.bytes().data(), ns.bytes().size());
  SHA1_Update(&ctx, name.data(), name.size());
  SHA1_Final(digest, &ctx);
#pragma GCC diagnostic pop
  Bytes b;
  // SHA-1 gives 20 bytes and a UUID holds 16, so the last four are dropped.
  std::copy_n(digest, 16, b.begin());
  // The high nibble of byte 6 becomes version 5 (0xab turns into 0x5b), and the top two bits of
  // byte 8 become binary 10 (0xff turns into 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Uuid, UuidErrorKind> parse_digits(std::string_view digits) {
  if (digits.size() != 32) return fail(UuidErrorKind::InvalidLength);
  Uuid::Bytes b;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    // Tested before the shift, because -1 marks a character that is not hex. For "4f", hi is 4 and
    // lo is 15, giving 0x4f.
    if (hi < 0 || lo < 0) return fail(UuidErrorKind::InvalidCharacter);
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return Uuid(b);
}

Result<Uuid, UuidErrorKind> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return fail(UuidErrorKind::InvalidLength);
  std::string digits;
  digits.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_here != (text[i] == '-')) {
      return fail(text[i] == '-' || dash_here ? UuidErrorKind::InvalidGroups : UuidErrorKind::InvalidCharacter);
    }
    // Only hyphen positions are checked in this loop; a stray letter such as 'g' is copied along
    // and refused by parse_digits.
    if (!dash_here) digits.push_back(text[i]);
  }
  return parse_digits(digits);
}

const char kHex[] = "0123456789abcdef";

}  // namespace

Result<Uuid, UuidErrorKind> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return parse_digits(text);
  if (text.size() == 36) return parse_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_hyphenated(text.substr(1, 36));
  if (text.size() == kUrn.size() + 36) {
    std::string prefix(text.substr(0, kUrn.size()));
    std::ranges::transform(prefix, prefix.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix == kUrn) return parse_hyphenated(text.substr(kUrn.size()));
  }
  // No accepted form matched. A character foreign to every form is reported ahead of the length:
  // "xyz" gives InvalidCharacter, "abc" or an empty text InvalidLength.
  for (char c : text) {
    if (hex_value(c) < 0 && c != '-' && c != '{' && c != '}' && c != ':') return fail(UuidErrorKind::InvalidCharacter);
  }
  return fail(UuidErrorKind::InvalidLength);
}

bool Uuid::is_nil() const {
  return std::ranges::all_of(bytes_, [](uint8_t b) { return b == 0; });
}

std::string Uuid::to_simple() const {
  std::string out(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xf];
  }
  return out;
}

std::string Uuid::to_string() const {
  std::string simple = to_simple();
  return simple.substr(0, 8) + "-" + simple.substr(8, 4) + "-" + simple.substr(12, 4) + "-" + simple.substr(16, 4) +
         "-" + simple.substr(20);
}

ChunkId ChunkId::of(const Uuid& volume, uint32_t chunk_index) {
  // Least significant byte first, spelled out by shifts so that the id does not depend on the
  // host's byte order: index 258 becomes 02 01 00 00.
  const uint8_t name[4] = {static_cast<uint8_t>(chunk_index), static_cast<uint8_t>(chunk_index >> 8),
                           static_cast<uint8_t>(chunk_index >> 16), static_cast<uint8_t>(chunk_index >> 24)};
  return ChunkId(Uuid::v5(volume, name));
}

Result<ChunkId, UuidErrorKind> ChunkId::parse(std::string_view text) {
  auto u = Uuid::parse(text);
  if (!u) return std::unexpected(u.error());
  return ChunkId(*u);
}

}  // namespace kovra
