#include "kovra/vmm/hypervisor/events.h"

#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

void EventBroadcast::publish(VmEvent event) {
  {
    std::lock_guard l(mu_);
    kept_.push_back(std::move(event));
    ++next_seq_;
    while (kept_.size() > kCapacity) kept_.pop_front();
  }
  published_.notify_all();
}

EventBroadcast::Subscription EventBroadcast::subscribe(const std::shared_ptr<EventBroadcast>& channel) {
  std::lock_guard l(channel->mu_);
  return Subscription(channel, channel->next_seq_);
}

std::optional<VmEvent> EventBroadcast::Subscription::recv_until(std::chrono::steady_clock::time_point deadline) {
  EventBroadcast& ch = *channel_;
  std::unique_lock l(ch.mu_);
  if (!ch.published_.wait_until(l, deadline, [&] { return ch.next_seq_ > next_; })) return std::nullopt;
  const uint64_t oldest = ch.next_seq_ - ch.kept_.size();
  if (next_ < oldest) {
    lost_ += oldest - next_;
    next_ = oldest;
  }
  VmEvent event = ch.kept_[next_ - oldest];
  ++next_;
  return event;
}

void publish_vm_event(EventBroadcast& channel, const std::string& vm_id, int32_t type, std::optional<Vm> vm) {
  VmEvent event;
  event.set_vm_id(vm_id);
  event.set_event_type(static_cast<kovra::VmEventType>(type));
  event.set_timestamp(unix_now());
  if (vm) *event.mutable_vm() = std::move(*vm);
  channel.publish(std::move(event));
}

}  // namespace kovra::vmm
