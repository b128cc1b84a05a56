// CRC-32C (Castagnoli), as carried with every 4096-byte block on the wire and on disk.
// crc32c("123456789") == 0xE3069283. Uses ISA-L's folded hardware implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovra {

// CRC-32C of `len` bytes at `data`.
uint32_t crc32c(const void* data, size_t len);

// Continues a CRC-32C: crc32c_extend(crc32c(a), b) == crc32c(a ++ b).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t len);

inline uint32_t crc32c(std::span<const std::byte> bytes) { return crc32c(bytes.data(), bytes.size()); }
inline uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c(bytes.data(), bytes.size()); }

}  // namespace kovra
