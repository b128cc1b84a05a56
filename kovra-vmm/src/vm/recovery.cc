// Start-up recovery: every VM recorded as starting, running or stopping is either taken over (it
// is recorded running and its recorded hypervisor is alive with its API and serial sockets) or
// has every hypervisor of it ended and is recorded stopped; a VM recorded as stopped has any
// hypervisor that still runs for it ended. Hypervisors are found by their
// command line as well as through the runtime rows, so one whose row was never written (a
// manager killed during a launch) or already deleted is never left running beside a later
// launch. A hypervisor of a VM that has no row any more (deleted while its stop was under way
// when the previous run ended) is ended, and its runtime row and directory removed. Runs before
// the watcher and the services, so nothing else touches the store meanwhile.
#include <signal.h>

#include <algorithm>
#include <set>

#include "kovra/tracing/tracing.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

Result<void, StoreErrorKind> VmLifecycle::recover() {
  kovra::tracing::info(kTarget, "Checking running VMs...");
  auto all = store_.list_all();
  if (!all) return std::unexpected(all.error());
  // Every hypervisor under this data directory, whatever the store says of it.
  const auto scanned = scan_hypervisor_processes(hypervisor_->vm_root());
  std::set<std::string> known;
  for (const auto& vm : *all) known.insert(vm.id);
  std::set<std::string> deleted;
  for (const auto& [pid, id] : scanned) {
    if (!known.contains(id)) deleted.insert(id);
  }
  for (const auto& id : deleted) {
    kovra::tracing::warn(kTarget, "Ending the cloud-hypervisor of a deleted VM", {{"vm_id", id}});
    if (auto ended = hypervisor_->end_processes(id, Hypervisor::Search::Always); !ended) {
      kovra::tracing::error(kTarget, "cannot end the hypervisor of the VM; left as it is",
                            {{"vm_id", id}, {"error", ended.error().message()}});
      continue;
    }
    if (auto r = store_.clear_runtime(id); !r) return std::unexpected(r.error());
    hypervisor_->remove_vm_dir(id);
  }
  std::vector<VmEntry> active;
  for (auto& vm : *all) {
    if (vm.state == VmState::Starting || vm.state == VmState::Running || vm.state == VmState::Stopping) {
      active.push_back(std::move(vm));
      continue;
    }
    // Recorded stopped, yet a hypervisor of it runs (left by an earlier version that recorded
    // a VM stopped while its process lived): it must not run beside a later launch.
    if (std::none_of(scanned.begin(), scanned.end(), [&](const auto& p) { return p.second == vm.id; })) continue;
    kovra::tracing::warn(kTarget, "Ending the cloud-hypervisor of a VM recorded as stopped", {{"vm_id", vm.id}});
    if (auto ended = hypervisor_->end_processes(vm.id, Hypervisor::Search::Always); !ended) {
      kovra::tracing::error(kTarget, "cannot end the hypervisor of the VM; left as it is",
                            {{"vm_id", vm.id}, {"error", ended.error().message()}});
    }
  }
  if (active.empty()) {
    kovra::tracing::info(kTarget, "No running VMs to recover");
    return {};
  }

  for (const auto& vm : active) {
    kovra::tracing::info(kTarget, "Checking VM", {{"vm_id", vm.id}, {"state", state_name(vm.state)}});
    auto rec = store_.get_runtime(vm.id);
    if (!rec) return std::unexpected(rec.error());
    auto api = hypervisor_->api_socket(vm.id);
    // Alive means alive as this VM's hypervisor: a recorded pid that now belongs to another
    // process counts as gone and is never signalled.
    const bool process_alive = *rec && api && verified_alive((*rec)->pid, *api);
    const bool api_exists = api && path_exists(*api);
    const bool console_accessible = *rec && path_exists((*rec)->serial_socket);

    // Only a VM recorded as running is taken over: a start or stop that the previous run left
    // half done is not resumed, its VM ends stopped.
    if (vm.state == VmState::Running && process_alive && api_exists && console_accessible) {
      for (const auto& [pid, id] : scanned) {
        if (id != vm.id || pid == (*rec)->pid) continue;
        kovra::tracing::warn(kTarget, "Killing a second cloud-hypervisor process of the VM",
                             {{"vm_id", vm.id}, {"pid", pid}});
        (void)signal_verified(pid, *api, SIGKILL);
      }
      kovra::tracing::info(kTarget, "VM still running", {{"vm_id", vm.id}, {"pid", (*rec)->pid}});
      continue;
    }
    kovra::tracing::warn(kTarget, "VM in inconsistent state, cleaning up",
                         {{"vm_id", vm.id},
                          {"process_alive", process_alive},
                          {"console_accessible", console_accessible},
                          {"api_exists", api_exists}});
    // Nothing of the VM is cleared while a hypervisor of it may still run.
    if (auto ended = hypervisor_->end_processes(vm.id, Hypervisor::Search::Always); !ended) {
      kovra::tracing::error(kTarget, "cannot end the hypervisor of the VM; left as it is",
                            {{"vm_id", vm.id}, {"error", ended.error().message()}});
      continue;
    }
    if (auto r = store_.update_state(vm.id, VmState::Stopped); !r) return std::unexpected(r.error());
    if (auto r = store_.clear_runtime(vm.id); !r) return std::unexpected(r.error());
    hypervisor_->remove_vm_dir(vm.id);
    kovra::tracing::info(kTarget, "VM cleaned up, state set to stopped", {{"vm_id", vm.id}});
  }
  return {};
}

}  // namespace kovra::vmm
