// GuestMemory: the guest's memory as the front end shared it with SET_MEM_TABLE, mapped into this
// process. A map is immutable once built and unmapped when its last holder lets it go, so a queue
// pass that took a snapshot keeps every address it translated valid even if the front end sends a
// new table meanwhile.
//
// Translation never trusts the front end: every range is checked against the regions (no
// arithmetic overflow, no byte outside a region), and a range that crosses from one region into the
// next is returned as several slices. A region is mapped only when its file is large enough for it.
//
// The front end still owns the files: it can shrink one at any time, after which touching its
// pages raises SIGBUS. So guest memory is never touched directly but only through the guarded
// calls below (copy_in, copy_out, load, store, touch). Each runs its access with a fault guard: a
// process-wide SIGBUS handler, installed with the first map, jumps back (siglongjmp) into the
// guarded call when the fault hit the very bytes that call is touching on that thread; any other
// SIGBUS is handed to whatever handled it before (by default the process ends as it always
// would). A faulted map is poisoned: that call and every later one on it fail with an error of
// kind GuestMemory without touching memory again, and the framework ends that front end's
// connection. Nothing a guarded call does between the guard and the access allocates, locks or
// holds an object with a destructor, so the jump leaves no state behind.
//
// Thread-safe: every method is const, the regions never change and the poison flag is atomic.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <span>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/protocol.h"

namespace kovra::stor_agent::vhost_user {

class GuestMemory {
 public:
  struct Region {
    uint64_t guest_addr = 0;
    uint64_t size = 0;
    uint64_t user_addr = 0;   // where the front end has the region in its own address space
    uint8_t* host = nullptr;  // where this process sees guest_addr
    void* map_base = nullptr;
    size_t map_len = 0;
  };

  // An empty map: every translation fails.
  GuestMemory() = default;
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // Maps one region per descriptor (regions[i] from fds[i]). Refuses a table with no region, more
  // than kMaxMemRegions, a count that differs from the descriptors', an empty or overflowing
  // region, regions that overlap in guest or front-end addresses, a file too small for its region
  // and a descriptor that cannot be mapped. Nothing stays mapped after a refusal.
  static Result<std::shared_ptr<const GuestMemory>> map(std::span<const MemoryRegion> regions,
                                                        std::span<UniqueFd> fds);

  // Host pointer of [guest_addr, guest_addr + len) when that range lies inside one region; nullptr
  // otherwise. `len` 0 is treated as 1 (the address itself must be mapped).
  uint8_t* translate(uint64_t guest_addr, uint64_t len) const;
  // The same for a front-end virtual address (ring addresses are given that way).
  uint8_t* translate_user(uint64_t user_addr, uint64_t len) const;
  // Appends the host slices of [guest_addr, guest_addr + len); fails when any byte is unmapped.
  Result<void> slices(uint64_t guest_addr, uint64_t len, std::vector<iovec>& out) const;

  const std::vector<Region>& regions() const { return regions_; }

  // --- Guarded access to host pointers of this map (from translate or slices). ---
  // Copies `n` bytes out of guest memory at `src` into `dst`.
  Result<void> copy_out(const void* src, void* dst, size_t n) const;
  // Copies `n` bytes from `src` into guest memory at `dst`.
  Result<void> copy_in(void* dst, const void* src, size_t n) const;
  // An atomic load or store of one naturally aligned value in guest memory (`order` is one of
  // the __ATOMIC_* orders).
  template <typename T>
  Result<T> load(const T* at, int order) const;
  template <typename T>
  Result<void> store(T* at, T value, int order) const;
  // Runs `access` (a callable touching only [at, at + len) and locals without destructors, never
  // throwing) under the fault guard.
  template <typename F>
  Result<void> touch(const void* at, size_t len, F&& access) const;
  // True once a guarded access faulted: the front end no longer backs this memory.
  bool faulted() const { return faulted_.load(std::memory_order_acquire); }

 private:
  // Runs fn(ctx) with the fault guard over [at, at + len); the error once it (or an earlier
  // access) faulted.
  Result<void> guarded(const void* at, size_t len, void (*fn)(void*), void* ctx) const;

  std::vector<Region> regions_;
  mutable std::atomic<bool> faulted_{false};
};

template <typename F>
Result<void> GuestMemory::touch(const void* at, size_t len, F&& access) const {
  using Fn = std::remove_reference_t<F>;
  return guarded(at, len, [](void* ctx) { (*static_cast<Fn*>(ctx))(); }, const_cast<std::remove_const_t<Fn>*>(&access));
}

template <typename T>
Result<T> GuestMemory::load(const T* at, int order) const {
  T value{};
  auto r = touch(at, sizeof(T), [&]() noexcept {
    value = order == __ATOMIC_ACQUIRE ? __atomic_load_n(at, __ATOMIC_ACQUIRE) : __atomic_load_n(at, __ATOMIC_RELAXED);
  });
  if (!r) return std::unexpected(r.error());
  return value;
}

template <typename T>
Result<void> GuestMemory::store(T* at, T value, int order) const {
  return touch(at, sizeof(T), [&]() noexcept {
    if (order == __ATOMIC_RELEASE)
      __atomic_store_n(at, value, __ATOMIC_RELEASE);
    else
      __atomic_store_n(at, value, __ATOMIC_RELAXED);
  });
}

}  // namespace kovra::stor_agent::vhost_user
