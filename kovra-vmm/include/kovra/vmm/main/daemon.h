// The VM manager daemon's start-up: data directory, store, event channel, Hypervisor, recovery,
// watcher, services, pod scratch reclaim, then one plain HTTP/2 listener serving VmService and
// PodService until the server fails.
#pragma once

#include <filesystem>
#include <string>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/main/args.h"
#include "kovra/vmm/system_info/system_info.h"

namespace kovra::vmm {

// Paths and programs the daemon uses; the defaults are the system's own. Each can be replaced
// through the environment (see `settings_from_env`) so tests run against a private tree.
struct DaemonSettings {
  HypervisorOptions hypervisor;
  InventoryTools tools;
  std::filesystem::path pod_scratch_root = "/var/lib/kovra-stor/pod-scratch";
};

// KOVRA_VMM_CLOUD_HYPERVISOR, KOVRA_VMM_GENISOIMAGE, KOVRA_VMM_SMARTCTL, KOVRA_VMM_IP (programs),
// KOVRA_VMM_POD_SCRATCH_ROOT and KOVRA_VMM_FREE_HUGEPAGES_FILE (paths); unset or empty keeps the
// default.
DaemonSettings settings_from_env();

// Runs the daemon; answers only when a start-up step or the server fails, with the error text.
std::string run_daemon(const Args& args, const DaemonSettings& settings);

}  // namespace kovra::vmm
