/*
 * Validates, repairs, cuts and escapes UTF-8 text. sequence_at() holds the decoding rules, and
 * validation, length lookup and repair all advance by its result. quoted() and
 * append_json_string() repair their input first and then escape it byte by byte, which works
 * because the bytes of a multi-byte character are all 0x80 or above and pass through unchanged.
 */
#include "kovra/base/text.h"

#include <fmt/format.h>

namespace kovra::text {

namespace {

// U+FFFD takes three bytes, so a repaired text can be longer than its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its
// maximal invalid prefix as a negative number (at least one byte).
int sequence_at(std::string_view s) {
  // `s` must not be empty; the callers check their position against the size first.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int need;
  // These bounds apply to the second byte only. They are narrowed below to shut out overlong forms
  // (after E0 and F0), surrogates (after ED) and code points past U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (s.size() < 2) return -1;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return -1;
  for (int i = 2; i <= need; ++i) {
    // The bytes before `i` were acceptable, so they count as one invalid piece: E2 82 41 gives -2,
    // and 41 is then read afresh as "A".
    if (static_cast<std::size_t>(i) >= s.size() || !is_cont(static_cast<unsigned char>(s[i]))) return -i;
  }
  return need + 1;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return 0;
  int n = sequence_at(bytes.substr(at));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes.substr(i));
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    int n = sequence_at(bytes.substr(i));
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      // `n` is at most -1 here, so the loop always moves forward.
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For U+20AC the three lines give E2, 82 and AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Without this return, a blank or empty text would pass npos to substr(), which throws.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string_view first_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < utf8.size() && count < n; ++count) {
    // Steps over a lead byte, then over its continuation bytes, so the cut never falls inside a
    // character. An `n` beyond the text's length yields the whole text.
    ++i;
    while (i < utf8.size() && is_cont(static_cast<unsigned char>(utf8[i]))) ++i;
  }
  return utf8.substr(0, i);
}

std::string quoted(std::string_view s) {
  std::string valid = utf8_lossy(s);
  std::string out = "\"";
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string hex(const unsigned char* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    // The high half comes first, so 0xAF becomes "af".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  std::string valid = utf8_lossy(s);
  out += '"';
  for (char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
        // escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace kovra::text
