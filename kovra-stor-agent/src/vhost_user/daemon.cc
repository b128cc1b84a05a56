/*
 * Serves one vhost-user front end over a Unix stream socket: accepts its connection, answers its
 * messages and passes its queue kicks to a back end. Daemon::run is the centre: one thread polls
 * the socket and the handler's event descriptor, sending messages through handle_one to
 * Handler::handle_message and queue events through run_queues to kicked. Messages set up memory,
 * ring sizes, addresses and descriptors, and a queue is processed once its ring reports ready.
 * Messages and passes both hold dev_mu_, so ring state does not change during a pass. A failed
 * message ends the connection, and its error is kept in result_ for wait or serve_here to return.
 */
#include "kovra/stor_agent/vhost_user/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent::vhost_user {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::vhost_user";
// Tags share the 64-bit epoll data with kick events, which carry a generation in the high half and
// a queue index in the low half. Indexes stay below 64, so no kick tag can equal these two.
constexpr uint64_t kExitTag = UINT64_MAX;
constexpr uint64_t kPokeTag = UINT64_MAX - 1;

void set_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminating null; a longer name would be refused and the
  // thread would keep its old one.
  std::string short_name = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

template <typename T>
Result<T> payload_as(const Message& m, std::string_view name) {
  // The size must match exactly, so a payload with extra trailing bytes is refused just like a
  // short one.
  if (m.payload.size() != sizeof(T))
    return protocol(fmt::format("{} with a {}-byte payload (expected {})", name, m.payload.size(), sizeof(T)));
  T t;
  // Copied rather than cast, because the payload's bytes need not be aligned for T.
  std::memcpy(&t, m.payload.data(), sizeof t);
  return t;
}

template <typename T>
std::vector<uint8_t> bytes_of(const T& t) {
  std::vector<uint8_t> out(sizeof t);
  std::memcpy(out.data(), &t, sizeof t);
  return out;
}

// The one descriptor a message must carry, or a refusal.
Result<UniqueFd> one_fd(Message& m, std::string_view name) {
  // Checked before anything is moved, so on refusal the descriptors still belong to the message.
  if (m.fds.size() != 1) return protocol(fmt::format("{} with {} descriptors (expected 1)", name, m.fds.size()));
  return std::move(m.fds[0]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener

Result<Listener> Listener::bind(const std::filesystem::path& path, mode_t mode, int backlog) {
  // Binds under a temporary name, sets the mode and starts listening before renaming to the final
  // path. A client that finds the renamed socket can therefore connect at once, and rename
  // replaces an older file there in one step.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& final_path = path.native();
  // The array must also hold the terminating null: on Linux it has 108 bytes, so 107 characters is
  // the longest path accepted.
  if (final_path.empty() || final_path.size() >= sizeof addr.sun_path)
    return other(fmt::format("socket path {:?} is empty or longer than {} bytes", final_path, sizeof addr.sun_path - 1));
  // The temporary name: a hidden sibling, unique to this process and call.
  static std::atomic<uint64_t> seq{0};
  // For example, /run/a.sock in process 4242 on the first call gives /run/.a.sock.4242.0.tmp. It
  // stays in the same directory because rename cannot cross file systems.
  const std::string tmp = (path.parent_path() / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                                            seq.fetch_add(1)))
                              .native();
  // The temporary name is longer than the final one and may not fit even when the final one does;
  // the socket is then bound directly at its final path and no rename follows.
  const bool in_place = tmp.size() >= sizeof addr.sun_path;
  const std::string& bind_path = in_place ? final_path : tmp;
  // The extra byte copies the terminating null. It fits because whichever path is chosen has been
  // checked to be shorter than the array.
  std::memcpy(addr.sun_path, bind_path.c_str(), bind_path.size() + 1);
  ::unlink(bind_path.c_str());

  Listener l;
  l.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd_) return os_error("socket", errno);
  // bind refuses a name that already exists, which is why any leftover file is unlinked just
  // before.
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return os_error(fmt::format("bind {}", bind_path), errno);
  const std::string* file = &bind_path;  // where the socket file is now
  // Captures file by reference, so it removes the socket under whichever name it has at that
  // moment. The error number comes in as an argument because unlink may overwrite errno.
  auto fail = [&](std::string what, int err) {
    ::unlink(file->c_str());
    return os_error(what, err);
  };
  int rc;
  do {
    rc = ::chmod(bind_path.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fmt::format("chmod {}", bind_path), errno);
  if (::listen(l.fd_.get(), backlog) != 0) return fail("listen", errno);
  if (!in_place && ::rename(tmp.c_str(), final_path.c_str()) != 0)
    return fail(fmt::format("rename to {}", final_path), errno);
  // From here on a failure must remove the final name, since the temporary one is gone.
  file = &final_path;
  struct stat st {};
  if (::lstat(final_path.c_str(), &st) != 0) return fail(fmt::format("stat {}", final_path), errno);
  // Device and inode together identify this socket file, as distinct from another one later
  // created at the same path.
  l.dev_ = st.st_dev;
  l.ino_ = st.st_ino;
  return l;
}

// Blocks until a front end connects, since the listening socket is created without SOCK_NONBLOCK;
// an interrupting signal just restarts the wait.
Result<UniqueFd> Listener::accept() {
  int fd;
  do {
    fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("accept", errno);
  return UniqueFd(fd);
}

// ---------------------------------------------------------------------------------------------
// Handler: the dispatch table

struct Handler::Entry {
  Request request;
  std::string_view name;
  // Called by handle_message with dev_mu_ already held, so these methods do not take the lock
  // themselves.
  Result<Reply> (Handler::*fn)(Message&);
  // When false, handle_message discards any descriptors that came with the message before calling
  // fn.
  bool takes_fds;
};

const Handler::Entry* Handler::find(uint32_t request) {
  // The array size must be kept equal to the number of rows. With too few rows the rest would be
  // zeroed entries, so request 0 would match one and be called through a null pointer.
  static constexpr std::array<Entry, 18> kTable{{
      {Request::GetFeatures, "GET_FEATURES", &Handler::get_features, false},
      {Request::SetFeatures, "SET_FEATURES", &Handler::set_features, false},
      {Request::SetOwner, "SET_OWNER", &Handler::set_owner, false},
      {Request::ResetOwner, "RESET_OWNER", &Handler::reset_owner, false},
      {Request::SetMemTable, "SET_MEM_TABLE", &Handler::set_mem_table, true},
      {Request::SetVringNum, "SET_VRING_NUM", &Handler::set_vring_num, false},
      {Request::SetVringAddr, "SET_VRING_ADDR", &Handler::set_vring_addr, false},
      {Request::SetVringBase, "SET_VRING_BASE", &Handler::set_vring_base, false},
      {Request::GetVringBase, "GET_VRING_BASE", &Handler::get_vring_base, false},
      {Request::SetVringKick, "SET_VRING_KICK", &Handler::set_vring_kick, true},
      {Request::SetVringCall, "SET_VRING_CALL", &Handler::set_vring_call, true},
      {Request::SetVringErr, "SET_VRING_ERR", &Handler::set_vring_err, true},
      {Request::GetProtocolFeatures, "GET_PROTOCOL_FEATURES", &Handler::get_protocol_features, false},
      {Request::SetProtocolFeatures, "SET_PROTOCOL_FEATURES", &Handler::set_protocol_features, false},
      {Request::GetQueueNum, "GET_QUEUE_NUM", &Handler::get_queue_num, false},
      {Request::SetVringEnable, "SET_VRING_ENABLE", &Handler::set_vring_enable, false},
      {Request::GetConfig, "GET_CONFIG", &Handler::get_config, false},
      {Request::SetConfig, "SET_CONFIG", &Handler::set_config, false},
  }};
  for (const auto& e : kTable)
    if (static_cast<uint32_t>(e.request) == request) return &e;
  return nullptr;
}

// Checks version, direction and request number in turn, then runs the table's method under the
// lock. An empty optional means there is nothing to send back; an error makes Daemon::handle_one
// end the connection.
Result<std::optional<std::vector<uint8_t>>> Handler::handle_message(Message& m) {
  if ((m.header.flags & kVersionMask) != kVersion)
    return protocol(fmt::format("request {} with flags {:#x} (version must be 1)", m.header.request, m.header.flags));
  if (m.header.flags & kFlagReply) return protocol(fmt::format("request {} is marked as a reply", m.header.request));
  const Entry* e = find(m.header.request);
  if (e == nullptr) return protocol(fmt::format("unknown request {}", m.header.request));
  if (!e->takes_fds) m.fds.clear();
  kovra::tracing::trace(kTarget, "vhost-user: message", {{"request", e->name}, {"size", m.header.size}});
  std::lock_guard lock(dev_mu_);
  // Once stop_queues has run, no message may start a ring again.
  if (stopped_) return protocol("connection already ended");
  return (this->*(e->fn))(m);
}

// ---------------------------------------------------------------------------------------------
// Handler: construction and the queues

Result<std::unique_ptr<Handler>> Handler::create(std::shared_ptr<Backend> backend,
                                                 std::shared_ptr<InflightRecord> record) {
  const size_t nq = backend->num_queues();
  // The upper limit comes from the thread mask below, which has one bit per queue in 64 bits.
  if (nq == 0 || nq > 64) return other(fmt::format("back end with {} queues (1 to 64 supported)", nq));
  const auto masks = backend->queues_per_thread();
  // Three queues give (1 << 3) - 1 = 7, bits 0 to 2. Shifting a 64-bit value by 64 is undefined,
  // so 64 queues need their own case.
  const uint64_t all = nq == 64 ? ~uint64_t{0} : (uint64_t{1} << nq) - 1;
  if (masks.size() != 1 || masks[0] != all) return other("this framework serves every queue on one thread");
  const uint16_t max = backend->max_queue_size();
  // A power of two has a single bit set: 256 passes, 384 (256 + 128) does not.
  if (max == 0 || !std::has_single_bit(max)) return other(fmt::format("maximum queue size {} is not a power of two", max));
  auto ev = backend->exit_event(0);
  if (!ev) return other("the back end gave no exit event");

  // Ring i is given a pointer to the record's queue i below, so the record needs at least as many
  // queues as the back end.
  if (record && record->queues() < nq)
    return other(fmt::format("in-flight record of {} queues for a back end with {}", record->queues(), nq));
  if (record && max >= QueueRecord::kSlots)
    return other(fmt::format("in-flight record for rings of at most {} entries, not {}", QueueRecord::kSlots - 1, max));

  // The back end is moved away here, so everything needed from it has been read into locals above.
  std::unique_ptr<Handler> h(new Handler(std::move(backend)));
  h->nqueues_ = nq;
  h->queues_ = std::make_unique<Vring[]>(nq);
  h->kick_gen_.assign(nq, 0);
  // Shared ownership keeps the record alive for as long as the rings hold pointers into it.
  h->record_ = std::move(record);
  for (size_t i = 0; i < nq; ++i) {
    h->queues_[i].max_size = max;
    if (h->record_) h->queues_[i].set_record(&h->record_->queue(i));
  }
  h->exit_consumer_ = std::move(ev->first);
  h->epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!h->epoll_) return os_error("epoll_create1", errno);
  h->poke_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!h->poke_) return os_error("eventfd", errno);
  // No edge triggering is asked for, so an event stays reported until its counter is read or its
  // descriptor is removed from the set.
  epoll_event exit_ev{EPOLLIN, {.u64 = kExitTag}};
  epoll_event poke_ev{EPOLLIN, {.u64 = kPokeTag}};
  if (::epoll_ctl(h->epoll_.get(), EPOLL_CTL_ADD, h->exit_consumer_.get(), &exit_ev) != 0)
    return os_error("epoll_ctl exit event", errno);
  if (::epoll_ctl(h->epoll_.get(), EPOLL_CTL_ADD, h->poke_.get(), &poke_ev) != 0)
    return os_error("epoll_ctl poke", errno);
  return h;
}

// Collects the pending events without waiting, since Daemon::run has already polled. At most 16
// are taken per call; the rest stay pending and wake the next poll.
void Handler::run_queues() {
  if (events_broken_) return;
  std::array<epoll_event, 16> evs;
  int n = ::epoll_wait(epoll_.get(), evs.data(), static_cast<int>(evs.size()), 0);
  if (n < 0) {
    if (errno == EINTR) return;  // the caller's next wait sees the events again
    kovra::tracing::error(kTarget, "vhost-user: cannot read the queue events; this connection's queues are no longer served",
                          {{"e", kovra::errno_text(errno)}});
    events_broken_ = true;
    return;
  }
  // The exit event wins over kicks that arrived with it: no pass starts after it.
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 != kExitTag) continue;
    std::lock_guard lock(dev_mu_);
    // kicked tests this flag before it calls the back end, so kicks of the same batch still get
    // read but start no pass.
    if (!exited_) {
      exited_ = true;
      // Left set (back ends may watch the same event); no longer waited on here.
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, exit_consumer_.get(), nullptr);
    }
  }
  bool all = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = evs[i].data.u64;
    if (tag == kExitTag) continue;
    if (tag == kPokeTag) {
      uint64_t v;
      // The first read returns the whole count and resets it; the next fails with EAGAIN because
      // the eventfd is non-blocking, which ends the loop.
      while (::read(poke_.get(), &v, sizeof v) > 0) {
      }
      // Several pokes collapse into one round over the queues, made after the kicks of this batch.
      all = true;
      continue;
    }
    kicked(static_cast<size_t>(tag & 0xffffffff), evs[i].events, static_cast<uint32_t>(tag >> 32));
  }
  if (all)
    for (size_t q = 0; q < nqueues_; ++q) kicked(q, 0, 0);
}

// Handles one kick, or a poke when events is 0, in which case there is no descriptor to read and
// no generation to check. Either way the queue gets a pass if it may still be served.
void Handler::kicked(size_t q, uint32_t events, uint32_t gen) {
  std::lock_guard lock(dev_mu_);
  if (q >= nqueues_) return;
  Vring& v = queues_[q];
  if (events != 0) {
    if (gen != kick_gen_[q] || !v.kick) return;  // an event of a descriptor since replaced
    uint64_t count;
    // Reading resets the counter; otherwise epoll would report the same kick forever. Kicks that
    // piled up are served by one pass.
    ssize_t r = ::read(v.kick.get(), &count, sizeof count);
    // An empty or interrupted read is harmless. Zero bytes means the other end is closed, and a
    // hang-up counts only when no input is left to read.
    bool broken = r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) ||
                  ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLIN));
    if (broken) {
      kovra::tracing::warn(kTarget, "vhost-user: kick descriptor closed or failed; no longer watched",
                          {{"queue", q}});
      drop_kick(v);
    }
  }
  if (failed_ || exited_ || stopped_ || !v.ready()) return;
  auto r = backend_->handle_event(static_cast<uint16_t>(q), kEventReadable, std::span<Vring>(queues_.get(), nqueues_), 0);
  // Tested before the pass's own result, because a pass can report success although its memory
  // faulted.
  if (mem_ && mem_->faulted()) {
    // The front end no longer backs its memory: nothing more can be served on this connection.
    failed_ = true;
    fault_ = !r && r.error().kind() == IoErrorKind::GuestMemory
                 ? r.error()
                 : IoError(IoErrorKind::GuestMemory, "a queue pass faulted on the front end's guest memory");
    // Shutting down this duplicate affects the connection itself, so the poll in Daemon::run wakes
    // and the loop ends with the fault as its result.
    if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
    return;
  }
  // Unlike a memory fault, this leaves the connection open: messages are still answered, but
  // failed_ stops passes on all of this handler's queues.
  if (!r) {
    failed_ = true;
    kovra::tracing::warn(kTarget, "vhost-user: queue processing failed; this connection's queues are no longer served",
                        {{"queue", q}, {"e", debug(r.error())}});
  }
}

void Handler::watch_connection(UniqueFd conn) {
  std::lock_guard lock(dev_mu_);
  conn_ = std::move(conn);
}

bool Handler::exited() {
  std::lock_guard lock(dev_mu_);
  return exited_;
}

std::optional<IoError> Handler::fault() {
  std::lock_guard lock(dev_mu_);
  return fault_;
}

// Makes run_queues visit every queue without a kick, for rings that may already hold buffers when
// they become servable.
void Handler::poke() { (void)notify_eventfd(poke_.get()); }

// Called when the message loop ends. Setting stopped_ first makes both handle_message and kicked
// turn away whatever comes later.
void Handler::stop_queues() {
  std::lock_guard lock(dev_mu_);
  stopped_ = true;
  for (size_t q = 0; q < nqueues_; ++q) {
    queues_[q].started = false;
    drop_kick(queues_[q]);
  }
}

// Takes the index at 64 bits, so a large value from a message is refused rather than cut down to a
// valid one.
Result<Vring*> Handler::queue_of(uint64_t index) {
  if (index >= nqueues_) return protocol(fmt::format("queue index {} (the device has {})", index, nqueues_));
  return &queues_[index];
}

// The descriptor is taken out of the epoll set before it is closed: the front end may hold a
// duplicate of it, and epoll would then go on reporting it after our close.
void Handler::drop_kick(Vring& q) {
  if (!q.kick) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, q.kick.get(), nullptr);
  q.kick.reset();
  // The pointer difference is the queue's index. The new generation makes events already fetched
  // for the old descriptor fail the check in kicked.
  ++kick_gen_[&q - queues_.get()];
}

Result<void> Handler::set_kick(Vring& q, size_t index, UniqueFd fd) {
  // The old descriptor goes first, which also moves the generation on before it is put in the new
  // tag. If a later step fails, the queue is left without a kick.
  drop_kick(q);
  // Reads must never block the serving thread, whatever the front end does with its end.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl | O_NONBLOCK) != 0) return os_error("kick descriptor flags", errno);
  // Generation 2 of queue 5 becomes 0x0000000200000005, which run_queues splits again into index
  // and generation.
  epoll_event ev{EPOLLIN, {.u64 = (uint64_t{kick_gen_[index]} << 32) | index}};
  // Some kinds of descriptor cannot be polled at all, regular files for instance; sending one is
  // treated as the front end's error.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0)
    return protocol(fmt::format("kick descriptor cannot be watched: {}", kovra::errno_text(errno)));
  q.kick = std::move(fd);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Handler: the messages

Result<Handler::Reply> Handler::get_features(Message&) { return Reply(bytes_of(backend_->features())); }

Result<Handler::Reply> Handler::set_features(Message& m) {
  auto v = payload_as<uint64_t>(m, "SET_FEATURES");
  if (!v) return std::unexpected(v.error());
  // Any acknowledged bit outside the offer is an error: with 0b0110 offered, 0b0101 leaves 0b0001
  // and is refused.
  if (*v & ~backend_->features())
    return protocol(fmt::format("features {:#x} acknowledged but {:#x} offered", *v, backend_->features()));
  acked_features_ = *v;
  backend_->set_event_idx((*v & kFeatureRingEventIdx) != 0);
  // Without protocol features a started ring is enabled at once.
  if (!(*v & kFeatureProtocolFeatures))
    for (size_t q = 0; q < nqueues_; ++q) queues_[q].enabled |= queues_[q].started;
  return Reply{};
}

// Accepted without changing anything; without a table entry the message would count as unknown and
// end the connection.
Result<Handler::Reply> Handler::set_owner(Message&) { return Reply{}; }

// Stops and disables the rings and forgets the acknowledged features, but keeps the memory table
// and the rings' sizes and addresses.
Result<Handler::Reply> Handler::reset_owner(Message&) {
  for (size_t q = 0; q < nqueues_; ++q) {
    queues_[q].started = false;
    queues_[q].enabled = false;
    drop_kick(queues_[q]);
  }
  acked_features_ = 0;
  acked_protocol_features_ = 0;
  return Reply{};
}

Result<Handler::Reply> Handler::set_mem_table(Message& m) {
  if (m.payload.size() < sizeof(MemoryTableHeader)) return protocol("SET_MEM_TABLE without its header");
  MemoryTableHeader hdr;
  std::memcpy(&hdr, m.payload.data(), sizeof hdr);
  // The region count is bounded before it is used for the length, which must then match exactly.
  // With vhost-user's 8-byte header and 32-byte regions, two regions make 72 bytes.
  if (hdr.nregions == 0 || hdr.nregions > kMaxMemRegions ||
      m.payload.size() != sizeof hdr + static_cast<size_t>(hdr.nregions) * sizeof(MemoryRegion))
    return protocol(fmt::format("SET_MEM_TABLE of {} bytes for {} regions", m.payload.size(), hdr.nregions));
  std::vector<MemoryRegion> regions(hdr.nregions);
  std::memcpy(regions.data(), m.payload.data() + sizeof hdr, regions.size() * sizeof(MemoryRegion));
  auto mem = GuestMemory::map(regions, m.fds);
  if (!mem) return std::unexpected(mem.error());
  // The back end accepts the new memory before mem_ changes, so a failure up to here leaves the
  // handler's current mapping in place.
  auto r = backend_->update_memory(*mem);
  if (!r) return std::unexpected(r.error());
  mem_ = std::move(*mem);
  for (size_t q = 0; q < nqueues_; ++q) {
    // The rings' addresses must be resolved against the new mapping. SET_VRING_NUM and
    // SET_VRING_ADDR also end in attach, so a ring is attached afresh whenever its memory, size or
    // addresses change.
    auto a = queues_[q].attach(mem_);
    if (!a) return std::unexpected(a.error());
  }
  return Reply{};
}

Result<Handler::Reply> Handler::set_vring_num(Message& m) {
  auto s = payload_as<VringState>(m, "SET_VRING_NUM");
  if (!s) return std::unexpected(s.error());
  auto q = queue_of(s->index);
  if (!q) return std::unexpected(q.error());
  // Checked at full width before the value is narrowed to 16 bits, where 65537 would turn into 1.
  if (s->num == 0 || s->num > (*q)->max_size || !std::has_single_bit(s->num))
    return protocol(fmt::format("queue size {} (a power of two up to {})", s->num, (*q)->max_size));
  (*q)->size = static_cast<uint16_t>(s->num);
  auto a = (*q)->attach(mem_);
  if (!a) return std::unexpected(a.error());
  return Reply{};
}

Result<Handler::Reply> Handler::set_vring_addr(Message& m) {
  auto a = payload_as<VringAddr>(m, "SET_VRING_ADDR");
  if (!a) return std::unexpected(a.error());
  auto q = queue_of(a->index);
  if (!q) return std::unexpected(q.error());
  (*q)->desc_user = a->desc_user_addr;
  (*q)->avail_user = a->avail_user_addr;
  (*q)->used_user = a->used_user_addr;
  (*q)->addr_set = true;
  auto r = (*q)->attach(mem_);
  if (!r) return std::unexpected(r.error());
  return Reply{};
}

Result<Handler::Reply> Handler::set_vring_base(Message& m) {
  auto s = payload_as<VringState>(m, "SET_VRING_BASE");
  if (!s) return std::unexpected(s.error());
  auto q = queue_of(s->index);
  if (!q) return std::unexpected(q.error());
  // Without this check 65536 would be narrowed to 0 and the ring would quietly resume from the
  // wrong place.
  if (s->num > 0xffff) return protocol(fmt::format("vring base {} exceeds 16 bits", s->num));
  (*q)->set_base(static_cast<uint16_t>(s->num));
  return Reply{};
}

Result<Handler::Reply> Handler::get_vring_base(Message& m) {
  auto s = payload_as<VringState>(m, "GET_VRING_BASE");
  if (!s) return std::unexpected(s.error());
  auto q = queue_of(s->index);
  if (!q) return std::unexpected(q.error());
  // Stops the ring; the device lock means no pass is running, so every popped chain is complete.
  (*q)->started = false;
  drop_kick(**q);
  // The base tells the front end where the ring stopped; it can hand the number back through
  // SET_VRING_BASE to resume there.
  return Reply(bytes_of(VringState{s->index, (*q)->base()}));
}

Result<Handler::Reply> Handler::set_vring_kick(Message& m) {
  auto v = payload_as<uint64_t>(m, "SET_VRING_KICK");
  if (!v) return std::unexpected(v.error());
  const size_t index = *v & kVringIndexMask;
  auto q = queue_of(index);
  if (!q) return std::unexpected(q.error());
  if (*v & kVringNoFdMask) return protocol("polling a queue without a kick descriptor is not supported");
  auto fd = one_fd(m, "SET_VRING_KICK");
  if (!fd) return std::unexpected(fd.error());
  // The kick is in place before the ring starts, so a descriptor that fails here does not start
  // it.
  auto r = set_kick(**q, index, std::move(*fd));
  if (!r) return std::unexpected(r.error());
  (*q)->start();
  // With protocol features acknowledged, the ring stays as it is until SET_VRING_ENABLE turns it
  // on.
  if (!(acked_features_ & kFeatureProtocolFeatures)) (*q)->enabled = true;
  poke();  // buffers made available before the ring started
  return Reply{};
}

// Shared by the call and error descriptors, with field choosing which member of the ring to
// replace. A message flagged as having no descriptor clears that member instead.
Result<Handler::Reply> Handler::set_vring_fd(Message& m, std::string_view name, UniqueFd Vring::*field) {
  auto v = payload_as<uint64_t>(m, name);
  if (!v) return std::unexpected(v.error());
  // In vhost-user the low eight bits hold the index and bit 8 says that no descriptor follows, so
  // 0x102 means queue 2 without one.
  auto q = queue_of(*v & kVringIndexMask);
  if (!q) return std::unexpected(q.error());
  if (*v & kVringNoFdMask) {
    if (!m.fds.empty()) return protocol(fmt::format("{} without a descriptor carries one", name));
    ((*q)->*field).reset();
    return Reply{};
  }
  auto fd = one_fd(m, name);
  if (!fd) return std::unexpected(fd.error());
  // Signalling must never block the serving thread, whatever the front end does with its end.
  int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl | O_NONBLOCK) != 0)
    return os_error(fmt::format("{} descriptor flags", name), errno);
  (*q)->*field = std::move(*fd);
  return Reply{};
}

Result<Handler::Reply> Handler::set_vring_call(Message& m) { return set_vring_fd(m, "SET_VRING_CALL", &Vring::call); }

Result<Handler::Reply> Handler::set_vring_err(Message& m) { return set_vring_fd(m, "SET_VRING_ERR", &Vring::err); }

Result<Handler::Reply> Handler::get_protocol_features(Message&) {
  return Reply(bytes_of(backend_->protocol_features()));
}

Result<Handler::Reply> Handler::set_protocol_features(Message& m) {
  auto v = payload_as<uint64_t>(m, "SET_PROTOCOL_FEATURES");
  if (!v) return std::unexpected(v.error());
  if (*v & ~backend_->protocol_features())
    return protocol(fmt::format("protocol features {:#x} acknowledged but {:#x} offered", *v,
                                backend_->protocol_features()));
  acked_protocol_features_ = *v;
  return Reply{};
}

// The front end expects a 64-bit number, whatever the width of nqueues_.
Result<Handler::Reply> Handler::get_queue_num(Message&) { return Reply(bytes_of(uint64_t{nqueues_})); }

Result<Handler::Reply> Handler::set_vring_enable(Message& m) {
  auto s = payload_as<VringState>(m, "SET_VRING_ENABLE");
  if (!s) return std::unexpected(s.error());
  auto q = queue_of(s->index);
  if (!q) return std::unexpected(q.error());
  if (s->num > 1) return protocol(fmt::format("SET_VRING_ENABLE with {} (0 or 1)", s->num));
  (*q)->enabled = s->num == 1;
  // kicked consumes a kick before it checks whether the ring is ready, so kicks sent while the
  // ring was disabled are gone and the queue must be looked at once now.
  if ((*q)->enabled) poke();
  return Reply{};
}

namespace {

Result<ConfigHeader> config_header(const Message& m, std::string_view name) {
  if (m.payload.size() < sizeof(ConfigHeader)) return protocol(fmt::format("{} without its header", name));
  ConfigHeader h;
  std::memcpy(&h, m.payload.data(), sizeof h);
  // For reads as well as writes the header is followed by the whole window: a size of 8 needs
  // exactly 8 more bytes. Bounding the size first also keeps the sum small.
  if (h.size > kMaxConfigSize || m.payload.size() != sizeof h + h.size)
    return protocol(fmt::format("{} of {} bytes for a {}-byte window (at most {})", name, m.payload.size(), h.size,
                                kMaxConfigSize));
  return h;
}

}  // namespace

Result<Handler::Reply> Handler::get_config(Message& m) {
  auto h = config_header(m, "GET_CONFIG");
  if (!h) return std::unexpected(h.error());
  auto cfg = backend_->get_config(h->offset, h->size);
  // The reply must fill the requested window, so a shorter answer is padded with zero bytes and a
  // longer one is cut.
  cfg.resize(h->size);
  std::vector<uint8_t> out = bytes_of(*h);
  out.insert(out.end(), cfg.begin(), cfg.end());
  return Reply(std::move(out));
}

Result<Handler::Reply> Handler::set_config(Message& m) {
  auto h = config_header(m, "SET_CONFIG");
  if (!h) return std::unexpected(h.error());
  // config_header has matched the payload to the header, so what remains after it is exactly
  // h->size bytes.
  auto r = backend_->set_config(h->offset, std::span<const uint8_t>(m.payload).subspan(sizeof(ConfigHeader)));
  if (!r) return std::unexpected(r.error());
  return Reply{};
}

// ---------------------------------------------------------------------------------------------
// Daemon

Daemon::Daemon(std::string name, std::unique_ptr<Handler> handler)
    : name_(std::move(name)), handler_(std::move(handler)) {}

// The message thread waits in poll without a time limit, so the socket is shut down first to wake
// it; joining alone could block for good.
Daemon::~Daemon() {
  if (thread_.joinable()) {
    disconnect();
    thread_.join();
  }
}

Result<void> Daemon::start(Listener& listener) {
  auto conn = listener.accept();
  if (!conn) return std::unexpected(conn.error());
  return serve(std::move(*conn));
}

Result<void> Daemon::attach(UniqueFd conn) {
  // conn_ is not cleared when a conversation ends, so a Daemon serves one connection in its
  // lifetime.
  if (conn_) return other("daemon already serves a front end");
  conn_ = std::move(conn);
  // The handler owns its own duplicate, which it can shut down without relying on conn_. The
  // minimum of 3 keeps it off the standard streams' numbers.
  UniqueFd watched(::fcntl(conn_.get(), F_DUPFD_CLOEXEC, 3));
  if (!watched) return os_error("duplicate the front end's socket", errno);
  handler_->watch_connection(std::move(watched));
  return {};
}

// Runs the whole conversation on the calling thread and returns when it ends. The caller's thread
// name is saved because run replaces it.
Result<void> Daemon::serve_here(UniqueFd conn) {
  if (auto a = attach(std::move(conn)); !a) return a;
  char caller[16] = {};
  ::pthread_getname_np(::pthread_self(), caller, sizeof caller);
  run();
  ::pthread_setname_np(::pthread_self(), caller);
  if (result_) return std::unexpected(*result_);
  return {};
}

// Returns as soon as the thread is running; how the conversation ended is learned from wait.
Result<void> Daemon::serve(UniqueFd conn) {
  if (auto a = attach(std::move(conn)); !a) return a;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return other(fmt::format("start message thread: {}", e.what()));
  }
  return {};
}

void Daemon::run() {
  set_thread_name(name_);
  for (;;) {
    pollfd fds[2] = {{conn_.get(), POLLIN, 0}, {handler_->events_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result_ = os_error("poll", errno).error();
      break;
    }
    // Both ready: the message first, then the passes; neither a guest that keeps its queue full
    // nor a front end that keeps sending holds the other back.
    if (fds[0].revents != 0 && !handle_one()) break;
    // Tested after the message has been handled, so a ring that the message just stopped gets no
    // pass from a kick in the same round.
    if (fds[1].revents != 0) handler_->run_queues();
    // Stopped: the pass that ran has finished its requests and no pass follows, so the
    // conversation ends here and the front end is let go (it can take its rings elsewhere).
    if (handler_->exited()) break;
  }
  // Every way out of the loop comes through here, so no kick stays watched after the conversation
  // has ended.
  handler_->stop_queues();
  // A queue pass that faulted on guest memory shut the socket down: that fault ended it.
  if (auto f = handler_->fault()) result_ = std::move(*f);
}

// Receives and answers one message; false ends the loop in run, with result_ set if there was an
// error.
bool Daemon::handle_one() {
  auto m = recv_message(conn_.get());
  if (!m) {
    result_ = m.error();
    return false;
  }
  // An empty result ends the conversation without an error, so wait reports success unless a
  // memory fault was recorded.
  if (!*m) return false;
  const uint32_t request = (*m)->header.request;
  auto reply = handler_->handle_message(**m);
  if (!reply) {
    result_ = reply.error();
    return false;
  }
  if (*reply) {
    auto s = send_message(conn_.get(), Header{request, kVersion | kFlagReply, 0}, **reply);
    if (!s) {
      result_ = s.error();
      return false;
    }
  }
  return true;
}

Result<void> Daemon::wait() {
  // Joining first guarantees that run has finished writing result_ before it is read here. Without
  // a running thread the stored result is returned directly.
  if (thread_.joinable()) thread_.join();
  if (result_) return std::unexpected(*result_);
  return {};
}

// Shuts the socket down but does not close it: the thread may be polling this descriptor, whose
// number must stay valid until it has finished.
void Daemon::disconnect() {
  if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
}

}  // namespace kovra::stor_agent::vhost_user
