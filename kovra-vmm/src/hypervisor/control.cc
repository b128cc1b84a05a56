// Ending a VM's hypervisor processes: the tracked child, a recorded pid and any process found by
// its command line, each signalled only once it is proven to be this VM's hypervisor.
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/hypervisor/unix_socket.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";
constexpr auto kProbeInterval = std::chrono::milliseconds(20);

bool child_running(ChildProcess& child) {
  auto st = child.try_wait();
  // A child whose state cannot be read is taken as running: it is not known to be gone.
  return !st || !*st;
}

}  // namespace

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock l(mu);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

std::vector<uint32_t> Hypervisor::find_processes(std::string_view vm_id) const {
  std::vector<uint32_t> pids;
  if (!validate_vm_id(vm_id)) return pids;
  for (const auto& [pid, id] : scan_hypervisor_processes(vm_root())) {
    if (id == vm_id) pids.push_back(pid);
  }
  return pids;
}

bool Hypervisor::alive(std::string_view vm_id, std::optional<uint32_t> recorded_pid) const {
  if (auto child = processes_.find(std::string(vm_id))) return child_running(*child);
  auto sock = api_socket(vm_id);
  return sock && recorded_pid && verified_alive(*recorded_pid, *sock);
}

Result<bool, HypervisorErrorKind> Hypervisor::end_processes(std::string_view vm_id_view, Search search) {
  const std::string vm_id(vm_id_view);
  auto api = api_socket(vm_id);
  // An id that cannot name a VM directory never had a hypervisor of ours.
  if (!api) return false;
  bool ended = false;

  std::optional<pid_t> child_pid;
  auto child = processes_.remove(vm_id);
  if (child) {
    child_pid = child->pid();
    if (child_running(*child)) {
      kovra::tracing::info(kTarget, "Killing cloud-hypervisor process", {{"vm_id", vm_id}});
      auto killed = child->kill();
      auto exited = killed ? child->wait_until(std::chrono::steady_clock::now() + options_.kill_grace)
                           : std::expected<bool, std::error_code>(std::unexpected(killed.error()));
      if (!exited || !*exited) {
        // Still there: keep it tracked so nothing forgets a live process.
        processes_.insert(vm_id, child);
        std::string why = !exited ? exited.error().message() : "the process did not exit";
        return fail(HypervisorErrorKind::Process,
                    fmt::format("cannot kill cloud-hypervisor process {} of VM {}: {}", child->pid(), vm_id, why));
      }
      kovra::tracing::info(kTarget, "cloud-hypervisor process terminated", {{"vm_id", vm_id}});
      ended = true;
    }
  }

  if (child && search == Search::UnlessTracked) return ended;
  std::vector<uint32_t> signalled;
  for (uint32_t pid : find_processes(vm_id)) {
    if (child_pid && static_cast<uint32_t>(*child_pid) == pid) continue;  // reaped above
    auto sent = signal_verified(pid, *api, SIGKILL);
    switch (sent.outcome) {
      case SignalOutcome::Sent:
        kovra::tracing::info(kTarget, "Killing process by PID", {{"vm_id", vm_id}, {"pid", pid}});
        signalled.push_back(pid);
        break;
      case SignalOutcome::Gone:
      case SignalOutcome::Unverified:
        // Gone since the scan, or the pid now belongs to another process: ours is gone.
        break;
      case SignalOutcome::Failed:
        kovra::tracing::warn(kTarget, "Failed to kill process",
                             {{"vm_id", vm_id}, {"pid", pid}, {"error", sent.error.message()}});
        return fail(HypervisorErrorKind::Process, fmt::format("cannot kill cloud-hypervisor process {} of VM {}: {}",
                                                              pid, vm_id, sent.error.message()));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.kill_grace;
  for (uint32_t pid : signalled) {
    while (verified_alive(pid, *api)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail(HypervisorErrorKind::Process,
                    fmt::format("cloud-hypervisor process {} of VM {} is still alive after SIGKILL", pid, vm_id));
      }
      std::this_thread::sleep_for(kProbeInterval);
    }
    ended = true;
  }
  return ended;
}

UniqueFd Hypervisor::connect_api(std::string_view vm_id) const {
  auto sock = api_socket(vm_id);
  if (!sock) {
    errno = EINVAL;
    return UniqueFd();
  }
  return connect_unix(*sock);
}

bool Hypervisor::api_socket_exists(std::string_view vm_id) const {
  auto sock = api_socket(vm_id);
  std::error_code ec;
  return sock && std::filesystem::exists(std::filesystem::symlink_status(*sock, ec));
}

UniqueFd Hypervisor::connect_api_when_ready(std::string_view vm_id, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    UniqueFd fd = connect_api(vm_id);
    if (fd) return fd;
    // Not there yet, or bound but not yet listening: both pass within moments of a start.
    const int err = errno;
    if ((err != ENOENT && err != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      errno = err;
      return UniqueFd();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Hypervisor::await_api_socket(std::string_view vm_id, std::chrono::milliseconds wait) const {
  return static_cast<bool>(connect_api_when_ready(vm_id, wait));
}

}  // namespace kovra::vmm
