// A stand-in for the network daemon in tests: a real gRPC server of kovra.net.NetService
// with a small state model.
//
// - Networks by id, each with a VNI of its own (100, 101, ... in creation order).
// - vNICs by id, created on an existing network, with a socket path
//   ("vhost-user:<socket dir>/<id>.sock"), the network's VNI, and an attachment (state 1
//   detached, 2 attached). CreateNic refuses an id, an IPv4 address or a MAC address
//   (ASCII case ignored) that another vNIC holds with AlreadyExists; a vNIC without a MAC
//   gets one. Get, Update, Attach and Delete of an unknown vNIC answer NotFound.
// - The last pushed security configuration, border gateway request, external routes, and
//   the applied floating-IP, load-balancer member and frontend, endpoint and NAT tables.
//   The applied rules carry the VNI the fake chose: the network's (for a floating IP, the
//   vNIC's network's, unless the rule names one); 0 when it does not know the network or
//   vNIC. The border gateway answers `gateway_vni` (4000 unless set) while enabled.
// - Backend health and datapath status answers set by the test.
//
// Statuses, delays, hangs and raw answers per method come from scripts in the format of
// the fake daemon (FakeDaemon), which also logs every call: a script with a status,
// a response or a hang wins over the model.
//
// Runs in-process (FakeNet) or as a process (kovra-fake-net, see main.cc). `state_json`
// shows the whole state.
//
// Threading: every public method may be called from any thread; the model is guarded by
// one lock, held only inside a call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kovra/net.pb.h"
#include "kovra/node_agent/testing/fake_daemon.h"

namespace kovra::node_agent::testing {

// The fake's whole state.
struct NetState {
  std::map<std::string, kovra::net::Network> networks;
  std::map<std::string, uint32_t> network_vnis;
  std::map<std::string, kovra::net::Nic> nics;
  kovra::net::SetNicSecurityGroupsRequest security;
  std::optional<kovra::net::SetupBorderGatewayRequest> border_gateway;  // the last request
  std::vector<kovra::net::ExternalRouteSpec> external_routes;
  std::vector<kovra::net::FloatingIpRule> floating_ips;  // as applied
  std::vector<kovra::net::LbBackendMemberRule> lb_members;
  std::vector<kovra::net::LbFrontendRule> lb_frontends;
  std::vector<kovra::net::EndpointBackendRule> endpoints;
  std::vector<kovra::net::NatGatewayRule> nat_gateways;
  kovra::net::GetLbBackendHealthResponse health;
  kovra::net::GetLbDatapathStatusResponse datapath;
  uint32_t gateway_vni = 4000;
  uint32_t next_vni = 100;
  uint64_t next_mac = 1;
  uint64_t version = 0;  // advanced by every change
};

class FakeNet {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  explicit FakeNet(const std::string& address = "127.0.0.1:0", std::string socket_dir = "/run/kovra-fake-net");
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;

  std::string address() const { return daemon_.address(); }
  std::string url() const { return daemon_.url(); }

  // Scripts and the call log (methods by path, e.g. "/kovra.net.NetService/GetNic").
  FakeDaemon& daemon() { return daemon_; }
  const FakeDaemon& daemon() const { return daemon_; }

  // Seeds a network (its VNI chosen as by CreateNetwork) or a vNIC (kept as given).
  void add_network(const kovra::net::Network& network);
  void add_nic(const kovra::net::Nic& nic);
  void set_health(const kovra::net::GetLbBackendHealthResponse& health);
  void set_datapath(const kovra::net::GetLbDatapathStatusResponse& datapath);
  void set_gateway_vni(uint32_t vni);

  NetState state() const;
  // The state in JSON: networks and vNICs (each with "vni" and "attached") as lists by id,
  // the pushed tables in their JSON form.
  nlohmann::json state_json() const;
  uint64_t version() const;

  struct Model;

 private:
  std::shared_ptr<Model> model_;
  FakeDaemon daemon_;
};

}  // namespace kovra::node_agent::testing
