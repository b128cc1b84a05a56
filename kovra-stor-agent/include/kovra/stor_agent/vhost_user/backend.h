// Backend: what a vhost-user device implements for the framework. The framework owns the socket
// conversation, the guest memory and the queues; it asks the back end about features and the
// configuration space when the front end's messages come, and calls handle_event whenever the
// guest kicks a queue, both on the one thread that serves the connection.
//
// Threading: the framework holds its device lock around every call, so no two calls overlap and a
// queue pass (handle_event) excludes every message from the front end until it is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/memory.h"
#include "kovra/stor_agent/vhost_user/vring.h"

namespace kovra::stor_agent::vhost_user {

// The event set handle_event receives for a kicked queue.
inline constexpr uint32_t kEventReadable = 0x1;

class Backend {
 public:
  virtual ~Backend() = default;

  virtual size_t num_queues() const = 0;
  virtual uint16_t max_queue_size() const = 0;
  virtual uint64_t features() const = 0;
  virtual uint64_t protocol_features() const = 0;
  // One queue mask per thread that runs queues; this framework serves them all on one thread.
  virtual std::vector<uint64_t> queues_per_thread() const = 0;

  virtual std::vector<uint8_t> get_config(uint32_t offset, uint32_t size) = 0;
  virtual Result<void> set_config(uint32_t offset, std::span<const uint8_t> data) = 0;
  virtual void set_event_idx(bool enabled) = 0;
  virtual Result<void> update_memory(std::shared_ptr<const GuestMemory> mem) = 0;
  // The queues' exit event: (consumer the framework watches, notifier that fires it). Once it
  // fires no pass starts; a pass may watch it too and end early.
  virtual std::optional<std::pair<UniqueFd, UniqueFd>> exit_event(size_t thread_index) = 0;
  // One kick of `device_event` (the queue index). An error stops the framework serving this
  // connection's queues.
  virtual Result<void> handle_event(uint16_t device_event, uint32_t evset, std::span<Vring> queues,
                                    size_t thread_index) = 0;
};

}  // namespace kovra::stor_agent::vhost_user
