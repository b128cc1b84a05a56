#include "kovra/stor_agent/data/blockdev.h"

#include <new>

#include <fmt/format.h>

namespace kovra::stor_agent {

using kovra::stor::Result;
using kovra::stor::StorError;

Result<void> BlockDev::check_range(uint64_t offset, uint64_t length) const {
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end)) {
    return kovra::stor::fail(StorError::invalid_argument("byte range overflow"));
  }
  if (end > volume_->size_bytes()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("byte range [{}, {}) exceeds capacity {}", offset, end, volume_->size_bytes())));
  }
  return {};
}

Result<std::vector<uint8_t>> BlockDev::read_bytes(uint64_t offset, uint64_t length) {
  if (length == 0) return std::vector<uint8_t>();
  if (auto ok = check_range(offset, length); !ok) return std::unexpected(ok.error());
  uint64_t first = offset / kVolumeBlockSize;
  uint64_t last = (offset + length - 1) / kVolumeBlockSize;
  uint64_t count = last - first + 1;
  auto blocks = volume_->read(first, count);
  if (!blocks) return std::unexpected(blocks.error());
  if (count == 1 && offset % kVolumeBlockSize == 0 && length == kVolumeBlockSize) {
    return std::move(blocks->front().data);  // the commonest guest read: no copy
  }
  std::vector<uint8_t> buffer;
  try {
    buffer.reserve(count * kVolumeBlockSize);
  } catch (const std::bad_alloc& e) {
    return kovra::stor::fail(
        StorError::io(ENOMEM, fmt::format("read buffer alloc ({} B): {}", count * kVolumeBlockSize, e.what())));
  }
  for (const auto& b : *blocks) buffer.insert(buffer.end(), b.data.begin(), b.data.end());
  uint64_t inner = offset - first * kVolumeBlockSize;
  if (inner == 0 && length == buffer.size()) return buffer;
  return std::vector<uint8_t>(buffer.begin() + inner, buffer.begin() + inner + length);
}

Result<void> BlockDev::write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return {};
  if (auto ok = check_range(offset, bytes.size()); !ok) return ok;
  if (offset % kVolumeBlockSize == 0 && bytes.size() % kVolumeBlockSize == 0) {
    // One copy, shared by the requests to every replica (which may still be sending after the
    // write has its quorum).
    auto owned = std::make_shared<const std::vector<uint8_t>>(bytes);
    return volume_->write_shared(offset / kVolumeBlockSize, *owned, owned);
  }
  return volume_->write_bytes_unaligned(offset, bytes);
}

Result<void> BlockDev::flush() { return volume_->flush(); }

}  // namespace kovra::stor_agent
