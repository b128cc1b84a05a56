// The skeleton of the reconcile pass: the order of its steps, the storage facet probe,
// the lookup tables and the two mid-pass publications.
#include "kovra/node_agent/reconcile/pass.h"

#include <algorithm>

#include <google/protobuf/util/message_differencer.h>

#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

template <typename M>
bool messages_equal(const std::vector<M>& a, const std::vector<M>& b) {
  // Compares element by element, so a different order or length counts as a change, even with the
  // same entries.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const M& x, const M& y) {
    return google::protobuf::util::MessageDifferencer::Equals(x, y);
  });
}

// Locks the slot; when `replace` changed it (it answers whether the carried lists
// differed and, if so, replaced them), bumps the progress watch once after unlocking.
template <typename F>
void publish(const Pass& pass, F&& replace) {
  // Without a handle the mid-pass publications do nothing, and the observation leaves the pass
  // only as its return value.
  if (!pass.in.publish) return;
  const PublishHandle& handle = *pass.in.publish;
  bool changed;
  {
    // The lock covers only the comparison and replacement. Notifying after it is released means a
    // woken watcher does not run into the mutex held here.
    std::lock_guard lock(handle.slot->mu);
    changed = replace(handle.slot->state);
  }
  if (changed) {
    handle.progress.send_modify([](uint64_t& count) {
      ++count;
      return true;
    });
  }
}

}  // namespace

// The stop token cancels the call's context whether or not the call is bounded; `bounded` decides
// only about the deadline.
DaemonCall::DaemonCall(const CallLimits& limits, std::stop_token stop, bool bounded)
    : cancel_(stop, [this] { ctx_.TryCancel(); }) {
  if (!bounded) return;
  // A limit beyond the clock's range means no deadline, never one that wrapped into the past.
  const auto deadline = saturating_after(std::chrono::system_clock::now(), limits.call);
  if (deadline != std::chrono::system_clock::time_point::max()) ctx_.set_deadline(deadline);
}

Pass::Pass(const PassInputs& inputs) : in(inputs) {
  // Stamped before any step runs, so the observation names the slice it was made from.
  observed.generation = inputs.slice.generation();
  observed.leader_term = inputs.slice.leader_term();
}

// A failed probe leaves the storage facet unset and does not fail the pass.
void probe_storage_facet_step(Pass& pass) {
  auto call = pass.call();
  auto info = pass.in.daemons.stor_node.info(kovra::storage::InfoRequest(), call.get());
  if (!info) {
    kovra::tracing::debug(kTarget, "storage facet probe failed this pass; the cplane keeps its last figure",
                         {{"error", status_text(info.error())}});
    return;
  }
  // An address that is already known is not replaced here, while the facet below reports the one
  // from this answer in any case.
  if (!pass.in.daemons.stor_data_addr && !info->data_addr().empty()) {
    kovra::tracing::info(kTarget, "learnt the storage node's data address from this pass's Info",
                        {{"data_addr", info->data_addr()}});
    pass.in.daemons.stor_data_addr = info->data_addr();
  }
  kovra::node::StorageFacet facet;
  facet.set_data_addr(info->data_addr());
  facet.set_repair_addr(info->repair_addr());
  facet.set_capacity_mib(info->capacity_mib());
  facet.set_free_mib(info->free_mib());
  pass.observed.storage = std::move(facet);
}

// The tables hold pointers into the slice, which must stay in place for the whole pass. For a
// repeated id the later entry wins. ensure_pod looks its volumes up here, so this must come before
// the pod step.
void build_lookup_tables(Pass& pass) {
  for (const auto& v : pass.in.slice.volumes()) pass.tables.volumes_by_id[v.volume_id()] = &v;
  for (const auto& t : pass.in.slice.templates()) pass.tables.templates_by_id[t.template_id()] = &t;
}

// Makes the vNICs visible before the VM and pod steps have run. Only this list is replaced; the
// rest of the slot stays as last published.
void publish_nics(Pass& pass) {
  publish(pass, [&](ObservedState& held) {
    if (held.nics == pass.observed.nics) return false;
    held.nics = pass.observed.nics;
    return true;
  });
}

void publish_edge(Pass& pass) {
  publish(pass, [&](ObservedState& held) {
    // The three lists are compared and replaced under one lock, so a reader holding it sees them
    // from the same pass and a change in several of them is announced once.
    if (held.routes == pass.observed.routes && messages_equal(held.floating_ips, pass.observed.floating_ips) &&
        held.nat_gateways == pass.observed.nat_gateways) {
      return false;
    }
    held.routes = pass.observed.routes;
    held.floating_ips = pass.observed.floating_ips;
    held.nat_gateways = pass.observed.nat_gateways;
    return true;
  });
}

// Runs the steps in a fixed order over one Pass, which carries the tables and the growing
// observation. Two steps can end it with an error, the networks and the garbage collection, and
// the observation is then dropped. What publish_nics and publish_edge put in the slot before that
// stays there.
std::expected<ObservedState, NodeError> reconcile_with_events(const PassInputs& inputs) {
  Pass pass(inputs);
  probe_storage_facet_step(pass);
  if (auto networks = level_networks(pass); !networks) return std::unexpected(networks.error());
  build_lookup_tables(pass);
  push_own_chunks(pass);
  apply_disk_holds(pass);
  roll_back_in_place(pass);
  // Must precede the pods, which take their socket paths and MAC addresses from the table filled
  // here.
  level_nics(pass);
  publish_nics(pass);
  push_security_groups(pass);
  push_border_gateway(pass);
  push_external_routes(pass);
  push_floating_ips(pass);
  push_lb_members(pass);
  push_lb_frontends(pass);
  push_endpoint_backends(pass);
  poll_lb_datapath(pass);
  push_nat_gateways(pass);
  publish_edge(pass);
  level_vms(pass);
  level_pods(pass);
  gate_lb_targets(pass);
  if (inputs.state_dir) run_system_step(pass);
  if (inputs.gc) {
    if (auto gc = collect_garbage(pass); !gc) return std::unexpected(gc.error());
  }
  observe_serving_health(pass);
  level_checkpoints(pass);
  run_backups(pass);
  return std::move(pass.observed);
}

}  // namespace kovra::node_agent
