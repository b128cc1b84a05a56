// Graceful stop, kill and cleanup of one VM's hypervisor, and the StopVm task.
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "kovra/vmm/hypervisor/api_client.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";
constexpr std::string_view kGrpcTarget = "kovra_vmm::grpc";
// Pause between looks at a process that is followed by pid, with no child handle to wait on.
constexpr auto kProbeInterval = std::chrono::milliseconds(50);

}  // namespace

// Asks the hypervisor to shut down over its API, waits up to the time-out, then kills it and
// cleans up. The graceful path does not record the VM as stopped; run_stop_task does that
// afterwards.
Result<void, HypervisorErrorKind> Hypervisor::stop(std::string_view vm_id_view, std::chrono::seconds timeout) {
  const std::string vm_id(vm_id_view);
  auto api = api_socket(vm_id);
  if (!api) return std::unexpected(api.error());
  // Zero means the default of 10 seconds, not an immediate kill.
  if (timeout.count() == 0) timeout = std::chrono::seconds(10);
  // Each request is bounded, and never by more than the stop's own time-out.
  auto limit = std::min<std::chrono::milliseconds>(options_.api_timeout, timeout);

  std::error_code ec;
  // The error code overload does not throw; if the path cannot be examined, the requests are
  // skipped and the wait below begins.
  if (std::filesystem::exists(*api, ec)) {
    kovra::tracing::info(kTarget, "Sending shutdown request", {{"vm_id", vm_id}});
    // The first request shuts down the guest, the second ends the hypervisor process itself. A
    // failure of either is just logged, because the wait and the kill below do not depend on an
    // answer.
    if (auto r = ch_put_empty(*api, "/api/v1/vm.shutdown", limit); !r) {
      kovra::tracing::warn(kTarget, "Shutdown request failed", {{"vm_id", vm_id}, {"error", r.error().message()}});
    }
    if (auto r = ch_put_empty(*api, "/api/v1/vmm.shutdown", limit); !r) {
      kovra::tracing::warn(kTarget, "VMM shutdown request failed", {{"vm_id", vm_id}, {"error", r.error().message()}});
    }
  }

  // The tracked child leaves the table before the wait, so no other VM's start, kill or
  // watcher pass waits for this one's shutdown.
  if (auto child = processes_->remove(vm_id)) {
    auto exited = child->wait_until(std::chrono::steady_clock::now() + timeout);
    if (exited && !*exited) {
      kovra::tracing::warn(kTarget, "Timeout waiting for graceful shutdown, killing", {{"vm_id", vm_id}});
      (void)child->kill();
      (void)child->wait_until(std::chrono::steady_clock::now() + options_.kill_grace);
    }
    // Looks once more after the wait and the possible kill; a present status means the child has
    // been reaped.
    if (auto still = child->try_wait(); still && !*still) {
      // Killed but not gone: keep tracking it so nothing forgets a live process.
      processes_->insert(vm_id, child);
      return fail(HypervisorErrorKind::Process,
                  fmt::format("cloud-hypervisor process {} of VM {} did not exit", child->pid(), vm_id));
    }
    return cleanup(vm_id);
  }

  // No tracked child was found, so the process is followed through its runtime record. With
  // neither a child nor a record there is nothing to wait for, and cleanup follows at once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool alive = false;
    // The table is asked again on each pass, since a stop or kill in another thread puts back a
    // child that did not exit.
    if (auto child = processes_->find(vm_id)) {
      auto st = child->try_wait();
      alive = st && !*st;
    } else if (auto rec = store_.get_runtime(vm_id); rec && *rec) {
      alive = runtime_process_alive(vm_id, **rec);
    }
    if (!alive) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kovra::tracing::warn(kTarget, "Timeout waiting for graceful shutdown, killing", {{"vm_id", vm_id}});
      // A successful kill() has already recorded the VM as stopped and cleaned up, so the cleanup
      // below then runs a second time.
      if (auto r = kill(vm_id); !r) return r;
      break;
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
  return cleanup(vm_id);
}

// Ends the process at once, through the tracked child if there is one and otherwise through the
// recorded pid. A process that cannot be confirmed gone makes it return an error before the state,
// runtime record and directory are touched.
Result<void, HypervisorErrorKind> Hypervisor::kill(std::string_view vm_id_view) {
  const std::string vm_id(vm_id_view);
  auto api = api_socket(vm_id);
  if (!api) return std::unexpected(api.error());

  if (auto child = processes_->remove(vm_id)) {
    kovra::tracing::info(kTarget, "Killing cloud-hypervisor process", {{"vm_id", vm_id}});
    auto killed = child->kill();
    // SIGKILL takes effect asynchronously, so success is reported after the child has been reaped.
    // If the signal itself failed, the wait is skipped and that error is passed on.
    auto exited = killed ? child->wait_until(std::chrono::steady_clock::now() + options_.kill_grace)
                         : std::expected<bool, std::error_code>(std::unexpected(killed.error()));
    if (!exited || !*exited) {
      // Put back so that a later stop or kill can find the child again.
      processes_->insert(vm_id, child);
      std::string why = !exited ? exited.error().message() : "the process did not exit";
      return fail(HypervisorErrorKind::Process,
                  fmt::format("cannot kill cloud-hypervisor process {} of VM {}: {}", child->pid(), vm_id, why));
    }
    kovra::tracing::info(kTarget, "cloud-hypervisor process terminated", {{"vm_id", vm_id}});
  } else {
    auto rec = store_.get_runtime(vm_id);
    // Without a readable record it is unknown whether a process exists, so nothing is cleaned up.
    if (!rec) return fail(HypervisorErrorKind::Store, rec.error().message());
    if (*rec) {
      uint32_t pid = (*rec)->pid;
      kovra::tracing::info(kTarget, "Killing process by PID", {{"vm_id", vm_id}, {"pid", pid}});
      // The pid comes from the store and may have been reused, hence the check against this VM's
      // socket before the signal.
      auto sent = signal_verified(pid, *api, SIGKILL);
      switch (sent.outcome) {
        case SignalOutcome::Sent: {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          auto deadline = std::chrono::steady_clock::now() + options_.kill_grace;
          // The grace period starts after the first 100 ms pause. A zombie ends the loop too,
          // because its empty command line no longer verifies.
          while (verified_alive(pid, *api) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kProbeInterval);
          }
          if (verified_alive(pid, *api)) {
            return fail(HypervisorErrorKind::Process,
                        fmt::format("cloud-hypervisor process {} of VM {} is still alive after SIGKILL", pid, vm_id));
          }
          break;
        }
        case SignalOutcome::Gone:
          kovra::tracing::info(kTarget, "Process already terminated", {{"vm_id", vm_id}});
          break;
        case SignalOutcome::Unverified:
          // The pid now belongs to some other process: it is not ours to signal, and ours is gone.
          kovra::tracing::info(kTarget, "Process already terminated", {{"vm_id", vm_id}});
          break;
        case SignalOutcome::Failed:
          kovra::tracing::warn(kTarget, "Failed to kill process",
                              {{"vm_id", vm_id}, {"pid", pid}, {"error", sent.error.message()}});
          return fail(HypervisorErrorKind::Process,
                      fmt::format("cannot kill cloud-hypervisor process {} of VM {}: {}", pid, vm_id,
                                  sent.error.message()));
      }
    } else {
      kovra::tracing::info(kTarget, "No runtime info, assuming process already terminated", {{"vm_id", vm_id}});
    }
  }
  (void)store_.update_state(vm_id, VmState::Stopped);
  return cleanup(vm_id);
}

// Forgets the tracked child, the runtime record and the VM's directory. It sends no signal, so
// callers deal with the process first.
Result<void, HypervisorErrorKind> Hypervisor::cleanup(std::string_view vm_id_view) {
  const std::string vm_id(vm_id_view);
  // Checked before anything is removed, because the id goes on to remove_vm_dir.
  if (auto r = validate_vm_id(vm_id); !r) return r;
  processes_->remove(vm_id);
  // If the record cannot be cleared, the directory is left in place and the error is returned.
  if (auto r = store_.clear_runtime(vm_id); !r) return fail(HypervisorErrorKind::Store, r.error().message());
  remove_vm_dir(vm_id);
  return {};
}

// Runs stop() and then records the outcome. Errors end up in the log, since there is no caller to
// return them to.
void Hypervisor::run_stop_task(const std::string& vm_id, const std::optional<std::string>& name,
                               std::chrono::seconds timeout) {
  auto stopped = stop(vm_id, timeout);
  if (!stopped) {
    kovra::tracing::error(kGrpcTarget, "Failed to stop VM", {{"id", vm_id}, {"error", stopped.error().message()}});
    // A hypervisor that is verifiably still running must not be recorded as stopped.
    bool alive = false;
    if (auto child = processes_->find(vm_id)) {
      auto st = child->try_wait();
      // A child whose status cannot be read counts as alive here, so doubt leaves the recorded
      // state as it was.
      alive = !st || !*st;
    } else if (auto rec = store_.get_runtime(vm_id); rec && *rec) {
      alive = runtime_process_alive(vm_id, **rec);
    }
    // A failed stop whose process is not found alive goes on and is still recorded as stopped.
    if (alive) return;
  }
  if (auto r = store_.update_state_with_reason(vm_id, VmState::Stopped, kStopUnspecified); !r) {
    kovra::tracing::error(kGrpcTarget, "Failed to update VM state after stop",
                          {{"id", vm_id}, {"error", r.error().message()}});
  }
  kovra::tracing::info(kGrpcTarget, "VM stopped", {{"id", vm_id}, {"name", name ? *name : vm_id}});
}

}  // namespace kovra::vmm
