// GuestMemory: the guest's memory as the front end shared it with SET_MEM_TABLE, mapped into this
// process. A map is immutable once built and unmapped when its last holder lets it go, so a queue
// pass that took a snapshot keeps every address it translated valid even if the front end sends a
// new table meanwhile.
//
// Translation never trusts the front end: every range is checked against the regions (no
// arithmetic overflow, no byte outside a region), and a range that crosses from one region into the
// next is returned as several slices. A region is mapped only when its file is large enough for it,
// so building a map cannot leave pages that fault on first touch (a front end that shrinks the file
// afterwards is not defended against).
//
// Thread-safe: every method is const and the regions never change.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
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

 private:
  std::vector<Region> regions_;
};

}  // namespace kovra::stor_agent::vhost_user
