// VmServiceImpl: `kovra.VmService` over the lifecycle core. Every handler decodes its request,
// calls the core (which alone changes state) and encodes the answer; refusals come back from the
// core with their reply text and are mapped to gRPC status codes here. Streaming calls own their
// helper threads in a group of their own, joined before the handler returns.
#pragma once

#include <memory>

#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/vmm/system_info/system_info.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {

// The release number GetVersion answers.
inline constexpr std::string_view kVersion = "0.14.17";

// Capacity of a WatchVms call's queue between its forwarder and the response stream.
inline constexpr size_t kWatchQueue = 64;

struct VmServiceSettings {
  HostPaths host;
  InventoryTools tools;
};

// The gRPC status of a lifecycle refusal.
grpc::Status to_status(const LifecycleError& err);

class VmServiceImpl : public kovra::vm_service_server::VmService {
 public:
  explicit VmServiceImpl(std::shared_ptr<VmLifecycle> core, VmServiceSettings settings = {});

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
  const std::shared_ptr<VmLifecycle> core_;
  const VmServiceSettings settings_;
};

}  // namespace kovra::vmm
