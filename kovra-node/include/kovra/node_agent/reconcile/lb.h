// Load balancers on the network daemon: the member and frontend rules the pass pushes,
// the targets it reads back from the members push with their health, and the liveness
// gate that keeps only targets whose backend runs (or ran less than 15 s ago).
//
// Pure functions; the gate changes only the target list and the liveness memory it is
// given.
#pragma once

#include <chrono>
#include <vector>

#include "kovra/net.pb.h"
#include "kovra/node.pb.h"
#include "kovra/node_agent/agent/observe.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

// How long a target stays reported after its backend was last seen live.
inline constexpr std::chrono::seconds kTargetGrace{15};

// The member rule of one membership: every field of the same name, `lb_nat_vni` 0, no
// load-balancer type.
kovra::net::LbBackendMemberRule lb_member_rule(const kovra::node::BackendHostLbMembership& membership);

// Appends one frontend rule per address family among the load balancer's frontends, IPv4
// first: its addresses and public flags in frontend order, all listeners, `lb_vni` 0 and
// no backends. A load balancer without frontends gives none.
void append_lb_frontend_rules(const kovra::node::SdnNodeLoadBalancer& lb,
                              google::protobuf::RepeatedPtrField<kovra::net::LbFrontendRule>& out);

// The targets of an applied members list, in applied order: each applied rule with a
// non-zero `lb_nat_vni` whose (lb_id, nic_id) some membership has; the first such
// membership gives the network, weight and family. Status 0.
std::vector<LbTargetEntry> lb_targets(
    const google::protobuf::RepeatedPtrField<kovra::node::BackendHostLbMembership>& memberships,
    const google::protobuf::RepeatedPtrField<kovra::net::LbBackendMemberRule>& applied);

// Puts the first matching health entry's verdict on each target: 1 and 2 as given, any
// other value 0; a target without an entry keeps its status.
void apply_health_entries(std::vector<LbTargetEntry>& targets, const kovra::net::GetLbBackendHealthResponse& health);

// The liveness gate: keeps the observation's targets whose vNIC belongs to a VM observed
// running or a pod whose every container is as its spec wants (init containers exited 0,
// the others running, at least one of those), and those whose vNIC was stamped live less
// than 15 s before `now` (or after it). Stamps the live targets' vNICs with `now` and
// forgets every vNIC no kept target names. An empty target list changes nothing.
void gate_lb_targets_by_liveness(const kovra::node::NodeAssignment& slice, ObservedState& observed,
                                 TargetLiveness& liveness, std::chrono::steady_clock::time_point now);

}  // namespace kovra::node_agent
