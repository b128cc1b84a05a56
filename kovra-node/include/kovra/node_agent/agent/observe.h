// What the reconcile loop last observed on this host, and its conversion into the
// NodeReport records of the Report stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/host/host.h"
#include "kovra/node.pb.h"

namespace kovra::node_agent {

struct VmEntry {
  std::string vm_id;
  int32_t stop_reason = 0;
  bool running = false;
  bool pending = false;  // start deferred until its disks and vNICs are ready
  friend bool operator==(const VmEntry&, const VmEntry&) = default;
};

struct NicEntry {
  std::string nic_id;
  std::string socket_path;
  uint32_t vni = 0;
  friend bool operator==(const NicEntry&, const NicEntry&) = default;
};

struct HydrationEntry {
  std::string error;
  uint32_t hydrated_chunks = 0;
  uint32_t total_chunks = 0;
  friend bool operator==(const HydrationEntry&, const HydrationEntry&) = default;
};

struct VolumeEntry {
  std::string volume_id;
  std::string path;
  std::optional<HydrationEntry> hydration;
  uint32_t reachable_replicas = 0;
  uint32_t expected_replicas = 0;
  uint32_t needs_repair = 0;
  bool has_write_quorum = false;
  friend bool operator==(const VolumeEntry&, const VolumeEntry&) = default;
};

// A default route that the border gateway carries.
struct RouteEntry {
  std::string prefix;
  uint32_t vni = 0;
  friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

// One load-balancer target.
struct LbTargetEntry {
  std::string lb_id;
  std::string nic_id;
  std::string network_id;
  std::string lb_ip;
  std::string backend_ip;
  uint32_t lb_nat_vni = 0;
  uint32_t weight = 0;
  bool is_ipv6 = false;
  uint8_t status = 0;  // 0 unknown, 1 healthy, 2 unhealthy
  friend bool operator==(const LbTargetEntry&, const LbTargetEntry&) = default;
};

// One applied NAT gateway rule (not reported; it only decides whether to publish).
struct NatGatewayEntry {
  std::string network_id;
  std::vector<std::string> public_ipv4;
  uint32_t nat_vni = 0;
  friend bool operator==(const NatGatewayEntry&, const NatGatewayEntry&) = default;
};

struct SystemObserved {
  std::string version;
  uint8_t phase = 0;
  std::string error;
  std::string generation;
  std::string current_system;
  std::string action_id;
  std::string action_error;
  friend bool operator==(const SystemObserved&, const SystemObserved&) = default;
};

struct ObservedState {
  std::vector<VmEntry> vms;
  std::vector<NicEntry> nics;
  std::vector<VolumeEntry> volumes;
  std::vector<kovra::node::FloatingIpObserved> floating_ips;
  std::vector<RouteEntry> routes;
  std::vector<LbTargetEntry> lb_targets;
  std::vector<NatGatewayEntry> nat_gateways;
  std::vector<kovra::node::PodObserved> pods;
  std::vector<kovra::node::LbDatapathObserved> lb_datapath;
  std::vector<std::string> checkpoints;
  std::vector<kovra::node::BackupObserved> backups;
  std::vector<kovra::node::RollbackObserved> rollbacks;
  std::optional<kovra::node::StorageFacet> storage;
  std::optional<SystemObserved> system;
  uint64_t generation = 0;
  uint64_t leader_term = 0;

  // Field by field; lists element by element, messages by their contents.
  friend bool operator==(const ObservedState& a, const ObservedState& b);
};

// The reports of one snapshot, kinds in this order: vm, nic, volume, checkpoints,
// backup, system, rollback, floating_ip, pod, lb_target_health, lb_datapath. Every
// report carries the state's generation and the given applied generation.
std::vector<kovra::node::NodeReport> observed_to_reports(const ObservedState& state, uint64_t applied_generation);

// One NodeMetrics report from a fresh host sample and the state's counts, with the
// control-plane facet when a control-plane host is given.
kovra::node::NodeReport metrics_report(const ObservedState& state, uint64_t applied_generation, HostSampler& sampler,
                                       const CplaneHost* cplane = nullptr);

// A `log` report carrying an event, with both generations 0.
kovra::node::NodeReport log_report(const kovra::node::LogEvent& event);

}  // namespace kovra::node_agent
