// Security groups flattened into the network daemon's rule form: per vNIC (NicSecurity)
// and per service endpoint (EndpointBackendRule). A SecurityRule becomes one or two
// CompiledSecurityRule entries:
//
// - naming a source group: that group as `source_sg_id`, no remote prefix (a prefix the
//   rule carries is dropped), IP version 0, or 4 and 6 for ICMP;
// - otherwise with a remote prefix that is not blank: the prefix unchanged, IP version 6
//   when the trimmed prefix holds ":", else 4 (for ICMP too);
// - otherwise: the blank prefix unchanged, IP version 0, or 4 and 6 for ICMP.
//
// ICMP is the protocol "icmp" in any ASCII letter case, exactly four bytes. Direction,
// protocol (letter case kept) and ports are copied; `source_sg` is always 0.
//
// Pure functions: they read the slice and append to lists; they never fail.
#pragma once

#include <map>
#include <string>

#include "kovra/net.pb.h"
#include "kovra/node.pb.h"

namespace kovra::node_agent {

using CompiledRules = google::protobuf::RepeatedPtrField<kovra::net::CompiledSecurityRule>;

// Appends the entries of a rule without a source group.
void push_compiled_rule(const kovra::node::SecurityRule& rule, CompiledRules& out);
// Appends the entries of a rule with a source group.
void push_sg_rule(const kovra::node::SecurityRule& rule, CompiledRules& out);
// Every rule of `group`, in order, through the emitter its source group calls for.
void compile_group_rules(const kovra::node::SecurityGroupSpec& group, CompiledRules& out);

// One NicSecurity per desired vNIC, in slice order: the rules of each named group found in
// `groups` (an id listed twice is compiled twice; an unknown id contributes nothing), the
// vNIC's group ids unchanged, and the IPv4 then IPv6 addresses of its metadata unchanged.
google::protobuf::RepeatedPtrField<kovra::net::NicSecurity> compile_nic_security(
    const google::protobuf::RepeatedPtrField<kovra::node::VnicSpec>& vnics,
    const std::map<std::string, const kovra::node::SecurityGroupSpec*>& groups,
    const std::map<std::string, const kovra::node::DhcpRaMeta*>& dhcp);

// The daemon's rule for one endpoint backend: fields copied, an empty SNAT address made
// "169.254.0.2", `nat_vni` 0, the rules of its groups, and the source groups they name,
// each once, in order of first appearance.
kovra::net::EndpointBackendRule endpoint_backend_rule(const kovra::node::EndpointBackend& backend);

}  // namespace kovra::node_agent
