// Levelling of one desired VM. The steps follow the order of the calls: read the VM,
// hold it for a rollback, serve its disks, create it, decide on start and stop, and
// hot-plug disks into a running VM.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kovra/node_agent/reconcile/disks.h"
#include "kovra/node_agent/reconcile/vm.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";
// Marks the disk paths hot_plug manages. Disks with other paths are neither attached nor detached
// there.
constexpr std::string_view kVhostUser = "vhost-user:";

using Stub = kovra::VmService::Stub;

// One unary call of the VM manager under the pass's call limits.
template <typename Resp, typename Req, typename Method>
std::expected<Resp, grpc::Status> vm_call(const Pass& pass, Method method, const Req& req) {
  // Each call takes a fresh context, because a gRPC client context cannot be reused for a second
  // RPC.
  auto call = pass.call();
  Resp resp;
  grpc::Status status = ((*pass.in.daemons.vmm).*method)(call.get(), req, &resp);
  if (!status.ok()) return std::unexpected(std::move(status));
  return resp;
}

bool running(const kovra::Vm& vm) { return vm.state() == kovra::VM_STATE_RUNNING; }

// Here "not found" is an error like the rest, since the VM is known to exist; ensure_vm does its
// own first read to tell that status apart.
std::expected<kovra::Vm, NodeError> get_vm(const Pass& pass, const std::string& id) {
  kovra::GetVmRequest req;
  req.set_id(id);
  auto vm = vm_call<kovra::Vm>(pass, &Stub::GetVm, req);
  if (!vm) return std::unexpected(NodeError::rpc(vm.error()));
  return std::move(*vm);
}

// The event goes out only after the stop call succeeded. Callers must go on with the returned
// record, as the one they hold still says running.
std::expected<kovra::Vm, NodeError> stop_vm(const Pass& pass, const std::string& id) {
  kovra::StopVmRequest req;
  req.set_id(id);
  req.set_timeout_seconds(0);
  auto vm = vm_call<kovra::Vm>(pass, &Stub::StopVm, req);
  if (!vm) return std::unexpected(NodeError::rpc(vm.error()));
  pass.in.events.vm("info", id, "stopped");
  return std::move(*vm);
}

// The disks list names the held or refused volumes; Pending and Observed leave it empty.
VmOutcome outcome(VmOutcome::Kind kind, std::optional<kovra::Vm> vm, std::vector<std::string> disks = {}) {
  return VmOutcome{kind, std::move(vm), std::move(disks)};
}

// Every vNIC of the spec attached with a socket (true without vNICs).
bool nics_ready(const Pass& pass, const kovra::node::VmSpec& spec) {
  if (spec.vnics().empty()) return true;
  const auto& attached = pass.tables.attached_nics;
  if (attached.empty()) return false;
  // An entry with a blank socket path counts as not attached, and a single such vNIC holds the
  // whole VM back.
  return std::all_of(spec.vnics().begin(), spec.vnics().end(), [&](const std::string& id) {
    auto it = attached.find(id);
    return it != attached.end() && !it->second.socket_path.empty();
  });
}

// Schedules nothing itself. The outcome carries no VM record, even when the start of an existing
// VM is deferred.
VmOutcome defer(const kovra::node::VmSpec& spec, bool disks_ready, bool nics) {
  kovra::tracing::info(kTarget, "VM dependencies not ready; deferring start (Pending) — retried on the next reconcile",
                      {{"vm_id", spec.id()}, {"disks_ready", disks_ready}, {"nics_ready", nics}});
  return outcome(VmOutcome::Kind::Pending, std::nullopt);
}

// Attaches the desired "vhost-user:" disks the VM lacks and detaches the ones it has
// but should not; the fresh record, or the record as it was when a call failed.
std::expected<VmOutcome, NodeError> hot_plug(const Pass& pass, const kovra::node::VmSpec& spec, kovra::Vm vm,
                                             const std::map<std::string, std::string>& served) {
  std::vector<std::pair<std::string, bool>> desired;
  for (const auto& disk : spec.disks()) {
    // A disk missing from served would look undesired and be detached below. ensure_vm therefore
    // comes here only when the VM should run, as every disk of the spec has then been served.
    auto path = served.find(disk.volume_id());
    if (path != served.end() && path->second.starts_with(kVhostUser)) desired.emplace_back(path->second, disk.readonly());
  }
  std::vector<std::string> current;
  if (vm.has_config()) {
    for (const auto& disk : vm.config().disks()) {
      if (disk.path().starts_with(kVhostUser)) current.push_back(disk.path());
    }
  }
  const std::set<std::string> current_set(current.begin(), current.end());
  std::set<std::string> desired_set;
  for (const auto& entry : desired) desired_set.insert(entry.first);

  // Compares by path, attaches first and detaches second. With a and b plugged and b and c
  // desired, it attaches c, detaches a and leaves b alone. The first failed call ends the work.
  auto plug = [&]() -> std::expected<void, grpc::Status> {
    for (const auto& [path, readonly] : desired) {
      if (current_set.contains(path)) continue;
      kovra::AttachDiskRequest req;
      req.set_vm_id(spec.id());
      auto* d = req.mutable_disk();
      d->set_path(path);
      d->set_readonly(readonly);
      d->set_direct(false);
      if (auto r = vm_call<kovra::Vm>(pass, &Stub::AttachDisk, req); !r) return std::unexpected(r.error());
    }
    for (const auto& path : current) {
      if (desired_set.contains(path)) continue;
      kovra::DetachDiskRequest req;
      req.set_vm_id(spec.id());
      req.set_path(path);
      if (auto r = vm_call<kovra::Vm>(pass, &Stub::DetachDisk, req); !r) return std::unexpected(r.error());
    }
    return {};
  };
  // Calls that succeeded before the failure are not undone. The next ensure_vm reads the config
  // again and works out what is left.
  if (auto plugged = plug(); !plugged) {
    kovra::tracing::warn(kTarget, "disk hot-plug reconcile failed; continuing",
                        {{"vm_id", spec.id()}, {"error", NodeError::rpc(plugged.error()).message()}});
    return outcome(VmOutcome::Kind::Observed, std::move(vm));
  }
  // The record passed in predates the plugging and the replies of the calls were dropped, so the
  // VM is read once more.
  auto fresh = get_vm(pass, spec.id());
  if (!fresh) return std::unexpected(fresh.error());
  return outcome(VmOutcome::Kind::Observed, std::move(*fresh));
}

}  // namespace

// Brings one VM closer to its spec and returns at the first step that has to wait. A failed call
// is an error, whereas held, refused or unready dependencies are outcomes. A missing VM is created
// even if the spec does not want it running; it is then simply not started.
std::expected<VmOutcome, NodeError> ensure_vm(const Pass& pass, const kovra::node::VmSpec& spec) {
  // Read the VM; "not found" means it is to be created.
  std::optional<kovra::Vm> vm;
  {
    kovra::GetVmRequest req;
    req.set_id(spec.id());
    auto got = vm_call<kovra::Vm>(pass, &Stub::GetVm, req);
    if (got) {
      vm = std::move(*got);
    } else if (got.error().error_code() != grpc::StatusCode::NOT_FOUND) {
      return std::unexpected(NodeError::rpc(got.error()));
    }
  }

  // Rollback hold: no disk of it is served while a rollback request stands.
  std::vector<std::string> held;
  for (const auto& disk : spec.disks()) {
    if (pass.tables.holds.rolling_back.contains(disk.volume_id())) held.push_back(disk.volume_id());
  }
  if (!held.empty()) {
    // One held disk holds the whole VM. A missing or stopped VM is reported as held at once, a
    // running one that should run is left running and reported as refused, and a running one that
    // should stop is stopped first.
    if (!vm || !running(*vm)) return outcome(VmOutcome::Kind::RollbackHeld, std::move(vm), std::move(held));
    if (spec.running()) return outcome(VmOutcome::Kind::DisksRefused, std::move(vm), std::move(held));
    auto stopped = stop_vm(pass, spec.id());
    if (!stopped) return std::unexpected(stopped.error());
    return outcome(VmOutcome::Kind::RollbackHeld, std::move(*stopped), std::move(held));
  }

  // Serve the disks of a VM that should run or does not exist yet.
  std::map<std::string, std::string> served;
  bool disks_ready = true;
  // An existing VM that should be stopped needs no disks. For it served stays empty and
  // disks_ready stays true, and neither is used further down.
  if (spec.running() || !vm) {
    std::vector<std::string> refused;
    for (const auto& disk : spec.disks()) {
      auto volume = pass.tables.volumes_by_id.find(disk.volume_id());
      if (volume == pass.tables.volumes_by_id.end()) {
        kovra::tracing::warn(kTarget,
                            "VM disk references a volume not in this slice's volumes; refusing the disk "
                            "(archived/unplaced, or a slice mid-transition) — the VM is NOT started off it",
                            {{"vm_id", spec.id()}, {"device_index", disk.device_index()}, {"volume_id", disk.volume_id()}});
        refused.push_back(disk.volume_id());
        continue;
      }
      // Refused before serve_disk, so no request for a contested volume reaches the storage
      // daemon.
      if (pass.tables.holds.contested_local.contains(disk.volume_id())) {
        refused.push_back(disk.volume_id());
        continue;
      }
      auto handle = serve_disk(pass, *volume->second);
      // A failed call ends the work on this VM, while an empty handle only refuses this disk. The
      // loop goes on after a refusal, so that the list names every refused disk.
      if (!handle) return std::unexpected(handle.error());
      if (!*handle) {
        refused.push_back(disk.volume_id());
        continue;
      }
      // The path is recorded even if the disk is not ready yet; readiness only delays create and
      // start.
      served[disk.volume_id()] = (*handle)->path();
      if (!(*handle)->ready()) disks_ready = false;
    }
    if (!refused.empty()) {
      // One refused disk out of three is enough to stop here. A running VM is left as it is and
      // the disks are reported; otherwise nothing is created or started.
      if (vm && running(*vm)) return outcome(VmOutcome::Kind::DisksRefused, std::move(vm), std::move(refused));
      return outcome(VmOutcome::Kind::Pending, std::nullopt);
    }
  }

  // Create: only with every disk served and ready and every vNIC attached.
  if (!vm) {
    const bool nics = nics_ready(pass, spec);
    if (!disks_ready || !nics) return defer(spec, disks_ready, nics);
    auto config = build_vm_config(spec, served, pass.tables.attached_nics);
    if (!config) return std::unexpected(config.error());
    kovra::CreateVmRequest req;
    req.set_name(spec.name());
    *req.mutable_config() = std::move(*config);
    // The VM takes the id from the slice, because GetVm above and gc_vms both look for exactly
    // that id.
    req.set_id(spec.id());
    auto created = vm_call<kovra::Vm>(pass, &Stub::CreateVm, req);
    if (!created) return std::unexpected(NodeError::rpc(created.error()));
    pass.in.events.vm("info", spec.id(), "created on this node");
    // Falls through to the decision below, so a new VM that is not yet running can be started in
    // the same pass.
    vm = std::move(*created);
  }

  // Start, stop, or honour a guest that powered itself off.
  if (running(*vm)) {
    if (!spec.running()) {
      auto stopped = stop_vm(pass, spec.id());
      if (!stopped) return std::unexpected(stopped.error());
      vm = std::move(*stopped);
    }
  } else if (vm->stop_reason() == kovra::VM_STOP_REASON_GUEST_SHUTDOWN) {
    // While the spec still says running, the guest's own shutdown wins and no start is sent. The
    // deduplicated event keeps repeated passes from reporting it again.
    if (spec.running()) {
      kovra::tracing::info(kTarget, "guest powered itself off; not auto-restarting (awaiting cplane stop)",
                          {{"vm_id", spec.id()}});
      pass.in.events.resource_deduped("vm", "warn", spec.id(), "guest-shutdown",
                                      "guest powered itself off; awaiting cplane stop");
      return outcome(VmOutcome::Kind::Observed, std::move(vm));
    }
    // Clearing the reason re-arms the VM: as long as it stands, a later running spec would end in
    // the branch above and never reach StartVm.
    kovra::ClearStopReasonRequest req;
    req.set_id(spec.id());
    auto cleared = vm_call<kovra::Vm>(pass, &Stub::ClearStopReason, req);
    if (!cleared) return std::unexpected(NodeError::rpc(cleared.error()));
    vm = std::move(*cleared);
  } else if (!spec.running()) {
    return outcome(VmOutcome::Kind::Observed, std::move(vm));
  } else {
    // The same gate as for a create, needed here for a VM that already existed and skipped that
    // step.
    const bool nics = nics_ready(pass, spec);
    if (!disks_ready || !nics) return defer(spec, disks_ready, nics);
    kovra::StartVmRequest req;
    req.set_id(spec.id());
    auto started = vm_call<kovra::Vm>(pass, &Stub::StartVm, req);
    if (!started) return std::unexpected(NodeError::rpc(started.error()));
    pass.in.events.vm("info", spec.id(), "started");
    vm = std::move(*started);
  }

  // Hot-plug only a VM that runs and should run.
  if (!running(*vm) || !spec.running()) return outcome(VmOutcome::Kind::Observed, std::move(vm));
  return hot_plug(pass, spec, std::move(*vm), served);
}

}  // namespace kovra::node_agent
