/*
 * Answers the network service's RPCs from an in-memory model in place of a real network. The
 * constructor registers one handler per method with the fake daemon; each handler gets a decoded
 * request, works on the shared NetState under the model's lock and fills a reply. Seeding calls
 * and snapshots take the same lock, so a test thread never sees a half-made change. Handlers check
 * first and change afterwards, so a refused request leaves the state as it was. A version counter
 * lets a poller notice changes without comparing the state.
 */
#include "kovra/node_agent/testing/fake_net.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include "kovra/daemon_protos/net_service.h"

namespace kovra::node_agent::testing {

// Held by shared pointer from FakeNet and from each registered handler, so it lives as long as a
// handler can still be called.
struct FakeNet::Model {
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu;
  NetState state;
  // Written once in the constructor, before a handler can read it, and only read afterwards.
  std::string socket_dir;
};

namespace {

namespace ns = kovra::net::net_service;
using grpc::Status;
using grpc::StatusCode;

// Folds only the ASCII letters A to Z, so the locale plays no part: "02:AB" equals "02:ab". The
// size check must come first, because this form of std::equal reads as many characters from `b` as
// `a` has.
bool same_mac(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Gives 0 for an unknown network. It uses find because operator[] would add an entry for each id
// asked about.
uint32_t vni_of(const NetState& s, const std::string& network_id) {
  auto it = s.network_vnis.find(network_id);
  return it == s.network_vnis.end() ? 0 : it->second;
}

// Registers `fn` as the answer of `method`: the request decoded, the model locked.
template <typename Req, typename Resp>
void serve(FakeDaemon& daemon, const std::shared_ptr<FakeNet::Model>& model, const kovra::rpc::UnaryMethod<Req, Resp>& method,
           std::function<Status(NetState&, const std::string& socket_dir, const Req&, Resp&)> fn) {
  // The stored handler outlives this call, so it owns its copy of the model pointer and of `fn`.
  daemon.handle(method.path, [model, fn = std::move(fn)](const std::string& bytes, std::string& out) {
    Req req;
    // Bytes that do not decode are refused before the lock is taken and never reach the model.
    if (!req.ParseFromString(bytes)) return Status(StatusCode::INVALID_ARGUMENT, "request does not decode");
    Resp resp;
    // Held for the whole of `fn`, which makes its check-then-insert steps atomic against
    // concurrent calls. `fn` must not lock the mutex again, as std::mutex is not recursive.
    std::lock_guard lock(model->mu);
    Status st = fn(model->state, model->socket_dir, req, resp);
    // On an error the half-filled response is dropped and `out` stays untouched.
    if (!st.ok()) return st;
    out = resp.SerializeAsString();
    return Status::OK;
  });
}

Status not_found(std::string_view what, const std::string& id) {
  return Status(StatusCode::NOT_FOUND, std::string(what) + " " + id + " not found");
}

// The lambdas capture nothing: state and socket directory come in through `serve`, so they can't
// touch the model outside its lock.
void install(FakeDaemon& d, const std::shared_ptr<FakeNet::Model>& m) {
  using namespace kovra::net;
  serve<GetNetworkRequest, Network>(d, m, ns::get_network, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    auto it = s.networks.find(req.id());
    if (it == s.networks.end()) return not_found("network", req.id());
    resp = it->second;
    return Status::OK;
  });
  serve<CreateNetworkRequest, Network>(d, m, ns::create_network, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    if (req.id().empty()) return Status(StatusCode::INVALID_ARGUMENT, "a network needs an id");
    if (s.networks.contains(req.id())) return Status(StatusCode::ALREADY_EXISTS, "network " + req.id() + " exists");
    Network n;
    n.set_id(req.id());
    n.set_name(req.name());
    n.set_ipv4_enabled(req.ipv4_enabled());
    n.set_ipv4_subnet(req.ipv4_subnet());
    n.set_ipv6_enabled(req.ipv6_enabled());
    n.set_ipv6_prefix(req.ipv6_prefix());
    *n.mutable_dns_servers() = req.dns_servers();
    *n.mutable_ntp_servers() = req.ntp_servers();
    n.set_is_public(req.is_public());
    s.networks[req.id()] = n;
    // The counter only grows and no handler removes a network, so a VNI is not handed out twice:
    // starting at 100, the first network gets 100 and the second 101.
    s.network_vnis[req.id()] = s.next_vni++;
    ++s.version;
    resp = n;
    return Status::OK;
  });
  // Replaces both server lists whole, so an empty list in the request clears the stored one. The
  // name, subnets and other fields keep their values from creation.
  serve<UpdateNetworkRequest, Network>(d, m, ns::update_network, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    auto it = s.networks.find(req.id());
    if (it == s.networks.end()) return not_found("network", req.id());
    *it->second.mutable_dns_servers() = req.dns_servers();
    *it->second.mutable_ntp_servers() = req.ntp_servers();
    ++s.version;
    resp = it->second;
    return Status::OK;
  });
  serve<GetNicRequest, Nic>(d, m, ns::get_nic, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    auto it = s.nics.find(req.id());
    if (it == s.nics.end()) return not_found("vNIC", req.id());
    resp = it->second;
    return Status::OK;
  });
  serve<CreateNicRequest, Nic>(d, m, ns::create_nic, [](NetState& s, const std::string& dir, const auto& req, auto& resp) {
    if (req.id().empty()) return Status(StatusCode::INVALID_ARGUMENT, "a vNIC needs an id");
    // The order of the checks decides the status: a missing network is reported even when the vNIC
    // id is also taken.
    if (!s.networks.contains(req.network_id())) {
      return Status(StatusCode::FAILED_PRECONDITION, "network " + req.network_id() + " does not exist");
    }
    if (s.nics.contains(req.id())) return Status(StatusCode::ALREADY_EXISTS, "vNIC " + req.id() + " exists");
    // Scans the vNICs of all networks, so an address is unique across the whole model and not just
    // within its network. Empty addresses are skipped, so several vNICs may go without an IPv4
    // address.
    for (const auto& [id, other] : s.nics) {
      if (!req.ipv4_address().empty() && other.ipv4_address() == req.ipv4_address()) {
        return Status(StatusCode::ALREADY_EXISTS, "IPv4 address " + req.ipv4_address() + " is held by vNIC " + id);
      }
      if (!req.mac_address().empty() && same_mac(other.mac_address(), req.mac_address())) {
        return Status(StatusCode::ALREADY_EXISTS, "MAC address " + req.mac_address() + " is held by vNIC " + id);
      }
    }
    Nic n;
    n.set_id(req.id());
    n.set_name(req.name());
    n.set_network_id(req.network_id());
    if (req.mac_address().empty()) {
      char mac[32];
      // The counter's low 24 bits become the last three bytes: 1 gives 02:00:00:00:00:01, and 258
      // (0x0102) gives 02:00:00:00:01:02. The leading 02 marks a locally administered unicast
      // address.
      uint64_t k = s.next_mac++;
      std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", static_cast<unsigned>((k >> 16) & 0xff),
                    static_cast<unsigned>((k >> 8) & 0xff), static_cast<unsigned>(k & 0xff));
      n.set_mac_address(mac);
    } else {
      n.set_mac_address(req.mac_address());
    }
    n.set_ipv4_address(req.ipv4_address());
    *n.mutable_routed_ipv4_prefixes() = req.routed_ipv4_prefixes();
    *n.mutable_routed_ipv6_prefixes() = req.routed_ipv6_prefixes();
    // Only a string is built here; no socket is created. With directory /tmp/s and id n1 it is
    // "vhost-user:/tmp/s/n1.sock".
    n.set_socket_path("vhost-user:" + dir + "/" + req.id() + ".sock");
    // Starts detached; attach_nic moves it to 2.
    n.set_state(1);
    // The network check above makes this lookup succeed, because networks and their VNIs are added
    // together.
    n.set_vni(vni_of(s, req.network_id()));
    n.set_hostname(req.hostname());
    s.nics[req.id()] = n;
    ++s.version;
    resp = n;
    return Status::OK;
  });
  // All three fields are taken from the request even when empty, so a caller must resend the
  // values it wants to keep. Addresses, network and attachment state are not changed.
  serve<UpdateNicRequest, Nic>(d, m, ns::update_nic, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    auto it = s.nics.find(req.id());
    if (it == s.nics.end()) return not_found("vNIC", req.id());
    *it->second.mutable_routed_ipv4_prefixes() = req.routed_ipv4_prefixes();
    *it->second.mutable_routed_ipv6_prefixes() = req.routed_ipv6_prefixes();
    it->second.set_hostname(req.hostname());
    ++s.version;
    resp = it->second;
    return Status::OK;
  });
  serve<AttachNicRequest, AttachNicResponse>(d, m, ns::attach_nic, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    auto it = s.nics.find(req.id());
    if (it == s.nics.end()) return not_found("vNIC", req.id());
    // Attaching twice succeeds, but the version advances only on the first change, so a repeated
    // call does not look like a new state.
    if (it->second.state() != 2) ++s.version;
    it->second.set_state(2);
    resp.set_attached(true);
    return Status::OK;
  });
  serve<DeleteNicRequest, DeleteNicResponse>(d, m, ns::delete_nic, [](NetState& s, const std::string&, const auto& req, auto& resp) {
    // Erasing frees the id and addresses for a later create_nic. Floating-IP rules already applied
    // for this vNIC stay in the table.
    if (s.nics.erase(req.id()) == 0) return not_found("vNIC", req.id());
    ++s.version;
    resp.set_deleted(true);
    return Status::OK;
  });
  // The request is ignored and the whole list is returned, in id order because the map is sorted.
  serve<ListNicsRequest, ListNicsResponse>(d, m, ns::list_nics, [](NetState& s, const std::string&, const auto&, auto& resp) {
    for (const auto& [id, nic] : s.nics) *resp.add_nics() = nic;
    return Status::OK;
  });
  serve<SetNicSecurityGroupsRequest, SetNicSecurityGroupsResponse>(
      d, m, ns::set_nic_security_groups, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        // Each push replaces the previous configuration whole. The count in the reply is the
        // number of entries sent, whether or not those vNICs exist in the model.
        s.security = req;
        ++s.version;
        resp.set_nics_applied(static_cast<uint32_t>(req.nics_size()));
        return Status::OK;
      });
  serve<SetupBorderGatewayRequest, SetupBorderGatewayResponse>(
      d, m, ns::setup_border_gateway, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        // A disabling request is stored too, so the optional tells "never asked" from "asked to
        // disable". The reply then carries an empty device and VNI 0.
        s.border_gateway = req;
        ++s.version;
        resp.set_active(req.enable());
        resp.set_gateway_device(req.enable() ? "kbr0" : "");
        resp.set_gateway_vni(req.enable() ? s.gateway_vni : 0);
        return Status::OK;
      });
  serve<SetExternalRoutesRequest, SetExternalRoutesResponse>(
      d, m, ns::set_external_routes, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        // The pushed list is the full table, not an addition, so an empty request removes all
        // routes.
        s.external_routes.assign(req.routes().begin(), req.routes().end());
        ++s.version;
        resp.set_routes_applied(static_cast<uint32_t>(req.routes_size()));
        return Status::OK;
      });
  serve<SetFloatingIpsRequest, SetFloatingIpsResponse>(
      d, m, ns::set_floating_ips, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        s.floating_ips.clear();
        // Iterates by value because the request is const: the copy gets its VNI, and the same copy
        // goes into both the state and the reply.
        for (auto rule : req.rules()) {
          // A VNI named in the rule wins. With 0, a vNIC on VNI 101 gives 101, and an unknown vNIC
          // leaves 0. The choice is made at push time, so a vNIC created later does not change the
          // stored rule until the next push.
          if (rule.nat_vni() == 0) {
            auto nic = s.nics.find(rule.nic_id());
            rule.set_nat_vni(nic == s.nics.end() ? 0 : nic->second.vni());
          }
          s.floating_ips.push_back(rule);
          *resp.add_applied() = rule;
        }
        ++s.version;
        resp.set_rules_applied(static_cast<uint32_t>(s.floating_ips.size()));
        return Status::OK;
      });
  serve<SetLbBackendMembersRequest, SetLbBackendMembersResponse>(
      d, m, ns::set_lb_backend_members, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        s.lb_members.clear();
        for (auto rule : req.members()) {
          // Unlike for floating IPs, a VNI sent in the rule is overwritten by the lookup.
          rule.set_lb_nat_vni(vni_of(s, rule.network_id()));
          s.lb_members.push_back(rule);
          *resp.add_applied() = rule;
        }
        ++s.version;
        resp.set_members_applied(static_cast<uint32_t>(s.lb_members.size()));
        return Status::OK;
      });
  serve<GetLbBackendHealthRequest, GetLbBackendHealthResponse>(
      d, m, ns::get_lb_backend_health, [](NetState& s, const std::string&, const auto&, auto& resp) {
        // An empty message until set_health provides an answer.
        resp = s.health;
        return Status::OK;
      });
  serve<SetLbFrontendsRequest, SetLbFrontendsResponse>(
      d, m, ns::set_lb_frontends, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        s.lb_frontends.clear();
        for (auto rule : req.frontends()) {
          rule.set_lb_vni(vni_of(s, rule.network_id()));
          s.lb_frontends.push_back(rule);
          *resp.add_applied() = rule;
        }
        ++s.version;
        resp.set_frontends_applied(static_cast<uint32_t>(s.lb_frontends.size()));
        return Status::OK;
      });
  serve<SetEndpointBackendsRequest, SetEndpointBackendsResponse>(
      d, m, ns::set_endpoint_backends, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        s.endpoints.clear();
        for (auto rule : req.endpoints()) {
          // Looked up by the consumer's network, since the rule's VNI comes from that side.
          rule.set_nat_vni(vni_of(s, rule.consumer_network_id()));
          s.endpoints.push_back(rule);
          *resp.add_applied() = rule;
        }
        ++s.version;
        resp.set_endpoints_applied(static_cast<uint32_t>(s.endpoints.size()));
        return Status::OK;
      });
  serve<GetLbDatapathStatusRequest, GetLbDatapathStatusResponse>(
      d, m, ns::get_lb_datapath_status, [](NetState& s, const std::string&, const auto&, auto& resp) {
        resp = s.datapath;
        return Status::OK;
      });
  serve<SetNatGatewaysRequest, SetNatGatewaysResponse>(
      d, m, ns::set_nat_gateways, [](NetState& s, const std::string&, const auto& req, auto& resp) {
        s.nat_gateways.clear();
        for (auto rule : req.gateways()) {
          rule.set_nat_vni(vni_of(s, rule.network_id()));
          s.nat_gateways.push_back(rule);
          *resp.add_applied() = rule;
        }
        ++s.version;
        resp.set_gateways_applied(static_cast<uint32_t>(s.nat_gateways.size()));
        return Status::OK;
      });
}

// Keeps the schema's field names, such as socket_path, instead of lowerCamelCase. Fields without
// presence are left out when they hold their default value, so readers must treat a missing key as
// the default.
nlohmann::json to_json(const google::protobuf::Message& m) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &text, options);
  return nlohmann::json::parse(text);
}

template <typename M>
nlohmann::json list_json(const std::vector<M>& list) {
  // Starts as an array so that an empty list prints as [] and not as null.
  auto out = nlohmann::json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

}  // namespace

// The socket directory is stored before the handlers are installed, so none of them can see it
// unset.
FakeNet::FakeNet(const std::string& address, std::string socket_dir) : model_(std::make_shared<Model>()), daemon_(address) {
  model_->socket_dir = std::move(socket_dir);
  install(daemon_, model_);
}

void FakeNet::add_network(const kovra::net::Network& network) {
  std::lock_guard lock(model_->mu);
  auto& s = model_->state;
  s.networks[network.id()] = network;
  // Seeding an id again replaces the network but keeps its VNI, so vNICs that copied the number
  // still match.
  if (!s.network_vnis.contains(network.id())) s.network_vnis[network.id()] = s.next_vni++;
  ++s.version;
}

// Does none of create_nic's checks and fills in nothing: VNI, MAC address, socket path and state
// must be set by the caller. An existing vNIC with the same id is replaced.
void FakeNet::add_nic(const kovra::net::Nic& nic) {
  std::lock_guard lock(model_->mu);
  model_->state.nics[nic.id()] = nic;
  ++model_->state.version;
}

void FakeNet::set_health(const kovra::net::GetLbBackendHealthResponse& health) {
  std::lock_guard lock(model_->mu);
  model_->state.health = health;
}

void FakeNet::set_datapath(const kovra::net::GetLbDatapathStatusResponse& datapath) {
  std::lock_guard lock(model_->mu);
  model_->state.datapath = datapath;
}

// Used by the next enabling setup_border_gateway call; replies already sent are unaffected.
void FakeNet::set_gateway_vni(uint32_t vni) {
  std::lock_guard lock(model_->mu);
  model_->state.gateway_vni = vni;
}

// Returns a copy made under the lock, so the caller can read it freely while calls go on.
NetState FakeNet::state() const {
  std::lock_guard lock(model_->mu);
  return model_->state;
}

uint64_t FakeNet::version() const {
  std::lock_guard lock(model_->mu);
  return model_->state.version;
}

nlohmann::json FakeNet::state_json() const {
  // Works on a snapshot, so the slow JSON conversion does not hold up the handlers, and all parts
  // and the version belong to the same moment.
  NetState s = state();
  nlohmann::json out;
  out["networks"] = nlohmann::json::array();
  for (const auto& [id, n] : s.networks) {
    auto j = to_json(n);
    j["vni"] = s.network_vnis[id];
    out["networks"].push_back(j);
  }
  out["nics"] = nlohmann::json::array();
  for (const auto& [id, n] : s.nics) {
    auto j = to_json(n);
    j["attached"] = n.state() == 2;
    out["nics"].push_back(j);
  }
  out["security"] = to_json(s.security);
  // Null until the first border gateway request arrives.
  out["border_gateway"] = s.border_gateway ? to_json(*s.border_gateway) : nlohmann::json();
  out["external_routes"] = list_json(s.external_routes);
  out["floating_ips"] = list_json(s.floating_ips);
  out["lb_members"] = list_json(s.lb_members);
  out["lb_frontends"] = list_json(s.lb_frontends);
  out["endpoints"] = list_json(s.endpoints);
  out["nat_gateways"] = list_json(s.nat_gateways);
  out["version"] = s.version;
  return out;
}

}  // namespace kovra::node_agent::testing
