// Test helpers for byte-exact encoding checks: messages to and from spaced hex text.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

namespace kovra::vmm_wire::testing {

// "0a 00 12 00" -> the raw bytes; spaces are ignored.
inline std::string from_hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("bad hex digit");
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Raw bytes -> "0a 00 12 00".
inline std::string to_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out += fmt::format("{:02x}", b);
  }
  return out;
}

inline std::string encode_hex(const google::protobuf::MessageLite& message) {
  return to_hex(message.SerializeAsString());
}

// Parses hex into a fresh message; throws when the bytes do not parse.
template <typename M>
M decode_hex(std::string_view hex) {
  M message;
  if (!message.ParseFromString(from_hex(hex))) throw std::runtime_error("message did not parse");
  return message;
}

// Encodes and parses back into a fresh message.
template <typename M>
M round_trip(const M& message) {
  M back;
  if (!back.ParseFromString(message.SerializeAsString())) throw std::runtime_error("round trip failed");
  return back;
}

}  // namespace kovra::vmm_wire::testing
