// One reconcile pass over a large host against zero-latency fakes in this process: 500
// vNICs on 4 networks and 200 running VMs with one disk each, with security groups, a
// border router, external routes, floating IPs, load balancers, endpoint backends and NAT
// gateways. The fake network daemon (FakeNet) and one fake daemon playing the VM manager,
// the storage agent and the storage node (FakeDaemon, answering by code) add no delay of
// their own.
//
// A first pass creates the networks and vNICs; the timed passes are level ones. Each timed
// pass must make exactly the network daemon's calls its steps promise, in order, plus two
// GetVm and one EnsureVolume per VM; a pass that does not is an error. The reference is a
// plain unary call on loopback (GetNetwork on the same fake), measured half before and
// half after the passes. `ratio` is the mean pass time over (calls per pass × the
// reference round trip); the target is at most 1.2.
//
//   ninja -C build kovra_node_pass_bench && build/bench/node-agent/kovra_node_pass_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kovra/node_agent/reconcile/pass.h"
#include "kovra/node_agent/testing/fake_daemon.h"
#include "kovra/node_agent/testing/fake_net.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm.pb.h"

namespace kovra::node_agent {
namespace {

using Clock = std::chrono::steady_clock;
namespace ns = kovra::net::net_service;

constexpr int kNetworks = 4;
constexpr int kNics = 500;
constexpr int kVms = 200;
constexpr int kFloatingIps = 50;
constexpr int kMembers = 100;

std::string nic_id(int i) { return fmt::format("nic-{:04}", i); }
std::string volume_id(int i) { return fmt::format("0e8a4c9e-0000-4000-8000-{:012}", i); }
std::string volume_path(const std::string& volume) { return "vhost-user:/run/kovra/" + volume + ".sock"; }

kovra::node::NodeAssignment large_slice() {
  kovra::node::NodeAssignment s;
  s.set_generation(1);
  for (int n = 0; n < kNetworks; ++n) {
    auto* net = s.add_networks();
    net->set_id(fmt::format("net-{}", n));
    net->set_name(net->id());
    net->set_ipv4_enabled(true);
    net->set_ipv4_subnet(fmt::format("10.{}.0.0/16", n));
    net->add_dns_servers(fmt::format("10.{}.0.2", n));
    auto* gw = s.add_nat_gateways();
    gw->set_network_id(net->id());
    gw->add_public_ipv4(fmt::format("203.0.113.{}", 100 + n));
    gw->set_ipv4_subnet(net->ipv4_subnet());
  }
  for (const char* g : {"sg-web", "sg-db"}) {
    auto* group = s.add_security_groups();
    group->set_id(g);
    for (const char* proto : {"tcp", "icmp"}) {
      auto* r = group->add_rules();
      r->set_protocol(proto);
      r->set_port_min(22);
      r->set_port_max(22);
    }
    auto* from = group->add_rules();
    from->set_protocol("tcp");
    from->set_source_security_group("sg-web");
  }
  for (int i = 0; i < kNics; ++i) {
    auto* v = s.add_vnics();
    v->set_id(nic_id(i));
    v->set_name("eth0");
    v->set_network_id(fmt::format("net-{}", i % kNetworks));
    v->set_mac_address(fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256));
    v->add_security_groups(i % 2 == 0 ? "sg-web" : "sg-db");
    auto* meta = s.add_dhcp_ra_meta();
    meta->set_nic_id(v->id());
    meta->add_ipv4_addresses(fmt::format("10.{}.{}.{}/32", i % kNetworks, i / 250, i % 250 + 3));
    meta->set_hostname(fmt::format("host-{}", i));
  }
  // 100 VMs with three vNICs, 100 with two: every vNIC belongs to one VM.
  int next_nic = 0;
  for (int i = 0; i < kVms; ++i) {
    auto* vm = s.add_vms();
    vm->set_id(fmt::format("vm-{:03}", i));
    vm->set_name(vm->id());
    vm->set_vcpus(1);
    vm->set_memory_mb(256);
    vm->set_running(true);
    for (int k = 0; k < (i < 100 ? 3 : 2); ++k) vm->add_vnics(nic_id(next_nic++));
    auto* disk = vm->add_disks();
    disk->set_volume_id(volume_id(i));
    disk->set_boot(true);
    auto* volume = s.add_volumes();
    volume->set_volume_id(volume_id(i));
    volume->set_size_bytes(1 << 30);
    volume->set_generation(1);
    auto* chunk = volume->add_chunks();
    chunk->add_replicas("10.0.0.1:50056");
    chunk->set_epoch(1);
  }
  s.mutable_border_router()->add_pool_prefixes("203.0.113.0/24");
  auto* ext = s.add_external_prefixes();
  ext->set_prefix("198.51.100.0/24");
  ext->set_table(100);
  for (int i = 0; i < kFloatingIps; ++i) {
    auto* f = s.add_floating_ips();
    f->set_nic_id(nic_id(i));
    f->set_public_ipv4(fmt::format("203.0.113.{}", i + 1));
    f->set_private_ipv4(fmt::format("10.{}.0.{}", i % kNetworks, i / kNetworks + 3));
  }
  for (int lb = 0; lb < 2; ++lb) {
    auto* l = s.add_sdn_load_balancers();
    l->set_lb_id(fmt::format("lb-{}", lb));
    l->set_lb_type("l4");
    l->set_network_id("net-0");
    l->add_frontends()->set_address(fmt::format("10.0.255.{}", lb + 1));
    auto* fe6 = l->add_frontends();
    fe6->set_address(fmt::format("fd00::{}", lb + 1));
    fe6->set_is_ipv6(true);
    l->add_listeners()->set_port(80);
  }
  for (int i = 0; i < kMembers; ++i) {
    auto* m = s.add_backend_lb_memberships();
    m->set_lb_id(fmt::format("lb-{}", i % 2));
    m->set_nic_id(nic_id(i * kNetworks));  // on net-0
    m->set_network_id("net-0");
    m->set_lb_ip(fmt::format("10.0.255.{}", i % 2 + 1));
    m->set_lb_port(80);
    m->set_backend_port(8080);
    m->set_backend_ip("10.0.0.9");
    m->set_weight(1);
  }
  auto* ep = s.add_endpoint_backends();
  ep->set_endpoint_id("ep-1");
  ep->set_nic_id(nic_id(0));
  ep->set_vip("10.0.254.1");
  ep->set_vip_port(443);
  ep->set_consumer_network_id("net-1");
  *ep->add_security_groups() = s.security_groups(0);
  return s;
}

// The network daemon's calls of one level pass over `slice`, in order.
std::vector<std::string> expected_net_calls(const kovra::node::NodeAssignment& slice) {
  std::vector<std::string> out;
  for (int i = 0; i < slice.networks_size(); ++i) out.push_back(ns::get_network.path);
  for (int i = 0; i < slice.vnics_size(); ++i) {
    for (const auto* m : {&ns::get_nic.path, &ns::update_nic.path, &ns::attach_nic.path}) out.push_back(*m);
  }
  for (const auto* m : {&ns::set_nic_security_groups.path, &ns::setup_border_gateway.path, &ns::set_external_routes.path,
                        &ns::set_floating_ips.path, &ns::set_lb_backend_members.path, &ns::get_lb_backend_health.path,
                        &ns::set_lb_frontends.path, &ns::set_endpoint_backends.path, &ns::get_lb_datapath_status.path,
                        &ns::set_nat_gateways.path, &ns::list_nics.path}) {
    out.push_back(*m);
  }
  return out;
}

struct Env {
  Env() {
    kovra::tracing::init("error");
    // The VM manager answers every VM running on its served disk; the storage agent serves
    // every volume ready; the storage node answers Info.
    fake.handle("/kovra.VmService/GetVm", [](const std::string& request, std::string& response) {
      kovra::GetVmRequest req;
      req.ParseFromString(request);
      kovra::Vm vm;
      vm.set_id(req.id());
      vm.set_state(kovra::VM_STATE_RUNNING);
      vm.mutable_config()->add_disks()->set_path(volume_path(volume_id(std::stoi(req.id().substr(3)))));
      response = vm.SerializeAsString();
      return grpc::Status::OK;
    });
    fake.handle("/kovra.storage.StorAgentService/EnsureVolume", [](const std::string& request, std::string& response) {
      kovra::storage::EnsureVolumeRequest req;
      req.ParseFromString(request);
      kovra::storage::VolumeHandle h;
      h.set_volume_id(req.volume_id());
      h.set_path(volume_path(req.volume_id()));
      h.set_ready(true);
      h.set_reachable_replicas(1);
      h.set_expected_replicas(1);
      h.set_has_write_quorum(true);
      response = h.SerializeAsString();
      return grpc::Status::OK;
    });
    fake.handle("/kovra.storage.StorNodeService/Info", [](const std::string&, std::string& response) {
      kovra::storage::StorNodeInfo info;
      info.set_data_addr("10.0.0.1:50056");
      response = info.SerializeAsString();
      return grpc::Status::OK;
    });
    auto d = Daemons::connect(fake.url(), fake.url(), net.url());
    if (!d || !d->set_stor_node(fake.url())) std::abort();
    daemons.emplace(std::move(*d));
  }

  PassInputs inputs() {
    return PassInputs{*daemons, slice, events, liveness, rollbacks, backups, std::nullopt, std::nullopt, true, CallLimits{},
                      {}};
  }

  // Seconds per plain GetNetwork over `n` calls.
  double reference(int n) {
    kovra::net::GetNetworkRequest req;
    req.set_id("net-0");
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      grpc::ClientContext ctx;
      if (!daemons->net.call(ns::get_network, req, &ctx)) return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / n;
  }

  testing::FakeDaemon fake;
  testing::FakeNet net;
  std::optional<Daemons> daemons;
  kovra::node::NodeAssignment slice = large_slice();
  EventSink events;
  TargetLiveness liveness;
  RollbackMemory rollbacks;
  BackupMemory backups;
};

// The methods each fake logged since `from`, counted, and the network daemon's in order.
struct Logged {
  std::vector<std::string> net;
  std::map<std::string, int> other;
  size_t total() const {
    size_t n = net.size();
    for (const auto& [m, c] : other) n += static_cast<size_t>(c);
    return n;
  }
};

void BM_LevelPass(benchmark::State& state) {
  Env env;
  if (!reconcile_with_events(env.inputs())) {
    state.SkipWithError("the first pass failed");
    return;
  }
  const auto want_net = expected_net_calls(env.slice);
  const int n_ref = 2000;
  const double before = env.reference(n_ref / 2);

  double pass_s = 0;
  size_t calls = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    const size_t net_from = env.net.daemon().calls().size();
    const size_t other_from = env.fake.calls().size();
    auto t0 = Clock::now();
    auto observed = reconcile_with_events(env.inputs());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.PauseTiming();
    if (!observed || observed->nics.size() != kNics || observed->vms.size() != kVms) {
      state.SkipWithError("a level pass failed or observed less than it levels");
      return;
    }
    Logged logged;
    auto net_calls = env.net.daemon().calls();
    for (size_t i = net_from; i < net_calls.size(); ++i) logged.net.push_back(net_calls[i].method);
    auto other_calls = env.fake.calls();
    for (size_t i = other_from; i < other_calls.size(); ++i) ++logged.other[other_calls[i].method];
    if (logged.net != want_net || logged.other["/kovra.VmService/GetVm"] != 2 * kVms ||
        logged.other["/kovra.storage.StorAgentService/EnsureVolume"] != kVms) {
      state.SkipWithError("a level pass made other calls than its steps promise");
      return;
    }
    calls = logged.total();
    pass_s += s;
    ++passes;
    state.ResumeTiming();
  }
  const double after = env.reference(n_ref / 2);
  if (before < 0 || after < 0) {
    state.SkipWithError("the reference call failed");
    return;
  }
  const double rtt = (before + after) / 2;
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["rtt_us"] = rtt * 1e6;
  state.counters["ratio"] = pass_s / static_cast<double>(passes) / (static_cast<double>(calls) * rtt);
}
BENCHMARK(BM_LevelPass)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
}  // namespace kovra::node_agent

BENCHMARK_MAIN();
