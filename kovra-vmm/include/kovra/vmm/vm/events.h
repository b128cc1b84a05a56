// The VM event channel: a broadcast of `VmEvent` records with a backlog of 64. Publishing never
// waits; a receiver sees every event published after it subscribed, in one order shared by all,
// and one that falls more than 64 events behind loses the oldest ones it has not read. An event
// published while nobody is subscribed is dropped.
//
// Threading: the sender may be copied to and used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kovra/base/sync/broadcast.h"
#include "kovra/vmm.pb.h"

namespace kovra::vmm {

// The wire event types.
enum VmEventKind : int32_t { kEventCreated = 1, kEventStarted = 2, kEventStopped = 3, kEventDeleted = 4 };

inline constexpr size_t kEventBacklog = 64;

using EventSender = sync::broadcast::Sender<VmEvent>;
using EventReceiver = sync::broadcast::Receiver<VmEvent>;

// A channel with room for 64 events and no receiver yet.
EventSender make_event_channel();

// Builds an event stamped with the current wall-clock time and publishes it.
void publish_vm_event(const EventSender& channel, const std::string& vm_id, int32_t type, std::optional<Vm> vm);

}  // namespace kovra::vmm
