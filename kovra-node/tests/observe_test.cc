// Conversion of the observed state into reports, and its equality.
#include <gtest/gtest.h>

#include "kovra/node_protos/node_agent.h"
#include "kovra/node_agent/agent/observe.h"

namespace kovra::node_agent {
namespace {

using kovra::node::NodeReport;

ObservedState full_state() {
  ObservedState s;
  s.generation = 9;
  s.vms = {{"pending", 0, false, true}, {"running", 0, true, false}, {"stopped", 2, false, false}};
  s.nics = {{"nic-1", "/run/nic-1.sock", 77}};
  s.volumes = {{"vol-1", "vhost-user:/run/v1", std::nullopt, 3, 3, 0, true},
               {"vol-2", "vhost-user:/run/v2", HydrationEntry{}, 2, 3, 1, false}};
  s.checkpoints = {"cp-1", "cp-2"};
  s.backups.emplace_back().set_backup_id("b-1");
  s.system = SystemObserved{"v1", 3, "", "gen-5", "/nix/store/x", "act-1", ""};
  s.rollbacks.emplace_back().set_checkpoint_id("cp-9");
  s.floating_ips.emplace_back().set_nic_id("nic-1");
  s.pods.emplace_back().set_pod_id("pod-1");
  s.lb_targets = {{"lb-1", "nic-1", "net", "10.0.0.1", "10.0.0.2", 5, 1, false, 2}};
  s.lb_datapath.emplace_back().set_lb_id("lb-1");
  s.routes = {{"0.0.0.0/0", 3}};
  s.nat_gateways = {{"net", {"198.51.100.1"}, 4}};
  return s;
}

TEST(ObservedToReports, KindsInFixedOrderWithBothGenerations) {
  auto reports = observed_to_reports(full_state(), 8);
  std::vector<NodeReport::KindCase> kinds;
  for (const auto& r : reports) {
    kinds.push_back(r.kind_case());
    EXPECT_EQ(r.generation(), 9u);
    EXPECT_EQ(r.applied_generation(), 8u);
  }
  using K = NodeReport::KindCase;
  std::vector<K> want = {K::kVm,        K::kVm,      K::kVm,         K::kNic,        K::kVolume,
                         K::kVolume,    K::kCheckpoints, K::kBackup, K::kSystem,     K::kRollback,
                         K::kFloatingIp, K::kPod,     K::kLbTargetHealth, K::kLbDatapath};
  EXPECT_EQ(kinds, want);  // routes and NAT gateways produce nothing

  EXPECT_EQ(reports[0].vm().state(), 1);  // pending
  EXPECT_EQ(reports[1].vm().state(), 3);
  EXPECT_TRUE(reports[1].vm().running());
  EXPECT_EQ(reports[2].vm().state(), 4);
  EXPECT_EQ(reports[2].vm().stop_reason(), 2);
  EXPECT_EQ(reports[3].nic().state(), 2);
  EXPECT_EQ(reports[3].nic().vni(), 77u);
  EXPECT_FALSE(reports[4].volume().has_hydration());
  EXPECT_TRUE(reports[5].volume().has_hydration());
  EXPECT_EQ(reports[5].volume().state(), 2);
  EXPECT_EQ(reports[6].checkpoints().checkpoint_ids_size(), 2);
  EXPECT_EQ(reports[8].system().agent_version(), "0.14.17");
  EXPECT_EQ(reports[8].system().phase(), 3);
  EXPECT_EQ(reports[8].system().current_system(), "/nix/store/x");
  EXPECT_EQ(reports[12].lb_target_health().health(), 2u);
}

TEST(ObservedToReports, EmptyCheckpointListGivesNoReportAndEncodingIsMinimal) {
  ObservedState s;
  s.vms = {{"a", 0, false, false}};
  auto reports = observed_to_reports(s, 0);
  ASSERT_EQ(reports.size(), 1u);
  // Only the vm_id and the state 4 are written.
  EXPECT_EQ(reports[0].SerializeAsString(), std::string("\x1a\x05\x0a\x01" "a\x10\x04", 7));
  reports[0].mutable_vm()->set_state(0);
  EXPECT_EQ(reports[0].SerializeAsString(), std::string("\x1a\x03\x0a\x01" "a", 5));
}

TEST(MetricsReport, CountsAndFacetFromTheState) {
  ObservedState s = full_state();
  kovra::node::StorageFacet facet;
  facet.set_capacity_mib(100);
  s.storage = facet;
  HostSampler sampler;
  auto r = metrics_report(s, 3, sampler);
  ASSERT_TRUE(r.has_metrics());
  EXPECT_EQ(r.generation(), 9u);
  EXPECT_EQ(r.applied_generation(), 3u);
  EXPECT_EQ(r.metrics().vm_count(), 3u);
  EXPECT_EQ(r.metrics().vms_running(), 1u);
  EXPECT_EQ(r.metrics().volume_count(), 2u);
  EXPECT_EQ(r.metrics().nic_count(), 1u);
  EXPECT_EQ(r.metrics().storage().capacity_mib(), 100u);
  EXPECT_EQ(r.metrics().cpu_busy_percent(), 0u);
  EXPECT_FALSE(r.metrics().has_control_plane());
  s.storage.reset();
  EXPECT_FALSE(metrics_report(s, 3, sampler).metrics().has_storage());
}

TEST(ObservedState, EqualityLooksAtEveryPart) {
  EXPECT_EQ(full_state(), full_state());
  std::vector<std::function<void(ObservedState&)>> changes = {
      [](ObservedState& s) { s.generation++; },
      [](ObservedState& s) { s.leader_term++; },
      [](ObservedState& s) { s.routes.clear(); },
      [](ObservedState& s) { s.nat_gateways[0].public_ipv4.push_back("x"); },
      [](ObservedState& s) { s.pods[0].set_message("m"); },
      [](ObservedState& s) { s.system->action_error = "e"; },
      [](ObservedState& s) { s.storage = kovra::node::StorageFacet(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    auto s = full_state();
    changes[i](s);
    EXPECT_FALSE(s == full_state());
  }
  kovra::node::StorageFacet a, b;
  a.set_free_mib(1);
  b.set_free_mib(2);
  EXPECT_FALSE(kovra::node::same_facet(a, b));
  b.set_free_mib(1);
  EXPECT_TRUE(kovra::node::same_facet(a, b));
}

}  // namespace
}  // namespace kovra::node_agent
