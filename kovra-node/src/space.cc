/*
 * Strips Unicode white space from the ends of UTF-8 text without copying it: both trims return
 * views into the caller's buffer. The input must already be valid UTF-8, because the decoder
 * checks neither lead nor continuation bytes.
 */
#include "kovra/node_agent/space.h"

#include <cstddef>

namespace kovra::node_agent {
namespace {

// The code point of the valid UTF-8 sequence of `len` bytes at `p`.
char32_t decode(const unsigned char* p, size_t len) {
  if (len == 1) return p[0];
  // The mask drops the length marker of the lead byte. For E2 80 83 it is 0xFF >> 4 = 0x0F, so c
  // goes 0x2, 0x80, 0x2003.
  char32_t c = p[0] & (0xFFu >> (len + 1));
  for (size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3Fu);
  return c;
}

size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_end_space(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t end = text.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (p[start] & 0xC0) == 0x80) --start;  // back to the lead byte
    if (!is_unicode_space(decode(p + start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_space(std::string_view text) {
  // With the end trimmed first, all-space text is already empty here and the loop below does not
  // run.
  text = trim_end_space(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = sequence_length(p[begin]);
    if (begin + len > text.size() || !is_unicode_space(decode(p + begin, len))) break;
    begin += len;
  }
  return text.substr(begin);
}

}  // namespace kovra::node_agent
