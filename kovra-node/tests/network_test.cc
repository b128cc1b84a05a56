// The network daemon's steps of the pass against the fake network daemon (FakeNet) and its
// call log, and the pure builders behind them: vNIC ids and reaping, security rule
// compilation, load-balancer rules and targets, and the liveness gate.
#include "kovra/node_agent/reconcile/lb.h"
#include "kovra/node_agent/reconcile/nics.h"
#include "kovra/node_agent/reconcile/security.h"
#include "kovra/node_agent/testing/fake_net.h"
#include "reconcile_fixture.h"

namespace kovra::node_agent::test {
namespace {

namespace ns = kovra::net::net_service;
using Calls = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using testing::FakeNet;

// These path strings are what FakeNet's call log stores as `method`, and they also pick the method
// to script through `fail`, `queue` and `clear`. kPushes is built from them, and objects at
// namespace scope in one file are initialised in order of definition, so the strings must stay
// above it.
const std::string kGetNetwork = ns::get_network.path;
const std::string kCreateNetwork = ns::create_network.path;
const std::string kUpdateNetwork = ns::update_network.path;
const std::string kGetNic = ns::get_nic.path;
const std::string kCreateNic = ns::create_nic.path;
const std::string kUpdateNic = ns::update_nic.path;
const std::string kAttachNic = ns::attach_nic.path;
const std::string kDeleteNic = ns::delete_nic.path;
const std::string kListNics = ns::list_nics.path;
const std::string kSecurity = ns::set_nic_security_groups.path;
const std::string kBorder = ns::setup_border_gateway.path;
const std::string kRoutes = ns::set_external_routes.path;
const std::string kFloating = ns::set_floating_ips.path;
const std::string kMembers = ns::set_lb_backend_members.path;
const std::string kHealth = ns::get_lb_backend_health.path;
const std::string kFrontends = ns::set_lb_frontends.path;
const std::string kEndpoints = ns::set_endpoint_backends.path;
const std::string kDatapath = ns::get_lb_datapath_status.path;
const std::string kNat = ns::set_nat_gateways.path;
// The pushes and polls every pass makes after its vNICs, without a border router or targets.
const Calls kPushes = {kSecurity, kRoutes, kFloating, kMembers, kFrontends, kEndpoints, kDatapath, kNat};

// The name is set to the id, so a test that compares a whole request has to expect the id in both
// fields. An empty MAC means the slice leaves the choice to the daemon.
kovra::node::VnicSpec vnic(const std::string& id, const std::string& network = "net-1", const std::string& mac = "") {
  kovra::node::VnicSpec v;
  v.set_id(id);
  v.set_name(id);
  v.set_network_id(network);
  v.set_mac_address(mac);
  return v;
}

// Direction and the port range 22-23 are fixed and non-zero, so CompilationTable can check that
// they reach every compiled entry. A test varies just what decides the compilation: protocol,
// prefix and source group.
kovra::node::SecurityRule rule(const std::string& protocol, const std::string& prefix, const std::string& source = "") {
  kovra::node::SecurityRule r;
  r.set_direction(1);
  r.set_protocol(protocol);
  r.set_port_min(22);
  r.set_port_max(23);
  r.set_remote_prefix(prefix);
  r.set_source_security_group(source);
  return r;
}

kovra::node::SecurityGroupSpec group(const std::string& id, std::vector<kovra::node::SecurityRule> rules) {
  kovra::node::SecurityGroupSpec g;
  g.set_id(id);
  for (auto& r : rules) *g.add_rules() = std::move(r);
  return g;
}

// Every health-check field gets a non-zero or non-empty value, so a field that a builder drops
// shows up when whole messages are compared. `is_ipv6` is not set here; a test that needs it sets
// it on the result.
kovra::node::BackendHostLbMembership membership(const std::string& lb, const std::string& nic, uint32_t weight = 1) {
  kovra::node::BackendHostLbMembership m;
  m.set_lb_id(lb);
  m.set_nic_id(nic);
  m.set_lb_type("l4");
  m.set_network_id("net-1");
  m.set_lb_ip("10.9.0.1");
  m.set_lb_port(80);
  m.set_backend_port(8080);
  m.set_backend_ip("10.0.0.5");
  m.set_weight(weight);
  m.set_hc_type("tcp");
  m.set_hc_port(8080);
  m.set_hc_interval_s(5);
  m.set_hc_timeout_s(2);
  m.set_hc_healthy_threshold(3);
  m.set_hc_unhealthy_threshold(4);
  m.set_hc_http_path("/h");
  m.set_hc_http_host("h.example");
  return m;
}

// Replaces the base fixture's daemons so that network calls reach `net_` while the other endpoints
// all point at `fake_`. The two call logs therefore stay apart: `take_calls` answers for `fake_`,
// `take_net_calls` for `net_`. A test either runs single steps on its own Pass or a whole pass
// through `reconcile_with_events`.
class NetworkSteps : public ReconcileTest {
 protected:
  NetworkSteps() {
    auto d = Daemons::connect(fake_.url(), fake_.url(), net_.url());
    EXPECT_TRUE(d);
    // The emplace discards the object the base fixture may have set up, so the storage node
    // endpoint has to be set on the new one afterwards.
    daemons_.emplace(std::move(*d));
    EXPECT_TRUE(daemons_->set_stor_node(fake_.url()));
    // net-1 exists before any test starts, which lets vNICs and load balancers refer to it without
    // a network step. Tests read the VNI the fake gave it from `network_vnis`.
    kovra::net::Network n;
    n.set_id("net-1");
    net_.add_network(n);
  }

  // The network daemon's calls since the last `take_net_calls`.
  Calls take_net_calls() {
    // The fake's log keeps growing and is never cut; `net_seen_` is the index of the first call
    // not yet returned. A caller that wants the calls of one step alone must first take, and may
    // discard, those of earlier steps.
    auto all = net_.daemon().calls();
    Calls out;
    for (; net_seen_ < all.size(); ++net_seen_) out.push_back(all[net_seen_].method);
    return out;
  }
  template <typename Req>
  std::vector<Req> net_requests(const std::string& method) {
    // Scans the whole log from the start of the test, regardless of what `take_net_calls` has
    // consumed, so index 0 is the first request ever sent to that method. `Req` must be the
    // request type of `method`, since the logged bytes are parsed as it without a check.
    std::vector<Req> out;
    for (const auto& c : net_.daemon().calls()) {
      if (c.method == method) out.emplace_back().ParseFromString(c.request);
    }
    return out;
  }

  // The vNIC step of a pass over `slice`.
  ObservedState nic_step(const kovra::node::NodeAssignment& slice, PassTables* tables = nullptr) {
    // Each call builds a new Pass, so nothing carries over between calls except what the fake
    // daemon holds. The tables are copied out because the Pass ends with this function. Just the
    // vNIC step runs: no pushes and no collection.
    auto in = inputs(slice);
    Pass pass(in);
    level_nics(pass);
    if (tables) *tables = pass.tables;
    return pass.observed;
  }

  FakeNet net_;
  size_t net_seen_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Pure builders.

TEST(NicIds, SuffixesAndReaping) {
  // The cut falls after the first dash alone: "a-b-c" gives "b-c", not "c". An id without a dash
  // is its own suffix, and one that ends in its first dash has the empty suffix.
  const std::pair<const char*, const char*> stripped[] = {
      {"a-123", "123"}, {"123", "123"}, {"a-b-c", "b-c"}, {"-x", "x"}, {"x-", ""}, {"", ""}};
  for (const auto& [id, suffix] : stripped) EXPECT_EQ(strip_prefix(id), suffix) << id;

  struct Case {
    std::vector<std::string> desired, listed, reaped;
  };
  // A listed vNIC survives when its suffix equals the suffix of some desired id, whatever its
  // prefix. In the first row the desired suffix is "123", so "b-123" stays while "b-456" and "456"
  // go. The empty suffix is compared like any other: desired "p-" protects "q-". With nothing
  // desired, every listed id is reaped, and the result keeps the order of the listing.
  const Case cases[] = {
      {{"a-123"}, {"a-123", "b-123", "b-456", "456"}, {"b-456", "456"}},
      {{"123"}, {"x-123", "y-124"}, {"y-124"}},
      {{}, {"b", "a-1"}, {"b", "a-1"}},
      {{"p-"}, {"q-", "q-r"}, {"q-r"}},
      {{"p-q"}, {"x-", "q"}, {"x-"}},
  };
  for (const auto& c : cases) {
    google::protobuf::RepeatedPtrField<kovra::node::VnicSpec> desired;
    for (const auto& id : c.desired) *desired.Add() = vnic(id);
    EXPECT_EQ(nics_to_reap(desired, c.listed), c.reaped);
  }
}

TEST(NicIds, CreationAddressDropsEveryTrailingSlash32) {
  struct Case {
    std::vector<std::string> addresses;
    std::string sent;
  };
  const Case cases[] = {{{"10.0.0.5/32", "10.0.0.6/32"}, "10.0.0.5"}, {{"10.0.0.5/24"}, "10.0.0.5/24"},
                        {{"10.0.0.5/32/32"}, "10.0.0.5"},             {{"10.0.0.5"}, "10.0.0.5"},
                        {{}, ""},                                     {{"10.0.0.5/320"}, "10.0.0.5/320"}};
  for (const auto& c : cases) {
    kovra::node::DhcpRaMeta meta;
    for (const auto& a : c.addresses) meta.add_ipv4_addresses(a);
    EXPECT_EQ(creation_ipv4(&meta), c.sent);
  }
  // A vNIC without metadata passes a null pointer here and gets the same empty answer as one whose
  // metadata lists no address.
  EXPECT_EQ(creation_ipv4(nullptr), "");
}

// (ip_version, remote_prefix, source_sg_id) of each compiled entry.
using Entry = std::tuple<uint32_t, std::string, std::string>;

// Reduces each compiled entry to the three fields the compilation decides, and checks on the way
// that the numeric `source_sg` stays 0: a source group travels by its string id in `source_sg_id`.
std::vector<Entry> entries(const CompiledRules& rules) {
  std::vector<Entry> out;
  for (const auto& r : rules) {
    EXPECT_EQ(r.source_sg(), 0u);
    out.emplace_back(r.ip_version(), r.remote_prefix(), r.source_sg_id());
  }
  return out;
}

TEST(SecurityRules, CompilationTable) {
  struct Case {
    kovra::node::SecurityRule rule;
    std::vector<Entry> compiled;
  };
  // An ICMP rule, in any letter case, becomes one entry per IP version when it has no prefix or a
  // blank one. The match is on the whole word, so "icmpv6" and "icmp " compile like any other
  // protocol, to one entry of version 0. With a prefix there is one entry whose version follows
  // the text: an IPv6 prefix gives 6, and even "host" gives 4. Surrounding blanks do not affect
  // the choice, but the prefix is sent with them.
  const Case cases[] = {
      {rule("ICMP", ""), {{4, "", ""}, {6, "", ""}}},
      {rule("iCmP", "  "), {{4, "  ", ""}, {6, "  ", ""}}},
      {rule("icmp", "10.0.0.0/8"), {{4, "10.0.0.0/8", ""}}},
      {rule("icmp", "fd00::/64"), {{6, "fd00::/64", ""}}},
      {rule("icmpv6", ""), {{0, "", ""}}},
      {rule("icmp ", ""), {{0, "", ""}}},
      {rule("tcp", ""), {{0, "", ""}}},
      {rule("tcp", " \t"), {{0, " \t", ""}}},
      {rule("tcp", " fd00::/64 "), {{6, " fd00::/64 ", ""}}},
      {rule("tcp", "\u00a010.0.0.1"), {{4, "\u00a010.0.0.1", ""}}},
      {rule("tcp", "host"), {{4, "host", ""}}},
      // A source group drops the prefix.
      {rule("tcp", "10.0.0.0/8", "sg-web"), {{0, "", "sg-web"}}},
      {rule("ICMP", "fd00::/8", "sg-web"), {{4, "", "sg-web"}, {6, "", "sg-web"}}},
  };
  for (const auto& c : cases) {
    CompiledRules out;
    compile_group_rules(group("g", {c.rule}), out);
    EXPECT_EQ(entries(out), c.compiled) << c.rule.ShortDebugString();
    // Both halves of a rule split by IP version must carry the rest of the rule unchanged, and the
    // protocol keeps the spelling of the slice: "iCmP" is not normalised.
    for (const auto& r : out) {
      EXPECT_EQ(r.protocol(), c.rule.protocol());
      EXPECT_EQ(r.direction(), 1);
      EXPECT_EQ(r.port_min(), 22u);
      EXPECT_EQ(r.port_max(), 23u);
    }
  }
}

TEST(SecurityRules, PerVnicEntries) {
  auto web = group("sg-web", {rule("tcp", "10.0.0.0/8"), rule("icmp", "")});
  auto db = group("sg-db", {rule("tcp", "", "sg-web")});
  // The maps hold pointers to the specs and the metadata, so `web`, `db` and `meta` have to
  // outlive the compile call.
  std::map<std::string, const kovra::node::SecurityGroupSpec*> groups{{"sg-web", &web}, {"sg-db", &db}};
  kovra::node::DhcpRaMeta meta;
  meta.set_nic_id("nic-1");
  meta.add_ipv4_addresses("10.0.0.5/32");
  meta.add_ipv6_addresses("fd00::5/128");
  std::map<std::string, const kovra::node::DhcpRaMeta*> dhcp{{"nic-1", &meta}};

  google::protobuf::RepeatedPtrField<kovra::node::VnicSpec> vnics;
  auto* a = vnics.Add();
  *a = vnic("nic-1");
  // The list has an id with no group behind it and names sg-db twice, to show that neither case is
  // treated as an error.
  a->add_security_groups("sg-missing");
  a->add_security_groups("sg-db");
  a->add_security_groups("sg-web");
  a->add_security_groups("sg-db");
  *vnics.Add() = vnic("nic-2");
  auto out = compile_nic_security(vnics, groups, dhcp);
  ASSERT_EQ(out.size(), 2);
  EXPECT_EQ(out[0].nic_id(), "nic-1");
  // The entries follow the vNIC's own list: sg-missing adds none, sg-db one, sg-web three (one for
  // the TCP prefix, two for ICMP without a prefix), and the second sg-db its one again. That makes
  // five, with the duplicate kept.
  EXPECT_EQ(entries(out[0].rules()),
            (std::vector<Entry>{{0, "", "sg-web"}, {4, "10.0.0.0/8", ""}, {4, "", ""}, {6, "", ""}, {0, "", "sg-web"}}));
  // The ids are passed on just as listed, including the unknown and the repeated one, although the
  // rules skip the unknown group.
  EXPECT_EQ(std::vector<std::string>(out[0].security_groups().begin(), out[0].security_groups().end()),
            (std::vector<std::string>{"sg-missing", "sg-db", "sg-web", "sg-db"}));
  EXPECT_EQ(std::vector<std::string>(out[0].addresses().begin(), out[0].addresses().end()),
            (std::vector<std::string>{"10.0.0.5/32", "fd00::5/128"}));
  // A vNIC with no groups and no metadata still gets its own element, empty apart from its id. The
  // two sizes checked here follow from that.
  EXPECT_EQ(out[1].rules_size(), 0);
  EXPECT_EQ(out[1].addresses_size(), 0);
}

TEST(SecurityRules, EndpointBackendRule) {
  kovra::node::EndpointBackend b;
  b.set_endpoint_id("ep-1");
  b.set_nic_id("nic-1");
  b.set_vip("10.96.0.1");
  b.set_vip_port(443);
  b.set_backend_ip("10.0.0.5");
  b.set_backend_port(8443);
  b.set_consumer_network_id("net-2");
  b.set_is_ipv6(false);
  *b.add_security_groups() = group("g1", {rule("tcp", "", "sg-1"), rule("icmp", "", "sg-1"), rule("tcp", "10.0.0.0/8")});
  *b.add_security_groups() = group("g2", {rule("udp", "", "sg-2"), rule("udp", "", "sg-1")});
  auto r = endpoint_backend_rule(b);
  // `b` has no SNAT address at this point, so the default is filled in. `nat_vni` is sent as 0.
  EXPECT_EQ(r.snat_ip(), "169.254.0.2");
  EXPECT_EQ(r.nat_vni(), 0u);
  EXPECT_EQ(r.vip(), "10.96.0.1");
  EXPECT_EQ(r.vip_port(), 443u);
  EXPECT_EQ(r.backend_port(), 8443u);
  EXPECT_EQ(r.consumer_network_id(), "net-2");
  // The rules of both groups are joined in order, through the same compilation as for a vNIC: g1
  // gives 1 + 2 + 1 entries because its ICMP rule splits by IP version, and g2 gives 2.
  EXPECT_EQ(entries(r.vip_rules()), (std::vector<Entry>{{0, "", "sg-1"},
                                                        {4, "", "sg-1"},
                                                        {6, "", "sg-1"},
                                                        {4, "10.0.0.0/8", ""},
                                                        {0, "", "sg-2"},
                                                        {0, "", "sg-1"}}));
  // The referenced groups are a set in order of first appearance. sg-1 occurs in three source
  // rules across both groups but is listed once, and the prefix rule adds nothing.
  EXPECT_EQ(std::vector<std::string>(r.referenced_sg_ids().begin(), r.referenced_sg_ids().end()),
            (std::vector<std::string>{"sg-1", "sg-2"}));

  // A single blank is not an empty string, so it is passed on rather than replaced: the default
  // depends on emptiness and the value is not trimmed.
  b.set_snat_ip(" ");
  b.clear_security_groups();
  r = endpoint_backend_rule(b);
  EXPECT_EQ(r.snat_ip(), " ");
  EXPECT_EQ(r.vip_rules_size(), 0);
  EXPECT_EQ(r.referenced_sg_ids_size(), 0);
}

TEST(LoadBalancers, MemberAndFrontendRules) {
  auto m = membership("lb-1", "nic-1", 7);
  m.set_is_ipv6(true);
  auto r = lb_member_rule(m);
  // The VNI is not known on this side; the daemon fills it in and its answer carries the member
  // back, which is what `lb_targets` reads.
  EXPECT_EQ(r.lb_nat_vni(), 0u);
  EXPECT_EQ(r.weight(), 7u);
  EXPECT_TRUE(r.is_ipv6());
  EXPECT_EQ(r.network_id(), "net-1");
  EXPECT_EQ(r.hc_unhealthy_threshold(), 4u);
  EXPECT_EQ(r.hc_http_host(), "h.example");
  // Every field of the same name is carried; the type has no field in the rule.
  kovra::net::LbBackendMemberRule expected;
  // Building the expected rule from JSON and comparing the serialised bytes covers every field at
  // once: one dropped, altered or set in addition makes the bytes differ, which a list of single
  // checks could miss.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"lbId":"lb-1","nicId":"nic-1","lbIp":"10.9.0.1","backendIp":"10.0.0.5","lbPort":80,
                      "backendPort":8080,"hcType":"tcp","hcPort":8080,"hcIntervalS":5,"hcTimeoutS":2,
                      "hcHealthyThreshold":3,"hcUnhealthyThreshold":4,"hcHttpPath":"/h","hcHttpHost":"h.example",
                      "networkId":"net-1","weight":7,"isIpv6":true})",
                  &expected)
                  .ok());
  EXPECT_EQ(r.SerializeAsString(), expected.SerializeAsString());

  kovra::node::SdnNodeLoadBalancer lb;
  lb.set_lb_id("lb-1");
  lb.set_lb_type("l4");
  lb.set_network_id("net-1");
  auto frontend = [&](const char* address, bool v6, bool pub) {
    auto* f = lb.add_frontends();
    f->set_address(address);
    f->set_prefix_len(v6 ? 128 : 32);
    f->set_is_ipv6(v6);
    f->set_public_(pub);
  };
  google::protobuf::RepeatedPtrField<kovra::net::LbFrontendRule> rules;
  // The listener on port 80 is added before any frontend exists, so the empty result below is due
  // to the missing frontends and not to missing listeners.
  lb.add_listeners()->set_port(80);
  append_lb_frontend_rules(lb, rules);
  EXPECT_EQ(rules.size(), 0);  // no frontends: no rule, even with listeners
  frontend("10.0.0.1", false, true);
  frontend("fd00::1", true, false);
  frontend("10.0.0.2", false, false);
  auto* l = lb.add_listeners();
  l->set_port(443);
  l->set_proto(6);
  append_lb_frontend_rules(lb, rules);
  // Three frontends become two rules, one per IP version with IPv4 first, although the IPv6
  // address was added between the two IPv4 ones.
  ASSERT_EQ(rules.size(), 2);
  EXPECT_FALSE(rules[0].is_ipv6());
  EXPECT_EQ(std::vector<std::string>(rules[0].frontend_addresses().begin(), rules[0].frontend_addresses().end()),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(std::vector<bool>(rules[0].frontend_public().begin(), rules[0].frontend_public().end()),
            (std::vector<bool>{true, false}));
  EXPECT_TRUE(rules[1].is_ipv6());
  EXPECT_EQ(rules[1].frontend_addresses_size(), 1);
  // Both rules repeat the balancer's full listener list, ports 80 and 443, since a listener is not
  // tied to an IP version. The VNI stays 0 and no backends are listed.
  for (const auto& rule : rules) {
    EXPECT_EQ(rule.lb_id(), "lb-1");
    EXPECT_EQ(rule.lb_type(), "l4");
    EXPECT_EQ(rule.lb_vni(), 0u);
    EXPECT_EQ(rule.backends_size(), 0);
    ASSERT_EQ(rule.ports_size(), 2);
    EXPECT_EQ(rule.ports(1).port(), 443u);
    EXPECT_EQ(rule.ports(1).proto(), 6u);
    EXPECT_EQ(rule.network_id(), "net-1");
  }
}

TEST(LoadBalancers, TargetsFromTheAppliedMembersAndTheirHealth) {
  google::protobuf::RepeatedPtrField<kovra::node::BackendHostLbMembership> memberships;
  *memberships.Add() = membership("lb-1", "nic-1", 5);
  *memberships.Add() = membership("lb-1", "nic-1", 9);  // same pair: the first decides
  *memberships.Add() = membership("lb-1", "nic-2");
  *memberships.Add() = membership("lb-2", "nic-3");
  google::protobuf::RepeatedPtrField<kovra::net::LbBackendMemberRule> applied;
  auto add = [&](const char* lb, const char* nic, uint32_t vni) {
    auto* r = applied.Add();
    r->set_lb_id(lb);
    r->set_nic_id(nic);
    r->set_lb_ip("10.9.9.9");
    r->set_backend_ip("10.0.0.9");
    r->set_lb_nat_vni(vni);
  };
  add("lb-2", "nic-3", 12);
  add("lb-1", "nic-1", 11);
  add("lb-1", "nic-2", 0);     // not in place
  add("lb-9", "nic-1", 11);    // no such membership
  add("lb-1", "NIC-2", 11);    // byte equality
  add("lb-1", "nic-1", 13);
  auto targets = lb_targets(memberships, applied);
  // Of the six applied members three drop out: the one with VNI 0, the one of lb-9 and the one
  // spelled "NIC-2". The applied list is not freed of duplicates, so lb-1/nic-1 appears twice,
  // with VNI 11 and VNI 13.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], (LbTargetEntry{"lb-2", "nic-3", "net-1", "10.9.9.9", "10.0.0.9", 12, 1, false, 0}));
  // The weight is 5, from the first of the two memberships with this pair, not 9 from the second.
  EXPECT_EQ(targets[1], (LbTargetEntry{"lb-1", "nic-1", "net-1", "10.9.9.9", "10.0.0.9", 11, 5, false, 0}));
  EXPECT_EQ(targets[2].lb_nat_vni, 13u);

  kovra::net::GetLbBackendHealthResponse health;
  auto entry = [&](const char* lb, const char* nic, uint32_t status) {
    auto* e = health.add_entries();
    e->set_lb_id(lb);
    e->set_nic_id(nic);
    e->set_status(status);
  };
  entry("lb-2", "nic-3", 7);
  entry("lb-1", "nic-1", 2);
  entry("lb-1", "nic-1", 1);  // the first entry for a target decides
  entry("lb-5", "nic-5", 1);  // matches no target
  apply_health_entries(targets, health);
  // Status 7 was reported for this target, yet it stays at 0: a number outside the known ones is
  // not passed through.
  EXPECT_EQ(targets[0].status, 0);
  EXPECT_EQ(targets[1].status, 2);
  // Both targets with the pair lb-1/nic-1 receive the same status, since health is matched on the
  // pair and not on the VNI.
  EXPECT_EQ(targets[2].status, 2);
}

// ---------------------------------------------------------------------------------------------
// The liveness gate.

class LivenessGate : public ::testing::Test {
 protected:
  // The slice ties vNICs to workloads: nic-vm to vm-1, nic-pod to pod-1. The gate finds the owner
  // of a target through these lists, so a target on a vNIC that no workload here names has no
  // owner.
  LivenessGate() {
    auto vm = vm_spec("vm-1", true);
    vm.add_vnics("nic-vm");
    *slice_.add_vms() = vm;
    auto* pod = slice_.add_pods();
    pod->set_id("pod-1");
    pod->add_vnics("nic-pod");
    auto* init = pod->add_containers();
    init->set_id("init");
    init->set_init(true);
    pod->add_containers()->set_id("main");
  }

  void target(const std::string& nic) { observed_.lb_targets.push_back({"lb-1", nic, "net-1", "", "", 5, 1, false, 1}); }
  // The observed pod: state 3 and the containers (id, state, exit code or -1 for none).
  void pod_seen(int32_t state, std::vector<std::tuple<std::string, int32_t, int32_t>> containers) {
    // An exit code of -1 leaves the field unset, which is not the same as an exit code of 0: an
    // init container without a recorded code does not count as done.
    auto& p = observed_.pods.emplace_back();
    p.set_pod_id("pod-1");
    p.set_state(state);
    for (const auto& [id, s, exit] : containers) {
      auto* c = p.add_containers();
      c->set_container_id(id);
      c->set_state(s);
      if (exit >= 0) c->set_exit_code(exit);
    }
  }
  std::vector<std::string> gate(Clock::time_point now) {
    // The gate changes both of its state arguments: it erases targets from `observed_` and writes
    // or removes stamps in `liveness_`. A target dropped by one call is gone for the next, so a
    // test that wants to check it again must add it with `target` first.
    gate_lb_targets_by_liveness(slice_, observed_, liveness_, now);
    std::vector<std::string> kept;
    for (const auto& t : observed_.lb_targets) kept.push_back(t.nic_id);
    return kept;
  }

  kovra::node::NodeAssignment slice_;
  ObservedState observed_;
  TargetLiveness liveness_;
  // A fixed instant instead of the real clock makes the ages exact, so 14,999 ms and 15,000 ms can
  // be told apart.
  Clock::time_point t0_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(LivenessGate, AVmTargetStaysFifteenSecondsAfterItsLastLivePass) {
  using std::chrono::milliseconds;
  observed_.vms.push_back({"vm-1", 0, true, false});
  target("nic-vm");
  target("nic-none");
  // nic-none belongs to no workload of the slice, so it is dropped at once. It gets no grace
  // period because it never had a stamp, and none is written for it.
  EXPECT_EQ(gate(t0_), (std::vector<std::string>{"nic-vm"}));
  EXPECT_EQ(liveness_.size(), 1u);
  EXPECT_EQ(liveness_.at("nic-vm"), t0_);

  // Stopped: kept while the stamp is younger than 15 s.
  observed_.vms[0].running = false;
  // The previous call left one nic-vm target in the list. Adding one and erasing the first brings
  // the list back to a single target for each round.
  for (auto after : {milliseconds(10'000), milliseconds(14'900), milliseconds(14'999)}) {
    target("nic-vm");
    observed_.lb_targets.erase(observed_.lb_targets.begin());
    EXPECT_EQ(gate(t0_ + after), (std::vector<std::string>{"nic-vm"})) << after.count();
    EXPECT_EQ(liveness_.at("nic-vm"), t0_);  // not refreshed
  }
  // The limit itself is outside the grace period: at 14,999 ms the target was kept, at 15,000 ms
  // it goes. Its stamp is removed with it, so the map does not keep entries of targets that have
  // left.
  EXPECT_EQ(gate(t0_ + milliseconds(15'000)), std::vector<std::string>{});
  EXPECT_TRUE(liveness_.empty());

  // A stamp later than now keeps the target; no targets changes nothing.
  liveness_["nic-vm"] = t0_ + std::chrono::hours(1);
  target("nic-vm");
  // The VM is still stopped here, so the target survives through its stamp alone. The age comes
  // out negative, which counts as younger than 15 s.
  EXPECT_EQ(gate(t0_), (std::vector<std::string>{"nic-vm"}));
  observed_.lb_targets.clear();
  liveness_["stale"] = t0_;
  // With an empty target list the gate leaves the map untouched: "stale" is five hours old and
  // still stays next to nic-vm, which gives the two entries below.
  gate(t0_ + std::chrono::hours(5));
  EXPECT_EQ(liveness_.size(), 2u);
}

TEST_F(LivenessGate, PodsAreLiveOnlyWithInitDoneAndAMainContainerRunning) {
  struct Case {
    int32_t pod_state;
    std::vector<std::tuple<std::string, int32_t, int32_t>> containers;
    bool live;
  };
  // A pod is live when its own state is 3, every init container of the slice is in state 3 with
  // exit code 0, and a main container is in state 2. Reported containers are matched by id, so
  // their order is irrelevant and "extra", which the slice does not name, does no harm. A
  // container missing from the report counts as not done or not running.
  const Case cases[] = {
      {3, {{"init", 3, 0}, {"main", 2, -1}}, true},
      {3, {{"main", 2, -1}, {"init", 3, 0}, {"extra", 4, 1}}, true},
      {1, {{"init", 3, 0}, {"main", 2, -1}}, false},
      {3, {{"init", 2, -1}, {"main", 2, -1}}, false},
      {3, {{"init", 3, 1}, {"main", 2, -1}}, false},
      {3, {{"init", 3, -1}, {"main", 2, -1}}, false},
      {3, {{"init", 3, 0}}, false},
      {3, {{"init", 3, 0}, {"main", 3, 0}}, false},
      {3, {}, false},
  };
  for (const auto& c : cases) {
    // Both the observation and the stamps are reset for each row. A stamp left by a live row would
    // keep the target of the next row through the 15 s grace period and hide that its pod is not
    // live.
    observed_ = {};
    liveness_.clear();
    pod_seen(c.pod_state, c.containers);
    target("nic-pod");
    EXPECT_EQ(gate(t0_).size(), c.live ? 1u : 0u);
    EXPECT_EQ(liveness_.contains("nic-pod"), c.live);
  }
  // A pod whose only container is an init container that exited 0 is not live.
  slice_.mutable_pods(0)->mutable_containers()->DeleteSubrange(1, 1);
  // `liveness_` needs no reset here: the last row of the table cleared it and, not being live,
  // wrote no stamp.
  observed_ = {};
  pod_seen(3, {{"init", 3, 0}});
  target("nic-pod");
  EXPECT_TRUE(gate(t0_).empty());
}

// ---------------------------------------------------------------------------------------------
// Networks.

TEST_F(NetworkSteps, NetworksAreCreatedOrTheirDnsCorrected) {
  // net-2 is held with the wanted DNS servers in reverse order, an NTP server and another name.
  // These three differences show what the step corrects, what it carries along and what it
  // ignores.
  kovra::net::Network known;
  known.set_id("net-2");
  known.set_name("other name");
  known.add_dns_servers("10.0.0.3");
  known.add_dns_servers("10.0.0.2");
  known.add_ntp_servers("10.0.0.123");
  net_.add_network(known);

  kovra::node::NodeAssignment slice;
  auto* fresh = slice.add_networks();
  fresh->set_id("net-3");
  fresh->set_name("three");
  fresh->set_ipv4_enabled(true);
  fresh->set_ipv4_subnet("10.3.0.0/24");
  fresh->set_ipv6_enabled(true);
  fresh->set_ipv6_prefix("fd03::/64");
  fresh->add_dns_servers("10.3.0.2");
  auto* reordered = slice.add_networks();
  reordered->set_id("net-2");
  reordered->set_name("two");
  reordered->add_dns_servers("10.0.0.2");
  reordered->add_dns_servers("10.0.0.3");
  auto in = inputs(slice);
  Pass pass(in);
  ASSERT_TRUE(level_networks(pass));
  // Networks are handled one after the other in slice order. net-3 is unknown and is created;
  // net-2 is found, and because the DNS lists are compared in order, the same two servers swapped
  // are enough for an update.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNetwork, kCreateNetwork, kGetNetwork, kUpdateNetwork}));
  auto create = net_requests<kovra::net::CreateNetworkRequest>(kCreateNetwork).at(0);
  EXPECT_EQ(create.id(), "net-3");
  EXPECT_EQ(create.name(), "three");
  EXPECT_TRUE(create.ipv4_enabled() && create.ipv6_enabled());
  EXPECT_EQ(create.ipv4_subnet(), "10.3.0.0/24");
  EXPECT_EQ(create.ipv6_prefix(), "fd03::/64");
  EXPECT_EQ(create.dns_servers_size(), 1);
  EXPECT_EQ(create.ntp_servers_size(), 0);
  EXPECT_FALSE(create.is_public());
  auto update = net_requests<kovra::net::UpdateNetworkRequest>(kUpdateNetwork).at(0);
  EXPECT_EQ(update.id(), "net-2");
  EXPECT_EQ(std::vector<std::string>(update.dns_servers().begin(), update.dns_servers().end()),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(std::vector<std::string>(update.ntp_servers().begin(), update.ntp_servers().end()),
            (std::vector<std::string>{"10.0.0.123"}));

  // Levelled now: one GetNetwork each; a differing name or subnet is left alone.
  ASSERT_TRUE(level_networks(pass));
  EXPECT_EQ(take_net_calls(), (Calls{kGetNetwork, kGetNetwork}));
  EXPECT_EQ(net_.state().networks.at("net-2").name(), "other name");
}

TEST_F(NetworkSteps, AFailingNetworkEndsThePassBeforeAnythingElse) {
  kovra::node::NodeAssignment slice;
  slice.add_networks()->set_id("net-1");
  slice.add_networks()->set_id("net-2");
  *slice.add_vnics() = vnic("nic-1");
  *slice.add_vms() = vm_spec("vm-1", false);
  // An answer set with `fail` stays in force until `clear`, unlike one set with `queue`, which is
  // used up by a single call.
  net_.daemon().fail(kGetNetwork, grpc::StatusCode::PERMISSION_DENIED, "no");
  auto result = reconcile_with_events(inputs(slice));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "daemon RPC failed: PermissionDenied: no");
  // One GetNetwork call and no more: net-2 is not even looked up after net-1 has failed. This
  // differs from the vNIC step, where a failure leaves the siblings running.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNetwork}));
  EXPECT_EQ(take_calls(), (Calls{kInfo}));  // no own-chunks push, no VM

  // Any failing create or update ends it too.
  net_.daemon().clear(kGetNetwork);
  net_.daemon().fail(kCreateNetwork, grpc::StatusCode::UNAVAILABLE, "busy");
  result = reconcile_with_events(inputs(slice));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "daemon RPC failed: Unavailable: busy");
  // net-1 exists from the fixture and needs just its lookup. net-2 is not known, so its lookup
  // leads to the create that fails.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNetwork, kGetNetwork, kCreateNetwork}));
}

// ---------------------------------------------------------------------------------------------
// vNICs.

TEST_F(NetworkSteps, NewVnicIsCreatedWithItsMetadataAndAttached) {
  kovra::node::NodeAssignment slice;
  auto v = vnic("nic-1", "net-1", "02:00:00:00:00:01");
  v.add_routed_ipv4_prefixes("10.8.0.0/24");
  v.add_routed_ipv6_prefixes("fd08::/64");
  *slice.add_vnics() = v;
  *slice.add_vnics() = vnic("nic-2");
  auto* meta = slice.add_dhcp_ra_meta();
  meta->set_nic_id("nic-1");
  meta->add_ipv4_addresses("10.0.0.5/32");
  meta->set_hostname("web-1");
  PassTables tables;
  auto observed = nic_step(slice, &tables);
  // Each vNIC goes through its whole sequence before the next one starts.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kCreateNic, kAttachNic, kGetNic, kCreateNic, kAttachNic}));
  auto creates = net_requests<kovra::net::CreateNicRequest>(kCreateNic);
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].id(), "nic-1");
  EXPECT_EQ(creates[0].network_id(), "net-1");
  EXPECT_EQ(creates[0].ipv4_address(), "10.0.0.5");
  EXPECT_EQ(creates[0].hostname(), "web-1");
  EXPECT_EQ(creates[0].routed_ipv6_prefixes(0), "fd08::/64");
  // Without metadata: neither address nor host name on the wire.
  kovra::net::CreateNicRequest bare;
  // Comparing the bytes catches more than reading the fields would: a field with explicit presence
  // that is set to an empty string still adds bytes, though its getter returns the same as for an
  // unset one.
  bare.set_network_id("net-1");
  bare.set_name("nic-2");
  bare.set_id("nic-2");
  EXPECT_EQ(creates[1].SerializeAsString(), bare.SerializeAsString());

  auto state = net_.state();
  ASSERT_EQ(state.nics.size(), 2u);
  EXPECT_EQ(state.nics.at("nic-1").state(), 2u);
  const uint32_t vni = state.network_vnis.at("net-1");
  ASSERT_EQ(observed.nics.size(), 2u);
  // The socket path and the VNI of the entry come from the daemon's answer, not from the slice,
  // which has neither.
  EXPECT_EQ(observed.nics[0], (NicEntry{"nic-1", state.nics.at("nic-1").socket_path(), vni}));
  EXPECT_EQ(tables.attached_nics.at("nic-1").mac_address, "02:00:00:00:00:01");
  // nic-2 has no MAC in the slice, so the table takes the address the daemon chose. A VM created
  // later in the pass gets its MAC from this table.
  EXPECT_EQ(tables.attached_nics.at("nic-2").mac_address, state.nics.at("nic-2").mac_address());

  // The next pass reuses them: Get, Update, Attach with the answered id.
  observed = nic_step(slice);
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kUpdateNic, kAttachNic, kGetNic, kUpdateNic, kAttachNic}));
  // The update repeats host name and routed prefixes on each pass, even when nothing has changed,
  // so a vNIC that already exists also follows changes in the slice.
  auto update = net_requests<kovra::net::UpdateNicRequest>(kUpdateNic).at(0);
  EXPECT_EQ(update.hostname(), "web-1");
  EXPECT_EQ(update.routed_ipv4_prefixes(0), "10.8.0.0/24");
  EXPECT_EQ(observed.nics.size(), 2u);
}

TEST_F(NetworkSteps, ReusedVnicIsAttachedEvenWhenItsUpdateFails) {
  kovra::net::Nic held;
  held.set_id("nic-1");
  held.set_network_id("net-1");
  held.set_socket_path("");  // an empty socket path is kept as it is
  held.set_vni(42);
  net_.add_nic(held);
  // The failure is permanent, so both updates below fail. A failed update alone is no failure of
  // the vNIC: the attach follows and the entry is reported.
  net_.daemon().fail(kUpdateNic, grpc::StatusCode::INTERNAL, "update broke");
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("nic-1");
  *slice.add_vnics() = vnic("nic-1");  // listed twice: both ensured, two entries
  PassTables tables;
  auto observed = nic_step(slice, &tables);
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kUpdateNic, kAttachNic, kGetNic, kUpdateNic, kAttachNic}));
  // The observed list has one entry per mention in the slice, while `attached_nics` is keyed by id
  // and ends up with one.
  EXPECT_EQ(observed.nics, (std::vector<NicEntry>{{"nic-1", "", 42}, {"nic-1", "", 42}}));
  EXPECT_EQ(tables.attached_nics.size(), 1u);
  EXPECT_EQ(net_.state().nics.at("nic-1").state(), 2u);
}

TEST_F(NetworkSteps, VnicStatusMatrix) {
  LogCapture log;
  // A retired vNIC holds the desired MAC (in another case), one with the same suffix the
  // desired IPv4 address.
  kovra::net::Nic retired;
  // The new vNIC is called new-xyz2 and not new-xyz because an equal suffix would protect old-xyz
  // from eviction. "xyz" is not the suffix of any desired vNIC, so it counts as retired.
  retired.set_id("old-xyz");
  retired.set_network_id("net-1");
  retired.set_mac_address("02:AA:00:00:00:01");
  net_.add_nic(retired);
  kovra::net::Nic same;
  // This one shares the suffix "abc" with the desired new-abc and may not be evicted, although it
  // holds the address new-abc needs.
  same.set_id("old-abc");
  same.set_network_id("net-1");
  same.set_ipv4_address("10.0.0.7");
  net_.add_nic(same);

  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("new-xyz2", "net-1", "02:aa:00:00:00:01");  // evicts old-xyz
  *slice.add_vnics() = vnic("new-abc");                                 // collides with old-abc
  auto* meta = slice.add_dhcp_ra_meta();
  meta->set_nic_id("new-abc");
  meta->add_ipv4_addresses("10.0.0.7/32");
  auto observed = nic_step(slice);
  // For new-xyz2 the first create answers AlreadyExists, the listing finds old-xyz with the same
  // MAC in other letter case, and after the delete the second create succeeds. For new-abc the
  // listing yields nothing to evict; the create is still tried once more, fails again, and there
  // is no attach.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kCreateNic, kListNics, kDeleteNic, kCreateNic, kAttachNic,  // new-xyz2
                                     kGetNic, kCreateNic, kListNics, kCreateNic}));                       // new-abc
  EXPECT_EQ(net_requests<kovra::net::DeleteNicRequest>(kDeleteNic).at(0).id(), "old-xyz");
  ASSERT_EQ(observed.nics.size(), 1u);
  EXPECT_EQ(observed.nics[0].nic_id, "new-xyz2");
  auto evicted = log.lines("evicting a stale vNIC holding a desired IP/MAC (retired id, not in slice)");
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_NE(evicted[0].find("old-xyz"), std::string::npos);
  auto failed = log.lines("vNIC ensure failed; continuing (siblings unaffected)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("new-abc"), std::string::npos);
  // The error logged is the daemon's own answer to the create, which names the holder of the
  // address.
  EXPECT_NE(failed[0].find("daemon RPC failed: AlreadyExists: IPv4 address 10.0.0.7 is held by vNIC old-abc"),
            std::string::npos);

  // Internal on create: delete, create once more.
  net_.daemon().queue(kCreateNic, status(grpc::StatusCode::INTERNAL, "half made"));
  kovra::node::NodeAssignment one;
  *one.add_vnics() = vnic("nic-i");
  EXPECT_EQ(nic_step(one).nics.size(), 1u);
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kCreateNic, kDeleteNic, kCreateNic, kAttachNic}));

  // Internal on attach twice: delete, create, attach once, then the vNIC fails.
  net_.daemon().queue(kAttachNic, status(grpc::StatusCode::INTERNAL, "busy 1"));
  // nic-i exists from the step above, so this run starts on the reuse path. The first queued
  // answer hits the attach after the update, the second the attach after recreation, and no third
  // attempt is made.
  net_.daemon().queue(kAttachNic, status(grpc::StatusCode::INTERNAL, "busy 2"));
  EXPECT_TRUE(nic_step(one).nics.empty());
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kUpdateNic, kAttachNic, kDeleteNic, kCreateNic, kAttachNic}));
  EXPECT_EQ(log.count("attach hit a busy resource on the reuse path; recreating the vNIC"), 1u);
  EXPECT_EQ(log.count("daemon RPC failed: Internal: busy 2"), 1u);

  // GetNic failing otherwise than NotFound: no create.
  net_.daemon().queue(kGetNic, status(grpc::StatusCode::UNAVAILABLE, "down"));
  // Any error but NotFound says nothing about whether the vNIC exists, so the step gives up on it
  // for this pass instead of creating it.
  EXPECT_TRUE(nic_step(one).nics.empty());
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic}));
}

TEST_F(NetworkSteps, EvictionKeepsTheSameSuffixAndDesiredSuffixes) {
  // Both existing vNICs hold the MAC that new-abc wants, and both must survive: old-abc because it
  // shares the suffix of new-abc itself, x-keep because the slice also wants y-keep.
  kovra::net::Nic same;
  same.set_id("old-abc");
  same.set_network_id("net-1");
  same.set_mac_address("02:00:00:00:00:AB");
  net_.add_nic(same);
  kovra::net::Nic wanted;
  wanted.set_id("x-keep");
  wanted.set_network_id("net-1");
  wanted.set_mac_address("02:00:00:00:00:ab");
  net_.add_nic(wanted);
  // The daemon answers AlreadyExists for whatever reason: only non-desired suffixes go.
  net_.daemon().fail(kCreateNic, grpc::StatusCode::ALREADY_EXISTS, "taken");
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("new-abc", "net-1", "02:00:00:00:00:ab");
  *slice.add_vnics() = vnic("y-keep", "net-1", "");
  auto observed = nic_step(slice);
  EXPECT_TRUE(observed.nics.empty());
  // y-keep brings neither address nor MAC, so no held vNIC can match it. The listing and the
  // second create are made all the same.
  EXPECT_EQ(take_net_calls(), (Calls{kGetNic, kCreateNic, kListNics, kCreateNic,    // new-abc: nothing to evict
                                     kGetNic, kCreateNic, kListNics, kCreateNic}));  // y-keep: no IP, no MAC
  EXPECT_EQ(net_.state().nics.size(), 2u);
}

TEST_F(NetworkSteps, UndecodableAnswerFailsOnlyItsVnic) {
  LogCapture log;
  MethodScript bad;
  bad.response = std::string("\x0a\x02\xff\xfe", 4);  // Nic.id, not UTF-8
  // The answer is queued once and is used up by the lookup of nic-1, so nic-2 gets a normal answer
  // in the same pass.
  net_.daemon().queue(kGetNic, bad);
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("nic-1");
  *slice.add_vnics() = vnic("nic-2");
  auto observed = nic_step(slice);
  ASSERT_EQ(observed.nics.size(), 1u);
  EXPECT_EQ(observed.nics[0].nic_id, "nic-2");
  auto failed = log.lines("vNIC ensure failed; continuing (siblings unaffected)");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("daemon RPC failed: Internal: failed to decode Protobuf message: Nic.id: invalid string "
                           "value: data is not UTF-8 encoded"),
            std::string::npos)
      << failed[0];

  // In the eviction's list: that vNIC fails the same way.
  MethodScript bad_list;
  bad_list.response = std::string("\x0a\x04\x0a\x02\xff\xfe", 6);
  net_.daemon().queue(kListNics, bad_list);
  // The listing happens only as part of an eviction, so the create has to answer AlreadyExists
  // first for the undecodable list to be read at all.
  net_.daemon().queue(kCreateNic, status(grpc::StatusCode::ALREADY_EXISTS, "taken"));
  kovra::node::NodeAssignment third;
  *third.add_vnics() = vnic("nic-3");
  EXPECT_TRUE(nic_step(third).nics.empty());
  // The logged error names the field of the list message, which shows that the listing failed and
  // not the create before it.
  EXPECT_EQ(log.count("ListNicsResponse.nics"), 1u);
}

TEST_F(NetworkSteps, VmIsCreatedOnlyWithItsVnicAttached) {
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("nic-1");
  auto vm = vm_spec("vm-1", true);
  vm.add_vnics("nic-1");
  *slice.add_vms() = vm;
  // The VM is unknown to its daemon, so the pass would create it as soon as nothing holds it back.
  fake_.script(kGetVm, status(grpc::StatusCode::NOT_FOUND, "VM vm-1 not found"));
  fake_.respond(kCreateVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  fake_.respond(kStartVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));

  // The attach fails for good: the VM waits.
  net_.daemon().fail(kAttachNic, grpc::StatusCode::INTERNAL, "busy");
  auto observed = reconcile_with_events(inputs(slice));
  ASSERT_TRUE(observed);
  // The pass as a whole succeeds although the vNIC failed; the VM is reported as not running.
  // Creating it now would mean a VM without the network device the slice asks for.
  EXPECT_EQ(observed->vms, (std::vector<VmEntry>{{"vm-1", 0, false, true}}));
  EXPECT_EQ(fake_.count(kCreateVm), 0u);

  net_.daemon().clear(kAttachNic);
  observed = reconcile_with_events(inputs(slice));
  ASSERT_TRUE(observed);
  ASSERT_EQ(fake_.count(kCreateVm), 1u);
  auto create = last_request<kovra::CreateVmRequest>(kCreateVm);
  ASSERT_EQ(create.config().nics_size(), 1);
  // Socket and MAC are those the network daemon holds for the vNIC. The slice gave no MAC, so this
  // also shows that the value passes from the vNIC step to the VM step.
  EXPECT_EQ(create.config().nics(0).vhost_socket(), net_.state().nics.at("nic-1").socket_path());
  EXPECT_EQ(create.config().nics(0).mac(), net_.state().nics.at("nic-1").mac_address());
}

TEST_F(NetworkSteps, CollectionDeletesUnwantedSuffixesAndAFailureEndsThePass) {
  // The desired suffix will be "123", which leaves three to delete: 456, b-456 and c-789. b-123 is
  // spared for its suffix although its id is not in the slice.
  for (const char* id : {"a-123", "b-123", "b-456", "456", "c-789"}) {
    kovra::net::Nic n;
    n.set_id(id);
    n.set_network_id("net-1");
    n.set_state(2);
    net_.add_nic(n);
  }
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("a-123");
  // The second of three deletions fails: the first is gone, the third still there.
  net_.daemon().queue(kDeleteNic, status(grpc::StatusCode::OK));
  // The two queued answers are used in order by the first two deletions. Once they are used up the
  // daemon behaves normally again, which the next pass relies on.
  net_.daemon().queue(kDeleteNic, status(grpc::StatusCode::UNAVAILABLE, "gone away"));
  auto result = reconcile_with_events(inputs(slice));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "daemon RPC failed: Unavailable: gone away");
  auto calls = take_net_calls();
  // The log ends with the second deletion: c-789 is not tried after b-456 has failed. Unlike a
  // vNIC that cannot be ensured, a failed deletion makes the whole pass fail.
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()), (Calls{kListNics, kDeleteNic, kDeleteNic}));
  auto deletes = net_requests<kovra::net::DeleteNicRequest>(kDeleteNic);
  EXPECT_EQ(deletes.at(0).id(), "456");
  EXPECT_EQ(deletes.at(1).id(), "b-456");

  // Nothing has to be remembered from the failed pass: the next one lists again and deletes what
  // is still unwanted.
  ASSERT_TRUE(reconcile_with_events(inputs(slice)));
  std::vector<std::string> left;
  for (const auto& [id, nic] : net_.state().nics) left.push_back(id);
  EXPECT_EQ(left, (std::vector<std::string>{"a-123", "b-123"}));

  // Garbage collection off: no listing.
  auto in = inputs(slice);
  in.gc = false;
  // Discards the calls of the earlier passes, so the count below covers just the pass without
  // collection.
  take_net_calls();
  ASSERT_TRUE(reconcile_with_events(in));
  auto off = take_net_calls();
  EXPECT_EQ(std::count(off.begin(), off.end(), kListNics), 0);
}

// ---------------------------------------------------------------------------------------------
// Pushes and polls, and the mid-pass publications.

TEST_F(NetworkSteps, AnEmptySliceSendsEveryPushInOrder) {
  kovra::node::NodeAssignment slice;
  ASSERT_TRUE(reconcile_with_events(inputs(slice)));
  // An empty slice does not skip the pushes; each list is sent empty. The health poll is absent
  // since there are no targets, and the listing for collection comes after every push.
  Calls expected = kPushes;
  expected.push_back(kListNics);
  EXPECT_EQ(take_net_calls(), expected);
  // Every push is an empty body, the border gateway is left alone.
  for (const auto& c : net_.daemon().calls()) EXPECT_EQ(c.request, "") << c.method;
}

TEST_F(NetworkSteps, SecurityGroupsArePushedForEveryVnicEvenOnesThatFailed) {
  kovra::node::NodeAssignment slice;
  auto a = vnic("nic-1");
  a.add_security_groups("sg-1");
  *slice.add_vnics() = a;
  *slice.add_vnics() = vnic("nic-bad", "no-such-net");
  *slice.add_security_groups() = group("sg-1", {rule("ICMP", "10.0.0.0/8")});
  auto in = inputs(slice);
  Pass pass(in);
  // nic-bad names a network that does not exist, so its creation fails here. The security push is
  // built from the slice and not from the vNICs that succeeded, which is why two are expected
  // below.
  level_nics(pass);
  push_security_groups(pass);
  auto pushed = net_.state().security;
  ASSERT_EQ(pushed.nics_size(), 2);
  // Groups are compiled into the rules of each vNIC, so the request's separate group list stays
  // empty.
  EXPECT_EQ(pushed.groups_size(), 0);
  ASSERT_EQ(pushed.nics(0).rules_size(), 1);
  EXPECT_EQ(pushed.nics(0).rules(0).ip_version(), 4u);
  EXPECT_EQ(pushed.nics(0).rules(0).protocol(), "ICMP");
  EXPECT_EQ(pushed.nics(1).nic_id(), "nic-bad");

  LogCapture log;
  net_.daemon().fail(kSecurity, grpc::StatusCode::UNAVAILABLE, "down");
  push_security_groups(pass);
  EXPECT_EQ(log.count("security-group push failed; continuing"), 1u);
  EXPECT_EQ(log.count("daemon RPC failed: Unavailable: down"), 1u);
}

TEST_F(NetworkSteps, EdgeRoutingRoutesAndFloatingIps) {
  kovra::node::NodeAssignment slice;
  // `in` refers to the slice and does not copy it: the changes made to `slice` further down are
  // seen by the later Pass objects built from the same `in`.
  auto in = inputs(slice);
  {
    // No border router: no call, no routes; routes and floating IPs still pushed, empty.
    Pass pass(in);
    push_border_gateway(pass);
    push_external_routes(pass);
    push_floating_ips(pass);
    EXPECT_TRUE(pass.observed.routes.empty());
    EXPECT_EQ(take_net_calls(), (Calls{kRoutes, kFloating}));
  }
  slice.mutable_border_router();  // present, no prefixes
  auto* p = slice.add_external_prefixes();
  p->set_prefix("198.51.100.0/24");
  p->set_table(100);
  p->set_anchor(true);
  p->set_gre_device("gre1");
  p->add_relay_via("10.0.0.1");
  kovra::net::Nic n;
  n.set_id("nic-1");
  n.set_vni(33);
  net_.add_nic(n);
  for (const char* nic : {"nic-1", "nic-unknown"}) {
    auto* f = slice.add_floating_ips();
    f->set_nic_id(nic);
    f->set_public_ipv4("203.0.113.7");
    f->set_private_ipv4("10.0.0.5");
  }
  // The gateway's VNI comes back in the daemon's answer to the border push and is the value both
  // default routes carry.
  net_.set_gateway_vni(7);
  Pass pass(in);
  push_border_gateway(pass);
  push_external_routes(pass);
  push_floating_ips(pass);
  EXPECT_EQ(take_net_calls(), (Calls{kBorder, kRoutes, kFloating}));
  // Both default routes are recorded even though the border router lists no prefixes; its presence
  // alone triggers the call.
  EXPECT_EQ(pass.observed.routes, (std::vector<RouteEntry>{{"0.0.0.0/0", 7}, {"::/0", 7}}));
  // Index 2 is the border call: the first block above made two calls, routes and floating IPs, at
  // 0 and 1.
  EXPECT_EQ(net_.daemon().calls()[2].request, std::string("\x08\x01", 2));  // enable only
  auto routes = net_.state().external_routes;
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].prefix(), "198.51.100.0/24");
  EXPECT_EQ(routes[0].table(), 100u);
  EXPECT_TRUE(routes[0].anchor());
  EXPECT_EQ(routes[0].relay_via(0), "10.0.0.1");
  // The floating IP whose vNIC the daemon does not know comes back with VNI 0: left out.
  ASSERT_EQ(pass.observed.floating_ips.size(), 1u);
  EXPECT_EQ(pass.observed.floating_ips[0].nic_id(), "nic-1");
  EXPECT_EQ(pass.observed.floating_ips[0].public_ipv4(), "203.0.113.7");
  // The slice has no VNI for a floating IP. 33 is the VNI of nic-1 in the fake, which answers with
  // the completed entry.
  EXPECT_EQ(pass.observed.floating_ips[0].nat_vni(), 33u);

  // A gateway VNI 0 records nothing; failures are warnings, each step on its own.
  LogCapture log;
  net_.set_gateway_vni(0);
  net_.daemon().fail(kRoutes, grpc::StatusCode::INTERNAL, "r");
  // The third entry makes the count in the warning differ from the two used before. The count is
  // the number pushed, including the one whose vNIC the daemon does not know.
  auto* third = slice.add_floating_ips();
  third->set_nic_id("nic-1");
  net_.daemon().fail(kFloating, grpc::StatusCode::UNAVAILABLE, "f");
  Pass failing(in);
  push_border_gateway(failing);
  push_external_routes(failing);
  push_floating_ips(failing);
  EXPECT_TRUE(failing.observed.routes.empty());
  EXPECT_TRUE(failing.observed.floating_ips.empty());
  auto routes_warn = log.lines("external-route push failed; continuing");
  ASSERT_EQ(routes_warn.size(), 1u);
  // This step logs the bare status text in quotes, without the "daemon RPC failed:" prefix that
  // the floating IP warning below has.
  EXPECT_NE(routes_warn[0].find("\"Internal: r\""), std::string::npos) << routes_warn[0];
  auto vip_warn = log.lines("VIP push failed; continuing");
  ASSERT_EQ(vip_warn.size(), 1u);
  EXPECT_NE(vip_warn[0].find("daemon RPC failed: Unavailable: f"), std::string::npos);
  EXPECT_NE(vip_warn[0].find("\"count\":3"), std::string::npos) << vip_warn[0];
}

TEST_F(NetworkSteps, LoadBalancerTargetsHealthAndFrontends) {
  kovra::node::NodeAssignment slice;
  *slice.add_backend_lb_memberships() = membership("lb-1", "nic-1");
  *slice.add_backend_lb_memberships() = membership("lb-1", "nic-2");
  auto* lb = slice.add_sdn_load_balancers();
  lb->set_lb_id("lb-1");
  lb->set_network_id("net-1");
  lb->add_frontends()->set_address("10.9.0.1");
  // The health answer covers nic-2 alone, so nic-1 shows what a target without an entry looks
  // like: it is kept, with status 0.
  kovra::net::GetLbBackendHealthResponse health;
  auto* e = health.add_entries();
  e->set_lb_id("lb-1");
  e->set_nic_id("nic-2");
  e->set_status(2);
  net_.set_health(health);
  auto in = inputs(slice);
  Pass pass(in);
  push_lb_members(pass);
  push_lb_frontends(pass);
  EXPECT_EQ(take_net_calls(), (Calls{kMembers, kHealth, kFrontends}));
  // The request goes out with VNI 0, as checked below, and the target carries the VNI the daemon
  // assigned. The targets are thus built from the answer to the push and not from what was sent.
  const uint32_t vni = net_.state().network_vnis.at("net-1");
  ASSERT_EQ(pass.observed.lb_targets.size(), 2u);
  EXPECT_EQ(pass.observed.lb_targets[0],
            (LbTargetEntry{"lb-1", "nic-1", "net-1", "10.9.0.1", "10.0.0.5", vni, 1, false, 0}));
  EXPECT_EQ(pass.observed.lb_targets[1].status, 2);
  ASSERT_EQ(net_.state().lb_frontends.size(), 1u);
  EXPECT_EQ(net_requests<kovra::net::SetLbBackendMembersRequest>(kMembers).at(0).members(0).lb_nat_vni(), 0u);

  // The health poll fails: targets reported unknown, the frontends still pushed.
  LogCapture log;
  net_.daemon().fail(kHealth, grpc::StatusCode::UNAVAILABLE, "h");
  Pass unknown(in);
  push_lb_members(unknown);
  push_lb_frontends(unknown);
  EXPECT_EQ(take_net_calls(), (Calls{kMembers, kHealth, kFrontends}));
  ASSERT_EQ(unknown.observed.lb_targets.size(), 2u);
  // nic-2 had status 2 in the previous pass. It falls back to 0 because nothing is remembered from
  // one Pass to the next.
  EXPECT_EQ(unknown.observed.lb_targets[1].status, 0);
  EXPECT_EQ(log.count("LB health poll failed; treating targets as unknown"), 1u);

  // The members push fails: no poll, no targets; frontends still pushed.
  net_.daemon().fail(kMembers, grpc::StatusCode::UNAVAILABLE, "m");
  net_.daemon().fail(kFrontends, grpc::StatusCode::UNAVAILABLE, "fe");
  Pass failed(in);
  push_lb_members(failed);
  push_lb_frontends(failed);
  // Without the answer to the members push there are no VNIs and so no targets to ask about, which
  // is why the health call is missing here.
  EXPECT_EQ(take_net_calls(), (Calls{kMembers, kFrontends}));
  EXPECT_TRUE(failed.observed.lb_targets.empty());
  auto members_warn = log.lines("LB backend push failed; continuing");
  ASSERT_EQ(members_warn.size(), 1u);
  EXPECT_NE(members_warn[0].find("\"count\":2"), std::string::npos);
  auto fe_warn = log.lines("LB frontend push failed; continuing");
  ASSERT_EQ(fe_warn.size(), 1u);
  EXPECT_NE(fe_warn[0].find("\"count\":1"), std::string::npos);
}

TEST_F(NetworkSteps, TargetOfAStoppedVmLeavesFifteenSecondsLaterThroughThePass) {
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("nic-1");
  auto vm = vm_spec("vm-1", true);
  vm.add_vnics("nic-1");
  *slice.add_vms() = vm;
  *slice.add_backend_lb_memberships() = membership("lb-1", "nic-1");
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_RUNNING));
  // The pass takes its time from the injected clock, so 15 seconds go by without waiting. Each
  // offset below counts from this instant.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(2);
  auto pass_at = [&](std::chrono::milliseconds after) {
    auto in = inputs(slice);
    in.clock = [&, after] { return now + after; };
    auto observed = reconcile_with_events(in);
    EXPECT_TRUE(observed);
    // 99 is a count none of the checks expects, so a failed pass cannot be mistaken for one
    // without targets.
    return observed ? observed->lb_targets.size() : 99u;
  };
  EXPECT_EQ(pass_at(std::chrono::milliseconds(0)), 1u);
  // The stamp lives in the fixture's map and not in the Pass, so it lasts from one pass to the
  // next.
  EXPECT_EQ(liveness_.size(), 1u);

  // The slice and the daemon's record change together. If the slice still wanted the VM running,
  // the pass would have reason to start it again.
  slice.mutable_vms(0)->set_running(false);
  fake_.respond(kGetVm, vm_record("vm-1", kovra::VM_STATE_STOPPED));
  // The age is measured from the pass at 0 ms, the last one that saw the VM running. The pass at
  // 14,900 ms keeps the target without renewing the stamp, so the one at 15,000 ms drops it.
  EXPECT_EQ(pass_at(std::chrono::milliseconds(14'900)), 1u);
  EXPECT_EQ(pass_at(std::chrono::milliseconds(15'000)), 0u);
  EXPECT_TRUE(liveness_.empty());
}

TEST_F(NetworkSteps, EndpointBackendsDatapathAndNat) {
  kovra::node::NodeAssignment slice;
  auto* ep = slice.add_endpoint_backends();
  ep->set_endpoint_id("ep-1");
  ep->set_consumer_network_id("net-1");
  *ep->add_security_groups() = group("g", {rule("tcp", "", "sg-1"), rule("tcp", "", "sg-1")});
  auto* gw = slice.add_nat_gateways();
  gw->set_network_id("net-1");
  gw->add_public_ipv4("198.51.100.2");
  gw->add_public_ipv4("198.51.100.1");
  gw->set_ipv4_subnet("10.0.0.0/24");
  auto* unknown = slice.add_nat_gateways();
  unknown->set_network_id("net-unknown");  // comes back with VNI 0
  unknown->add_public_ipv4("198.51.100.9");
  auto* bare = slice.add_nat_gateways();
  bare->set_network_id("net-1");  // no public address
  kovra::net::GetLbDatapathStatusResponse datapath;
  datapath.set_maglev_used(10);
  datapath.set_maglev_capacity(100);
  for (const char* id : {"lb-1", "lb-2"}) {
    auto* f = datapath.add_frontends();
    f->set_lb_id(id);
    f->set_lb_vni(77);
    f->set_state(1);
    f->set_table_m(65537);
    f->set_error("e");
  }
  net_.set_datapath(datapath);
  auto in = inputs(slice);
  Pass pass(in);
  push_endpoint_backends(pass);
  poll_lb_datapath(pass);
  push_nat_gateways(pass);
  EXPECT_EQ(take_net_calls(), (Calls{kEndpoints, kDatapath, kNat}));
  auto sent = net_requests<kovra::net::SetEndpointBackendsRequest>(kEndpoints).at(0);
  EXPECT_EQ(sent.endpoints(0).snat_ip(), "169.254.0.2");
  // Two rules name the same source group, and the list of referenced groups has it once.
  EXPECT_EQ(sent.endpoints(0).referenced_sg_ids_size(), 1);
  ASSERT_EQ(pass.observed.lb_datapath.size(), 2u);
  // The usage figures 10 and 100 stand once in the answer, next to the frontends, and are copied
  // into each observed entry. The other fields come from the frontend itself.
  for (const auto& d : pass.observed.lb_datapath) {
    EXPECT_EQ(d.maglev_used(), 10u);
    EXPECT_EQ(d.maglev_capacity(), 100u);
    EXPECT_EQ(d.table_m(), 65537u);
    EXPECT_EQ(d.error(), "e");
  }
  EXPECT_EQ(pass.observed.lb_datapath[1].lb_id(), "lb-2");
  auto nat = net_requests<kovra::net::SetNatGatewaysRequest>(kNat).at(0);
  // All three gateways are sent, also the one in an unknown network and the one without a public
  // address. The sorting out happens on the answer.
  ASSERT_EQ(nat.gateways_size(), 3);
  EXPECT_EQ(nat.gateways(0).nat_vni(), 0u);
  const uint32_t vni = net_.state().network_vnis.at("net-1");
  // net-unknown came back with VNI 0 and the third gateway has no public address, so one entry is
  // left. Its addresses keep the order of the slice and are not sorted.
  EXPECT_EQ(pass.observed.nat_gateways,
            (std::vector<NatGatewayEntry>{{"net-1", {"198.51.100.2", "198.51.100.1"}, vni}}));

  // The poll fails: no datapath entries, the NAT step still runs.
  LogCapture log;
  net_.daemon().fail(kDatapath, grpc::StatusCode::UNAVAILABLE, "d");
  Pass failed(in);
  poll_lb_datapath(failed);
  push_nat_gateways(failed);
  EXPECT_TRUE(failed.observed.lb_datapath.empty());
  EXPECT_EQ(failed.observed.nat_gateways.size(), 1u);
  EXPECT_EQ(log.count("LB datapath status poll failed; leaving status unchanged"), 1u);
}

TEST_F(NetworkSteps, PublicationsFollowTheirListsAndAFailedNatPushEmptiesIt) {
  auto [progress_tx, progress] = sync::watch::channel<uint64_t>(0);
  PublishHandle handle{std::make_shared<ObservedSlot>(), progress_tx};
  // Reading a signal also consumes it, so each call tells whether something was published since
  // the call before.
  auto signalled = [&] {
    const bool moved = progress.has_changed();
    progress.mark_seen();
    return moved;
  };
  kovra::node::NodeAssignment slice;
  *slice.add_vnics() = vnic("nic-1");
  auto* gw = slice.add_nat_gateways();
  gw->set_network_id("net-1");
  gw->add_public_ipv4("198.51.100.1");
  auto* gw2 = slice.add_nat_gateways();
  gw2->set_network_id("net-1");
  gw2->add_public_ipv4("198.51.100.2");
  // The network steps of one pass; whether each publication signalled.
  auto pass_signals = [&] {
    // The handle is the same for each run while the Pass is new, so a publication compares this
    // pass's list with what earlier runs left in the slot. Each publication has to follow the step
    // that fills its list, or it would publish a list that is still empty.
    auto in = inputs(slice, handle);
    Pass pass(in);
    level_nics(pass);
    publish_nics(pass);
    bool nics = signalled();
    push_nat_gateways(pass);
    publish_edge(pass);
    bool edge = signalled();
    return std::pair(nics, edge);
  };

  EXPECT_EQ(pass_signals(), std::pair(true, true));
  EXPECT_EQ(handle.slot->state.nics.size(), 1u);
  // Both gateways are in net-1 and stay two entries; they are not merged by network.
  EXPECT_EQ(handle.slot->state.nat_gateways.size(), 2u);
  EXPECT_EQ(pass_signals(), std::pair(false, false));  // nothing changed

  // The NAT push fails: the published list becomes empty, one signal.
  LogCapture log;
  net_.daemon().fail(kNat, grpc::StatusCode::UNAVAILABLE, "nat");
  // The vNICs are unchanged and give no signal. The failed push leaves this pass's gateway list
  // empty, and that is published in place of the last good one.
  EXPECT_EQ(pass_signals(), std::pair(false, true));
  EXPECT_FALSE(signalled());
  EXPECT_TRUE(handle.slot->state.nat_gateways.empty());
  EXPECT_EQ(handle.slot->state.nics.size(), 1u);
  auto warn = log.lines("NAT gateway push failed; continuing");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"count\":2"), std::string::npos);

  // The vNIC fails now: its absence is published by the first publication.
  net_.daemon().fail(kGetNic, grpc::StatusCode::UNAVAILABLE, "nic");
  // The NAT push still fails too, but the published gateway list is already empty, so the second
  // publication has nothing new. The vNIC list goes from one entry to none and signals.
  EXPECT_EQ(pass_signals(), std::pair(true, false));
  EXPECT_TRUE(handle.slot->state.nics.empty());

  // Through a whole pass the same holds.
  net_.daemon().clear(kGetNic);
  net_.daemon().clear(kNat);
  // The slot starts with both lists empty from the step above, so the single entry and the two
  // gateways below must come from this pass.
  ASSERT_TRUE(reconcile_with_events(inputs(slice, handle)));
  EXPECT_TRUE(signalled());
  EXPECT_EQ(handle.slot->state.nics.size(), 1u);
  EXPECT_EQ(handle.slot->state.nat_gateways.size(), 2u);
}

}  // namespace
}  // namespace kovra::node_agent::test
