// VmServiceImpl: `kovra.VmService` over the VM store and the Hypervisor. Handlers are thin: they
// check the stored state, call the hypervisor and write the new state, holding the VM's lock
// (Hypervisor::lock_vm) across those steps so concurrent requests for one VM take turns; requests
// for different VMs never wait for each other. StopVm and KillVm answer at once and hand the VM
// (and its lock) to a background task.
#pragma once

#include <functional>
#include <memory>

#include "kovra/vmm/hypervisor/events.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/vmm/store/store.h"
#include "kovra/vmm/system_info/system_info.h"

namespace kovra::vmm {

// The release number GetVersion answers.
inline constexpr std::string_view kVersion = "0.14.17";

struct VmServiceSettings {
  HostPaths host;
  InventoryTools tools;
};

class VmServiceImpl : public kovra::vm_service_server::VmService {
 public:
  VmServiceImpl(VmStore store, std::shared_ptr<Hypervisor> hypervisor, std::shared_ptr<EventBroadcast> events,
                VmServiceSettings settings = {});

  grpc::Status get_version(grpc::ServerContext&, const GetVersionRequest&, VersionInfo&) override;
  grpc::Status get_system_info(grpc::ServerContext&, const GetSystemInfoRequest&, SystemInfo&) override;
  grpc::Status create_vm(grpc::ServerContext&, const CreateVmRequest&, Vm&) override;
  grpc::Status get_vm(grpc::ServerContext&, const GetVmRequest&, Vm&) override;
  grpc::Status list_vms(grpc::ServerContext&, const ListVmsRequest&, ListVmsResponse&) override;
  grpc::Status delete_vm(grpc::ServerContext&, const DeleteVmRequest&, DeleteVmResponse&) override;
  grpc::Status start_vm(grpc::ServerContext&, const StartVmRequest&, Vm&) override;
  grpc::Status stop_vm(grpc::ServerContext&, const StopVmRequest&, Vm&) override;
  grpc::Status kill_vm(grpc::ServerContext&, const KillVmRequest&, Vm&) override;
  grpc::Status clear_stop_reason(grpc::ServerContext&, const ClearStopReasonRequest&, Vm&) override;
  grpc::Status attach_disk(grpc::ServerContext&, const AttachDiskRequest&, Vm&) override;
  grpc::Status detach_disk(grpc::ServerContext&, const DetachDiskRequest&, Vm&) override;
  grpc::Status attach_nic(grpc::ServerContext&, const AttachNicRequest&, Vm&) override;
  grpc::Status detach_nic(grpc::ServerContext&, const DetachNicRequest&, Vm&) override;
  grpc::Status console(grpc::ServerContext&, kovra::rpc::Inbound<kovra::ConsoleInput>&,
                       kovra::rpc::Outbound<kovra::ConsoleOutput>&) override;
  grpc::Status watch_vms(grpc::ServerContext&, const WatchVmsRequest&, kovra::rpc::Outbound<VmEvent>&) override;

 private:
  void publish(const std::string& vm_id, int32_t type, std::optional<Vm> vm) const;

  // The VM read under its lock. When another operation holds the lock and `decided` says the
  // stored state settles this request without it (a refusal, or a kill of a stopping VM), the
  // VM is answered at once, unlocked, rather than after that operation.
  struct LockedVm {
    HeldVmLock lock;
    std::optional<VmEntry> vm;
  };
  Result<LockedVm, StoreErrorKind> lock_and_read(const std::string& id, bool (*decided)(VmState)) const;

  // AttachDisk and DetachDisk: on a running VM whose configuration does not yet say what is
  // asked (the path listed for an attach, absent for a detach), `plug` changes the running
  // hypervisor, then `edit` the stored configuration.
  grpc::Status change_disks(const std::string& id, const std::string& path, bool attach,
                            const std::function<Result<void, HypervisorErrorKind>()>& plug,
                            const std::function<void(kovra::VmConfig&)>& edit, Vm& resp);

  const VmStore store_;
  const std::shared_ptr<Hypervisor> hypervisor_;
  const std::shared_ptr<EventBroadcast> events_;
  const VmServiceSettings settings_;
};

}  // namespace kovra::vmm
