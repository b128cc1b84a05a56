/*
 * At each interval a pass polls the tracked hypervisor processes and tells the lifecycle core
 * which guests powered off and which processes exited, then checks the VMs recorded as running
 * that have no tracked child. It ends with a scan for hypervisors that neither a tracked child nor
 * a runtime row accounts for, and kills those that stay so for the grace period. These suspects
 * are kept from pass to pass under their own mutex.
 */
#include "kovra/vmm/vm/watcher.h"

#include <signal.h>
#include <sys/wait.h>

#include <set>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";

// A wait status packs the cause and its number together, so the case must be picked before the
// number is read: on Linux 256 gives exit status 1 and 9 gives signal 9.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

}  // namespace

Watcher::Watcher(VmLifecycle& core, Hypervisor& hypervisor, VmStore store)
    : core_(core), hv_(hypervisor), store_(std::move(store)) {}

void Watcher::run(std::stop_token stop, std::chrono::milliseconds interval) {
  while (sleep_for(interval, stop)) pass();
  kovra::tracing::info(kTarget, "Watcher shutting down");
}

void Watcher::pass() {
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> exited, running;
  std::set<std::string> tracked;
  for (auto& [vm_id, child] : hv_.processes().snapshot()) {
    // Added before the poll, so a child whose poll fails still counts as tracked and is not taken
    // for an adopted VM below.
    tracked.insert(vm_id);
    auto st = child->try_wait();
    if (!st) {
      kovra::tracing::error(kTarget, "Failed to check process status",
                            {{"vm_id", vm_id}, {"error", st.error().message()}});
    } else if (*st) {
      kovra::tracing::info(kTarget, "VM process exited", {{"vm_id", vm_id}, {"status", describe_wait_status(**st)}});
      exited.emplace_back(vm_id, child);
    } else {
      running.emplace_back(vm_id, child);
    }
  }

  for (const auto& [vm_id, child] : running) {
    if (hv_.guest_shut_down(vm_id)) core_.guest_powered_off(vm_id, child);
  }
  for (const auto& [vm_id, child] : exited) core_.process_exited(vm_id, child);

  // VMs recorded as running that nobody tracks: adopted after a restart.
  if (auto all = store_.list_all()) {
    for (const auto& vm : *all) {
      if (vm.state != VmState::Running || tracked.contains(vm.id)) continue;
      auto rec = store_.get_runtime(vm.id);
      if (!rec || !*rec) {
        kovra::tracing::warn(kTarget, "VM marked as running but no runtime info", {{"vm_id", vm.id}});
        core_.adopted_process_gone(vm.id);
      } else if (!hv_.alive(vm.id, (*rec)->pid)) {
        // Alive means alive as this VM's hypervisor: a recycled pid does not keep the VM running.
        kovra::tracing::info(kTarget, "Adopted VM process exited", {{"vm_id", vm.id}, {"pid", (*rec)->pid}});
        core_.adopted_process_gone(vm.id);
      }
    }
  }

  reap_orphans();
}

void Watcher::reap_orphans() {
  std::vector<std::pair<uint32_t, std::string>> scanned;
  try {
    scanned = scan_hypervisor_processes(hv_.vm_root());
  } catch (const std::exception& e) {
    // orphans_ stays as it was, so suspects keep the time they were first seen.
    kovra::tracing::warn(kTarget, "Orphan scan failed", {{"error", e.what()}});
    return;
  }

  std::map<std::string, uint32_t> tracked_pids, recorded_pids;
  // A fresh snapshot, since the calls to the core in pass() may have changed the table. An exited
  // child gives no tracked pid.
  for (auto& [vm_id, child] : hv_.processes().snapshot()) {
    if (auto st = child->try_wait(); st && !*st) tracked_pids[vm_id] = static_cast<uint32_t>(child->pid());
  }
  for (const auto& [pid, vm_id] : scanned) {
    if (recorded_pids.contains(vm_id)) continue;
    if (auto rec = store_.get_runtime(vm_id); rec && *rec) recorded_pids[vm_id] = (*rec)->pid;
  }
  std::vector<std::pair<uint32_t, std::string>> orphans;
  for (const auto& [pid, vm_id] : scanned) {
    auto t = tracked_pids.find(vm_id);
    auto r = recorded_pids.find(vm_id);
    // Matched by pid, not by VM: if a VM is tracked with pid 100 and the scan also finds 200 for
    // it, 200 is an orphan.
    if ((t != tracked_pids.end() && t->second == pid) || (r != recorded_pids.end() && r->second == pid)) continue;
    orphans.emplace_back(pid, vm_id);
  }

  std::lock_guard l(orphans_mu_);
  // Drops pids that have gone or are accounted for again, so one that turns orphan later starts a
  // new grace period.
  std::erase_if(orphans_, [&](const auto& kv) {
    return std::none_of(orphans.begin(), orphans.end(), [&](const auto& o) { return o.first == kv.first; });
  });
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [pid, vm_id] : orphans) {
    // An entry already there keeps its first_seen. With a grace of 30 s, a process first seen at 0
    // s is spared at 20 s and killed at 30 s.
    auto [it, inserted] = orphans_.try_emplace(pid, Orphan{vm_id, now});
    (void)inserted;
    if (now - it->second.first_seen < hv_.options().orphan_grace) continue;
    auto sock = hv_.api_socket(vm_id);
    if (!sock) continue;
    kovra::tracing::warn(kTarget, "Reaping orphaned cloud-hypervisor process", {{"vm_id", vm_id}, {"pid", pid}});
    // Checked again right before the signal, with the process pinned: a pid that was recycled
    // since the scan is never signalled.
    auto sent = signal_verified(pid, *sock, SIGKILL);
    if (sent.outcome == SignalOutcome::Failed) {
      kovra::tracing::warn(kTarget, "Failed to reap orphan",
                           {{"vm_id", vm_id}, {"pid", pid}, {"error", sent.error.message()}});
    }
  }
}

std::map<uint32_t, Watcher::Orphan> Watcher::orphans() const {
  std::lock_guard l(orphans_mu_);
  return orphans_;
}

}  // namespace kovra::vmm
