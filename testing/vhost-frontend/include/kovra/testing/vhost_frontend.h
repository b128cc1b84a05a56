// VhostFrontend: a vhost-user front end for tests, in the role a hypervisor plays. It owns the
// "guest": memory in a memfd shared with the back end, one split virtqueue laid out in that
// memory, and the kick and call eventfds. A test can negotiate like a hypervisor does
// (`handshake`), put well-formed or deliberately broken descriptor chains on the queue, kick,
// wait for completions, and send any message at all, malformed ones included (`send_raw`).
//
// Guest physical address 0 is byte 0 of the memfd; the front end's own mapping of the memfd is
// what it reports as the region's user address, as a hypervisor does.
//
// Single-threaded: one test thread drives it. Every wait has a deadline, so a back end that stops
// answering fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/message.h"
#include "kovra/stor_agent/vhost_user/protocol.h"

namespace kovra::testing {

namespace vu = kovra::stor_agent::vhost_user;

template <typename T>
using FeResult = std::expected<T, std::string>;

// Guest memory: a memfd mapped into this process.
class GuestMemfd {
 public:
  explicit GuestMemfd(size_t size);
  ~GuestMemfd();
  GuestMemfd(const GuestMemfd&) = delete;
  GuestMemfd& operator=(const GuestMemfd&) = delete;

  size_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  uint8_t* host(uint64_t gpa) const { return base_ + gpa; }
  uint64_t user_addr(uint64_t gpa) const { return reinterpret_cast<uint64_t>(base_) + gpa; }

  // Bump allocation of guest memory above the rings; `release` frees everything after `mark`.
  uint64_t alloc(uint64_t len, uint64_t align = 16);
  uint64_t mark() const { return next_; }
  void release(uint64_t mark) { next_ = mark; }

 private:
  size_t size_;
  UniqueFd fd_;
  uint8_t* base_ = nullptr;
  uint64_t next_ = 0;
};

class VhostFrontend {
 public:
  // Offsets of the ring structures in guest memory.
  static constexpr uint64_t kDescGpa = 0;
  static constexpr uint64_t kAvailGpa = 0x4000;  // after a 1024-entry descriptor table
  static constexpr uint64_t kUsedGpa = 0x5000;
  static constexpr uint64_t kDataGpa = 0x8000;  // first address handed out by alloc()

  struct Buf {
    uint64_t gpa = 0;
    uint32_t len = 0;
    bool writable = false;
  };
  // A raw descriptor, flags as the ring carries them.
  struct RawDesc {
    uint64_t addr = 0;
    uint32_t len = 0;
    uint16_t flags = 0;
    uint16_t next = 0;
  };
  struct Used {
    uint32_t id = 0;
    uint32_t len = 0;
  };

  // Connects to the back end's socket; the guest has `mem_bytes` of memory and the queue
  // `queue_size` entries.
  static FeResult<std::unique_ptr<VhostFrontend>> connect(const std::string& path, size_t mem_bytes = 64 << 20,
                                                          uint16_t queue_size = 256);
  ~VhostFrontend();

  // The hypervisor's set-up: features (offered ∩ wanted), protocol features, owner, memory table,
  // queue 0 (size, base, addresses, call, kick) and enable. `after_memory_table`, when given, runs
  // right after the memory table was sent (a hostile front end's moment to change its memory).
  FeResult<void> handshake(const std::function<void()>& after_memory_table = nullptr);
  // What a hypervisor does when its back end has gone and a new one listens at `path`: connects
  // there and sets the same memory and queue up again, rings untouched, with the ring's used
  // index as its base, so that the chains the old back end never completed are served anew.
  FeResult<void> reconnect(const std::string& path);
  // The same, but with rings laid out anew (zeroed, base 0), as a hypervisor reconnects when its
  // guest reset the device while no back end was there: the guest's memory carries on.
  FeResult<void> reconnect_fresh(const std::string& path);
  // reconnect, from another process (a child forked for it, which lives as long as the front end):
  // as a hypervisor that takes a running guest over (a migration's destination) does.
  FeResult<void> reconnect_from_new_process(const std::string& path);
  // Connects as connect does, but from another process (a child forked for it, which lives as
  // long as the front end): as a hypervisor started anew does, which the back end tells from the
  // one before by the peer's process.
  static FeResult<std::unique_ptr<VhostFrontend>> connect_from_new_process(const std::string& path,
                                                                           size_t mem_bytes = 64 << 20,
                                                                           uint16_t queue_size = 256);
  // What a hypervisor does when its guest resets the device (a driver reset, a reboot), on the
  // same connection: stops the queue (GET_VRING_BASE), then sets the device up again with new,
  // zeroed rings (base 0, used index 0), as the guest's driver lays them out afresh. Chains
  // outstanding on the old rings are forgotten.
  FeResult<void> reset_device();

  // Single requests. Each sends and, where the request has one, reads the reply.
  FeResult<uint64_t> get_u64(vu::Request request);
  FeResult<void> set_u64(vu::Request request, uint64_t value, std::span<const int> fds = {});
  FeResult<void> set_state(vu::Request request, uint32_t index, uint32_t num);
  FeResult<uint32_t> get_vring_base(uint32_t index);
  FeResult<std::vector<uint8_t>> get_config(uint32_t offset, uint32_t size);
  FeResult<void> set_mem_table(std::span<const vu::MemoryRegion> regions, std::span<const int> fds);
  FeResult<void> set_vring_addr(uint32_t index, uint64_t desc_user, uint64_t avail_user, uint64_t used_user);
  // The memory table that describes this guest's memfd.
  vu::MemoryRegion own_region() const;

  // Anything at all: a header (its size field is taken as given unless `fix_size`), a payload and
  // descriptors. Succeeds when the bytes were sent.
  FeResult<void> send_raw(vu::Header header, std::span<const uint8_t> payload, std::span<const int> fds = {},
                          bool fix_size = true);
  // Bytes as they are, no framing at all: a message cut short (half a header, say), after which
  // the front end sends nothing more. Succeeds when the bytes were sent.
  FeResult<void> send_bytes(std::span<const uint8_t> bytes);
  // Sends `request` (no payload) again and again without reading a reply, as a front end that
  // never reads its replies does, until the back end takes no more of them: the connection's
  // buffers stay full for `settle`. The number of requests sent; an error if the back end closed
  // the connection or none were taken within `limit`.
  FeResult<size_t> flood(vu::Request request, std::chrono::milliseconds settle = std::chrono::milliseconds(300),
                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The next message from the back end, or an error (timeout, closed connection).
  FeResult<vu::Message> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the back end has closed the connection (reads until EOF or the deadline).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

  // --- The queue. ---
  GuestMemfd& mem() { return *mem_; }
  uint16_t queue_size() const { return qsize_; }
  // Writes the buffers as one chain (or as one indirect table) and makes it available; the head.
  FeResult<uint16_t> add_chain(const std::vector<Buf>& bufs, bool indirect = false);
  // Writes raw descriptors at the given table indices and makes `head` available; nothing is
  // checked. For hostile chains.
  void put_raw(const std::vector<std::pair<uint16_t, RawDesc>>& descs);
  void make_available(uint16_t head);
  // Sets the available index directly (for a ring that runs ahead of itself).
  void set_avail_idx(uint16_t idx);
  void kick();
  // Waits for the call eventfd; false at the deadline.
  bool wait_call(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Used elements not yet returned by earlier calls; waits for the call until at least `n` are
  // there or the deadline passes.
  std::vector<Used> wait_used(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  uint16_t used_idx() const;
  // Frees the descriptors of every chain (the table is reused from the start).
  void reset_descs() { next_desc_ = 0; }

  // --- Virtio-blk requests. ---
  struct BlkReq {
    uint32_t type = 0;
    uint64_t sector = 0;
    std::vector<uint8_t> out;  // payload of a write
    uint64_t in_len = 0;       // data area of a read or GET_ID
    size_t segments = 1;       // descriptors the payload or data area is split into
    bool indirect = false;
    bool status = true;        // append the 1-byte status descriptor
  };
  struct Submitted {
    uint16_t head = 0;
    uint64_t data_gpa = 0;  // the data area (in_len bytes)
    uint64_t status_gpa = 0;
    uint64_t in_len = 0;
  };
  struct BlkDone {
    uint8_t status = 0xff;
    std::vector<uint8_t> data;
    uint32_t used_len = 0;
  };
  FeResult<Submitted> submit(const BlkReq& req);
  BlkDone result(const Submitted& s, const Used& u) const;
  // submit, kick, wait for its completion.
  FeResult<BlkDone> run(const BlkReq& req, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  VhostFrontend() = default;
  FeResult<vu::Message> request(vu::Request request, std::span<const uint8_t> payload, std::span<const int> fds,
                                bool want_reply);
  FeResult<void> set_up(const std::function<void()>& after_memory_table, bool resume);

  UniqueFd sock_;
  std::unique_ptr<GuestMemfd> mem_;
  uint16_t qsize_ = 0;
  UniqueFd kick_;
  UniqueFd call_;
  uint16_t avail_idx_ = 0;
  uint16_t seen_used_ = 0;
  uint16_t next_desc_ = 0;
  pid_t process_ = -1;  // the child the connection was made from (connect_from_new_process)
};

}  // namespace kovra::testing
