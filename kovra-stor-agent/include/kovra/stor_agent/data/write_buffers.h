// WriteBuffers: reusable buffers for the bytes of guest writes. A write's bytes are copied once,
// into a buffer taken here, and the requests to every replica send them from there; the buffer
// comes back when the last of them lets go (a slower replica's send may outlive the write).
// Buffers are not zero-filled when taken, and a buffer that comes back is kept for the next
// write rather than handed back to the system, so a steady stream of writes touches no fresh
// page. What is kept is bounded: a buffer that comes back while the kept ones already reach the
// bound is freed.
//
// Sizes: a buffer holds a power of two of bytes, 4 KiB at least; requests for more than 8 MiB
// (more than any guest request carries) get a buffer of their own that is freed when it comes
// back.
//
// Threading: every member may be called from any thread, and a buffer may come back on any
// thread (the pool lives as long as a buffer it handed out).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kovra/base/crc32c.h"

namespace kovra::stor_agent {

class WriteBuffers : public std::enable_shared_from_this<WriteBuffers> {
 public:
  // Smallest and largest pooled buffer.
  static constexpr size_t kMinBuffer = 4096;
  static constexpr size_t kMaxBuffer = size_t{8} << 20;

  // The pool the volumes of this process share; it keeps up to 64 MiB, what one volume may have
  // in flight.
  static const std::shared_ptr<WriteBuffers>& shared();

  // A pool that keeps up to `keep_bytes` of buffers that came back.
  static std::shared_ptr<WriteBuffers> create(size_t keep_bytes);
  ~WriteBuffers();
  WriteBuffers(const WriteBuffers&) = delete;
  WriteBuffers& operator=(const WriteBuffers&) = delete;

  // At least `n` bytes of storage (their contents undefined), held by the returned pointer and its
  // copies; nullptr when no memory can be had.
  std::shared_ptr<uint8_t[]> take(size_t n);

  // Bytes of the buffers kept for reuse now.
  size_t kept_bytes() const;

 private:
  static constexpr size_t kClasses = 12;  // 4 KiB << 0 .. 4 KiB << 11 (8 MiB)

  explicit WriteBuffers(size_t keep_bytes) : keep_bytes_(keep_bytes) {}
  void give_back(uint8_t* buffer, size_t cls);

  const size_t keep_bytes_;
  mutable std::mutex mu_;
  std::array<std::vector<uint8_t*>, kClasses> free_;
  size_t kept_ = 0;
};

// Fills the `n` bytes at `dst` (a whole number of 4096-byte blocks) piece by piece with
// `fill(at, len)`, which copies `len` bytes to `at` and returns whether it could, and appends the
// CRC-32C of each block to `crcs` as soon as its piece has landed, while the bytes are still in the
// cache. False (with `crcs` holding the blocks done so far) at the first fill that fails.
template <typename Fill>
bool fill_with_crcs(uint8_t* dst, size_t n, std::vector<uint32_t>& crcs, Fill&& fill) {
  constexpr size_t kBlock = 4096;
  constexpr size_t kPiece = 16 * kBlock;
  crcs.reserve(crcs.size() + n / kBlock);
  for (size_t at = 0; at < n;) {
    const size_t len = std::min(kPiece, n - at);
    if (!fill(dst + at, len)) return false;
    for (size_t b = 0; b < len; b += kBlock) crcs.push_back(kovra::crc32c(dst + at + b, kBlock));
    at += len;
  }
  return true;
}

}  // namespace kovra::stor_agent
