/*
 * Recycles byte buffers in power-of-two size classes so that repeated requests skip the allocator.
 * take() hands out a shared_ptr whose deleter calls give_back(), which shelves the buffer or frees
 * it. The free lists and kept_ change together under mu_, which is not held while a buffer is
 * allocated or deleted.
 */
#include "kovra/stor_agent/data/write_buffers.h"

#include <bit>
#include <new>

namespace kovra::stor_agent {

namespace {

constexpr size_t kSharedKeep = size_t{64} << 20;
// Marks a buffer that is not of a pooled size.
constexpr size_t kUnpooled = ~size_t{0};

}  // namespace

const std::shared_ptr<WriteBuffers>& WriteBuffers::shared() {
  static const std::shared_ptr<WriteBuffers> pool = create(kSharedKeep);
  return pool;
}

std::shared_ptr<WriteBuffers> WriteBuffers::create(size_t keep_bytes) {
  return std::shared_ptr<WriteBuffers>(new WriteBuffers(keep_bytes));
}

WriteBuffers::~WriteBuffers() {
  for (auto& list : free_) {
    for (uint8_t* b : list) delete[] b;
  }
}

std::shared_ptr<uint8_t[]> WriteBuffers::take(size_t n) {
  size_t cls = kUnpooled;
  size_t size = n;
  if (n <= kMaxBuffer) {
    size = std::bit_ceil(std::max(n, kMinBuffer));
    // A size of 4 * kMinBuffer gives class 2, and give_back() recovers that size as kMinBuffer <<
    // 2.
    cls = static_cast<size_t>(std::countr_zero(size / kMinBuffer));
  }
  uint8_t* buffer = nullptr;
  if (cls != kUnpooled) {
    std::lock_guard lock(mu_);
    if (!free_[cls].empty()) {
      buffer = free_[cls].back();
      free_[cls].pop_back();
      kept_ -= size;
    }
  }
  // Default-initialised: nobody pays for zeros that the copy overwrites at once.
  if (buffer == nullptr) buffer = new (std::nothrow) uint8_t[size];
  if (buffer == nullptr) return nullptr;
  try {
    // The captured shared_ptr keeps the pool alive until this buffer has come back.
    return std::shared_ptr<uint8_t[]>(buffer, [pool = shared_from_this(), cls](uint8_t* b) { pool->give_back(b, cls); });
  } catch (const std::bad_alloc&) {
    give_back(buffer, cls);
    return nullptr;
  }
}

void WriteBuffers::give_back(uint8_t* buffer, size_t cls) {
  if (cls != kUnpooled) {
    const size_t size = kMinBuffer << cls;
    std::lock_guard lock(mu_);
    if (kept_ + size <= keep_bytes_) {
      try {
        free_[cls].push_back(buffer);
        // Counted only once push_back has succeeded, so a throw leaves kept_ matching the lists.
        kept_ += size;
        return;
      } catch (const std::bad_alloc&) {
        // Not kept: freed below.
      }
    }
  }
  delete[] buffer;
}

size_t WriteBuffers::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_;
}

}  // namespace kovra::stor_agent
