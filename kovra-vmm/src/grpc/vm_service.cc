#include "kovra/vmm/grpc/vm_service.h"

#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "kovra/vmm/hypervisor/console.h"
#include "kovra/base/uuid.h"
#include "kovra/daemon_protos/vmm_wire.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::grpc";
// How often a stream handler with nothing to send looks whether its client has gone.
constexpr auto kStreamPoll = std::chrono::milliseconds(100);

grpc::Status not_found(const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, fmt::format("VM {} not found", id));
}
template <typename E>
grpc::Status internal(const E& err) {
  return grpc::Status(grpc::StatusCode::INTERNAL, err.message());
}
grpc::Status failed_precondition(std::string text) {
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, std::move(text));
}
grpc::Status state_vanished() { return grpc::Status(grpc::StatusCode::INTERNAL, "Failed to update VM state"); }

std::string debug_text(bool present, const std::string& value) {
  return present ? fmt::format("Some(\"{}\")", value) : "None";
}

const std::string& display_name(const VmEntry& vm) { return vm.name ? *vm.name : vm.id; }

// The client's half of a Console call. Reads go straight to the call's stream; `close` ends
// them, cancelling the call only when a read is still blocked in it, so no thread touches the
// stream after the handler returns.
class GrpcConsoleClient : public ConsoleClientStream {
 public:
  explicit GrpcConsoleClient(kovra::rpc::Inbound<kovra::ConsoleInput>& in) : in_(in) {}

  std::expected<std::optional<ConsoleInput>, std::string> next() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return std::optional<ConsoleInput>();
      ++reading_;
    }
    auto msg = in_.next();
    {
      std::lock_guard l(mu_);
      --reading_;
      done_.notify_all();
      if (closed_) return std::optional<ConsoleInput>();
    }
    if (!msg) return std::unexpected(msg.error().error_message());
    if (!*msg) return std::optional<ConsoleInput>();
    return std::optional<ConsoleInput>(ConsoleInput{(*msg)->vm_id(), (*msg)->data()});
  }

  void close(grpc::ServerContext& ctx) {
    std::unique_lock l(mu_);
    closed_ = true;
    if (reading_ > 0) ctx.TryCancel();
    done_.wait(l, [&] { return reading_ == 0; });
  }

 private:
  kovra::rpc::Inbound<kovra::ConsoleInput>& in_;
  std::mutex mu_;
  std::condition_variable done_;
  bool closed_ = false;
  int reading_ = 0;
};

}  // namespace

VmServiceImpl::VmServiceImpl(VmStore store, std::shared_ptr<Hypervisor> hypervisor,
                             std::shared_ptr<EventBroadcast> events, VmServiceSettings settings)
    : store_(std::move(store)),
      hypervisor_(std::move(hypervisor)),
      events_(std::move(events)),
      settings_(std::move(settings)) {}

void VmServiceImpl::publish(const std::string& vm_id, int32_t type, std::optional<Vm> vm) const {
  publish_vm_event(*events_, vm_id, type, std::move(vm));
}

Result<VmServiceImpl::LockedVm, StoreErrorKind> VmServiceImpl::lock_and_read(const std::string& id,
                                                                              bool (*decided)(VmState)) const {
  LockedVm out{hypervisor_->try_lock_vm(id), std::nullopt};
  auto vm = store_.get(id);
  if (!vm) return std::unexpected(vm.error());
  if (!out.lock.held && *vm && !decided((**vm).state)) {
    out.lock = hypervisor_->lock_vm(id);
    vm = store_.get(id);
    if (!vm) return std::unexpected(vm.error());
  }
  out.vm = std::move(*vm);
  return out;
}

// ---------------------------------------------------------------- small RPCs

grpc::Status VmServiceImpl::get_version(grpc::ServerContext&, const GetVersionRequest&, VersionInfo& resp) {
  resp.set_version(std::string(kVersion));
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::attach_nic(grpc::ServerContext&, const AttachNicRequest&, Vm&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "AttachNic not yet implemented");
}

grpc::Status VmServiceImpl::detach_nic(grpc::ServerContext&, const DetachNicRequest&, Vm&) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "DetachNic not yet implemented");
}

// ---------------------------------------------------------------- lifecycle

grpc::Status VmServiceImpl::create_vm(grpc::ServerContext&, const CreateVmRequest& req, Vm& resp) {
  if (!req.has_config()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "config is required");
  const auto& config = req.config();
  int32_t boot_mode = config.boot_mode();
  if (boot_mode < 0 || boot_mode > 2) boot_mode = 1;
  if (boot_mode == 2 && !config.has_kernel()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Kernel boot mode requires kernel path");
  }
  if (boot_mode != 2 && config.disks().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Disk boot mode requires at least one disk");
  }
  kovra::tracing::info(kTarget, "Creating VM",
                      {{"id", debug_text(req.has_id(), req.id())},
                       {"name", debug_text(req.has_name(), req.name())},
                       {"vcpus", config.vcpus()},
                       {"memory_mb", config.memory_mb()},
                       {"boot_mode", kovra::vmm_wire::boot_mode_name(boot_mode)}});
  const std::string id = req.has_id() && !req.id().empty() ? req.id() : Uuid::v4().to_string();
  std::optional<std::string> name;
  if (req.has_name()) name = req.name();
  auto entry = store_.create_internal(id, name, config, false);
  if (!entry) return internal(entry.error());
  kovra::tracing::info(kTarget, "VM created", {{"id", entry->id}, {"name", display_name(*entry)}});
  resp = entry->to_proto();
  publish(entry->id, kEventCreated, resp);
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::get_vm(grpc::ServerContext&, const GetVmRequest& req, Vm& resp) {
  auto vm = store_.get(req.id());
  if (!vm) return internal(vm.error());
  if (!*vm) return not_found(req.id());
  resp = (*vm)->to_proto();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::list_vms(grpc::ServerContext&, const ListVmsRequest&, ListVmsResponse& resp) {
  auto vms = store_.list();
  if (!vms) return internal(vms.error());
  for (const auto& vm : *vms) *resp.add_vms() = vm.to_proto();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::start_vm(grpc::ServerContext&, const StartVmRequest& req, Vm& resp) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Starting VM", {{"id", id}});
  auto locked = lock_and_read(id, [](VmState s) { return s == VmState::Running; });
  if (!locked) return internal(locked.error());
  auto& vm = locked->vm;
  if (!vm) return not_found(id);
  if (vm->state == VmState::Running) return failed_precondition("VM is already running");
  if (auto r = store_.update_state(id, VmState::Starting); !r) return internal(r.error());

  if (auto started = hypervisor_->start(id, vm->name, vm->config, std::nullopt); !started) {
    (void)store_.update_state(id, VmState::Stopped);
    kovra::tracing::error(kTarget, "VM start failed", {{"id", id}, {"error", started.error().message()}});
    return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("Failed to start VM: {}", started.error().message()));
  }
  auto running = store_.update_state(id, VmState::Running);
  if (!running) return internal(running.error());
  if (!*running) return state_vanished();
  kovra::tracing::info(kTarget, "VM started", {{"id", id}, {"name", display_name(**running)}});
  resp = (*running)->to_proto();
  publish(id, kEventStarted, resp);
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::stop_vm(grpc::ServerContext&, const StopVmRequest& req, Vm& resp) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Stopping VM", {{"id", id}, {"timeout", req.timeout_seconds()}});
  auto locked = lock_and_read(id, [](VmState s) { return s != VmState::Running; });
  if (!locked) return internal(locked.error());
  if (!locked->vm) return not_found(id);
  if (locked->vm->state != VmState::Running) return failed_precondition("VM is not running");
  auto stopping = store_.update_state(id, VmState::Stopping);
  if (!stopping) return internal(stopping.error());
  if (!*stopping) return state_vanished();
  resp = (*stopping)->to_proto();
  // The task owns the VM (and its lock) until the VM is stopped.
  std::thread([hv = hypervisor_, lock = std::move(locked->lock), id, name = (*stopping)->name,
               timeout = std::chrono::seconds(req.timeout_seconds())]() mutable {
    hv->run_stop_task(id, name, timeout);
  }).detach();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::kill_vm(grpc::ServerContext&, const KillVmRequest& req, Vm& resp) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Killing VM", {{"id", id}});
  // A graceful stop under way holds the VM; a kill must not wait for it. Killing a stopping VM
  // needs no state write, so the request goes ahead without the lock.
  auto locked = lock_and_read(id, [](VmState s) { return s != VmState::Running; });
  if (!locked) return internal(locked.error());
  if (!locked->vm) return not_found(id);
  VmEntry entry = *locked->vm;
  HeldVmLock lock = std::move(locked->lock);
  if (entry.state == VmState::Running) {
    auto stopping = store_.update_state(id, VmState::Stopping);
    if (!stopping) return internal(stopping.error());
    if (!*stopping) return state_vanished();
    entry = **stopping;
  } else if (entry.state != VmState::Stopping) {
    return failed_precondition("VM is not running");
  }
  resp = entry.to_proto();
  std::thread([hv = hypervisor_, store = store_, lock = std::move(lock), id, name = entry.name]() mutable {
    if (auto r = hv->kill(id); !r) {
      kovra::tracing::error(kTarget, "Failed to kill VM", {{"id", id}, {"error", r.error().message()}});
    }
    if (!lock.held) lock = hv->lock_vm(id);
    // A start that took the VM over after a concurrent stop finished keeps its state.
    auto now = store.get(id);
    if (!(now && *now && ((*now)->state == VmState::Running || (*now)->state == VmState::Starting))) {
      if (auto r = store.update_state_with_reason(id, VmState::Stopped, kStopUnspecified); !r) {
        kovra::tracing::error(kTarget, "Failed to update VM state after kill",
                              {{"id", id}, {"error", r.error().message()}});
      }
    }
    kovra::tracing::info(kTarget, "VM killed", {{"id", id}, {"name", name ? *name : id}});
  }).detach();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::delete_vm(grpc::ServerContext&, const DeleteVmRequest& req, DeleteVmResponse&) {
  const std::string& id = req.id();
  kovra::tracing::info(kTarget, "Deleting VM", {{"id", id}});
  auto locked = lock_and_read(id, [](VmState s) { return s == VmState::Running; });
  if (!locked) return internal(locked.error());
  auto& vm = locked->vm;
  if (!vm) return not_found(id);
  if (vm->state == VmState::Running) return failed_precondition("Cannot delete running VM");
  // A VM that is not stopped may still have its hypervisor: end it rather than orphan it. An id
  // that cannot name a VM directory never had a process.
  if (vm->state != VmState::Stopped && validate_vm_id(id)) {
    if (auto r = hypervisor_->kill(id); !r) return internal(r.error());
  }
  if (auto r = store_.execute(kDeleteVmSql, {id}); !r) return internal(r.error());
  kovra::tracing::info(kTarget, "VM deleted", {{"id", id}, {"name", display_name(*vm)}});
  publish(id, kEventDeleted, std::nullopt);
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::clear_stop_reason(grpc::ServerContext&, const ClearStopReasonRequest& req, Vm& resp) {
  auto changed = store_.execute(kClearStopReasonSql, {req.id()});
  if (!changed) return internal(changed.error());
  if (*changed == 0) return not_found(req.id());
  auto vm = store_.get(req.id());
  if (!vm) return internal(vm.error());
  if (!*vm) return not_found(req.id());
  resp = (*vm)->to_proto();
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- disk hot-plug

grpc::Status VmServiceImpl::change_disks(const std::string& id, const std::string& path, bool attach,
                                         const std::function<Result<void, HypervisorErrorKind>()>& plug,
                                         const std::function<void(kovra::VmConfig&)>& edit, Vm& resp) {
  // Held across the check, the hypervisor call and the configuration write, so parallel calls
  // never overwrite each other's disk list.
  auto locked = lock_and_read(id, [](VmState s) { return s != VmState::Running; });
  if (!locked) return internal(locked.error());
  auto& vm = locked->vm;
  if (!vm) return not_found(id);
  if (vm->state != VmState::Running) {
    return failed_precondition(attach ? "VM must be running to hot-plug a disk" : "VM must be running to hot-unplug a disk");
  }
  const auto& disks = vm->config.disks();
  const bool listed = std::any_of(disks.begin(), disks.end(), [&](const auto& d) { return d.path() == path; });
  if (listed == attach) {  // the configuration already says so: nothing to do
    resp = vm->to_proto();
    return grpc::Status::OK;
  }
  if (auto r = plug(); !r) return internal(r.error());
  kovra::VmConfig config = vm->config;
  edit(config);
  if (auto r = store_.set_config(id, config); !r) return internal(r.error());
  auto after = store_.get(id);
  if (!after) return internal(after.error());
  if (!*after) return not_found(id);
  resp = (*after)->to_proto();
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::attach_disk(grpc::ServerContext&, const AttachDiskRequest& req, Vm& resp) {
  if (!req.has_disk()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "disk is required");
  // The request's `direct` is neither sent nor stored.
  const ProtoDisk disk{req.disk().path(), req.disk().readonly(), false};
  return change_disks(
      req.vm_id(), disk.path, true,
      [&]() -> Result<void, HypervisorErrorKind> {
        auto id = hypervisor_->add_disk(req.vm_id(), disk);
        if (!id) return std::unexpected(id.error());
        return {};
      },
      [&](kovra::VmConfig& config) {
        auto* added = config.add_disks();
        added->set_path(disk.path);
        added->set_readonly(disk.readonly);
        added->set_direct(false);
      },
      resp);
}

grpc::Status VmServiceImpl::detach_disk(grpc::ServerContext&, const DetachDiskRequest& req, Vm& resp) {
  return change_disks(
      req.vm_id(), req.path(), false, [&] { return hypervisor_->remove_disk(req.vm_id(), req.path()); },
      [&](kovra::VmConfig& config) {
        auto* disks = config.mutable_disks();
        disks->erase(std::remove_if(disks->begin(), disks->end(), [&](const auto& d) { return d.path() == req.path(); }),
                     disks->end());
      },
      resp);
}

// ---------------------------------------------------------------- inventory

grpc::Status VmServiceImpl::get_system_info(grpc::ServerContext&, const GetSystemInfoRequest&, SystemInfo& resp) {
  const HostStats stats = sample_host(settings_.host);
  resp.set_cpu_count(static_cast<uint32_t>(stats.cpus.size()));
  resp.set_memory_total_mb(stats.memory_total >> 20);
  auto vms = store_.list();
  if (!vms) return internal(vms.error());
  uint32_t vcpus = 0;
  uint64_t memory = 0;
  for (const auto& vm : *vms) {
    if (vm.state != VmState::Running) continue;
    vcpus += vm.config.vcpus();  // unsigned: wraps
    memory += vm.config.memory_mb();
  }
  resp.set_allocated_vcpus(vcpus);
  resp.set_allocated_memory_mb(memory);
  resp.set_load_avg_1(static_cast<float>(stats.load_1));
  resp.set_load_avg_5(static_cast<float>(stats.load_5));
  resp.set_load_avg_15(static_cast<float>(stats.load_15));
  *resp.mutable_host() = collect_host_info(settings_.host);
  *resp.mutable_cpu() = collect_cpu_info(stats, settings_.host);
  *resp.mutable_memory() = collect_memory_info(stats, settings_.host);
  for (auto& n : collect_numa_nodes(settings_.host)) *resp.add_numa_nodes() = std::move(n);
  for (auto& d : collect_disk_info(settings_.host, settings_.tools)) *resp.add_disks() = std::move(d);
  for (auto& n : collect_nic_info(settings_.host, settings_.tools)) *resp.add_nics() = std::move(n);
  kovra::vmm_wire::clear_negative_zeros(resp);
  return grpc::Status::OK;
}

// ---------------------------------------------------------------- streams

grpc::Status VmServiceImpl::watch_vms(grpc::ServerContext& ctx, const WatchVmsRequest&,
                                      kovra::rpc::Outbound<VmEvent>& out) {
  auto sub = EventBroadcast::subscribe(events_);
  // A client that waits for the initial metadata knows it sees every event from here on.
  out.announce();
  while (!ctx.IsCancelled()) {
    auto event = sub.recv_until(std::chrono::steady_clock::now() + kStreamPoll);
    if (event && !out.write(*event)) break;
  }
  return grpc::Status::OK;
}

grpc::Status VmServiceImpl::console(grpc::ServerContext& ctx, kovra::rpc::Inbound<kovra::ConsoleInput>& in,
                                    kovra::rpc::Outbound<kovra::ConsoleOutput>& out) {
  auto client = std::make_shared<GrpcConsoleClient>(in);
  auto opened = open_console(*hypervisor_, client);
  if (!opened) return grpc::Status(static_cast<grpc::StatusCode>(opened.error().code), opened.error().message);
  sync::mpsc::Receiver<ConsoleOutput> output = std::move(*opened);
  grpc::Status result = grpc::Status::OK;
  for (;;) {
    if (ctx.IsCancelled()) break;
    auto item = output.recv_until(std::chrono::steady_clock::now() + kStreamPoll);
    if (!item) {
      if (output.senders_gone()) break;
      continue;
    }
    if (auto* status = std::get_if<Status>(&*item)) {
      result = grpc::Status(static_cast<grpc::StatusCode>(status->code), status->message);
      break;
    }
    kovra::ConsoleOutput msg;
    msg.set_data(std::move(std::get<std::string>(*item)));
    if (!out.write(msg)) break;
  }
  // The call's readers end at their next send; the input side stops reading the stream.
  output.close();
  client->close(ctx);
  return result;
}

}  // namespace kovra::vmm
