// The network daemon's steps of the pass: networks, vNICs, and the pushes and polls of
// security groups, edge routing, load balancers, endpoint backends and NAT gateways.
//
// Placeholders: the network daemon is not driven yet. Networks and vNICs are left as
// they are, no vNIC is attached (so a VM that names a vNIC stays pending), and the lists
// these steps observe stay empty.
#include "kovra/node_agent/reconcile/steps.h"

namespace kovra::node_agent {

std::expected<void, NodeError> level_networks(Pass&) { return {}; }
void level_nics(Pass&) {}
void push_security_groups(Pass&) {}
void push_border_gateway(Pass&) {}
void push_external_routes(Pass&) {}
void push_floating_ips(Pass&) {}
void push_lb_members(Pass&) {}
void push_lb_frontends(Pass&) {}
void push_endpoint_backends(Pass&) {}
void poll_lb_datapath(Pass&) {}
void push_nat_gateways(Pass&) {}
void gate_lb_targets(Pass&) {}

}  // namespace kovra::node_agent
