// The VM event channel: a bounded broadcast of `VmEvent` records. Publishing never waits; each
// subscriber reads every event published after it subscribed, in one order shared by all. The
// channel keeps the newest 64 events: a subscriber that falls further behind loses the oldest
// ones it has not read and goes on with the oldest still kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "kovra/vmm.pb.h"

namespace kovra::vmm {

// The wire event types.
enum VmEventKind : int32_t { kEventCreated = 1, kEventStarted = 2, kEventStopped = 3, kEventDeleted = 4 };

class EventBroadcast {
 public:
  static constexpr size_t kCapacity = 64;

  class Subscription {
   public:
    // The next event; nothing when the deadline passes first.
    std::optional<VmEvent> recv_until(std::chrono::steady_clock::time_point deadline);
    // Events this subscriber lost because they were displaced before it read them.
    uint64_t lost() const { return lost_; }

   private:
    friend class EventBroadcast;
    Subscription(std::shared_ptr<EventBroadcast> channel, uint64_t next) : channel_(std::move(channel)), next_(next) {}
    std::shared_ptr<EventBroadcast> channel_;
    uint64_t next_;
    uint64_t lost_ = 0;
  };

  // Never blocks. With no subscriber the event is simply dropped.
  void publish(VmEvent event);
  // A subscriber that sees the events published from now on.
  static Subscription subscribe(const std::shared_ptr<EventBroadcast>& channel);

 private:
  std::mutex mu_;
  std::condition_variable published_;
  std::deque<VmEvent> kept_;  // events numbered [next_seq_ - kept_.size(), next_seq_)
  uint64_t next_seq_ = 0;
};

// Builds an event stamped with the current wall-clock time and publishes it.
void publish_vm_event(EventBroadcast& channel, const std::string& vm_id, int32_t type, std::optional<Vm> vm);

}  // namespace kovra::vmm
