// VhostUserBlkBackend: one served volume as a virtio-blk disk, the device half of a vhost-user
// connection. The framework (vhost_user/daemon.h) owns the socket, the guest memory and the queue;
// this back end answers the feature and configuration questions and turns every kick of its one
// request queue into a pass:
//   1. under the queue lock, pop every available chain; a chain that breaks a rule (more than 128
//      descriptors, no writable byte, unreadable header, sector >= 2^55, data area or payload over
//      8 MiB, a range past the capacity, memory it cannot reach) is completed at once with status
//      IOERR and used length = its writable bytes; the others become requests;
//   2. run all requests of the pass concurrently against the BlockDev and wait for them;
//   3. under the queue lock, write each data area (zero-filled where the request gave fewer bytes)
//      and its status byte, and put the chains on the used ring in the order they were popped;
//   4. signal the guest once (also when only rejected chains completed).
// A pass holds at most 64 MiB of request data; a kick with more is served in several passes.
// A failure to write guest memory, the used ring or the call descriptor ends the pass with an
// error, after which the framework stops serving this connection's queue.
//
// Threading: the framework calls every operation under its device lock; the requests of a pass
// run on the pass's RequestPool threads, owned by the back end and joined with it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/vhost_user/backend.h"

namespace kovra::stor_agent {

class RequestPool;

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
  uint64_t offset = 0;           // In, Out: byte offset
  std::vector<uint8_t> payload;  // Out
};

class VhostUserBlkBackend : public vhost_user::Backend {
 public:
  // `exit_consumer`/`exit_notifier` are the two ends of the queue worker's exit eventfd.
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
    std::vector<uint8_t> data;
  };

  // One pass; `more` is set when the pass stopped at its data cap with chains still available.
  vhost_user::Result<void> process_queue(vhost_user::Vring& q, bool& more);
  vhost_user::Result<void> complete_bad_chain(vhost_user::Vring& q, const vhost_user::DescChain& chain,
                                              const std::string& reason);
  Outcome do_io(const BlkReq& req, uint64_t data_len);

  std::shared_ptr<BlockDev> dev_;
  std::vector<uint8_t> config_;
  std::shared_ptr<const vhost_user::GuestMemory> mem_;
  UniqueFd exit_consumer_;
  UniqueFd exit_notifier_;
  bool event_idx_ = false;
  std::unique_ptr<RequestPool> pool_;
};

}  // namespace kovra::stor_agent
