// The VM manager daemon's start-up and shutdown: data directory and its lock, store, event
// channel, Hypervisor, lifecycle core, recovery, watcher, services, pod scratch reclaim, then one
// plain HTTP/2 listener serving VmService and PodService until SIGTERM or SIGINT arrives. Then
// the server stops taking calls and ends the open ones, and every thread the manager started is
// stopped and joined (a graceful stop still waiting for its guest kills the hypervisor first);
// the hypervisors of running VMs keep running and are taken over by the next start.
//
// Only one manager runs per data directory: an exclusive lock on "<data_dir>/.vmm.lock", held
// for the life of the process (and never inherited by the hypervisors).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/main/args.h"
#include "kovra/vmm/pod_service/pod_service.h"
#include "kovra/vmm/system_info/system_info.h"

namespace kovra::vmm {

// Paths and programs the daemon uses; the defaults are the system's own. Each can be replaced
// through the environment (see `settings_from_env`) so tests run against a private tree.
struct DaemonSettings {
  HypervisorOptions hypervisor;
  InventoryTools tools;
  HostPaths host;
  PodSettings pods;
};

// KOVRA_VMM_CLOUD_HYPERVISOR, KOVRA_VMM_GENISOIMAGE, KOVRA_VMM_SMARTCTL, KOVRA_VMM_IP (programs),
// KOVRA_VMM_POD_SCRATCH_ROOT, KOVRA_VMM_POD_IMAGE_DIR, KOVRA_VMM_FREE_HUGEPAGES_FILE and
// KOVRA_VMM_SYS_ROOT (paths); unset or empty keeps the default. KOVRA_VMM_POD_READY_TIMEOUT_MS
// bounds the wait for a pod guest's ready signal (0 or unparsable keeps the default).
DaemonSettings settings_from_env();

// The lock file that keeps a second manager off a data directory.
inline constexpr std::string_view kDataDirLock = ".vmm.lock";

// Runs the daemon until SIGTERM or SIGINT; nothing after a clean shutdown, else the error text
// of the failed start-up step or server. The caller blocks SIGTERM and SIGINT in every thread
// before any thread is started (main does so first), so they arrive only where this waits.
std::optional<std::string> run_daemon(const Args& args, const DaemonSettings& settings);

}  // namespace kovra::vmm
