// Vring: one split virtqueue as the back end sees it. The front end's messages set it up (size,
// ring addresses, base index, kick/call/err descriptors, enable) and the queue's passes consume it
// through a locked view: pop descriptor chains from the available ring, put completions on the
// used ring and signal the guest.
//
// The guest writes its rings concurrently and may be hostile, so every access to them goes through
// the memory map's guarded calls (a front end that shrinks its memory makes them fail, never the
// process), and nothing read from guest memory is trusted twice: a descriptor is copied before it
// is checked, every index is bounded by the queue size, a chain longer than the queue (a loop) or
// an indirect table that is empty, misaligned, nested, unmapped or loops ends that chain with an
// error text rather than the queue. An available index that runs more than a queue's worth ahead
// ends the scan (nothing is popped).
//
// Threading: the queue lock (lock()) guards everything; the framework also runs every front-end
// message and every queue pass under its own device lock, so set-up never races a pass.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/inflight.h"
#include "kovra/stor_agent/vhost_user/memory.h"

struct vring_desc;
struct vring_avail;
struct vring_used;

namespace kovra::stor_agent::vhost_user {

// One buffer of a chain as the guest described it (copied out of guest memory).
struct Descriptor {
  uint64_t addr = 0;
  uint32_t len = 0;
  bool writable = false;
};

// A descriptor chain popped from the available ring, indirect tables expanded.
struct DescChain {
  uint16_t head = 0;
  std::vector<Descriptor> descs;  // in chain order
  // Set when walking the chain failed; `descs` then holds what was read before the failure.
  std::optional<std::string> error;
  std::shared_ptr<const GuestMemory> mem;

  size_t readable_count() const;
  size_t writable_count() const;
  uint64_t writable_bytes() const;
};

// A position in a chain's buffers of one direction, as host slices.
class ChainCursor {
 public:
  uint64_t remaining() const { return remaining_; }

 protected:
  // The host slices of the chain's readable (or writable) descriptors; fails when one is not
  // inside the memory table.
  Result<void> build(const DescChain& chain, bool writable);
  // Walks `n` bytes from the current position, handing each contiguous piece to `fn(host, done,
  // len)` (done = bytes walked before this piece), which copies it through the guarded calls of
  // `mem_` and returns their result; fails without moving when fewer remain, and with the first
  // failure of `fn`.
  template <typename Fn>
  Result<void> walk(size_t n, Fn&& fn);

  std::shared_ptr<const GuestMemory> mem_;

 private:
  std::vector<iovec> iov_;
  size_t at_ = 0;      // current slice
  size_t offset_ = 0;  // inside it
  uint64_t remaining_ = 0;
};

// Reads the readable descriptors of a chain in order.
class Reader : public ChainCursor {
 public:
  static Result<Reader> over(const DescChain& chain);
  // Exactly `n` bytes into `dst`; fails (nothing consumed) when fewer remain.
  Result<void> read(void* dst, size_t n);
};

// Writes the writable descriptors of a chain in order.
class Writer : public ChainCursor {
 public:
  static Result<Writer> over(const DescChain& chain);
  Result<void> write(const void* src, size_t n);
  uint64_t available() const { return remaining(); }
};

class Vring {
 public:
  // Upper bound on an indirect table's entries (a chain never needs more than a queue's worth).
  static constexpr uint32_t kMaxIndirect = 1024;

  // Set-up by the front end (message thread, under the device lock).
  uint16_t max_size = 0;      // the back end's maximum queue size
  uint16_t size = 0;          // SET_VRING_NUM
  bool enabled = false;       // SET_VRING_ENABLE (or implied without protocol features)
  bool started = false;       // a kick descriptor arrived and GET_VRING_BASE has not stopped it
  uint64_t desc_user = 0, avail_user = 0, used_user = 0;
  bool addr_set = false;
  UniqueFd kick, call, err;

  // Ready to be processed: started, enabled and its rings translated.
  bool ready() const { return started && enabled && desc_ != nullptr; }

  // Translates the ring addresses through `mem` (SET_VRING_ADDR, or a new memory table); the
  // rings must lie inside the table and be aligned as the split ring requires. On success the used
  // index is taken from the used ring. With an in-flight record (set_record) that matches the rings,
  // taking goes on where the record says, and the chains it holds as taken but never put on the
  // used ring are popped first, again. Otherwise the next available index falls back to the used
  // index, so chains the previous owner took but never completed are popped again (exact only when
  // it completed them in order), and the record begins afresh with the first chain taken.
  Result<void> attach(std::shared_ptr<const GuestMemory> mem);
  // Forgets the translated rings (memory or addresses gone).
  void detach();
  // The front end starts the queue (SET_VRING_KICK). A start on rings whose used index is zero
  // and whose used ring holds nothing but zeros counts as a fresh start: no chain has completed on
  // those rings, so they are new (a new guest, or a guest that reset its device and laid its rings
  // out anew, which a driver does zeroed) rather than rings another back end served and the front
  // end resumes. A used index that wrapped to zero after a multiple of 65536 completions still has
  // the ids and lengths of the last ones in its entries, so it is no fresh start.
  void start();
  // How many fresh starts the queue has seen; under the queue lock.
  uint64_t fresh_starts() const { return fresh_starts_; }
  // Whether the queue's first start (on rings set up) was a fresh one; none before it. Under the
  // queue lock.
  std::optional<bool> first_start() const { return first_start_; }
  // The front end's base: taking starts there, and the record begins afresh.
  void set_base(uint16_t base);
  uint16_t base() const { return last_avail_; }

  std::mutex& mutex() { return mu_; }

  // Keeps what this queue takes and publishes in `record` (owned by the caller, outliving the
  // queue); before the rings are set up.
  void set_record(QueueRecord* record) { record_ = record; }

  // --- Under the queue lock. ---
  // The next available chain; nullopt when none is available, the queue is not ready or the
  // available ring cannot be read (a fault doing so poisons the memory map). Chains to serve again
  // from the in-flight record come first.
  std::optional<DescChain> pop();
  // Puts `head` on the used ring with `len` bytes written. Chains go there in any order.
  Result<void> add_used(uint16_t head, uint32_t len);
  // Writes 1 to the call descriptor when there is one.
  Result<void> signal();
  // Notification suppression for a back end that negotiated event indices; enable returns true
  // when buffers became available meanwhile.
  Result<void> disable_notification();
  Result<bool> enable_notification();

 private:
  std::mutex mu_;
  std::shared_ptr<const GuestMemory> mem_;
  vring_desc* desc_ = nullptr;
  vring_avail* avail_ = nullptr;
  vring_used* used_ = nullptr;
  uint16_t last_avail_ = 0;
  uint16_t used_idx_ = 0;
  uint64_t fresh_starts_ = 0;
  std::optional<bool> first_start_;
  QueueRecord* record_ = nullptr;
  bool recording_ = false;        // the record follows these rings (else it begins at the next take)
  std::deque<uint16_t> retake_;   // heads the record holds as taken and never published

  RingIdentity identity() const { return RingIdentity{size, desc_user, avail_user, used_user}; }
  // Whether every entry of the used ring is zero (under the queue lock, rings translated).
  bool used_ring_blank() const;

  void walk(DescChain& chain) const;
};

}  // namespace kovra::stor_agent::vhost_user
