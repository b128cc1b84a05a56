// Text helpers shared by the repository modules: turning bytes from the
// network into valid UTF-8 and quoting texts for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra_repo::text {

// `bytes` as valid UTF-8: every maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `n` characters (code points) of a valid UTF-8 text.
std::string_view first_chars(std::string_view utf8, std::size_t n);

// `s` between double quotes, with backslash escapes for quotes, backslashes and
// control characters, so that a text from outside reads unambiguously in a message.
std::string quoted(std::string_view s);

// Lowercase hexadecimal of bytes.
std::string hex(const unsigned char* data, std::size_t len);

}  // namespace kovra_repo::text
