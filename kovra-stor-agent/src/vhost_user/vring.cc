/*
 * Runs the device side of split virtqueues that live in guest memory. attach translates the ring
 * addresses and picks where to take from: the in-flight record if it can be resumed, else the used
 * index. pop takes a chain and walk collects its descriptors; a Reader or Writer then copies
 * through the chain's guest slices, and add_used completes it, after which signal is a separate
 * call. last_avail_ is the next position to take and used_idx_ the next to complete, both 16-bit
 * and wrapping. Guest memory is reached through GuestMemory's guarded calls, which return an error
 * when the access faults.
 */
#include "kovra/stor_agent/vhost_user/vring.h"
#include "kovra/stor_agent/vhost_user/message.h"

#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_ring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent::vhost_user {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::vhost_user";

}  // namespace

size_t DescChain::readable_count() const {
  size_t n = 0;
  for (const auto& d : descs) n += d.writable ? 0 : 1;
  return n;
}

size_t DescChain::writable_count() const { return descs.size() - readable_count(); }

// Summed in 64 bits, because two descriptors of 3 GiB already exceed what 32 bits hold.
uint64_t DescChain::writable_bytes() const {
  uint64_t n = 0;
  for (const auto& d : descs)
    if (d.writable) n += d.len;
  return n;
}

// Lists the slices of one direction in chain order. A descriptor across two regions gives two
// slices and an empty one gives none, so remaining_ equals the total of the slice lengths; walk
// relies on that to stay inside iov_.
Result<void> ChainCursor::build(const DescChain& chain, bool writable) {
  if (!chain.mem) return other("chain has no guest memory");
  mem_ = chain.mem;
  for (const auto& d : chain.descs) {
    if (d.writable != writable) continue;
    if (auto r = chain.mem->slices(d.addr, d.len, iov_); !r) return r;
    remaining_ += d.len;
  }
  return {};
}

// Calls fn for successive pieces of n bytes, telling it how many came before. With slices of 16
// and 512 bytes, a first walk of 20 calls it for 16 at 0 and for 4 at 16, leaving the cursor 4
// bytes into the second. A request beyond remaining_ is refused before anything moves; if fn
// fails, the pieces before it stay consumed.
template <typename Fn>
Result<void> ChainCursor::walk(size_t n, Fn&& fn) {
  if (n > remaining_) return other(fmt::format("wanted {} bytes, the chain has {} left", n, remaining_));
  for (size_t done = 0; done < n;) {
    const iovec& v = iov_[at_];
    const size_t take = std::min(n - done, v.iov_len - offset_);
    if (auto r = fn(static_cast<uint8_t*>(v.iov_base) + offset_, done, take); !r) return r;
    done += take;
    remaining_ -= take;
    offset_ += take;
    if (offset_ == v.iov_len) {
      ++at_;
      offset_ = 0;
    }
  }
  return {};
}

Result<Reader> Reader::over(const DescChain& chain) {
  Reader r;
  if (auto b = r.build(chain, false); !b) return std::unexpected(b.error());
  return r;
}

Result<void> Reader::read(void* dst, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  return walk(n, [&](const uint8_t* host, size_t done, size_t len) { return mem_->copy_out(host, out + done, len); });
}

Result<Writer> Writer::over(const DescChain& chain) {
  Writer w;
  if (auto b = w.build(chain, true); !b) return std::unexpected(b.error());
  return w;
}

Result<void> Writer::write(const void* src, size_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  return walk(n, [&](uint8_t* host, size_t done, size_t len) { return mem_->copy_in(host, in + done, len); });
}

Result<void> Vring::attach(std::shared_ptr<const GuestMemory> mem) {
  detach();
  // A ring not configured yet is no error; it just stays detached.
  if (!mem || !addr_set || size == 0) return {};
  const uint64_t n = size;
  // The ring addresses are in the front end's address space, unlike those inside descriptors,
  // which are guest addresses. For 256 entries the three parts take 4096, 516 and 2052 bytes, and
  // each must lie within one region.
  auto* desc = mem->translate_user(desc_user, 16 * n);
  auto* avail = mem->translate_user(avail_user, 4 + 2 * n);
  auto* used = mem->translate_user(used_user, 4 + 8 * n);
  if (desc == nullptr || avail == nullptr || used == nullptr)
    return protocol(fmt::format("vring addresses desc {:#x} avail {:#x} used {:#x} (size {}) are outside the memory table",
                                desc_user, avail_user, used_user, size));
  if (reinterpret_cast<uintptr_t>(desc) % 16 != 0 || reinterpret_cast<uintptr_t>(avail) % 2 != 0 ||
      reinterpret_cast<uintptr_t>(used) % 4 != 0)
    return protocol(fmt::format("vring addresses desc {:#x} avail {:#x} used {:#x} are misaligned", desc_user,
                                avail_user, used_user));
  // Read before any member is set, so a fault here leaves the ring detached.
  auto used_idx = mem->load(&reinterpret_cast<vring_used*>(used)->idx, __ATOMIC_ACQUIRE);
  if (!used_idx) return std::unexpected(used_idx.error());
  mem_ = std::move(mem);
  desc_ = reinterpret_cast<vring_desc*>(desc);
  avail_ = reinterpret_cast<vring_avail*>(avail);
  used_ = reinterpret_cast<vring_used*>(used);
  used_idx_ = *used_idx;
  // Without a record the used index is the only trace of progress: at 7, taking goes on from
  // available position 7.
  last_avail_ = used_idx_;
  retake_.clear();
  recording_ = false;
  if (record_ == nullptr) return {};
  auto avail_idx = mem_->load(&avail_->idx, __ATOMIC_ACQUIRE);
  if (!avail_idx) return std::unexpected(avail_idx.error());
  RingView view{used_idx_, *avail_idx, [&](uint16_t entry) -> std::optional<uint16_t> {
                  auto head = mem_->load(&avail_->ring[entry], __ATOMIC_RELAXED);
                  return head ? std::optional<uint16_t>(*head) : std::nullopt;
                }};
  auto resumed = record_->resume(identity(), view);
  // A refused record does not fail the attach: recording_ stays false, and the next chain taken
  // from the ring starts the record anew.
  if (!resumed) {
    kovra::tracing::debug(kTarget, "vhost-user: in-flight record not taken up; taking from the used index",
                          {{"used_idx", used_idx_}, {"why", resumed.error()}});
    return {};
  }
  recording_ = true;
  last_avail_ = resumed->next_avail;
  retake_.assign(resumed->heads.begin(), resumed->heads.end());
  if (!retake_.empty() || last_avail_ != used_idx_)
    kovra::tracing::info(kTarget, "vhost-user: resuming the rings from the in-flight record",
                         {{"used_idx", used_idx_}, {"next_avail", last_avail_}, {"serve_again", retake_.size()}});
  return {};
}

// The ring counts as started even when it is not attached, but fresh or used can be judged only
// with the used ring at hand.
void Vring::start() {
  std::lock_guard lock(mu_);
  started = true;
  // Only a back end moves the used index and writes the used ring, so a used index other than
  // zero is an earlier back end's work, and so is a used index of zero over entries that are not
  // all zero: that index has wrapped (a multiple of 65536 chains completed). A driver lays its
  // rings out zeroed whenever it sets the device up. (The available index says nothing: a guest
  // may make chains available before the ring's set-up messages have arrived here.)
  if (desc_ == nullptr) return;
  // The entries are read only when the index is zero, since any other value settles the question.
  const bool fresh = used_idx_ == 0 && used_ring_blank();
  if (fresh) ++fresh_starts_;
  if (!first_start_) first_start_ = fresh;
}

bool Vring::used_ring_blank() const {
  // Copied out in one guarded access, so the comparison runs on local memory.
  std::vector<vring_used_elem> entries(size);
  // A ring that cannot be read counts as used: the mark it would clear stays.
  if (!mem_->copy_out(&used_->ring[0], entries.data(), entries.size() * sizeof(vring_used_elem))) return false;
  return std::all_of(entries.begin(), entries.end(), [](const vring_used_elem& e) { return e.id == 0 && e.len == 0; });
}

// The given position overrides whatever was resumed: chains waiting to be served again are
// dropped, and the next pop starts the record anew from this base.
void Vring::set_base(uint16_t base) {
  last_avail_ = base;
  retake_.clear();
  recording_ = false;
}

// Only the mapping and the pointers into it go. The configured addresses and size stay, so attach
// can translate them again in a new memory table.
void Vring::detach() {
  desc_ = nullptr;
  avail_ = nullptr;
  used_ = nullptr;
  mem_.reset();
}

// Empty means there is nothing to take or the ring could not be read. A malformed chain is still
// returned, with its error set, because its head has been taken and is needed to complete it.
std::optional<DescChain> Vring::pop() {
  if (!ready()) return std::nullopt;
  DescChain chain;
  chain.mem = mem_;
  // These were taken before the restart: the record already holds them and last_avail_ is already
  // past them, so neither is touched.
  if (!retake_.empty()) {
    chain.head = retake_.front();
    retake_.pop_front();
    walk(chain);
    return chain;
  }
  // A fault here poisons the map; the framework sees that and ends the connection.
  const auto avail_idx = mem_->load(&avail_->idx, __ATOMIC_ACQUIRE);
  if (!avail_idx) return std::nullopt;
  // Modulo 65536: an available index of 1 after position 65534 makes 3 pending. More than the ring
  // can hold is no valid count and is treated as nothing to take.
  const uint16_t pending = static_cast<uint16_t>(*avail_idx - last_avail_);
  if (pending == 0 || pending > size) return std::nullopt;
  // The acquire load of the index above makes the entry visible. The mask needs a power-of-two
  // size: in 256 entries, position 300 is entry 44.
  const auto head = mem_->load(&avail_->ring[last_avail_ & (size - 1)], __ATOMIC_RELAXED);
  if (!head) return std::nullopt;
  chain.head = *head;
  if (record_ != nullptr) {
    // Started at the first take, with the position before it moves, so that this chain is the
    // first one recorded.
    if (!recording_) {
      record_->start(identity(), last_avail_);
      recording_ = true;
    }
    record_->take(chain.head);  // marked before the position passes it
  }
  ++last_avail_;
  walk(chain);
  return chain;
}

// Reports trouble through chain.error, leaving the descriptors collected so far in place.
void Vring::walk(DescChain& chain) const {
  auto fail = [&](std::string text) { chain.error = std::move(text); };
  if (chain.head >= size) return fail(fmt::format("head index {} outside the {}-entry table", chain.head, size));
  uint16_t idx = chain.head;
  for (uint32_t steps = 1;; ++steps) {
    // A proper chain uses each table entry at most once, so one more step than there are entries
    // proves a loop.
    if (steps > size) return fail(fmt::format("chain longer than the {}-entry queue (a loop)", size));
    vring_desc d;
    // Copied once and then judged by the copy: the guest can change the descriptor meanwhile, and
    // the checks must hold for the values used.
    if (auto r = mem_->copy_out(&desc_[idx], &d, sizeof d); !r) return fail(r.error().message());
    if (d.flags & VRING_DESC_F_INDIRECT) {
      if (d.flags & VRING_DESC_F_NEXT) return fail("indirect descriptor also has NEXT");
      // The length must be whole 16-byte descriptors: 48 bytes make a table of 3.
      if (d.len == 0 || d.len % sizeof(vring_desc) != 0 || d.len / sizeof(vring_desc) > kMaxIndirect)
        return fail(fmt::format("indirect table of {} bytes", d.len));
      const uint32_t n = d.len / sizeof(vring_desc);
      // The table is read through one host pointer, so it must lie within a single region.
      const uint8_t* table = chain.mem->translate(d.addr, d.len);
      if (table == nullptr) return fail(fmt::format("indirect table {:#x}+{} outside the memory table", d.addr, d.len));
      uint32_t i = 0;
      for (uint32_t visited = 1;; ++visited) {
        if (visited > n) return fail(fmt::format("indirect table of {} entries loops", n));
        vring_desc t;
        if (auto r = chain.mem->copy_out(table + static_cast<size_t>(i) * sizeof t, &t, sizeof t); !r)
          return fail(r.error().message());
        if (t.flags & VRING_DESC_F_INDIRECT) return fail("nested indirect table");
        chain.descs.push_back(Descriptor{t.addr, t.len, (t.flags & VRING_DESC_F_WRITE) != 0});
        // The end of the indirect table is the end of the chain, as the descriptor naming it may
        // not have NEXT.
        if (!(t.flags & VRING_DESC_F_NEXT)) return;
        i = t.next;
        if (i >= n) return fail(fmt::format("indirect next {} outside the {}-entry table", i, n));
      }
    }
    chain.descs.push_back(Descriptor{d.addr, d.len, (d.flags & VRING_DESC_F_WRITE) != 0});
    if (!(d.flags & VRING_DESC_F_NEXT)) return;
    idx = d.next;
    if (idx >= size) return fail(fmt::format("next index {} outside the {}-entry table", idx, size));
  }
}

Result<void> Vring::add_used(uint16_t head, uint32_t len) {
  if (used_ == nullptr) return other("queue is not set up");
  // The record's marks go around the ring's two stores (inflight.h); the used index is stored with
  // release order, so the mark before it is in memory first, and the mark after it is a release.
  const bool recorded = record_ != nullptr && recording_;
  if (recorded) record_->publishing(head, used_idx_);
  // The ring index runs on while the entry wraps: in 256 entries, index 65535 is entry 255, and
  // the next index is 0.
  vring_used_elem& e = used_->ring[used_idx_ & (size - 1)];
  if (auto r = mem_->touch(&e, sizeof e, [&]() noexcept {
        __atomic_store_n(&e.id, static_cast<uint32_t>(head), __ATOMIC_RELAXED);
        __atomic_store_n(&e.len, len, __ATOMIC_RELAXED);
      });
      !r)
    return r;
  const auto next = static_cast<uint16_t>(used_idx_ + 1);
  // The release store publishes the entry: a guest that sees the new index also sees the id and
  // length written above. used_idx_ follows only once the store has succeeded.
  if (auto r = mem_->store(&used_->idx, next, __ATOMIC_RELEASE); !r) return r;
  used_idx_ = next;
  if (recorded) record_->published(head);
  return {};
}

Result<void> Vring::signal() {
  // The front end may leave the call descriptor out, and then there is no one to wake.
  if (!call) return {};
  return notify_eventfd(call.get());
}

Result<void> Vring::disable_notification() {
  if (used_ == nullptr) return other("queue is not set up");
  return mem_->touch(&used_->flags, sizeof used_->flags, [&]() noexcept {
    // An atomic OR, so the other flag bits keep their values.
    __atomic_or_fetch(&used_->flags, static_cast<uint16_t>(VRING_USED_F_NO_NOTIFY), __ATOMIC_SEQ_CST);
  });
}

// True means chains are waiting and the caller must pop again before it sleeps, since the guest
// may have added them without a kick.
Result<bool> Vring::enable_notification() {
  if (used_ == nullptr) return other("queue is not set up");
  if (auto r = mem_->touch(&used_->flags, sizeof used_->flags, [&]() noexcept {
        __atomic_and_fetch(&used_->flags, static_cast<uint16_t>(~VRING_USED_F_NO_NOTIFY), __ATOMIC_SEQ_CST);
      });
      !r)
    return std::unexpected(r.error());
  // Read after the flag is cleared. In the other order, a chain added between the two would be
  // neither seen here nor announced by a kick.
  auto avail_idx = mem_->load(&avail_->idx, __ATOMIC_ACQUIRE);
  if (!avail_idx) return std::unexpected(avail_idx.error());
  return *avail_idx != last_avail_;
}

}  // namespace kovra::stor_agent::vhost_user
