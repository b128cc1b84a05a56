// Load-balancer rules, targets, health and the liveness gate.
#include "kovra/node_agent/reconcile/lb.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

namespace kovra::node_agent {
namespace {

// A pod observation whose containers all match the desired ones, one of them running.
bool pod_live(const kovra::node::PodSpec& spec, const kovra::node::PodObserved& seen) {
  if (seen.state() != 3 || seen.containers().empty()) return false;
  bool running = false;
  // Walks the desired containers and looks each up by id, so an observed container the spec does
  // not name has no influence.
  for (const auto& want : spec.containers()) {
    auto it = std::find_if(seen.containers().begin(), seen.containers().end(),
                           [&](const kovra::node::ContainerObserved& c) { return c.container_id() == want.id(); });
    if (it == seen.containers().end()) return false;
    if (want.init()) {
      if (it->state() != 3 || !it->has_exit_code() || it->exit_code() != 0) return false;
    } else {
      if (it->state() != 2) return false;
      // Only a container that is not an init container sets this. A pod with nothing but init
      // containers is not live, even if all of them exited with 0.
      running = true;
    }
  }
  return running;
}

// The views point at id strings inside the slice, so the set must not outlive it.
std::unordered_set<std::string_view> live_nics(const kovra::node::NodeAssignment& slice, const ObservedState& observed) {
  std::unordered_set<std::string_view> live;
  for (const auto& vm : slice.vms()) {
    bool running = std::any_of(observed.vms.begin(), observed.vms.end(),
                               [&](const VmEntry& e) { return e.vm_id == vm.id() && e.running; });
    if (running) live.insert(vm.vnics().begin(), vm.vnics().end());
  }
  for (const auto& pod : slice.pods()) {
    if (pod.containers().empty()) continue;
    bool is_live = std::any_of(observed.pods.begin(), observed.pods.end(), [&](const kovra::node::PodObserved& p) {
      return p.pod_id() == pod.id() && pod_live(pod, p);
    });
    if (is_live) live.insert(pod.vnics().begin(), pod.vnics().end());
  }
  return live;
}

}  // namespace

kovra::net::LbBackendMemberRule lb_member_rule(const kovra::node::BackendHostLbMembership& m) {
  kovra::net::LbBackendMemberRule r;
  r.set_lb_id(m.lb_id());
  r.set_nic_id(m.nic_id());
  r.set_lb_ip(m.lb_ip());
  r.set_backend_ip(m.backend_ip());
  r.set_lb_port(m.lb_port());
  r.set_backend_port(m.backend_port());
  // Sent as 0. lb_targets skips applied rules that still have 0 here, so a rule yields a target
  // only once it comes back with a nonzero value.
  r.set_lb_nat_vni(0);
  r.set_hc_type(m.hc_type());
  r.set_hc_port(m.hc_port());
  r.set_hc_interval_s(m.hc_interval_s());
  r.set_hc_timeout_s(m.hc_timeout_s());
  r.set_hc_healthy_threshold(m.hc_healthy_threshold());
  r.set_hc_unhealthy_threshold(m.hc_unhealthy_threshold());
  r.set_hc_http_path(m.hc_http_path());
  r.set_hc_http_host(m.hc_http_host());
  r.set_network_id(m.network_id());
  r.set_weight(m.weight());
  r.set_is_ipv6(m.is_ipv6());
  return r;
}

void append_lb_frontend_rules(const kovra::node::SdnNodeLoadBalancer& lb,
                              google::protobuf::RepeatedPtrField<kovra::net::LbFrontendRule>& out) {
  // Builds one rule per address family. Two IPv4 frontends and one IPv6 frontend give two rules,
  // the first with two addresses, and each repeats all listeners. A family without frontends gives
  // no rule.
  for (bool ipv6 : {false, true}) {
    kovra::net::LbFrontendRule rule;
    for (const auto& f : lb.frontends()) {
      if (f.is_ipv6() != ipv6) continue;
      rule.add_frontend_addresses(f.address());
      // Added in step with the address, so entry i of both lists describes the same frontend.
      rule.add_frontend_public(f.public_());
    }
    if (rule.frontend_addresses().empty()) continue;
    rule.set_lb_id(lb.lb_id());
    rule.set_lb_type(lb.lb_type());
    rule.set_lb_vni(0);
    rule.set_is_ipv6(ipv6);
    for (const auto& l : lb.listeners()) {
      auto* port = rule.add_ports();
      port->set_port(l.port());
      port->set_proto(l.proto());
    }
    rule.set_network_id(lb.network_id());
    *out.Add() = std::move(rule);
  }
}

std::vector<LbTargetEntry> lb_targets(
    const google::protobuf::RepeatedPtrField<kovra::node::BackendHostLbMembership>& memberships,
    const google::protobuf::RepeatedPtrField<kovra::net::LbBackendMemberRule>& applied) {
  std::vector<LbTargetEntry> out;
  for (const auto& rule : applied) {
    if (rule.lb_nat_vni() == 0) continue;
    // Both ids must match, since one vNIC can be a member of several load balancers. Applied rules
    // without a membership are left out.
    auto m = std::find_if(memberships.begin(), memberships.end(), [&](const kovra::node::BackendHostLbMembership& m) {
      return m.lb_id() == rule.lb_id() && m.nic_id() == rule.nic_id();
    });
    if (m == memberships.end()) continue;
    // Addresses and VNI come from the applied rule, weight and network from the membership.
    out.push_back({m->lb_id(), m->nic_id(), m->network_id(), rule.lb_ip(), rule.backend_ip(), rule.lb_nat_vni(),
                   m->weight(), m->is_ipv6(), 0});
  }
  return out;
}

void apply_health_entries(std::vector<LbTargetEntry>& targets, const kovra::net::GetLbBackendHealthResponse& health) {
  for (auto& t : targets) {
    auto e = std::find_if(health.entries().begin(), health.entries().end(), [&](const kovra::net::LbBackendHealth& h) {
      return h.lb_id() == t.lb_id && h.nic_id() == t.nic_id;
    });
    // A target the health reply does not mention keeps the status it had.
    if (e == health.entries().end()) continue;
    // Values other than 1 and 2 become 0. Testing before the cast matters: 257 would otherwise be
    // cut down to 1.
    t.status = e->status() == 1 || e->status() == 2 ? static_cast<uint8_t>(e->status()) : 0;
  }
}

// Removes targets whose VM or pod is not live, with a grace period for short outages. The liveness
// map carries the time each vNIC was last seen live from one call to the next, so the caller must
// keep passing the same map.
void gate_lb_targets_by_liveness(const kovra::node::NodeAssignment& slice, ObservedState& observed,
                                 TargetLiveness& liveness, std::chrono::steady_clock::time_point now) {
  auto& targets = observed.lb_targets;
  if (targets.empty()) return;
  const auto live = live_nics(slice, observed);
  for (const auto& t : targets) {
    // Stamped before the removal below, which measures the grace period from this time.
    if (live.contains(t.nic_id)) liveness[t.nic_id] = now;
  }
  std::erase_if(targets, [&](const LbTargetEntry& t) {
    if (live.contains(t.nic_id)) return false;
    auto seen = liveness.find(t.nic_id);
    // A vNIC never seen live is dropped at once. One last seen at time t stays until just before t
    // + kTargetGrace and is gone at exactly that moment.
    return seen == liveness.end() || (seen->second <= now && now - seen->second >= kTargetGrace);
  });
  std::set<std::string_view> kept;
  for (const auto& t : targets) kept.insert(t.nic_id);
  // Forgets vNICs without a remaining target, which keeps the map from growing; one that returns
  // must be seen live again to earn a grace period.
  std::erase_if(liveness, [&](const auto& entry) { return !kept.contains(entry.first); });
}

}  // namespace kovra::node_agent
