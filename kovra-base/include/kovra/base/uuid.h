// 128-bit UUIDs: random (version 4) and name-based SHA-1 (version 5) generation,
// parsing of the hyphenated, 32-digit, braced and URN forms, and formatting.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kovra/base/error.h"

namespace kovra {

enum class UuidErrorKind { InvalidLength, InvalidCharacter, InvalidGroups };
std::string_view describe(UuidErrorKind kind);

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  constexpr Uuid() : bytes_{} {}
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random UUID (version 4, RFC 4122 variant).
  static Uuid v4();
  // A name-based UUID (version 5): SHA-1 over the namespace's 16 bytes then `name`.
  static Uuid v5(const Uuid& ns, std::span<const uint8_t> name);

  // Accepts "67e55044-10b1-426f-9247-bb680e5fe0c8", the same without hyphens,
  // wrapped in braces, or prefixed "urn:uuid:"; hex digits in either case.
  static Result<Uuid, UuidErrorKind> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  int version() const { return bytes_[6] >> 4; }

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string to_string() const;
  // "67e5504410b1426f9247bb680e5fe0c8"
  std::string to_simple() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_;
};

}  // namespace kovra

template <>
struct std::hash<kovra::Uuid> {
  size_t operator()(const kovra::Uuid& u) const noexcept {
    size_t h = 0;
    for (uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
