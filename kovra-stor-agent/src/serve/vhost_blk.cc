#include "kovra/stor_agent/serve/vhost_blk.h"

#include <fcntl.h>
#include <linux/virtio_blk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "kovra/stor_agent/data/write_buffers.h"
#include "kovra/stor_agent/vhost_user/message.h"
#include "kovra/tracing/tracing.h"
#include "request_pool.h"

namespace kovra::stor_agent {

namespace vu = vhost_user;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::vhost_blk";
constexpr uint64_t kMaxSector = uint64_t{1} << 55;
// Request data (payloads and data areas) in flight at once; a guest that queues more waits until
// earlier requests finish, so a hostile queue of 256 chains of 8 MiB cannot make the agent hold
// 2 GiB.
constexpr uint64_t kMaxFlightBytes = 64 << 20;
// Helper threads of the request pool: enough for a full queue of small requests to overlap.
constexpr size_t kPoolHelpers = 63;
// A helper without work for this long ends (the standby too).
constexpr std::chrono::milliseconds kHelperIdle{2000};
// How often the standby looks at a request that the pass's thread runs itself: one that runs for
// a tick or longer has the standby take the queue meanwhile.
constexpr std::chrono::milliseconds kStandbyTick{10};
// A pass takes chains for this long, and after it only while a request taken in it still runs, so
// that a front-end message waiting for the device lock gets it even while the guest keeps its queue
// full.
constexpr std::chrono::milliseconds kPassSlice{100};

using Clock = std::chrono::steady_clock;

// Whether `fd` (an eventfd that stays set once written) has fired; never waits.
bool fired(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Takes the kicks counted so far; true when there were any.
bool take_kicks(int fd) {
  if (fd < 0) return false;
  uint64_t n = 0;
  ssize_t r;
  do {
    r = ::read(fd, &n, sizeof n);
  } while (r < 0 && errno == EINTR);
  return r == sizeof n && n > 0;
}

template <typename T>
void put_le(std::vector<uint8_t>& buf, size_t off, T v) {
  std::memcpy(buf.data() + off, &v, sizeof v);  // the host is little-endian, as virtio 1.x is
}

}  // namespace

std::vector<uint8_t> blk_config(uint64_t size_bytes) {
  std::vector<uint8_t> c(kVhostBlkConfigSize, 0);
  put_le<uint64_t>(c, 0, size_bytes >> 9);                          // capacity in sectors
  put_le<uint32_t>(c, 8, static_cast<uint32_t>(kVhostBlkSizeMax));  // size_max
  put_le<uint32_t>(c, 12, kVhostBlkSegMax);                         // seg_max
  put_le<uint32_t>(c, 20, 4096);                                    // blk_size (advisory: not offered)
  return c;
}

std::vector<uint8_t> volume_serial(const kovra::Uuid& volume) {
  const std::string s = volume.to_simple().substr(0, VIRTIO_BLK_ID_BYTES);
  return std::vector<uint8_t>(s.begin(), s.end());
}

VhostUserBlkBackend::VhostUserBlkBackend(std::shared_ptr<BlockDev> dev, UniqueFd exit_consumer,
                                         UniqueFd exit_notifier)
    : dev_(std::move(dev)),
      config_(blk_config(dev_->size_bytes())),
      exit_consumer_(std::move(exit_consumer)),
      exit_notifier_(std::move(exit_notifier)),
      flight_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pool_(std::make_unique<RequestPool>("vhost-blk-io", kPoolHelpers, kHelperIdle)),
      standby_(std::make_unique<Standby>("vhost-blk-watch", kStandbyTick, kHelperIdle, [this] { take_beside(); })) {
  // Without it a pass could not wait for its helpers; nothing sensible can go on.
  if (!flight_event_) throw std::runtime_error(fmt::format("eventfd(2) failed: {}", kovra::errno_text(errno)));
}

VhostUserBlkBackend::~VhostUserBlkBackend() = default;

std::vector<uint8_t> VhostUserBlkBackend::get_config(uint32_t offset, uint32_t size) {
  kovra::tracing::trace(kTarget, "vhost-blk: get_config", {{"offset", offset}, {"size", size}});
  std::vector<uint8_t> out(size, 0);
  if (offset < config_.size()) {
    const size_t end = std::min<uint64_t>(config_.size(), uint64_t{offset} + size);
    std::copy(config_.begin() + offset, config_.begin() + static_cast<std::ptrdiff_t>(end), out.begin());
  }
  return out;
}

vu::Result<void> VhostUserBlkBackend::set_config(uint32_t, std::span<const uint8_t>) { return {}; }

void VhostUserBlkBackend::set_event_idx(bool enabled) {
  kovra::tracing::info(kTarget, "vhost-blk: set_event_idx", {{"enabled", enabled}});
  event_idx_ = enabled;
}

vu::Result<void> VhostUserBlkBackend::update_memory(std::shared_ptr<const vu::GuestMemory> mem) {
  mem_ = std::move(mem);
  kovra::tracing::info(kTarget, "vhost-blk: guest memory mapped");
  return {};
}

std::optional<std::pair<UniqueFd, UniqueFd>> VhostUserBlkBackend::exit_event(size_t) {
  UniqueFd consumer(::fcntl(exit_consumer_.get(), F_DUPFD_CLOEXEC, 3));
  if (!consumer) return std::nullopt;
  UniqueFd notifier(::fcntl(exit_notifier_.get(), F_DUPFD_CLOEXEC, 3));
  if (!notifier) return std::nullopt;
  return std::make_pair(std::move(consumer), std::move(notifier));
}

vu::Result<void> VhostUserBlkBackend::handle_event(uint16_t device_event, uint32_t evset,
                                                   std::span<vu::Vring> queues, size_t) {
  kovra::tracing::debug(kTarget, "vhost-blk: handle_event", {{"device_event", device_event}});
  if (evset != vu::kEventReadable) return vu::other("unexpected event set");
  if (device_event != 0 || queues.empty()) return vu::other("unexpected queue index");
  vu::Vring& q = queues[0];
  for (;;) {
    if (event_idx_) {
      std::lock_guard lock(q.mutex());
      if (auto r = q.disable_notification(); !r) return vu::other(vu::debug(r.error()));
    }
    if (auto r = process_queue(q); !r) return r;
    if (!event_idx_) return {};
    std::lock_guard lock(q.mutex());
    auto again = q.enable_notification();
    if (!again) return vu::other(vu::debug(again.error()));
    if (!*again) return {};
  }
}

std::expected<VhostUserBlkBackend::Parsed, std::string> VhostUserBlkBackend::parse_req(const vu::DescChain& chain,
                                                                                       uint64_t capacity) {
  using std::unexpected;
  if (chain.error) return unexpected(fmt::format("descriptor chain: {}", *chain.error));
  const size_t count = chain.descs.size();
  if (count > kMaxChainDescriptors)
    return unexpected(fmt::format("{} descriptors exceeds the {}-descriptor chain cap (seg_max {} + header + status)",
                                  count, kMaxChainDescriptors, kVhostBlkSegMax));
  const uint64_t writable = chain.writable_bytes();
  // Without a writable byte there is nowhere to put the status; refused here so that it cannot end
  // the pass later.
  if (writable == 0) return unexpected(std::string("no writable byte for the status"));
  auto reader = vu::Reader::over(chain);
  if (!reader) return unexpected(fmt::format("reader: {}", vu::debug(reader.error())));
  auto writer = vu::Writer::over(chain);
  if (!writer) return unexpected(fmt::format("writer: {}", vu::debug(writer.error())));
  virtio_blk_outhdr hdr{};
  if (auto r = reader->read(&hdr, sizeof hdr); !r) return unexpected(fmt::format("hdr: {}", vu::debug(r.error())));
  const uint64_t sector = hdr.sector;
  if (sector >= kMaxSector) return unexpected(fmt::format("sector {} overflows the byte-address space", sector));
  Parsed p;
  p.req.offset = sector * 512;
  p.data_len = writable - 1;
  kovra::tracing::trace(kTarget, "vhost-blk req", {{"req_type", hdr.type}, {"sector", sector}});
  auto size_ok = [](uint64_t len) -> std::optional<std::string> {
    if (len > kVhostBlkSizeMax) return fmt::format("{} B I/O exceeds size_max {}", len, kVhostBlkSizeMax);
    return std::nullopt;
  };
  auto range_ok = [&](uint64_t len) -> std::optional<std::string> {
    uint64_t end = 0;
    if (__builtin_add_overflow(p.req.offset, len, &end)) return fmt::format("range at sector {} overflows", sector);
    if (end > capacity) return fmt::format("range [{}, {}) exceeds capacity {}", p.req.offset, end, capacity);
    return std::nullopt;
  };
  // No request of any type may make the back end fill more than size_max of guest memory.
  if (auto why = size_ok(p.data_len)) return unexpected(*why);
  switch (hdr.type) {
    case VIRTIO_BLK_T_IN:
      if (auto why = range_ok(p.data_len)) return unexpected(*why);
      p.req.kind = BlkReq::Kind::In;
      break;
    case VIRTIO_BLK_T_OUT: {
      const uint64_t len = reader->remaining();
      if (auto why = size_ok(len)) return unexpected(*why);
      if (auto why = range_ok(len)) return unexpected(*why);
      // Neither zero-filled nor handed back to the system after the request: the copy below is
      // the only pass over fresh bytes, and the buffer serves later writes.
      p.req.payload = WriteBuffers::shared()->take(len);
      if (!p.req.payload) return unexpected(fmt::format("write payload alloc ({} B): {}", len, std::bad_alloc().what()));
      p.req.payload_len = len;
      std::optional<vu::IoError> failed;
      auto copy = [&](uint8_t* at, size_t n) {
        auto r = reader->read(at, n);
        if (!r) failed = r.error();
        return r.has_value();
      };
      const bool blocks = p.req.offset % kVolumeBlockSize == 0 && len % kVolumeBlockSize == 0;
      const bool copied = blocks ? fill_with_crcs(p.req.payload.get(), len, p.req.crcs, copy)
                                 : copy(p.req.payload.get(), len);
      if (!copied) return unexpected(fmt::format("read payload: {}", vu::debug(*failed)));
      p.req.kind = BlkReq::Kind::Out;
      break;
    }
    case VIRTIO_BLK_T_FLUSH:
      p.req.kind = BlkReq::Kind::Flush;
      break;
    case VIRTIO_BLK_T_GET_ID:
      p.req.kind = BlkReq::Kind::GetId;
      break;
    default:
      p.req.kind = BlkReq::Kind::Unsupported;
      break;
  }
  return p;
}

uint32_t VhostUserBlkBackend::reject_chain(const vu::DescChain& chain, const std::string& reason) {
  kovra::tracing::warn(kTarget, "vhost-blk: rejecting descriptor chain (S_IOERR)",
                       {{"head", chain.head}, {"reason", reason}});
  const vu::Descriptor* last = nullptr;
  uint64_t used = 0;
  for (const auto& d : chain.descs) {
    if (!d.writable) continue;
    used += d.len;
    if (d.len > 0) last = &d;
  }
  if (last != nullptr && chain.mem) {
    if (uint8_t* p = chain.mem->translate(last->addr + (last->len - 1), 1))
      (void)chain.mem->store(p, uint8_t{VIRTIO_BLK_S_IOERR}, __ATOMIC_RELAXED);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(used, UINT32_MAX));
}

vu::Result<void> VhostUserBlkBackend::publish(vu::Vring& q, uint16_t head, uint32_t used_len) {
  --outstanding_;
  if (auto r = q.add_used(head, used_len); !r) return vu::other(fmt::format("add_used: {}", vu::debug(r.error())));
  return {};
}

vu::Result<void> VhostUserBlkBackend::signal(vu::Vring& q) {
  if (auto r = q.signal(); !r) return vu::other(fmt::format("signal: {}", vu::debug(r.error())));
  return {};
}

struct VhostUserBlkBackend::Pending {
  BlkReq req;
  uint64_t data_len = 0;
  uint16_t head = 0;
  std::shared_ptr<const vu::GuestMemory> mem;  // keeps the writer's memory mapped
  vu::Writer writer;
  Outcome outcome;
  bool early = false;  // taken in the pass's first 100 ms

  uint64_t bytes() const { return req.payload_len + data_len; }
};

vu::Result<void> VhostUserBlkBackend::take(vu::Vring& q, uint64_t capacity, uint64_t in_flight_bytes,
                                           std::vector<std::unique_ptr<Pending>>& taken) {
  bool rejected = false;
  std::lock_guard lock(q.mutex());
  if (broken_) return {};
  auto fail = [&](vu::Result<void> r) {
    broken_ = true;
    return r;
  };
  // A chain carries at most 16 MiB, so with nothing in flight one is always taken. A guest never
  // has more chains outstanding than its ring holds; one that claims to is not served beyond that.
  for (uint64_t bytes = in_flight_bytes; bytes < kMaxFlightBytes && outstanding_ < q.size;) {
    auto chain = q.pop();
    if (!chain) break;
    ++outstanding_;
    auto parsed = parse_req(*chain, capacity);
    if (!parsed) {
      if (auto r = publish(q, chain->head, reject_chain(*chain, parsed.error())); !r) return fail(r);
      rejected = true;
      continue;
    }
    auto writer = vu::Writer::over(*chain);  // cannot fail: parse_req built one already
    if (!writer) return fail(vu::other(fmt::format("writer: {}", vu::debug(writer.error()))));
    auto p = std::make_unique<Pending>(
        Pending{std::move(parsed->req), parsed->data_len, chain->head, chain->mem, std::move(*writer), {}});
    bytes += std::max<uint64_t>(p->bytes(), 1);
    taken.push_back(std::move(p));
  }
  if (rejected) {
    if (auto r = signal(q); !r) return fail(r);
  }
  return {};
}

void VhostUserBlkBackend::note_failure(vu::IoError e) {
  {
    std::lock_guard lock(flight_.mu);
    if (!flight_.failed) flight_.failed = std::move(e);
  }
  (void)vu::notify_eventfd(flight_event_.get());
}

void VhostUserBlkBackend::complete(vu::Vring& q, Pending& p) {
  // A request that failed once the serving was told to stop (its storage I/O may have been ended
  // for the stop) is not answered: it stays taken in the in-flight record, and the volume's next
  // serving serves it again for the front end that resumes its rings.
  if (p.outcome.status != VIRTIO_BLK_S_OK && fired(exit_consumer_.get())) {
    kovra::tracing::info(kTarget, "vhost-blk: a request failed while the serving stops; left for the next serving",
                         {{"head", p.head}});
    return;
  }
  completing_.fetch_add(1);
  auto& data = p.outcome.data;
  data.resize(p.data_len - p.outcome.written);  // cut a longer answer, zero-fill a shorter one
  // Each chain's buffers are its own: written outside the queue lock.
  std::optional<vu::IoError> failed = std::move(p.outcome.fault);
  if (!failed) {
    if (auto r = p.writer.write(data.data(), data.size()); !r) {
      failed = vu::IoError(vu::IoErrorKind::Other, fmt::format("write data: {}", vu::debug(r.error())));
    } else if (auto s = p.writer.write(&p.outcome.status, 1); !s) {
      failed = vu::IoError(vu::IoErrorKind::Other, fmt::format("write status: {}", vu::debug(s.error())));
    }
  }
  std::lock_guard lock(q.mutex());
  const bool last = completing_.fetch_sub(1) == 1;
  if (broken_) return;
  if (!failed) {
    if (auto r = publish(q, p.head, static_cast<uint32_t>(p.data_len + 1)); !r) failed = r.error();
  }
  // Whoever completes last of those completing together signals for all of them.
  if (!failed && last) {
    if (auto r = signal(q); !r) failed = r.error();
  }
  if (failed) {
    broken_ = true;  // no later completion reaches the guest, and no signal
    note_failure(std::move(*failed));
  }
}

void VhostUserBlkBackend::run(vu::Vring& q, std::unique_ptr<Pending> p) {
  p->outcome = do_io(*p);
  complete(q, *p);
}

void VhostUserBlkBackend::run_on_helper(vu::Vring& q, std::unique_ptr<Pending> p) {
  const uint64_t bytes = p->bytes();
  const bool early = p->early;
  run(q, std::move(p));  // its guest memory and buffers go before the pass can see it ended
  bool wake, poke;
  {
    std::lock_guard lock(flight_.mu);
    --flight_.requests;
    if (early) --flight_.early;
    flight_.bytes -= bytes;
    wake = flight_.requests == 0 || (flight_.pass_wants_room && flight_.bytes < kMaxFlightBytes);
    if (wake) flight_.pass_wants_room = false;
    poke = flight_.standby_wants_room && flight_.bytes + flight_.lone_bytes < kMaxFlightBytes;
    if (poke) flight_.standby_wants_room = false;
  }
  if (wake) (void)vu::notify_eventfd(flight_event_.get());
  if (poke) standby_->poke();
}

void VhostUserBlkBackend::dispatch(vu::Vring& q, std::vector<std::unique_ptr<Pending>>& taken, bool early) {
  for (auto& p : taken) {
    p->early = early;
    {
      std::lock_guard lock(flight_.mu);
      ++flight_.requests;
      if (early) ++flight_.early;
      flight_.bytes += p->bytes();
    }
    Pending* raw = p.release();
    RequestPool::Task task = [this, &q, raw] { run_on_helper(q, std::unique_ptr<Pending>(raw)); };
    if (!pool_->submit(task)) task();  // no helper could be started: run it here
  }
  taken.clear();
}

void VhostUserBlkBackend::run_lone(vu::Vring& q, Pending& p, uint64_t capacity, Clock::time_point slice_end) {
  lone_ = Lone{&q, capacity, slice_end, false};
  {
    std::lock_guard lock(flight_.mu);
    flight_.lone_bytes = p.bytes();
  }
  standby_->begin(q.kick.get());
  p.outcome = do_io(p);
  standby_->end();
  std::lock_guard lock(flight_.mu);
  flight_.lone_bytes = 0;
  flight_.standby_wants_room = false;
}

void VhostUserBlkBackend::take_beside() {
  vu::Vring& q = *lone_.q;
  if (take_kicks(q.kick.get())) lone_.kicked = true;
  for (;;) {
    uint64_t bytes;
    {
      std::lock_guard lock(flight_.mu);
      if (flight_.failed) return;
      flight_.standby_wants_room = false;
      bytes = flight_.bytes + flight_.lone_bytes;
    }
    // A stop: nothing more is taken (the pass sees the event once its request is done).
    if (fired(exit_consumer_.get())) return;
    // The lone request was taken in the pass's first 100 ms, so the pass takes chains while it runs.
    const bool early = Clock::now() < lone_.slice_end;
    std::vector<std::unique_ptr<Pending>> taken;
    if (auto r = take(q, lone_.capacity, bytes, taken); !r) {
      note_failure(r.error());
      return;
    }
    uint64_t after = bytes;
    for (const auto& p : taken) after += std::max<uint64_t>(p->bytes(), 1);
    dispatch(q, taken, early);
    if (after < kMaxFlightBytes) return;  // the ring is empty
    // Held back by the cap: the helpers poke the standby once there is room again.
    std::lock_guard lock(flight_.mu);
    if (flight_.bytes + flight_.lone_bytes < kMaxFlightBytes) continue;  // room came meanwhile
    flight_.standby_wants_room = true;
    return;
  }
}

vu::Result<void> VhostUserBlkBackend::process_queue(vu::Vring& q) {
  if (!mem_) return vu::other("no guest memory yet");
  const uint64_t capacity = dev_->size_bytes();
  const auto slice_end = Clock::now() + kPassSlice;
  std::optional<bool> first_start;
  {
    std::lock_guard lock(q.mutex());
    broken_ = false;
    // A pass ends with every chain it took on the used ring (or with an error, after which no
    // pass follows).
    outstanding_ = 0;
    if (!start_seen_) first_start = q.first_start();
  }
  // The connection's first rings, before a chain of them is taken: whether the guest started over
  // (fresh rings of a new front end), or comes with rings served elsewhere since (volume.h). Later
  // fresh rings on this connection (a suspend, a reset, a reboot that keeps the connection) are no
  // start-over: the guest's memory may carry on.
  if (first_start) {
    start_seen_ = true;
    dev_->volume()->front_end_started(*first_start);
  }
  {
    std::lock_guard lock(flight_.mu);
    flight_.failed.reset();
  }
  bool taking = true;     // false once the pass winds down
  bool exiting = false;   // the exit event was seen
  bool rekick = false;    // wound down with chains possibly left in the ring
  bool run_here = true;   // a lone request runs on this thread
  for (;;) {
    size_t requests, early;
    uint64_t bytes;
    {
      std::lock_guard lock(flight_.mu);
      if (flight_.failed) taking = false;
      requests = flight_.requests;
      early = flight_.early;
      bytes = flight_.bytes;
    }
    const bool in_slice = Clock::now() < slice_end;
    // Past the slice, chains are taken only while a request from within it still runs: whatever
    // waits for the device lock waits for that request anyway. Without one the pass winds down.
    if (taking && !in_slice && early == 0) {
      taking = false;
      rekick = true;
    }
    // A stop that came while this thread ran a request or took chains: nothing more is taken.
    if (taking && fired(exit_consumer_.get())) {
      exiting = true;
      taking = false;
      rekick = false;
    }
    std::vector<std::unique_ptr<Pending>> taken;
    if (taking) {
      (void)take_kicks(q.kick.get());  // from here on a new kick means a new chain
      if (auto r = take(q, capacity, bytes, taken); !r) {
        note_failure(r.error());
        taking = false;
      }
    }
    // Alone it is taken only in the slice (past it nothing is taken without a request in flight).
    if (taken.size() == 1 && requests == 0 && run_here) {
      run_lone(q, *taken.front(), capacity, slice_end);
      // A chain that came while this one was outstanding: the guest keeps more than one in
      // flight, so from now on requests go to helpers and this thread stays free to take them.
      if (take_kicks(q.kick.get()) || lone_.kicked) run_here = false;
      complete(q, *taken.front());
      continue;
    }
    const bool took = !taken.empty();
    dispatch(q, taken, in_slice);
    if (!took && requests == 0) break;
    // Wait for a kick, the exit event, or word from the helpers (all ended, room under the cap,
    // a failure).
    {
      std::lock_guard lock(flight_.mu);
      if (flight_.requests == 0 && !taking) break;
      // Held back by the cap, and room came before the helpers could be told to say so.
      if (taking && bytes >= kMaxFlightBytes && flight_.bytes < kMaxFlightBytes) continue;
      flight_.pass_wants_room = taking && flight_.bytes >= kMaxFlightBytes;
    }
    if (took) continue;  // look once more before sleeping
    pollfd fds[3] = {{flight_event_.get(), POLLIN, 0},
                     {exiting ? -1 : exit_consumer_.get(), POLLIN, 0},
                     {taking ? q.kick.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno != EINTR) {
      note_failure(vu::IoError(vu::IoErrorKind::Os, fmt::format("poll: {}", kovra::errno_text(errno))));
      continue;
    }
    if (fds[0].revents != 0) (void)take_kicks(flight_event_.get());
    if (fds[1].revents != 0) {
      // Stop serving: the requests in flight finish, no chain is taken; no pass starts after
      // this one (the framework sees the event).
      exiting = true;
      taking = false;
      rekick = false;
    }
  }
  std::optional<vu::IoError> failed;
  {
    std::lock_guard lock(flight_.mu);
    failed = std::move(flight_.failed);
    flight_.failed.reset();
  }
  if (failed) return std::unexpected(std::move(*failed));
  // Chains this pass left in the ring (the kicks for them may have been taken): the next pass
  // takes them, after any front-end message that waits for the device lock.
  if (rekick && !exiting && q.kick) (void)vu::notify_eventfd(q.kick.get());
  return {};
}

VhostUserBlkBackend::Outcome VhostUserBlkBackend::do_io(Pending& p) {
  const BlkReq& req = p.req;
  const uint64_t data_len = p.data_len;
  switch (req.kind) {
    case BlkReq::Kind::In: {
      // The bytes go from where the volume's read left them straight into the guest's buffers.
      Outcome out{VIRTIO_BLK_S_OK, {}, 0, std::nullopt};
      auto r = dev_->read_each(req.offset, data_len, [&](std::span<const uint8_t> part) {
        if (out.fault) return;
        if (auto w = p.writer.write(part.data(), part.size()); !w) {
          out.fault = vu::IoError(vu::IoErrorKind::Other, fmt::format("write data: {}", vu::debug(w.error())));
          return;
        }
        out.written += part.size();
      });
      if (r) return out;
      kovra::tracing::warn(kTarget, "vhost-blk read failed",
                           {{"e", r.error().message()}, {"off", req.offset}, {"data_area", data_len}});
      return {VIRTIO_BLK_S_IOERR, {}, 0, std::nullopt};
    }
    case BlkReq::Kind::Out: {
      // From the write buffer, shared by the requests to every replica: no copy of its own.
      auto r = dev_->write_shared(req.offset, std::span<const uint8_t>(req.payload.get(), req.payload_len), req.payload,
                                  req.crcs);
      if (r) return {VIRTIO_BLK_S_OK, {}};
      kovra::tracing::warn(kTarget, "vhost-blk write failed", {{"e", r.error().message()}, {"off", req.offset}});
      return {VIRTIO_BLK_S_IOERR, {}};
    }
    case BlkReq::Kind::Flush: {
      auto r = dev_->guest_flush();
      if (r) return {VIRTIO_BLK_S_OK, {}};
      kovra::tracing::warn(kTarget, "vhost-blk flush failed", {{"e", r.error().message()}});
      return {VIRTIO_BLK_S_IOERR, {}};
    }
    case BlkReq::Kind::GetId:
      return {VIRTIO_BLK_S_OK, volume_serial(dev_->volume_id())};
    case BlkReq::Kind::Unsupported:
      break;
  }
  return {VIRTIO_BLK_S_UNSUPP, {}};
}

}  // namespace kovra::stor_agent
