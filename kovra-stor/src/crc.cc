/*
 * Computes CRC-32C checksums of raw bytes and of blocks bound to their position and stamp.
 */
#include "kovra/stor/crc.h"

#include "kovra/base/crc32c.h"

namespace kovra::stor::crc {

uint32_t raw_crc(std::span<const uint8_t> bytes) { return kovra::crc32c(bytes.data(), bytes.size()); }

// The tail is little-endian: extent 0x0102 gives 02 01 00 00. The engine's stamped_from_raw must
// build the same tail, or its CRCs would not match.
uint32_t block_crc(uint32_t extent, uint32_t block_in_extent, uint64_t stamp, std::span<const uint8_t> data) {
  uint8_t tail[16];
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(extent >> (8 * i));
  for (int i = 0; i < 4; ++i) tail[4 + i] = static_cast<uint8_t>(block_in_extent >> (8 * i));
  for (int i = 0; i < 8; ++i) tail[8 + i] = static_cast<uint8_t>(stamp >> (8 * i));
  return kovra::crc32c_extend(kovra::crc32c(data.data(), data.size()), tail, sizeof tail);
}

}  // namespace kovra::stor::crc
