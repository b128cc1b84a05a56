// Text helpers: checking and repairing UTF-8 from outside, and quoting texts for messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// `bytes` as valid UTF-8: every maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends code point `cp` (at most U+10FFFF; the caller has checked it) encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// `s` without the ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view trim(std::string_view s);

// The first `n` characters (code points) of a valid UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t n);

// `s` between double quotes, with backslash escapes for quotes, backslashes and
// control characters, so that a text from outside reads unambiguously in a message.
std::string quoted(std::string_view s);

// Appends `s` as a JSON string (quotes, the short escapes, \u00XX for other control bytes;
// invalid UTF-8 becomes U+FFFD so the document always reads back).
void append_json_string(std::string& out, std::string_view s);

// Lowercase hexadecimal of bytes.
std::string hex(const unsigned char* data, std::size_t len);

}  // namespace kovra::text
