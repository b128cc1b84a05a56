#include "kovra/stor_agent/vhost_user/memory.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace kovra::stor_agent::vhost_user {

namespace {

bool end_of(uint64_t start, uint64_t len, uint64_t& end) { return !__builtin_add_overflow(start, len, &end); }

bool overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

// ---- The fault guard -------------------------------------------------------------------------
//
// One guard per thread at a time, on that thread's stack while a guarded access runs: the bytes it
// touches and where to jump back to. The SIGBUS handler runs on the faulting thread, so it sees
// that thread's guard.

struct FaultGuard {
  sigjmp_buf back;
  uintptr_t lo = 0;  // [lo, hi): the guest bytes being touched
  uintptr_t hi = 0;
};

thread_local FaultGuard* t_guard = nullptr;
struct sigaction g_before {};  // SIGBUS's disposition before ours

void on_sigbus(int sig, siginfo_t* info, void* context) {
  FaultGuard* g = t_guard;
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  // A fault (not a sent signal) on the bytes the guarded access touches.
  if (g != nullptr && info->si_code > 0 && addr >= g->lo && addr < g->hi) {
    t_guard = nullptr;
    siglongjmp(g->back, 1);
  }
  if (g_before.sa_flags & SA_SIGINFO) {
    g_before.sa_sigaction(sig, info, context);
    return;
  }
  if (g_before.sa_handler == SIG_IGN && info->si_code <= 0) return;  // a sent SIGBUS, ignored as before
  if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
    g_before.sa_handler(sig);
    return;
  }
  // What SIGBUS does by default: the process ends (a fault cannot be ignored).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  ::raise(SIGBUS);
}

void install_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    // SA_NODEFER: SIGBUS is not blocked while the handler runs, so the jump back, which does not
    // restore a signal mask, leaves the thread's mask as it was.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_before);
  });
}

// fn(ctx) under a guard over [at, at + len); false when it faulted there. Only trivially
// destructible state lives here between the jump target and the access.
[[gnu::noinline]] bool run_guarded(const void* at, size_t len, void (*fn)(void*), void* ctx) noexcept {
  FaultGuard g;
  g.lo = reinterpret_cast<uintptr_t>(at);
  g.hi = g.lo + len;
  if (sigsetjmp(g.back, 0) != 0) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    return false;
  }
  t_guard = &g;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  fn(ctx);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_guard = nullptr;
  return true;
}

}  // namespace

GuestMemory::~GuestMemory() {
  for (auto& r : regions_) ::munmap(r.map_base, r.map_len);
}

Result<std::shared_ptr<const GuestMemory>> GuestMemory::map(std::span<const MemoryRegion> regions,
                                                            std::span<UniqueFd> fds) {
  if (regions.empty() || regions.size() > kMaxMemRegions)
    return protocol(fmt::format("memory table with {} regions (1 to {} allowed)", regions.size(), kMaxMemRegions));
  if (regions.size() != fds.size())
    return protocol(fmt::format("memory table names {} regions but carries {} descriptors", regions.size(), fds.size()));
  // Checked in full before anything is mapped.
  for (size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    uint64_t end = 0;
    uint64_t map_len = 0;
    if (r.memory_size == 0 || !end_of(r.guest_phys_addr, r.memory_size, end) ||
        !end_of(r.userspace_addr, r.memory_size, end) || !end_of(r.mmap_offset, r.memory_size, map_len) ||
        map_len > SIZE_MAX)
      return protocol(fmt::format("memory region {} (guest {:#x} size {:#x} offset {:#x}) is empty or overflows", i,
                                  r.guest_phys_addr, r.memory_size, r.mmap_offset));
    for (size_t j = 0; j < i; ++j) {
      const auto& o = regions[j];
      if (overlap(r.guest_phys_addr, r.memory_size, o.guest_phys_addr, o.memory_size) ||
          overlap(r.userspace_addr, r.memory_size, o.userspace_addr, o.memory_size))
        return protocol(fmt::format("memory regions {} and {} overlap", j, i));
    }
    if (!fds[i]) return protocol(fmt::format("memory region {} has no descriptor", i));
    struct stat st {};
    if (::fstat(fds[i].get(), &st) != 0) return os_error(fmt::format("fstat memory region {}", i), errno);
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < map_len)
      return protocol(fmt::format("memory region {} needs {} bytes of a regular file; its descriptor has {}", i,
                                  map_len, S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "no file"));
  }
  install_fault_handler();
  auto mem = std::make_shared<GuestMemory>();
  for (size_t i = 0; i < regions.size(); ++i) {
    const auto& r = regions[i];
    // Mapped from the page holding mmap_offset, so a large offset costs no address space.
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t file_off = r.mmap_offset & ~(page - 1);
    const size_t lead = static_cast<size_t>(r.mmap_offset - file_off);
    const size_t len = lead + static_cast<size_t>(r.memory_size);
    void* base = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fds[i].get(), static_cast<off_t>(file_off));
    if (base == MAP_FAILED) return os_error(fmt::format("mmap memory region {} ({} bytes)", i, len), errno);
    mem->regions_.push_back(
        Region{r.guest_phys_addr, r.memory_size, r.userspace_addr, static_cast<uint8_t*>(base) + lead, base, len});
  }
  return std::shared_ptr<const GuestMemory>(std::move(mem));
}

namespace {

// The host pointer of [addr, addr + len) inside one region, addresses taken from `base` (the
// regions' guest or front-end start).
template <typename Base>
uint8_t* find(const std::vector<GuestMemory::Region>& regions, uint64_t addr, uint64_t len, Base base) {
  len = std::max<uint64_t>(len, 1);
  for (const auto& r : regions) {
    if (addr < base(r)) continue;
    const uint64_t off = addr - base(r);
    if (off < r.size && len <= r.size - off) return r.host + off;
  }
  return nullptr;
}

}  // namespace

uint8_t* GuestMemory::translate(uint64_t guest_addr, uint64_t len) const {
  return find(regions_, guest_addr, len, [](const Region& r) { return r.guest_addr; });
}

uint8_t* GuestMemory::translate_user(uint64_t user_addr, uint64_t len) const {
  return find(regions_, user_addr, len, [](const Region& r) { return r.user_addr; });
}

Result<void> GuestMemory::slices(uint64_t guest_addr, uint64_t len, std::vector<iovec>& out) const {
  uint64_t end = 0;
  if (!end_of(guest_addr, len, end)) return protocol(fmt::format("range {:#x}+{} overflows", guest_addr, len));
  uint64_t at = guest_addr;
  while (at < end) {
    const Region* hit = nullptr;
    for (const auto& r : regions_) {
      if (at >= r.guest_addr && at - r.guest_addr < r.size) {
        hit = &r;
        break;
      }
    }
    if (hit == nullptr)
      return protocol(fmt::format("guest address {:#x} (in {:#x}+{}) is outside the memory table", at, guest_addr, len));
    uint64_t off = at - hit->guest_addr;
    uint64_t n = std::min(end - at, hit->size - off);
    out.push_back(iovec{hit->host + off, static_cast<size_t>(n)});
    at += n;
  }
  return {};
}

Result<void> GuestMemory::guarded(const void* at, size_t len, void (*fn)(void*), void* ctx) const {
  if (faulted()) return guest_memory("guest memory is no longer backed by the front end (an earlier access faulted)");
  if (len == 0) return {};
  if (run_guarded(at, len, fn, ctx)) return {};
  faulted_.store(true, std::memory_order_release);
  return guest_memory(fmt::format("touching {} bytes of guest memory faulted (SIGBUS): the front end shrank the file "
                                  "behind its memory table",
                                  len));
}

Result<void> GuestMemory::copy_out(const void* src, void* dst, size_t n) const {
  return touch(src, n, [&]() noexcept { std::memcpy(dst, src, n); });
}

Result<void> GuestMemory::copy_in(void* dst, const void* src, size_t n) const {
  return touch(dst, n, [&]() noexcept { std::memcpy(dst, src, n); });
}

}  // namespace kovra::stor_agent::vhost_user
