// UTF-8 checks for text that reaches logs, error messages and JSON (the shared helpers).
#pragma once

#include "kovra/base/text.h"

namespace kovra::vmm {

using kovra::text::utf8_lossy;
using kovra::text::utf8_sequence_length;
using kovra::text::valid_utf8;

}  // namespace kovra::vmm
