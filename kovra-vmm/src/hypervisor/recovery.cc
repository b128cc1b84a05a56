// Start-up recovery: every VM recorded as starting, running or stopping is either taken over
// (its hypervisor is alive with its API and serial sockets) or killed, cleaned up and recorded as
// stopped. Runs before the watcher and the services, so nothing else touches the store meanwhile.
#include <signal.h>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

}  // namespace

Result<void, StoreErrorKind> Hypervisor::recover_vms() {
  kovra::tracing::info(kTarget, "Checking running VMs...");
  auto all = store_.list_all();
  if (!all) return std::unexpected(all.error());
  std::vector<VmEntry> active;
  for (auto& vm : *all) {
    if (vm.state == VmState::Starting || vm.state == VmState::Running || vm.state == VmState::Stopping) {
      active.push_back(std::move(vm));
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
    auto api = api_socket(vm.id);
    // A VM id that cannot name a directory has no process of ours and nothing on disk.
    // Alive means alive as this VM's hypervisor: a recorded pid that now belongs to another
    // process counts as gone and is never signalled.
    const bool process_alive = *rec && api && verified_alive((*rec)->pid, *api);
    const bool api_exists = api && path_exists(*api);
    const bool console_accessible = *rec && path_exists((*rec)->serial_socket);

    if (process_alive && api_exists && console_accessible) {
      kovra::tracing::info(kTarget, "VM still running", {{"vm_id", vm.id}, {"pid", (*rec)->pid}});
      continue;
    }
    kovra::tracing::warn(kTarget, "VM in inconsistent state, cleaning up",
                        {{"vm_id", vm.id},
                         {"process_alive", process_alive},
                         {"console_accessible", console_accessible},
                         {"api_exists", api_exists}});
    if (process_alive) (void)signal_verified((*rec)->pid, *api, SIGKILL);
    if (auto r = store_.update_state(vm.id, VmState::Stopped); !r) return std::unexpected(r.error());
    if (auto r = store_.clear_runtime(vm.id); !r) return std::unexpected(r.error());
    remove_vm_dir(vm.id);
    kovra::tracing::info(kTarget, "VM cleaned up, state set to stopped", {{"vm_id", vm.id}});
  }
  return {};
}

}  // namespace kovra::vmm
