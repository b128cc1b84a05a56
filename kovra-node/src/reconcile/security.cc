// Security rule compilation for vNICs and endpoint backends.
#include "kovra/node_agent/reconcile/security.h"

#include <algorithm>

#include "kovra/node_agent/space.h"

namespace kovra::node_agent {
namespace {

// Matches without regard to ASCII case and independently of the locale, so "ICMP" and "Icmp" both
// pass. The length check comes first because the comparison reads exactly four characters of the
// literal; it also turns away longer names such as "icmpv6".
bool is_icmp(std::string_view protocol) {
  if (protocol.size() != 4) return false;
  return std::equal(protocol.begin(), protocol.end(), "icmp", [](char c, char want) {
    return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == want;
  });
}

// Appends the rule's copy with the given family, prefix and source group.
void append(const kovra::node::SecurityRule& rule, uint32_t ip_version, const std::string& prefix,
            const std::string& source_sg_id, CompiledRules& out) {
  auto* r = out.Add();
  r->set_direction(rule.direction());
  r->set_protocol(rule.protocol());
  r->set_port_min(rule.port_min());
  r->set_port_max(rule.port_max());
  r->set_ip_version(ip_version);
  r->set_remote_prefix(prefix);
  // The numeric group field stays 0 in what is built here; a source group travels by its string id
  // instead.
  r->set_source_sg(0);
  r->set_source_sg_id(source_sg_id);
}

// One entry of `ip_version`, or two (4, then 6) for ICMP.
void append_families(const kovra::node::SecurityRule& rule, const std::string& prefix, const std::string& source_sg_id,
                     CompiledRules& out) {
  if (is_icmp(rule.protocol())) {
    append(rule, 4, prefix, source_sg_id, out);
    append(rule, 6, prefix, source_sg_id, out);
  } else {
    // Protocols other than ICMP get a single entry with family 0, since neither a prefix nor the
    // protocol settles the family here.
    append(rule, 0, prefix, source_sg_id, out);
  }
}

}  // namespace

void push_compiled_rule(const kovra::node::SecurityRule& rule, CompiledRules& out) {
  std::string_view trimmed = trim_space(rule.remote_prefix());
  if (!trimmed.empty()) {
    append(rule, trimmed.find(':') != std::string_view::npos ? 6 : 4, rule.remote_prefix(), {}, out);
    return;
  }
  append_families(rule, rule.remote_prefix(), {}, out);
}

// The rule's own remote prefix is left out, so a rule that names a source group is matched by that
// group alone.
void push_sg_rule(const kovra::node::SecurityRule& rule, CompiledRules& out) {
  append_families(rule, {}, rule.source_security_group(), out);
}

void compile_group_rules(const kovra::node::SecurityGroupSpec& group, CompiledRules& out) {
  for (const auto& rule : group.rules()) {
    if (rule.source_security_group().empty()) {
      push_compiled_rule(rule, out);
    } else {
      push_sg_rule(rule, out);
    }
  }
}

google::protobuf::RepeatedPtrField<kovra::net::NicSecurity> compile_nic_security(
    const google::protobuf::RepeatedPtrField<kovra::node::VnicSpec>& vnics,
    const std::map<std::string, const kovra::node::SecurityGroupSpec*>& groups,
    const std::map<std::string, const kovra::node::DhcpRaMeta*>& dhcp) {
  google::protobuf::RepeatedPtrField<kovra::net::NicSecurity> out;
  out.Reserve(vnics.size());
  for (const auto& vnic : vnics) {
    auto* entry = out.Add();
    entry->set_nic_id(vnic.id());
    for (const auto& id : vnic.security_groups()) {
      // An id absent from the map adds no rules, yet it still appears in the entry's group list,
      // which is copied whole from the vNIC.
      if (auto g = groups.find(id); g != groups.end()) compile_group_rules(*g->second, *entry->mutable_rules());
    }
    *entry->mutable_security_groups() = vnic.security_groups();
    // IPv4 addresses go in before IPv6 ones; a vNIC without metadata keeps an empty address list.
    if (auto meta = dhcp.find(vnic.id()); meta != dhcp.end()) {
      entry->mutable_addresses()->Add(meta->second->ipv4_addresses().begin(), meta->second->ipv4_addresses().end());
      entry->mutable_addresses()->Add(meta->second->ipv6_addresses().begin(), meta->second->ipv6_addresses().end());
    }
  }
  return out;
}

kovra::net::EndpointBackendRule endpoint_backend_rule(const kovra::node::EndpointBackend& backend) {
  kovra::net::EndpointBackendRule rule;
  rule.set_endpoint_id(backend.endpoint_id());
  rule.set_nic_id(backend.nic_id());
  rule.set_vip(backend.vip());
  rule.set_vip_port(backend.vip_port());
  rule.set_backend_ip(backend.backend_ip());
  rule.set_backend_port(backend.backend_port());
  rule.set_consumer_network_id(backend.consumer_network_id());
  rule.set_snat_ip(backend.snat_ip().empty() ? std::string("169.254.0.2") : backend.snat_ip());
  rule.set_nat_vni(0);
  rule.set_is_ipv6(backend.is_ipv6());
  for (const auto& group : backend.security_groups()) {
    // Rules of successive groups pile up in one list, in group order.
    compile_group_rules(group, *rule.mutable_vip_rules());
    for (const auto& r : group.rules()) {
      const std::string& source = r.source_security_group();
      if (source.empty()) continue;
      const auto& seen = rule.referenced_sg_ids();
      // The linear search keeps each source group once, in order of first appearance.
      if (std::find(seen.begin(), seen.end(), source) == seen.end()) rule.add_referenced_sg_ids(source);
    }
  }
  return rule;
}

}  // namespace kovra::node_agent
