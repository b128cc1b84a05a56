// Byte buffers of the replica protocol.
//
// `Bytes` is a shared, immutable, reference-counted view of bytes: copying it shares
// the storage, slicing it shares the storage. Block data of writes and read replies
// travels in `Bytes` so that it is never copied through the message serializer.
// `InputBuffer` holds bytes received from a socket that are not yet whole frames;
// taking a frame off its front hands out a `Bytes` slice of the received storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kovra::stor_wire {

class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of `bytes` without copying them.
  static Bytes from_vector(std::vector<uint8_t> bytes);
  static Bytes copy_of(std::span<const uint8_t> bytes);
  // A view of memory that `owner` keeps alive.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // Shares the storage; `offset + len` must not pass size().
  Bytes slice(size_t offset, size_t len) const { return Bytes(owner_, data_ + offset, len); }
  // True when both views lie in the same storage (used by tests of the no-copy paths).
  bool shares_storage_with(const Bytes& other) const { return owner_ && owner_ == other.owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Growable receive-side buffer. Bytes are appended at the back and consumed from the
// front. Consumed frames may stay alive as `Bytes` slices; the buffer never writes
// into bytes it has handed out (it moves to fresh storage instead).
class InputBuffer {
 public:
  explicit InputBuffer(size_t initial_capacity = 0);

  void append(const void* bytes, size_t len);
  // Space for at least `len` more bytes at the back; commit() makes `n` of them part of the buffer.
  uint8_t* prepare(size_t len);
  void commit(size_t n);

  size_t size() const { return end_ - begin_; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return cap_; }
  std::span<const uint8_t> view() const { return {store_.get() + begin_, size()}; }

  // Removes `n` bytes from the front and returns them as a view of the same storage.
  Bytes take_front(size_t n);
  void drop_front(size_t n);

 private:
  void reserve_back(size_t len);

  std::shared_ptr<uint8_t[]> store_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace kovra::stor_wire
