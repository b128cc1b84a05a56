// Chunk store checksums, all CRC-32C: the raw CRC of bytes, and the stamped CRC of a block
// that binds its data to its place (extent, block-in-extent) and its write stamp.
#pragma once

#include <cstdint>
#include <span>

namespace kovra::stor::crc {

// CRC-32C of the bytes.
uint32_t raw_crc(std::span<const uint8_t> bytes);

// CRC-32C of data (4096 bytes) followed by extent (u32 LE), block-in-extent (u32 LE) and stamp (u64 LE).
uint32_t block_crc(uint32_t extent, uint32_t block_in_extent, uint64_t stamp, std::span<const uint8_t> data);

}  // namespace kovra::stor::crc
