// The process watcher: one pass every second over every hypervisor process this manager knows
// of: the children it tracks, the processes of VMs recorded as running that it does not track
// (adopted after a restart, known by the pid of their runtime row), and stray hypervisors under
// the data directory. It reports ended processes and powered-off guests to the lifecycle core,
// which decides and records; it kills strays itself once they have been seen for the grace
// period (30 s), never touching a VM's state.
//
// Threading: a pass runs on one thread at a time (the watcher task, or a test calling it); the
// orphan table has its own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

class VmLifecycle;

class Watcher {
 public:
  struct Orphan {
    std::string vm_id;
    std::chrono::steady_clock::time_point first_seen;
  };

  Watcher(VmLifecycle& core, Hypervisor& hypervisor, VmStore store);

  // One pass.
  void pass();
  // Passes `interval` apart (the first one `interval` after the call) until `stop` is raised.
  void run(std::stop_token stop, std::chrono::milliseconds interval);

  // The stray hypervisors seen so far, by pid.
  std::map<uint32_t, Orphan> orphans() const;

 private:
  void reap_orphans();

  VmLifecycle& core_;
  Hypervisor& hv_;
  const VmStore store_;
  mutable std::mutex orphans_mu_;
  std::map<uint32_t, Orphan> orphans_;
};

}  // namespace kovra::vmm
