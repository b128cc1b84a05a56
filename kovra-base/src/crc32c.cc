#include "kovra/base/crc32c.h"

#include <isa-l/crc.h>

#include <climits>

namespace kovra {

// ISA-L's crc32_iscsi neither pre- nor post-inverts; the standard CRC-32C does both.
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t len) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  uint32_t state = ~crc;
  while (len > 0) {
    int step = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    state = crc32_iscsi(p, step, state);
    p += step;
    len -= static_cast<size_t>(step);
  }
  return ~state;
}

uint32_t crc32c(const void* data, size_t len) { return crc32c_extend(0, data, len); }

}  // namespace kovra
