// Small helpers to write raw Protocol Buffers bytes by hand in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::rpc::testing {

// Writes seven bits per byte, lowest first, with the high bit set on each byte but the last: 300
// becomes AC 02, and 0 still gives one byte.
inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}

// Field 7 with wire type 2 gives 58, the byte 3A. Nothing is checked, so tests can build invalid
// keys such as wire type 6.
inline std::string key(std::uint64_t field, int wire_type) { return varint((field << 3) | static_cast<std::uint64_t>(wire_type)); }

// A length-delimited field.
inline std::string len_field(std::uint64_t field, std::string_view payload) {
  return key(field, 2) + varint(payload.size()) + std::string(payload);
}

inline std::string varint_field(std::uint64_t field, std::uint64_t v) { return key(field, 0) + varint(v); }

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace kovra::rpc::testing
