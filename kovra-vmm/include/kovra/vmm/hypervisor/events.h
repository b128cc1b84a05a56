// The VM event channel: a bounded broadcast of `VmEvent` records. Publishing never waits; each
// subscriber reads every event published after it subscribed, in one order shared by all. The
// channel keeps the newest 64 events: a subscriber that falls further behind loses the oldest
// ones it has not read, counts them, and goes on with the oldest still kept.
//
// Threading: publish from any thread; each Subscription is read by one thread at a time. A
// Subscription keeps its channel alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kovra/base/sync/broadcast.h"
#include "kovra/vmm.pb.h"

namespace kovra::vmm {

// The wire event types.
enum VmEventKind : int32_t { kEventCreated = 1, kEventStarted = 2, kEventStopped = 3, kEventDeleted = 4 };

class EventBroadcast {
 public:
  static constexpr size_t kCapacity = 64;

  EventBroadcast() : tx_(sync::broadcast::channel<VmEvent>(kCapacity).first) {}

  class Subscription {
   public:
    // The next event; nothing when the deadline passes first.
    std::optional<VmEvent> recv_until(std::chrono::steady_clock::time_point deadline);
    // Events this subscriber lost because they were displaced before it read them.
    uint64_t lost() const { return lost_; }

   private:
    friend class EventBroadcast;
    Subscription(std::shared_ptr<EventBroadcast> channel, sync::broadcast::Receiver<VmEvent> rx)
        : channel_(std::move(channel)), rx_(std::move(rx)) {}
    std::shared_ptr<EventBroadcast> channel_;  // keeps the sender, so the channel never closes under it
    sync::broadcast::Receiver<VmEvent> rx_;
    uint64_t lost_ = 0;
  };

  // Never blocks. With no subscriber the event is simply dropped.
  void publish(VmEvent event) { tx_.send(std::move(event)); }
  // A subscriber that sees the events published from now on.
  static Subscription subscribe(const std::shared_ptr<EventBroadcast>& channel) {
    return Subscription(channel, channel->tx_.subscribe());
  }

 private:
  sync::broadcast::Sender<VmEvent> tx_;
};

// Builds an event stamped with the current wall-clock time and publishes it.
void publish_vm_event(EventBroadcast& channel, const std::string& vm_id, int32_t type, std::optional<Vm> vm);

}  // namespace kovra::vmm
