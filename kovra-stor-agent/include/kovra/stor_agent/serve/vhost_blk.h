// VhostUserBlkBackend: one served volume as a virtio-blk disk, the device half of a vhost-user
// connection. The framework (vhost_user/daemon.h) owns the socket, the guest memory and the queue;
// this back end answers the feature and configuration questions and turns every kick of its one
// request queue into a pass that lasts while requests are in flight:
//   - under the queue lock it pops every available chain; a chain that breaks a rule (more than
//     128 descriptors, no writable byte, unreadable header, sector >= 2^55, data area or payload
//     over 8 MiB, a range past the capacity, memory it cannot reach) gets status IOERR at once and
//     used length = its writable bytes; the others become requests against the BlockDev;
//   - each request is handed to a helper thread of the back end's RequestPool (the one helper it
//     wakes), which runs it and completes it the moment it has finished: data area (zero-filled
//     where the request gave fewer bytes) and status byte into guest memory, then the chain on the
//     used ring, then a signal to the guest, one signal for requests that finish together. Chains
//     therefore reach the used ring in the order they finish, not the order they were popped
//     (rejected ones at once). At most a ring's worth of chains is taken and not yet on the used
//     ring;
//   - the queue keeps what it has taken and not yet put on the used ring in the serving's in-flight
//     record (vhost_user/inflight.h), so a front end that resumes its rings after this process died
//     has every chain this process left unfinished served anew, and none that it finished served
//     twice, whatever order they were finishing in;
//   - a request that is alone (nothing else in flight) runs on the pass's own thread (the one
//     that serves the connection), with no hand-off, until the guest shows that it queues
//     requests while one is outstanding. The back end's standby thread (Standby in
//     request_pool.h) looks at such a request every 10 ms, which costs the request nothing; one
//     that has run for that long (a storage node that does not answer) has the standby take the
//     queue meanwhile: it watches the kick descriptor in the pass's place and hands the chains
//     that come to helpers, so a lone request that waits holds up no other for more than a few
//     ticks;
//   - otherwise the pass's thread keeps watching the kick descriptor and takes new chains as they
//     come, without waiting for the requests already running. The pass ends once nothing is in
//     flight and nothing is available; the framework's device lock is held throughout and the
//     thread answers no front-end message meanwhile, so a message still waits until no request of
//     the connection is running.
// At most 64 MiB of request data is in flight: beyond it chains stay in the ring until earlier
// requests finish. A pass takes chains for 100 ms; after that only while a request it took in
// those 100 ms still runs (a front-end message waiting for the device lock waits for that request
// anyway, so the taking costs it nothing), and once none does it winds down: it takes no more,
// ends when its requests have finished and kicks itself so that the next pass takes what is left.
// A front-end message is thus held back at most by the requests a pass took in its first 100 ms
// and those it took while they ran, however full the guest keeps its queue, and a slow request
// does not stop the taking. An exit event stops the taking at once, and from then on a request
// that fails is not answered: it stays taken in the in-flight record for the next serving, since
// the stop may have ended its storage I/O (ServeHandle::stop_and_join). A failure to write guest
// memory, the used ring or the call descriptor stops the pass taking chains and sends no further
// completion or signal; once the requests in flight have ended it returns that error, after which
// the framework stops serving this connection's queue.
//
// A guest FLUSH goes to BlockDev::guest_flush: it fails while the volume's volatile cache counts as
// lost (volume.h). The first pass after the connection's queue first started, before it takes a
// chain, tells the volume whether those rings were fresh (used index and used ring all zeros,
// Vring::first_start) or in use (Volume::front_end_started): fresh rings of a new front end clear
// the mark, rings in use that were served elsewhere since raise it. Fresh rings later on the same
// connection (a guest that suspends, reboots or rebinds its driver resets its device that way)
// change nothing: its memory may carry on.
//
// Threading: the framework calls every operation under its device lock, on the thread that serves
// the connection; the requests run on that thread or on the RequestPool's helpers, and the standby
// takes chains while that thread runs one; both are owned by the back end and joined with it. The
// helpers and the standby are started as requests need them and end after 2 s without work, so an
// idle connection costs no thread of its own. Lock order: the queue lock, then the flight lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/vhost_user/backend.h"

namespace kovra::stor_agent {

class RequestPool;
class Standby;

inline constexpr uint64_t kVhostBlkFeatures = 0x1'5000'0206;
inline constexpr uint64_t kVhostBlkProtocolFeatures = 0x200;
inline constexpr uint16_t kVhostBlkMaxQueueSize = 256;
inline constexpr size_t kVhostBlkConfigSize = 60;
inline constexpr uint32_t kVhostBlkSegMax = 126;
inline constexpr size_t kMaxChainDescriptors = kVhostBlkSegMax + 2;
inline constexpr uint64_t kVhostBlkSizeMax = 8 << 20;

// The 60-byte virtio-blk configuration space of a volume of `size_bytes`.
std::vector<uint8_t> blk_config(uint64_t size_bytes);
// The GET_ID answer: the first 20 characters of the volume id in 32-hex-digit form.
std::vector<uint8_t> volume_serial(const kovra::Uuid& volume);

// A parsed request.
struct BlkReq {
  enum class Kind { In, Out, Flush, GetId, Unsupported };
  Kind kind = Kind::Unsupported;
  uint64_t offset = 0;  // In, Out: byte offset
  // Out: the payload, copied once out of guest memory into a write buffer (WriteBuffers) that the
  // requests to the replicas send from, and, for a write of whole blocks at a block boundary, the
  // CRC-32C of each block, taken as it was copied.
  std::shared_ptr<uint8_t[]> payload;
  uint64_t payload_len = 0;
  std::vector<uint32_t> crcs;
};

class VhostUserBlkBackend : public vhost_user::Backend {
 public:
  // `exit_consumer`/`exit_notifier` are the two ends of the queue's exit eventfd.
  VhostUserBlkBackend(std::shared_ptr<BlockDev> dev, UniqueFd exit_consumer, UniqueFd exit_notifier);
  ~VhostUserBlkBackend() override;

  size_t num_queues() const override { return 1; }
  uint16_t max_queue_size() const override { return kVhostBlkMaxQueueSize; }
  uint64_t features() const override { return kVhostBlkFeatures; }
  uint64_t protocol_features() const override { return kVhostBlkProtocolFeatures; }
  std::vector<uint64_t> queues_per_thread() const override { return {1}; }
  std::vector<uint8_t> get_config(uint32_t offset, uint32_t size) override;
  vhost_user::Result<void> set_config(uint32_t offset, std::span<const uint8_t> data) override;
  void set_event_idx(bool enabled) override;
  vhost_user::Result<void> update_memory(std::shared_ptr<const vhost_user::GuestMemory> mem) override;
  std::optional<std::pair<UniqueFd, UniqueFd>> exit_event(size_t thread_index) override;
  vhost_user::Result<void> handle_event(uint16_t device_event, uint32_t evset, std::span<vhost_user::Vring> queues,
                                        size_t thread_index) override;

  // The per-chain checks: the request, or the reason to reject the chain.
  struct Parsed {
    BlkReq req;
    uint64_t data_len = 0;  // writable bytes - 1 (the status byte)
  };
  static std::expected<Parsed, std::string> parse_req(const vhost_user::DescChain& chain, uint64_t capacity);

 private:
  struct Pending;
  struct Outcome {
    uint8_t status = 0;
    std::vector<uint8_t> data;  // what still goes into the chain's data area before the status
    uint64_t written = 0;       // data bytes already in the guest's buffers (a read's)
    std::optional<vhost_user::IoError> fault;  // writing them failed
  };

  // One pass: runs until no request is in flight and none is available (or the pass winds down).
  vhost_user::Result<void> process_queue(vhost_user::Vring& q);
  // Pops available chains into `taken` while the data in flight stays under the cap; rejected
  // chains are completed (and signalled) at once.
  vhost_user::Result<void> take(vhost_user::Vring& q, uint64_t capacity, uint64_t in_flight_bytes,
                                std::vector<std::unique_ptr<Pending>>& taken);
  // Counts the requests in flight (`early`: taken in the pass's first 100 ms) and hands each to a
  // helper.
  void dispatch(vhost_user::Vring& q, std::vector<std::unique_ptr<Pending>>& taken, bool early);
  // Runs a lone request on the pass's thread, the standby looking on.
  void run_lone(vhost_user::Vring& q, Pending& p, uint64_t capacity, std::chrono::steady_clock::time_point slice_end);
  // The standby's work while a lone request runs: takes what the guest queued and dispatches it.
  void take_beside();
  // A rejected chain's status byte (IOERR) into guest memory; its used length.
  static uint32_t reject_chain(const vhost_user::DescChain& chain, const std::string& reason);
  // Under the queue lock: a finished chain onto the used ring; the signal to the guest.
  vhost_user::Result<void> publish(vhost_user::Vring& q, uint16_t head, uint32_t used_len);
  vhost_user::Result<void> signal(vhost_user::Vring& q);
  // Runs the request and completes it; on a helper, then lets the pass know it has ended.
  void run(vhost_user::Vring& q, std::unique_ptr<Pending> p);
  void run_on_helper(vhost_user::Vring& q, std::unique_ptr<Pending> p);
  // Data area and status into guest memory, the chain onto the used ring, and the signal when no
  // other request is completing at the same moment. The first failure is kept in `flight_` and
  // ends all further completions.
  void complete(vhost_user::Vring& q, Pending& p);
  void note_failure(vhost_user::IoError e);
  Outcome do_io(Pending& p);

  std::shared_ptr<BlockDev> dev_;
  std::vector<uint8_t> config_;
  std::shared_ptr<const vhost_user::GuestMemory> mem_;
  UniqueFd exit_consumer_;
  UniqueFd exit_notifier_;
  bool event_idx_ = false;

  // What the pass's thread, the standby and the helpers share while a pass runs.
  struct Flight {
    std::mutex mu;
    size_t requests = 0;        // on helpers, not yet ended
    size_t early = 0;           // of them, taken in the pass's first 100 ms
    uint64_t bytes = 0;         // their request data
    uint64_t lone_bytes = 0;    // the lone request's, while the standby takes beside it
    bool pass_wants_room = false;     // the pass waits for `bytes` to drop under the cap
    bool standby_wants_room = false;  // so does the standby
    std::optional<vhost_user::IoError> failed;
  };
  // What the standby works with while a lone request runs (set before Standby::begin; `kicked`
  // is the standby's until Standby::end).
  struct Lone {
    vhost_user::Vring* q = nullptr;
    uint64_t capacity = 0;
    std::chrono::steady_clock::time_point slice_end;
    bool kicked = false;  // the standby took kicks: the guest queues while a request is outstanding
  };
  Flight flight_;
  UniqueFd flight_event_;              // wakes the pass out of its wait
  std::atomic<size_t> completing_{0};  // requests between the end of their I/O and the used ring
  // Under the queue lock:
  size_t outstanding_ = 0;   // chains taken and not yet on the used ring
  bool broken_ = false;      // a completion failed, none follows
  bool start_seen_ = false;  // the passes have seen the queue's first start
  Lone lone_;
  std::unique_ptr<RequestPool> pool_;
  std::unique_ptr<Standby> standby_;  // after the pool: its work hands requests to the pool
};

}  // namespace kovra::stor_agent
