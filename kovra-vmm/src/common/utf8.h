// UTF-8 checks for text that reaches logs, error messages and JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovra::vmm {

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when there is none.
size_t utf8_sequence_length(std::string_view s, size_t at);

bool valid_utf8(std::string_view s);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kovra::vmm
