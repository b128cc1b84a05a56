/*
 * Provides shared byte slices and a receive buffer that hands out its front without copying. Data
 * enters through prepare and commit, or through append, and leaves through take_front, whose
 * slices share the buffer's storage. The storage's use count therefore decides whether bytes may
 * be moved or overwritten.
 */
#include "kovra/stor_wire/bytes.h"

#include <algorithm>
#include <cstring>

namespace kovra::stor_wire {

Bytes Bytes::from_vector(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  // The pointer and size are read before owner is moved into the result.
  const uint8_t* data = owner->data();
  size_t size = owner->size();
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::copy_of(std::span<const uint8_t> bytes) { return from_vector(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

bool operator==(const Bytes& a, const Bytes& b) {
  return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

InputBuffer::InputBuffer(size_t initial_capacity) {
  if (initial_capacity > 0) {
    store_ = std::make_shared_for_overwrite<uint8_t[]>(initial_capacity);
    cap_ = initial_capacity;
  }
}

void InputBuffer::reserve_back(size_t len) {
  if (cap_ - end_ >= len) return;
  size_t live = size();
  bool unique = store_ && store_.use_count() == 1;
  if (unique && live + len <= cap_) {
    // Nobody else sees this storage: slide the live bytes to the front.
    if (live > 0) std::memmove(store_.get(), store_.get() + begin_, live);
    begin_ = 0;
    end_ = live;
    return;
  }
  // Either too small or parts of it are still handed out: move to fresh storage.
  size_t cap = std::max({live + len, cap_, size_t{4096}});
  // Doubling keeps repeated growth cheap: with cap_ 4096, 3000 live bytes and len 2000, 5000 are
  // needed and 8192 are allocated.
  if (live + len > cap_) cap = std::max(cap, cap_ * 2);
  auto fresh = std::make_shared_for_overwrite<uint8_t[]>(cap);
  if (live > 0) std::memcpy(fresh.get(), store_.get() + begin_, live);
  store_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = live;
}

uint8_t* InputBuffer::prepare(size_t len) {
  reserve_back(len);
  return store_.get() + end_;
}

void InputBuffer::commit(size_t n) { end_ = std::min(cap_, end_ + n); }

void InputBuffer::append(const void* bytes, size_t len) {
  if (len == 0) return;
  std::memcpy(prepare(len), bytes, len);
  end_ += len;
}

Bytes InputBuffer::take_front(size_t n) {
  n = std::min(n, size());
  // Sharing store_ raises its use count, which stops reserve_back from sliding bytes over this
  // slice.
  Bytes out(store_, store_.get() + begin_, n);
  begin_ += n;
  return out;
}

void InputBuffer::drop_front(size_t n) {
  begin_ += std::min(n, size());
  // Rewinding makes later writes reuse the front, so it waits until no slice shares the storage.
  if (begin_ == end_ && store_.use_count() == 1) begin_ = end_ = 0;
}

}  // namespace kovra::stor_wire
