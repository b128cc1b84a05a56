// The network daemon's steps of the pass: networks, vNICs, and the pushes and polls of
// security groups, edge routing, load balancers, endpoint backends and NAT gateways, the
// load-balancer liveness gate and the collection of unwanted vNICs.
//
// Every push carries the complete desired list of its kind, also when it is empty or
// unchanged; the daemon fills in the VNIs (sent as 0) and the pass reads them back from
// the `applied` answers. Only the networks step and vNIC collection are hard; every other
// failure is a warning and leaves that step's observation empty.
#include <chrono>
#include <map>
#include <set>

#include "kovra/node_agent/reconcile/lb.h"
#include "kovra/node_agent/reconcile/nics.h"
#include "kovra/node_agent/reconcile/security.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

namespace ns = kovra::net::net_service;
constexpr std::string_view kTarget = "kovra_node::reconcile";

template <typename T>
uint64_t count(const google::protobuf::RepeatedPtrField<T>& list) {
  return static_cast<uint64_t>(list.size());
}

// By key, a later entry replacing an earlier one.
template <typename T, typename Key>
std::map<std::string, const T*> index_by(const google::protobuf::RepeatedPtrField<T>& list, Key key) {
  // The map holds pointers into the list, so it is valid only while the list lives and is not
  // changed.
  std::map<std::string, const T*> out;
  for (const auto& item : list) out[key(item)] = &item;
  return out;
}

std::map<std::string, const kovra::node::DhcpRaMeta*> dhcp_by_nic(const kovra::node::NodeAssignment& slice) {
  return index_by(slice.dhcp_ra_meta(), [](const kovra::node::DhcpRaMeta& m) { return m.nic_id(); });
}

// The datapath status of every frontend, empty when the poll failed.
std::vector<kovra::node::LbDatapathObserved> poll_lb_datapath_status(const Pass& pass) {
  auto status = net_call(pass, ns::get_lb_datapath_status, kovra::net::GetLbDatapathStatusRequest());
  if (!status) {
    kovra::tracing::warn(kTarget, "LB datapath status poll failed; leaving status unchanged",
                         {{"error", status_text(status.error())}});
    return {};
  }
  std::vector<kovra::node::LbDatapathObserved> out;
  out.reserve(static_cast<size_t>(status->frontends_size()));
  for (const auto& f : status->frontends()) {
    auto& d = out.emplace_back();
    d.set_lb_id(f.lb_id());
    d.set_is_ipv6(f.is_ipv6());
    d.set_state(f.state());
    d.set_table_m(f.table_m());
    d.set_generation(f.generation());
    d.set_backends(f.backends());
    d.set_needed(f.needed());
    d.set_free(f.free());
    d.set_error(f.error());
    // The two maglev figures belong to the whole answer, not to one frontend, so each entry
    // repeats them and an answer without frontends reports neither.
    d.set_maglev_used(status->maglev_used());
    d.set_maglev_capacity(status->maglev_capacity());
  }
  return out;
}

}  // namespace

// Stops at the first network that fails; the ones after it are not touched and the error ends the
// whole pass. It has to run before the vNICs, whose create request names a network id.
std::expected<void, NodeError> level_networks(Pass& pass) {
  for (const auto& network : pass.in.slice.networks()) {
    if (auto levelled = ensure_network(pass, network); !levelled) return std::unexpected(levelled.error());
  }
  return {};
}

// Fills two results for each vNIC that is ensured: the attachment table, which the pod step reads,
// and the observation. A vNIC that fails is in neither, so a pod that needs it is held back from
// starting in this pass.
void level_nics(Pass& pass) {
  const auto& slice = pass.in.slice;
  const auto dhcp = dhcp_by_nic(slice);
  // The suffixes of all desired vNICs are gathered before the first one is ensured. Eviction
  // inside ensure_nic consults them, and with a partly filled set it could delete a sibling that
  // comes later in the list.
  std::set<std::string, std::less<>> suffixes;
  for (const auto& vnic : slice.vnics()) suffixes.emplace(strip_prefix(vnic.id()));
  for (const auto& vnic : slice.vnics()) {
    const auto started = std::chrono::steady_clock::now();
    auto meta = dhcp.find(vnic.id());
    auto nic = ensure_nic(pass, vnic, suffixes, meta != dhcp.end() ? meta->second : nullptr);
    if (!nic) {
      kovra::tracing::warn(kTarget, "vNIC ensure failed; continuing (siblings unaffected)",
                           {{"nic_id", vnic.id()}, {"error", nic.error().message()}});
      continue;
    }
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    kovra::tracing::debug(kTarget, "nic-ensure-timing", {{"nic_id", vnic.id()}, {"ensure_ms", took.count()}});
    // Keyed by the full id with its prefix, as pod specs name their vNICs; the stripped suffix
    // serves only the eviction check.
    pass.tables.attached_nics[vnic.id()] = NicAttachment{nic->socket_path(), nic->mac_address()};
    pass.observed.nics.push_back({vnic.id(), nic->socket_path(), nic->vni()});
  }
}

// Compiles one combined list from the vNICs, the groups by id and the DHCP entries by vNIC. The
// maps point into the slice, so they must not outlive it.
void push_security_groups(Pass& pass) {
  const auto& slice = pass.in.slice;
  const auto groups = index_by(slice.security_groups(), [](const kovra::node::SecurityGroupSpec& g) { return g.id(); });
  kovra::net::SetNicSecurityGroupsRequest req;
  *req.mutable_nics() = compile_nic_security(slice.vnics(), groups, dhcp_by_nic(slice));
  if (auto pushed = net_call(pass, ns::set_nic_security_groups, req); !pushed) {
    kovra::tracing::warn(kTarget, "security-group push failed; continuing",
                         {{"error", NodeError::rpc(pushed.error()).message()}});
  }
}

void push_border_gateway(Pass& pass) {
  // Without a border router in the slice no request is built and no default route is observed.
  if (!pass.in.slice.has_border_router()) return;
  kovra::net::SetupBorderGatewayRequest req;
  req.set_enable(true);
  *req.mutable_pool_prefixes() = pass.in.slice.border_router().pool_prefixes();
  auto gateway = net_call(pass, ns::setup_border_gateway, req);
  if (!gateway) {
    kovra::tracing::warn(kTarget, "border gateway setup failed; continuing", {{"error", status_text(gateway.error())}});
    return;
  }
  // A gateway VNI of zero counts as no gateway yet, so no route is recorded for it.
  if (gateway->gateway_vni() == 0) return;
  // The default routes of both address families lead to the same gateway VNI. publish_edge
  // compares and publishes them later in the pass.
  pass.observed.routes.push_back({"0.0.0.0/0", gateway->gateway_vni()});
  pass.observed.routes.push_back({"::/0", gateway->gateway_vni()});
}

// Only the failure of this push is looked at; it adds nothing to the observation.
void push_external_routes(Pass& pass) {
  kovra::net::SetExternalRoutesRequest req;
  for (const auto& p : pass.in.slice.external_prefixes()) {
    auto* r = req.add_routes();
    r->set_prefix(p.prefix());
    r->set_table(p.table());
    r->set_anchor(p.anchor());
    r->set_gre_device(p.gre_device());
    r->set_gre_local(p.gre_local());
    r->set_gre_remote(p.gre_remote());
    r->set_gre_local_cidr(p.gre_local_cidr());
    r->set_gre_peer(p.gre_peer());
    *r->mutable_relay_via() = p.relay_via();
  }
  if (auto pushed = net_call(pass, ns::set_external_routes, req); !pushed) {
    kovra::tracing::warn(kTarget, "external-route push failed; continuing", {{"error", status_text(pushed.error())}});
  }
}

void push_floating_ips(Pass& pass) {
  const auto& rules = pass.in.slice.floating_ips();
  kovra::net::SetFloatingIpsRequest req;
  for (const auto& f : rules) {
    auto* r = req.add_rules();
    r->set_nic_id(f.nic_id());
    r->set_public_ipv4(f.public_ipv4());
    r->set_private_ipv4(f.private_ipv4());
    // The VNI held by the slice is passed on here, whereas push_nat_gateways sends zero. What gets
    // observed is the VNI of the answer in both cases.
    r->set_nat_vni(f.nat_vni());
  }
  auto applied = net_call(pass, ns::set_floating_ips, req);
  if (!applied) {
    kovra::tracing::warn(kTarget, "VIP push failed; continuing",
                         {{"error", NodeError::rpc(applied.error()).message()}, {"count", count(rules)}});
    return;
  }
  for (const auto& a : applied->applied()) {
    // A rule answered without a VNI is left out of the observation, so the observed list can be
    // shorter than the pushed one.
    if (a.nat_vni() == 0) continue;
    auto& seen = pass.observed.floating_ips.emplace_back();
    seen.set_nic_id(a.nic_id());
    seen.set_public_ipv4(a.public_ipv4());
    seen.set_nat_vni(a.nat_vni());
  }
}

// Works in three stages: push the rules, build targets by joining the memberships with the
// daemon's answer, then overlay the polled health. A failed push ends it before the second stage
// and leaves the observed targets empty.
void push_lb_members(Pass& pass) {
  const auto& memberships = pass.in.slice.backend_lb_memberships();
  kovra::net::SetLbBackendMembersRequest req;
  for (const auto& m : memberships) *req.add_members() = lb_member_rule(m);
  auto applied = net_call(pass, ns::set_lb_backend_members, req);
  if (!applied) {
    kovra::tracing::warn(kTarget, "LB backend push failed; continuing",
                         {{"error", NodeError::rpc(applied.error()).message()}, {"count", count(memberships)}});
    return;
  }
  auto targets = lb_targets(memberships, applied->applied());
  // With no targets there is nothing to overlay, so the health poll is saved.
  if (!targets.empty()) {
    auto health = net_call(pass, ns::get_lb_backend_health, kovra::net::GetLbBackendHealthRequest());
    if (health) {
      apply_health_entries(targets, *health);
    } else {
      // A failed poll does not drop the targets: they are still reported below, with the health
      // that lb_targets gave them.
      kovra::tracing::warn(kTarget, "LB health poll failed; treating targets as unknown",
                           {{"error", status_text(health.error())}});
    }
  }
  pass.observed.lb_targets = std::move(targets);
}

void push_lb_frontends(Pass& pass) {
  const auto& lbs = pass.in.slice.sdn_load_balancers();
  kovra::net::SetLbFrontendsRequest req;
  // All load balancers append to one shared list, because the request replaces the complete set.
  // The count in the warning below is of load balancers, not of frontend rules.
  for (const auto& lb : lbs) append_lb_frontend_rules(lb, *req.mutable_frontends());
  if (auto pushed = net_call(pass, ns::set_lb_frontends, req); !pushed) {
    kovra::tracing::warn(kTarget, "LB frontend push failed; continuing",
                         {{"error", NodeError::rpc(pushed.error()).message()}, {"count", count(lbs)}});
  }
}

// One rule is sent per backend in the slice. The answer is only checked for failure, so nothing is
// observed from this step.
void push_endpoint_backends(Pass& pass) {
  const auto& backends = pass.in.slice.endpoint_backends();
  kovra::net::SetEndpointBackendsRequest req;
  for (const auto& b : backends) *req.add_endpoints() = endpoint_backend_rule(b);
  if (auto pushed = net_call(pass, ns::set_endpoint_backends, req); !pushed) {
    kovra::tracing::warn(kTarget, "endpoint backend push failed; continuing",
                         {{"error", NodeError::rpc(pushed.error()).message()}, {"count", count(backends)}});
  }
}

// The pass calls this after the member and frontend pushes, so the poll is made once this pass's
// lists have been sent.
void poll_lb_datapath(Pass& pass) { pass.observed.lb_datapath = poll_lb_datapath_status(pass); }

void push_nat_gateways(Pass& pass) {
  const auto& gateways = pass.in.slice.nat_gateways();
  kovra::net::SetNatGatewaysRequest req;
  for (const auto& g : gateways) {
    auto* r = req.add_gateways();
    r->set_network_id(g.network_id());
    *r->mutable_public_ipv4() = g.public_ipv4();
    r->set_ipv4_subnet(g.ipv4_subnet());
    r->set_nat_vni(0);
  }
  auto applied = net_call(pass, ns::set_nat_gateways, req);
  if (!applied) {
    kovra::tracing::warn(kTarget, "NAT gateway push failed; continuing",
                         {{"error", NodeError::rpc(applied.error()).message()}, {"count", count(gateways)}});
    return;
  }
  for (const auto& a : applied->applied()) {
    // An entry needs both a VNI and at least one public address to be observed.
    if (a.nat_vni() == 0 || a.public_ipv4().empty()) continue;
    // The addresses are copied into strings of their own, since the answer is gone when this
    // function returns.
    pass.observed.nat_gateways.push_back(
        {a.network_id(), std::vector<std::string>(a.public_ipv4().begin(), a.public_ipv4().end()), a.nat_vni()});
  }
}

// Runs after the pod step, so the pods of this pass are already in the observation it receives.
// The liveness record comes from the loop and outlives the pass, which is how times carry over
// between passes.
void gate_lb_targets(Pass& pass) {
  gate_lb_targets_by_liveness(pass.in.slice, pass.observed, pass.in.target_liveness, pass.in.clock());
}

}  // namespace kovra::node_agent
