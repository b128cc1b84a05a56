/*
 * Gives byte-addressed access to a volume that works in blocks. Reads are widened to whole blocks
 * and cut back to the bytes asked for. Writes aligned at both ends go to the volume as blocks, and
 * others take its unaligned path. Reads and writes that are not empty pass check_range before they
 * reach the volume.
 */
#include "kovra/stor_agent/data/blockdev.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "kovra/stor_agent/data/write_buffers.h"

namespace kovra::stor_agent {

using kovra::stor::Result;
using kovra::stor::StorError;

Result<void> BlockDev::check_range(uint64_t offset, uint64_t length) const {
  uint64_t end;
  // Without this test a wrapped sum would pass the capacity check: offset 2^64 - 1 with length 2
  // would give an end of 1.
  if (__builtin_add_overflow(offset, length, &end)) {
    return kovra::stor::fail(StorError::invalid_argument("byte range overflow"));
  }
  // The end is exclusive, so a range that stops exactly at the capacity is accepted.
  if (end > volume_->size_bytes()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("byte range [{}, {}) exceeds capacity {}", offset, end, volume_->size_bytes())));
  }
  return {};
}

Result<void> BlockDev::read_each(uint64_t offset, uint64_t length,
                                 const std::function<void(std::span<const uint8_t>)>& take) {
  if (length == 0) return {};
  if (auto ok = check_range(offset, length); !ok) return ok;
  uint64_t first = offset / kVolumeBlockSize;
  // The last byte wanted is at offset + length - 1; without the - 1 a read ending on a block
  // boundary would ask for one block too many. With blocks of 4096 bytes, offset 5000 and length
  // 4000 end at byte 8999: first is 1, last is 2, and skip is 5000 - 4096 = 904.
  uint64_t last = (offset + length - 1) / kVolumeBlockSize;
  auto runs = volume_->read_runs(first, last - first + 1);
  if (!runs) return std::unexpected(runs.error());
  uint64_t skip = offset - first * kVolumeBlockSize;
  uint64_t left = length;
  for (const auto& run : *runs) {
    if (left == 0) break;
    // A run that ends at or before the first wanted byte gives nothing, and neither does an empty
    // one.
    if (skip >= run.data.size()) {
      skip -= run.data.size();
      continue;
    }
    const uint64_t part = std::min<uint64_t>(run.data.size() - skip, left);
    // The span points into a run held by this call, so take must copy whatever it wants to keep.
    take(std::span<const uint8_t>(run.data.data() + skip, part));
    left -= part;
    skip = 0;
  }
  return {};
}

Result<std::vector<uint8_t>> BlockDev::read_bytes(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> buffer;
  try {
    buffer.reserve(length);
  } catch (const std::bad_alloc& e) {
    return kovra::stor::fail(StorError::io(ENOMEM, fmt::format("read buffer alloc ({} B): {}", length, e.what())));
  }
  auto r = read_each(offset, length,
                     [&](std::span<const uint8_t> part) { buffer.insert(buffer.end(), part.begin(), part.end()); });
  if (!r) return std::unexpected(r.error());
  return buffer;
}

Result<void> BlockDev::write_bytes(uint64_t offset, const std::vector<uint8_t>& bytes) {
  // An aligned write is sent from where its bytes lie, which must outlive this call: a copy in a
  // write buffer, shared by the requests to every replica (which may still be sending after the
  // write has its quorum), its blocks' CRCs taken as they are copied. An unaligned one is merged
  // into a buffer of the volume's own.
  if (bytes.empty()) return {};
  // No owner or CRCs are needed here, because write_shared hands an unaligned range on as bytes
  // alone.
  if (offset % kVolumeBlockSize != 0 || bytes.size() % kVolumeBlockSize != 0) return write_shared(offset, bytes, nullptr);
  auto owned = WriteBuffers::shared()->take(bytes.size());
  if (!owned) {
    return kovra::stor::fail(StorError::io(ENOMEM, fmt::format("write buffer alloc ({} B)", bytes.size())));
  }
  std::vector<uint32_t> crcs;
  (void)fill_with_crcs(owned.get(), bytes.size(), crcs, [&](uint8_t* at, size_t len) {
    // The distance from the start of the buffer is also the position in bytes, so each piece lands
    // in its place whatever lengths are asked for.
    std::memcpy(at, bytes.data() + (at - owned.get()), len);
    return true;
  });
  return write_shared(offset, std::span<const uint8_t>(owned.get(), bytes.size()), owned, crcs);
}

Result<void> BlockDev::write_shared(uint64_t offset, std::span<const uint8_t> bytes, std::shared_ptr<const void> owner,
                                    std::span<const uint32_t> crcs) {
  if (bytes.empty()) return {};
  if (auto ok = check_range(offset, bytes.size()); !ok) return ok;
  if (offset % kVolumeBlockSize == 0 && bytes.size() % kVolumeBlockSize == 0) {
    return volume_->write_shared(offset / kVolumeBlockSize, bytes, std::move(owner), crcs);
  }
  return volume_->write_bytes_unaligned(offset, bytes);
}

Result<void> BlockDev::flush() { return volume_->flush(); }

Result<void> BlockDev::guest_flush() { return volume_->guest_flush(); }

}  // namespace kovra::stor_agent
