// Trimming white space as Unicode defines it (the White_Space property: the ASCII
// spaces and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000) from texts that are valid UTF-8.
#pragma once

#include <string_view>

namespace kovra::node_agent {

// True for a code point with the White_Space property.
bool is_unicode_space(char32_t c);

// `text` without white space at its end; `text` must be valid UTF-8.
std::string_view trim_end_space(std::string_view text);

// `text` without white space at either end; `text` must be valid UTF-8.
std::string_view trim_space(std::string_view text);

}  // namespace kovra::node_agent
