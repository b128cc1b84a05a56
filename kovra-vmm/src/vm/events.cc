#include "kovra/vmm/vm/events.h"

#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

EventSender make_event_channel() {
  auto [tx, first] = sync::broadcast::channel<VmEvent>(kEventBacklog);
  // The first receiver is dropped: events published before a subscriber exists are lost.
  return std::move(tx);
}

void publish_vm_event(const EventSender& channel, const std::string& vm_id, int32_t type, std::optional<Vm> vm) {
  VmEvent event;
  event.set_vm_id(vm_id);
  event.set_event_type(static_cast<kovra::VmEventType>(type));
  event.set_timestamp(unix_now());
  if (vm) *event.mutable_vm() = std::move(*vm);
  channel.send(std::move(event));
}

}  // namespace kovra::vmm
