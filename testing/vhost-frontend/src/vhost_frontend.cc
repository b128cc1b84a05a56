/*
 * Drives a vhost-user back end over a unix socket from the front-end side, with guest memory, a
 * split virtqueue and two eventfds all held by the calling process. Connecting creates the socket,
 * memory and eventfds; set_up then negotiates features and hands over the memory, ring addresses
 * and eventfds, and has to succeed before requests can complete. A block request is copied into
 * guest memory, described by a chain, published through the available index and kicked; its
 * completion is read back from the used ring. The counters avail_idx_, seen_used_ and next_desc_
 * mirror the rings, so code that zeroes the rings must zero them too.
 */
#include "kovra/testing/vhost_frontend.h"

#include <linux/virtio_blk.h>
#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_ring.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace kovra::testing {

using namespace std::chrono;
using vu::Request;

namespace {

// Reads errno, so it must run straight after the failed call, before another call can change it.
std::string sys(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

template <typename T>
std::vector<uint8_t> bytes_of(const T& t) {
  // Copies the object's memory as it stands, so T must be trivially copyable and its layout in
  // memory must be the layout on the wire.
  std::vector<uint8_t> out(sizeof t);
  std::memcpy(out.data(), &t, sizeof t);
  return out;
}

FeResult<UniqueFd> connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(sys("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL: with Linux's
  // 108-byte sun_path the longest accepted path has 107 characters.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(sys("connect " + path));
  return fd;
}

// Milliseconds left until `deadline`, at least 0.
int left_ms(steady_clock::time_point deadline) {
  auto ms = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  // A deadline already passed must give 0, since poll takes a negative timeout as "wait for ever".
  return ms < 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GuestMemfd

GuestMemfd::GuestMemfd(size_t size) : size_(size), next_(VhostFrontend::kDataGpa) {
  // next_ already points past the rings (kDataGpa), so alloc does not hand out ring memory. A new
  // memfd is empty and needs ftruncate before its pages can be touched.
  fd_.reset(::memfd_create("kovra-test-guest", MFD_CLOEXEC));
  if (!fd_ || ::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) throw std::runtime_error(sys("guest memfd"));
  // MAP_SHARED makes writes on either side visible to the other; with a private mapping the back
  // end would not see the rings change.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (p == MAP_FAILED) throw std::runtime_error(sys("map guest memfd"));
  base_ = static_cast<uint8_t*>(p);
}

GuestMemfd::~GuestMemfd() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

uint64_t GuestMemfd::alloc(uint64_t len, uint64_t align) {
  // Rounds up to a multiple of align, which must not be 0: next_ = 0x8003 with align 16 gives
  // 0x8010. next_ moves only after the size check, so a throw leaves the allocator as it was.
  uint64_t at = (next_ + align - 1) / align * align;
  if (at + len > size_) throw std::runtime_error(fmt::format("guest memory exhausted ({} bytes wanted)", len));
  next_ = at + len;
  return at;
}

// ---------------------------------------------------------------------------------------------
// Connection and messages

FeResult<std::unique_ptr<VhostFrontend>> VhostFrontend::connect(const std::string& path, size_t mem_bytes,
                                                                uint16_t queue_size) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<VhostFrontend> fe(new VhostFrontend());
  auto sock = connect_unix(path);
  if (!sock) return std::unexpected(sock.error());
  fe->sock_ = std::move(*sock);
  fe->mem_ = std::make_unique<GuestMemfd>(mem_bytes);
  fe->qsize_ = queue_size;
  // Non-blocking is a property of the open eventfd, not of one descriptor, so the copy passed to
  // the back end is non-blocking as well.
  fe->kick_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  fe->call_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fe->kick_ || !fe->call_) return std::unexpected(sys("eventfd"));
  return fe;
}

namespace {

// A socket connected to `path` by a child forked for it, which then lives (`child`) until killed:
// the back end sees that child as its peer process.
FeResult<UniqueFd> connect_via_child(const std::string& path, pid_t& child) {
  // The child makes the connection and passes the socket back over a socketpair. `child` is set as
  // soon as fork returns, so the caller has to end it even when a later step fails.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(sys("socketpair"));
  UniqueFd ours(pair[0]), theirs(pair[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long");
  // The address is filled in before the fork, leaving the child no string work to do.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  child = ::fork();
  if (child < 0) return std::unexpected(sys("fork"));
  if (child == 0) {
    // Only async-signal-safe calls: connect, hand the socket over, and live until killed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // _exit skips the destructors and exit handlers inherited from the parent. The child's end of
    // the pair closes with it, and the parent sees that as end of file.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    // On a stream socket the descriptor has to travel with at least one byte of ordinary data; the
    // byte's value is not looked at.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN is the header plus the descriptor without trailing padding, whereas the buffer is
    // sized with CMSG_SPACE, which includes it.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    // Once sent, the message holds its own reference to the connected socket, so closing every
    // descriptor afterwards does not drop the connection.
    if (::sendmsg(theirs.get(), &msg, MSG_NOSIGNAL) != 1) ::_exit(1);
    // Nothing of the parent's stays open here: a socket the parent closes must reach its peer.
    ::close_range(0, ~0U, 0);
    for (;;) ::pause();
  }
  // The parent's copy of the child's end must go before the read: otherwise a child that exits
  // without sending would leave recvmsg waiting for ever instead of returning 0.
  theirs.reset();
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC) != 1) return std::unexpected("the connecting child failed");
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  // A byte that arrives without a descriptor leaves no control header, so c is null.
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return std::unexpected("the connecting child sent no socket");
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return UniqueFd(fd);
}

void end_child(pid_t& child) {
  // This guard matters: kill(0) would signal the caller's whole process group and kill(-1) every
  // process it may signal. A child already ended, or never forked, is -1 here.
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  // Reaping leaves no zombie behind, and a signal that interrupts the wait must not cut it short.
  // Until it is reaped the child's pid cannot be reused, so the kill above hits the right process.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  child = -1;
}

}  // namespace

FeResult<std::unique_ptr<VhostFrontend>> VhostFrontend::connect_from_new_process(const std::string& path,
                                                                                 size_t mem_bytes,
                                                                                 uint16_t queue_size) {
  std::unique_ptr<VhostFrontend> fe(new VhostFrontend());
  // The pid goes straight into the object, so on the error return below the destructor ends the
  // child.
  auto sock = connect_via_child(path, fe->process_);
  if (!sock) return std::unexpected(sock.error());
  fe->sock_ = std::move(*sock);
  fe->mem_ = std::make_unique<GuestMemfd>(mem_bytes);
  fe->qsize_ = queue_size;
  fe->kick_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  fe->call_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fe->kick_ || !fe->call_) return std::unexpected(sys("eventfd"));
  return fe;
}

FeResult<void> VhostFrontend::reconnect_from_new_process(const std::string& path) {
  // Kept apart from process_ until the connection stands: on failure just the new child is ended,
  // and the old child and socket stay as they were.
  pid_t child = -1;
  auto sock = connect_via_child(path, child);
  if (!sock) {
    end_child(child);
    return std::unexpected(sock.error());
  }
  end_child(process_);
  process_ = child;
  sock_ = std::move(*sock);
  return set_up(nullptr, true);
}

// The child sleeps in pause() without end, so it would outlive the test if it were not killed
// here.
VhostFrontend::~VhostFrontend() { end_child(process_); }

// Drops the connection alone; guest memory, rings and counters stay, so a reconnect can pick them
// up.
void VhostFrontend::close() { sock_.reset(); }

FeResult<void> VhostFrontend::send_raw(vu::Header header, std::span<const uint8_t> payload, std::span<const int> fds,
                                       bool fix_size) {
  if (fix_size) {
    auto r = vu::send_message(sock_.get(), header, payload, fds);
    if (!r) return std::unexpected(r.error().message());
    return {};
  }
  // The header exactly as given, then the payload.
  std::vector<uint8_t> bytes = bytes_of(header);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  auto r = vu::send_bytes(sock_.get(), bytes, fds);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

FeResult<void> VhostFrontend::send_bytes(std::span<const uint8_t> bytes) {
  // Passes no descriptors and builds no header, so the caller supplies each byte the back end
  // sees.
  auto r = vu::send_bytes(sock_.get(), bytes, {});
  if (!r) return std::unexpected(r.error().message());
  return {};
}

FeResult<size_t> VhostFrontend::flood(Request request, milliseconds settle, milliseconds limit) {
  const auto header = bytes_of(vu::Header{static_cast<uint32_t>(request), vu::kVersion, 0});
  const auto deadline = steady_clock::now() + limit;
  size_t sent = 0;
  auto full_since = steady_clock::now();
  bool full = false;
  while (steady_clock::now() < deadline) {
    // MSG_DONTWAIT turns a full buffer into EAGAIN, the condition this loop looks for, and
    // MSG_NOSIGNAL turns a closed connection into an error instead of SIGPIPE.
    ssize_t n = ::send(sock_.get(), header.data(), header.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(header.size())) {
      ++sent;
      // One accepted request restarts the settle time, so a back end that is merely slow is not
      // taken for one that has stopped reading.
      full = false;
      continue;
    }
    if (n >= 0) return std::unexpected(fmt::format("a short send of {} bytes", n));  // a unix stream takes it whole
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(sys("send"));
    // The back end takes no more: it no longer reads, as it waits to send replies nobody reads.
    if (!full) {
      full = true;
      full_since = steady_clock::now();
    } else if (steady_clock::now() - full_since >= settle) {
      return sent;
    }
    // The wait is capped at 10 ms so that the settle time gets checked while the socket stays
    // full: with 300 ms that is about 30 rounds.
    pollfd p{sock_.get(), POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return std::unexpected(fmt::format("the back end still took requests after {} ms ({} sent)", limit.count(), sent));
}

FeResult<vu::Message> VhostFrontend::recv(milliseconds timeout) {
  // POLLIN is also raised at end of file, so a closed connection is reported as such below rather
  // than as a timeout.
  pollfd p{sock_.get(), POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n == 0) return std::unexpected("no reply before the deadline");
  if (n < 0) return std::unexpected(sys("poll"));
  auto m = vu::recv_message(sock_.get());
  if (!m) return std::unexpected(m.error().message());
  if (!*m) return std::unexpected("connection closed by the back end");
  return std::move(**m);
}

bool VhostFrontend::closed_by_peer(milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    pollfd p{sock_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, left_ms(deadline));
    // A poll error counts as "not closed", just like the deadline.
    if (n <= 0) return false;
    char buf[256];
    // Replies still queued are read and thrown away to get to the end of the stream, so a later
    // recv will not find them.
    ssize_t r = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    // A unix socket gives ECONNRESET instead of end of file when the peer closed with data of ours
    // still unread.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
  }
}

FeResult<vu::Message> VhostFrontend::request(Request req, std::span<const uint8_t> payload, std::span<const int> fds,
                                             bool want_reply) {
  // The size is left at 0 here and relies on send_raw's default fix_size.
  auto s = send_raw(vu::Header{static_cast<uint32_t>(req), vu::kVersion, 0}, payload, fds);
  if (!s) return std::unexpected(s.error());
  // Without a reply, success means no more than that the bytes were sent; a back end that rejects
  // the request shows it later, for example by closing the connection.
  if (!want_reply) return vu::Message{};
  auto m = recv();
  if (!m) return std::unexpected(m.error());
  // Catches a stream that is out of step, such as replies left unread by flood being taken for the
  // answer to this request.
  if (m->header.request != static_cast<uint32_t>(req) || !(m->header.flags & vu::kFlagReply))
    return std::unexpected(fmt::format("reply to request {} names request {} flags {:#x}", static_cast<uint32_t>(req),
                                       m->header.request, m->header.flags));
  return m;
}

FeResult<uint64_t> VhostFrontend::get_u64(Request req) {
  auto m = request(req, {}, {}, true);
  if (!m) return std::unexpected(m.error());
  if (m->payload.size() != 8) return std::unexpected(fmt::format("u64 reply of {} bytes", m->payload.size()));
  uint64_t v;
  std::memcpy(&v, m->payload.data(), 8);
  return v;
}

FeResult<void> VhostFrontend::set_u64(Request req, uint64_t value, std::span<const int> fds) {
  auto m = request(req, bytes_of(value), fds, false);
  if (!m) return std::unexpected(m.error());
  return {};
}

FeResult<void> VhostFrontend::set_state(Request req, uint32_t index, uint32_t num) {
  auto m = request(req, bytes_of(vu::VringState{index, num}), {}, false);
  if (!m) return std::unexpected(m.error());
  return {};
}

FeResult<uint32_t> VhostFrontend::get_vring_base(uint32_t index) {
  // Not a plain getter: in vhost-user this request also stops the ring, which reset_device depends
  // on.
  auto m = request(Request::GetVringBase, bytes_of(vu::VringState{index, 0}), {}, true);
  if (!m) return std::unexpected(m.error());
  if (m->payload.size() != sizeof(vu::VringState)) return std::unexpected("GET_VRING_BASE reply of the wrong size");
  vu::VringState s;
  std::memcpy(&s, m->payload.data(), sizeof s);
  return s.num;
}

FeResult<std::vector<uint8_t>> VhostFrontend::get_config(uint32_t offset, uint32_t size) {
  std::vector<uint8_t> payload = bytes_of(vu::ConfigHeader{offset, size, 0});
  // The request carries as many zero bytes after the header as it asks for, and the reply must
  // have that same length: for size 60, a header and 60 bytes each way.
  payload.resize(payload.size() + size);
  auto m = request(Request::GetConfig, payload, {}, true);
  if (!m) return std::unexpected(m.error());
  if (m->payload.size() != sizeof(vu::ConfigHeader) + size)
    return std::unexpected(fmt::format("GET_CONFIG reply of {} bytes", m->payload.size()));
  return std::vector<uint8_t>(m->payload.begin() + sizeof(vu::ConfigHeader), m->payload.end());
}

// One region covers the whole guest: guest address 0, the full size, our mapping as user address,
// and offset 0 in the memfd.
vu::MemoryRegion VhostFrontend::own_region() const { return vu::MemoryRegion{0, mem_->size(), mem_->user_addr(0), 0}; }

FeResult<void> VhostFrontend::set_mem_table(std::span<const vu::MemoryRegion> regions, std::span<const int> fds) {
  // The count comes from `regions` alone and is not compared with `fds`, so a test can send a
  // table that disagrees with its descriptors.
  std::vector<uint8_t> payload = bytes_of(vu::MemoryTableHeader{static_cast<uint32_t>(regions.size()), 0});
  for (const auto& r : regions) {
    auto b = bytes_of(r);
    payload.insert(payload.end(), b.begin(), b.end());
  }
  auto m = request(Request::SetMemTable, payload, fds, false);
  if (!m) return std::unexpected(m.error());
  return {};
}

FeResult<void> VhostFrontend::set_vring_addr(uint32_t index, uint64_t desc_user, uint64_t avail_user,
                                             uint64_t used_user) {
  // The message has the used ring before the available ring, the reverse of this method's
  // parameters. All are uint64_t, so a swap would compile.
  auto m = request(Request::SetVringAddr, bytes_of(vu::VringAddr{index, 0, desc_user, used_user, avail_user, 0}), {},
                   false);
  if (!m) return std::unexpected(m.error());
  return {};
}

FeResult<void> VhostFrontend::handshake(const std::function<void()>& after_memory_table) {
  return set_up(after_memory_table, false);
}

FeResult<void> VhostFrontend::reconnect(const std::string& path) {
  auto sock = connect_unix(path);
  if (!sock) return std::unexpected(sock.error());
  sock_ = std::move(*sock);
  // The counters are kept, as the rings are. With available index 5 and used index 3 the base
  // becomes 3, so ring entries 3 and 4 are served again.
  return set_up(nullptr, true);
}

FeResult<void> VhostFrontend::reconnect_fresh(const std::string& path) {
  auto sock = connect_unix(path);
  if (!sock) return std::unexpected(sock.error());
  sock_ = std::move(*sock);
  // set_up zeroes the rings, so the counters that mirror them start again at 0; a stale seen_used_
  // would make wait_used report elements that were never written. Memory from alloc stays
  // allocated.
  avail_idx_ = 0;
  seen_used_ = 0;
  next_desc_ = 0;
  return set_up(nullptr, false);
}

FeResult<void> VhostFrontend::reset_device() {
  // Stopping the queue has to come first, so that the back end is no longer using the rings when
  // they are zeroed. The base it returns is not needed, as the new rings start at 0.
  if (auto base = get_vring_base(0); !base) return std::unexpected(base.error());
  avail_idx_ = 0;
  seen_used_ = 0;
  next_desc_ = 0;
  // set_up zeroes the rings once the memory table is sent.
  return set_up(nullptr, false);
}

FeResult<void> VhostFrontend::set_up(const std::function<void()>& after_memory_table, bool resume) {
  auto features = get_u64(Request::GetFeatures);
  if (!features) return std::unexpected(features.error());
  // The offered features are accepted whole, so the back end runs with all it announces.
  if (auto r = set_u64(Request::SetFeatures, *features); !r) return r;
  if (*features & vu::kFeatureProtocolFeatures) {
    auto pf = get_u64(Request::GetProtocolFeatures);
    if (!pf) return std::unexpected(pf.error());
    if (auto r = set_u64(Request::SetProtocolFeatures, *pf); !r) return r;
  }
  if (auto r = set_u64(Request::SetOwner, 0); !r) return r;
  const vu::MemoryRegion region = own_region();
  const int memfd = mem_->fd();
  if (auto r = set_mem_table(std::span(&region, 1), std::span(&memfd, 1)); !r) return r;
  // Clears from address 0 up to kDataGpa (0x8000 bytes), which covers the descriptor table and
  // both rings but no allocated data. When resuming this must not happen: the outstanding chains
  // live there.
  if (!resume) std::memset(mem_->host(kDescGpa), 0, kDataGpa);
  if (after_memory_table) after_memory_table();
  if (auto r = set_state(Request::SetVringNum, 0, qsize_); !r) return r;
  // Resuming, the base is where the guest's used ring stands, as a hypervisor sets it once its
  // back end has gone without handing the ring back.
  if (auto r = set_state(Request::SetVringBase, 0, resume ? used_idx() : 0); !r) return r;
  // These are user addresses, which the back end can resolve only through the memory table, so
  // that table has to be sent before them.
  if (auto r = set_vring_addr(0, mem_->user_addr(kDescGpa), mem_->user_addr(kAvailGpa), mem_->user_addr(kUsedGpa)); !r)
    return r;
  const int call = call_.get();
  // Sent before the kick descriptor, because in vhost-user the kick is what starts a ring: size,
  // base, addresses and call must be in place by then.
  if (auto r = set_u64(Request::SetVringCall, 0, std::span(&call, 1)); !r) return r;
  const int kick = kick_.get();
  if (auto r = set_u64(Request::SetVringKick, 0, std::span(&kick, 1)); !r) return r;
  // A ring starts out disabled only when protocol features were negotiated; otherwise it needs no
  // enabling.
  if (*features & vu::kFeatureProtocolFeatures)
    if (auto r = set_state(Request::SetVringEnable, 0, 1); !r) return r;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The queue

void VhostFrontend::put_raw(const std::vector<std::pair<uint16_t, RawDesc>>& descs) {
  // Indices are not checked: the table has room for 1024 entries of 16 bytes, and index 1024 would
  // land on the available ring at 0x4000. next_desc_ does not move, so a later add_chain may write
  // over these entries.
  auto* table = reinterpret_cast<vring_desc*>(mem_->host(kDescGpa));
  for (const auto& [i, d] : descs) {
    table[i].addr = d.addr;
    table[i].len = d.len;
    table[i].flags = d.flags;
    table[i].next = d.next;
  }
}

void VhostFrontend::make_available(uint16_t head) {
  auto* avail = reinterpret_cast<vring_avail*>(mem_->host(kAvailGpa));
  // The index runs freely over 16 bits and is reduced only to pick the slot: with 256 entries,
  // index 300 uses slot 44. This stays consistent when the index wraps to 0 only if the queue size
  // is a power of two.
  avail->ring[avail_idx_ % qsize_] = head;
  ++avail_idx_;
  // The release store comes last, so a back end that sees the new index also sees the slot and the
  // descriptors written before it.
  __atomic_store_n(&avail->idx, avail_idx_, __ATOMIC_RELEASE);
}

void VhostFrontend::set_avail_idx(uint16_t idx) {
  auto* avail = reinterpret_cast<vring_avail*>(mem_->host(kAvailGpa));
  // No ring slot is written, so the back end finds whatever the skipped slots held. The counter
  // follows, and make_available carries on from the new index.
  avail_idx_ = idx;
  __atomic_store_n(&avail->idx, avail_idx_, __ATOMIC_RELEASE);
}

FeResult<uint16_t> VhostFrontend::add_chain(const std::vector<Buf>& bufs, bool indirect) {
  if (bufs.empty()) return std::unexpected("empty chain");
  auto write_chain = [](vring_desc* table, uint16_t first, uint16_t modulo, const std::vector<Buf>& bs) {
    for (size_t i = 0; i < bs.size(); ++i) {
      // Chains wrap round the end of the table: three buffers from index 254 of 256 go to 254, 255
      // and 0. The last one gets a next value as well, but without the NEXT flag it has no
      // meaning.
      auto& d = table[(first + i) % modulo];
      d.addr = bs[i].gpa;
      d.len = bs[i].len;
      d.flags = static_cast<uint16_t>((bs[i].writable ? VRING_DESC_F_WRITE : 0) |
                                      (i + 1 < bs.size() ? VRING_DESC_F_NEXT : 0));
      d.next = static_cast<uint16_t>((first + i + 1) % modulo);
    }
  };
  auto* table = reinterpret_cast<vring_desc*>(mem_->host(kDescGpa));
  const uint16_t head = next_desc_;
  if (indirect) {
    // The indirect table takes ordinary guest memory, so it must not be released before the chain
    // has completed.
    const uint64_t itable = mem_->alloc(bufs.size() * sizeof(vring_desc), 16);
    write_chain(reinterpret_cast<vring_desc*>(mem_->host(itable)), 0, static_cast<uint16_t>(bufs.size()), bufs);
    // The whole chain takes a single ring descriptor, whose length is the table's size in bytes:
    // 48 for three buffers.
    table[head] = vring_desc{itable, static_cast<uint32_t>(bufs.size() * sizeof(vring_desc)), VRING_DESC_F_INDIRECT, 0};
    next_desc_ = static_cast<uint16_t>((next_desc_ + 1) % qsize_);
  } else {
    if (bufs.size() > qsize_) return std::unexpected("chain longer than the queue");
    write_chain(table, head, qsize_, bufs);
    // next_desc_ goes round the table without regard to completions, so callers must keep the
    // outstanding chains within the queue size or live descriptors get overwritten.
    next_desc_ = static_cast<uint16_t>((next_desc_ + bufs.size()) % qsize_);
  }
  make_available(head);
  return head;
}

// The result is dropped; a kick that did not get through shows up as a missing completion.
void VhostFrontend::kick() { (void)vu::notify_eventfd(kick_.get()); }

bool VhostFrontend::wait_call(milliseconds timeout) {
  pollfd p{call_.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint64_t v;
  // Reading resets the eventfd's counter, so several calls may fold into one. A true result
  // therefore doesn't tell how many chains completed.
  return ::read(call_.get(), &v, sizeof v) == sizeof v;
}

uint16_t VhostFrontend::used_idx() const {
  auto* used = reinterpret_cast<vring_used*>(mem_->host(kUsedGpa));
  // The acquire load makes the used elements written before the index visible to the reads that
  // follow.
  return __atomic_load_n(&used->idx, __ATOMIC_ACQUIRE);
}

std::vector<VhostFrontend::Used> VhostFrontend::wait_used(size_t n, milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  auto* used = reinterpret_cast<vring_used*>(mem_->host(kUsedGpa));
  std::vector<Used> out;
  for (;;) {
    const uint16_t idx = used_idx();
    // Compared with != because both indices wrap at 16 bits: from 65535 to 1 this reads two
    // elements, in slots 255 and 0 of a 256-entry ring.
    while (seen_used_ != idx) {
      const auto& e = used->ring[seen_used_ % qsize_];
      out.push_back(Used{e.id, e.len});
      ++seen_used_;
    }
    // The ring is looked at before any wait, so completions already there are returned at once.
    // The result may hold more than n elements, or fewer at the deadline.
    if (out.size() >= n || steady_clock::now() >= deadline) return out;
    // Waits in slices of at most 100 ms, so the ring is read again even if no call arrives, and of
    // at least 1 ms, so the loop doesn't spin.
    wait_call(milliseconds(std::max(1, std::min(left_ms(deadline), 100))));
  }
}

// ---------------------------------------------------------------------------------------------
// Virtio-blk requests

FeResult<VhostFrontend::Submitted> VhostFrontend::submit(const BlkReq& req) {
  std::vector<Buf> bufs;
  Submitted s;
  const uint64_t hdr = mem_->alloc(sizeof(virtio_blk_outhdr), 16);
  virtio_blk_outhdr h{req.type, 0, req.sector};
  std::memcpy(mem_->host(hdr), &h, sizeof h);
  bufs.push_back(Buf{hdr, sizeof h, false});
  auto split = [&](uint64_t gpa, uint64_t len, bool writable) {
    // Never more parts than bytes, and at least one, so no descriptor is empty. The last part
    // takes the remainder: 1000 bytes in 3 segments become 333, 333 and 334.
    const size_t parts = std::max<size_t>(1, std::min<uint64_t>(req.segments, std::max<uint64_t>(len, 1)));
    uint64_t at = 0;
    for (size_t i = 0; i < parts; ++i) {
      uint64_t piece = i + 1 == parts ? len - at : len / parts;
      bufs.push_back(Buf{gpa + at, static_cast<uint32_t>(piece), writable});
      at += piece;
    }
  };
  if (!req.out.empty()) {
    const uint64_t data = mem_->alloc(req.out.size(), 512);
    std::memcpy(mem_->host(data), req.out.data(), req.out.size());
    split(data, req.out.size(), false);
  }
  if (req.in_len > 0) {
    s.data_gpa = mem_->alloc(req.in_len, 512);
    std::memset(mem_->host(s.data_gpa), 0xa5, req.in_len);  // so that untouched bytes show
    s.in_len = req.in_len;
    split(s.data_gpa, req.in_len, true);
  }
  if (req.status) {
    // Preset to 0xff, which is no virtio-blk status (those are 0, 1 and 2), so a status the back
    // end never wrote can be told apart.
    s.status_gpa = mem_->alloc(1, 1);
    *mem_->host(s.status_gpa) = 0xff;
    bufs.push_back(Buf{s.status_gpa, 1, true});
  }
  // The buffers are in the order virtio needs, device-readable before device-writable. No kick is
  // sent, so a test can submit several requests and kick once.
  auto head = add_chain(bufs, req.indirect);
  if (!head) return std::unexpected(head.error());
  s.head = *head;
  return s;
}

VhostFrontend::BlkDone VhostFrontend::result(const Submitted& s, const Used& u) const {
  BlkDone d;
  d.used_len = u.len;
  // Address 0 belongs to the descriptor table and isn't handed out by alloc, so it can mean "no
  // status descriptor"; the status then stays 0xff.
  if (s.status_gpa != 0) d.status = *mem_->host(s.status_gpa);
  if (s.in_len > 0) d.data.assign(mem_->host(s.data_gpa), mem_->host(s.data_gpa) + s.in_len);
  return d;
}

FeResult<VhostFrontend::BlkDone> VhostFrontend::run(const BlkReq& req, milliseconds timeout) {
  // Remembering the mark lets a completed request give its memory back, so a long loop of requests
  // doesn't exhaust the guest.
  const uint64_t mark = mem_->mark();
  auto s = submit(req);
  if (!s) return std::unexpected(s.error());
  kick();
  auto used = wait_used(1, timeout);
  BlkDone d;
  if (used.empty()) {
    mem_->release(mark);
    return std::unexpected("no completion before the deadline");
  }
  // Expects no other request to be outstanding: a completion left over from an earlier submit is
  // reported as an error here.
  if (used.size() != 1 || used[0].id != s->head) {
    mem_->release(mark);
    return std::unexpected(fmt::format("{} completions, first for head {} (expected {})", used.size(), used[0].id, s->head));
  }
  // The data is copied out before the release, since the next allocation may reuse the same guest
  // memory.
  d = result(*s, used[0]);
  mem_->release(mark);
  return d;
}

}  // namespace kovra::testing
