/*
 * Waits on a broadcast channel up to a deadline for one subscriber's next VM event, adding up
 * those it missed, and builds and publishes new events stamped with the current time.
 */
#include "kovra/vmm/hypervisor/events.h"

#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

std::optional<VmEvent> EventBroadcast::Subscription::recv_until(std::chrono::steady_clock::time_point deadline) {
  using Kind = sync::broadcast::Received<VmEvent>::Kind;
  for (;;) {
    auto r = rx_.recv_until(deadline);
    switch (r.kind) {
      case Kind::Value:
        return std::move(r.value);
      case Kind::Lagged:  // go on at once with the oldest event still kept
        lost_ += r.missed;
        continue;
      // Both become nullopt, so the result alone does not tell a caller which of the two it was.
      case Kind::Empty:
      case Kind::Closed:
        return std::nullopt;
    }
  }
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
