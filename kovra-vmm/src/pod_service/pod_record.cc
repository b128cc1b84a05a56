/*
 * Turns a stored pod record into its wire form, and bounds what a guest reports before it is
 * merged into an answer.
 */
#include "kovra/vmm/pod_service/pod_record.h"

#include <arpa/inet.h>

namespace kovra::vmm {
namespace {

bool ip_literal(const std::string& text) {
  // Sized for IPv6 (16 bytes), which also holds the 4 bytes of an IPv4 address.
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

kovra::Pod PodData::to_wire() const {
  kovra::Pod pod;
  pod.set_id(id);
  pod.set_name(name);
  pod.set_state(state);
  // A pod without a VM shows an empty vm_id, while an absent start time or error stays unset.
  pod.set_vm_id(vm_id.value_or(""));
  for (const auto& spec : containers) {
    auto* c = pod.add_containers();
    c->set_id(spec.id());
    c->set_name(spec.name());
    c->set_image(spec.image());
  }
  pod.set_ip_address(ip_address);
  pod.set_created_at(created_at);
  if (started_at) pod.set_started_at(*started_at);
  if (error_message) pod.set_error_message(*error_message);
  return pod;
}

void cut_text(std::string& text, size_t max) {
  if (text.size() <= max) return;
  size_t end = max;
  // Back off over continuation bytes (10xxxxxx) to the start of the character cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

void sanitize_guest_report(kovra::one::Pod& report) {
  if (!report.ip_address().empty() && !ip_literal(report.ip_address())) report.clear_ip_address();
  for (auto& c : *report.mutable_containers()) {
    cut_text(*c.mutable_error_message(), kGuestTextMax);
    // Asking for the mutable field would mark an absent result as present, hence the test.
    if (c.has_result()) cut_text(*c.mutable_result(), kGuestTextMax);
  }
}

}  // namespace kovra::vmm
