/*
 * Turns the node's observed state into the messages a Report stream sends. observed_to_reports
 * gives a full snapshot as a series of reports, metrics_report gives the single report of a tick,
 * and log_report wraps one event. The first two stamp the state's generation and the applied
 * generation passed in, so the caller should read both together. The equality operator compares
 * two observations field by field.
 */
#include "kovra/node_agent/agent/observe.h"

#include <google/protobuf/util/message_differencer.h>

#include "kovra/node_protos/node_agent.h"

#include <algorithm>

namespace kovra::node_agent {
namespace {

// Compares in order, so the same messages in a different order count as unequal.
template <typename M>
bool messages_equal(const std::vector<M>& a, const std::vector<M>& b) {
  // The form with both end iterators also compares lengths; with only b.begin() a shorter b would
  // be read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const M& x, const M& y) {
    return google::protobuf::util::MessageDifferencer::Equals(x, y);
  });
}

}  // namespace

// A field added to ObservedState must be added here too, or a change in it alone goes unnoticed.
// Since generation and leader_term take part, the same objects under a newer generation are a
// different observation.
bool operator==(const ObservedState& a, const ObservedState& b) {
  // Presence is compared first, so *b.storage is read only when both sides have a facet; two
  // absent facets are equal.
  bool storage_equal = a.storage.has_value() == b.storage.has_value() &&
                       (!a.storage || kovra::node::same_facet(*a.storage, *b.storage));
  return a.vms == b.vms && a.nics == b.nics && a.volumes == b.volumes &&
         messages_equal(a.floating_ips, b.floating_ips) && a.routes == b.routes && a.lb_targets == b.lb_targets &&
         a.nat_gateways == b.nat_gateways && messages_equal(a.pods, b.pods) &&
         messages_equal(a.lb_datapath, b.lb_datapath) && a.checkpoints == b.checkpoints &&
         messages_equal(a.backups, b.backups) && messages_equal(a.rollbacks, b.rollbacks) && storage_equal &&
         a.system == b.system && a.generation == b.generation && a.leader_term == b.leader_term;
}

// Mostly one report per object: three VMs and two NICs give five reports. An empty state gives an
// empty vector, and an object that is gone is simply absent, with no report of its removal.
// Storage is not sent here but with the metrics.
std::vector<kovra::node::NodeReport> observed_to_reports(const ObservedState& state, uint64_t applied_generation) {
  std::vector<kovra::node::NodeReport> out;
  // The reference is good only until the next call, because emplace_back may move the vector's
  // elements. Finish filling one report before asking for another.
  auto next = [&]() -> kovra::node::NodeReport& {
    auto& r = out.emplace_back();
    r.set_generation(state.generation);
    r.set_applied_generation(applied_generation);
    return r;
  };

  for (const auto& vm : state.vms) {
    auto* m = next().mutable_vm();
    m->set_vm_id(vm.vm_id);
    // Pending is tested first: a VM that is both pending and running gets 1, one that is only
    // running gets 3, and one that is neither gets 4. The running flag below is sent as it is in
    // each case.
    m->set_state(vm.pending ? 1 : vm.running ? 3 : 4);
    m->set_running(vm.running);
    m->set_stop_reason(vm.stop_reason);
  }
  for (const auto& nic : state.nics) {
    auto* m = next().mutable_nic();
    m->set_nic_id(nic.nic_id);
    m->set_socket_path(nic.socket_path);
    m->set_vni(nic.vni);
    m->set_state(2);
  }
  for (const auto& vol : state.volumes) {
    auto* m = next().mutable_volume();
    m->set_volume_id(vol.volume_id);
    m->set_path(vol.path);
    m->set_state(2);
    m->set_reachable_replicas(vol.reachable_replicas);
    m->set_expected_replicas(vol.expected_replicas);
    m->set_needs_repair(vol.needs_repair);
    m->set_has_write_quorum(vol.has_write_quorum);
    // Left unset when there is no hydration, which a receiver can tell apart from a hydration with
    // 0 chunks done.
    if (vol.hydration) {
      auto* h = m->mutable_hydration();
      h->set_hydrated_chunks(vol.hydration->hydrated_chunks);
      h->set_total_chunks(vol.hydration->total_chunks);
      h->set_error(vol.hydration->error);
    }
  }
  // All ids share one report, unlike the objects above, and an empty list sends none.
  if (!state.checkpoints.empty()) {
    auto* m = next().mutable_checkpoints();
    for (const auto& id : state.checkpoints) m->add_checkpoint_ids(id);
  }
  for (const auto& b : state.backups) *next().mutable_backup() = b;
  if (state.system) {
    const auto& s = *state.system;
    auto* m = next().mutable_system();
    m->set_agent_version(std::string(kAgentVersion));
    m->set_version(s.version);
    // The enum's numeric value goes on the wire, so renumbering the phases changes what receivers
    // read.
    m->set_phase(static_cast<int32_t>(s.phase));
    m->set_error(s.error);
    m->set_generation(s.generation);
    m->set_current_system(s.current_system);
    m->set_action_id(s.action_id);
    m->set_action_error(s.action_error);
  }
  for (const auto& r : state.rollbacks) *next().mutable_rollback() = r;
  for (const auto& f : state.floating_ips) *next().mutable_floating_ip() = f;
  for (const auto& p : state.pods) *next().mutable_pod() = p;
  for (const auto& t : state.lb_targets) {
    auto* m = next().mutable_lb_target_health();
    m->set_lb_id(t.lb_id);
    m->set_nic_id(t.nic_id);
    m->set_health(t.status);
  }
  for (const auto& d : state.lb_datapath) *next().mutable_lb_datapath() = d;
  return out;
}

// The sampler is the caller's and is passed in again on each tick; a Report stream keeps one for
// its whole life. A null cplane leaves the control-plane part unset.
kovra::node::NodeReport metrics_report(const ObservedState& state, uint64_t applied_generation, HostSampler& sampler,
                                       const CplaneHost* cplane) {
  HostSample s = sampler.sample();
  kovra::node::NodeReport report;
  report.set_generation(state.generation);
  report.set_applied_generation(applied_generation);
  auto* m = report.mutable_metrics();
  m->set_cpus(s.cpus);
  m->set_cpu_busy_percent(s.cpu_busy_percent);
  m->set_load1_milli(s.load1_milli);
  m->set_load5_milli(s.load5_milli);
  m->set_load15_milli(s.load15_milli);
  m->set_memory_total_mib(s.memory_total_mib);
  m->set_memory_used_mib(s.memory_used_mib);
  m->set_swap_total_mib(s.swap_total_mib);
  m->set_swap_used_mib(s.swap_used_mib);
  m->set_uptime_secs(s.uptime_secs);
  m->set_kernel_release(s.kernel_release);
  m->set_vm_count(static_cast<uint32_t>(state.vms.size()));
  // Counts the running flag alone, so a VM that is running and still pending is included. Three
  // VMs with two flagged give vm_count 3 and vms_running 2.
  m->set_vms_running(static_cast<uint32_t>(std::count_if(state.vms.begin(), state.vms.end(),
                                                         [](const VmEntry& v) { return v.running; })));
  m->set_volume_count(static_cast<uint32_t>(state.volumes.size()));
  m->set_nic_count(static_cast<uint32_t>(state.nics.size()));
  if (state.storage) *m->mutable_storage() = *state.storage;
  if (cplane != nullptr) *m->mutable_control_plane() = to_facet(cplane->observe());
  return report;
}

// Leaves both generation fields unset, as an event is not tied to an observation.
kovra::node::NodeReport log_report(const kovra::node::LogEvent& event) {
  kovra::node::NodeReport report;
  *report.mutable_log() = event;
  return report;
}

}  // namespace kovra::node_agent
