// The pod service as far as the VM manager's start-up needs it: `kovra.PodService` served on the
// daemon's listener (every method answers UNIMPLEMENTED until pods run here) and the reclaim of
// pod scratch directories that belong to no stored VM. Pod micro-VMs are driven through the same
// lifecycle core as VMs (create with the micro-VM flag, start with a kernel-boot configuration
// and a vsock context id, stop, kill, remove).
#pragma once

#include <filesystem>
#include <memory>

#include "kovra/daemon_protos/vmm_services.h"
#include "kovra/vmm/vm/lifecycle.h"

namespace kovra::vmm {

// Where pod micro-VMs keep their scratch disks, one entry per VM id.
inline constexpr std::string_view kPodScratchRoot = "/var/lib/kovra-stor/pod-scratch";

class PodServiceImpl : public kovra::pod_service_server::PodService {
 public:
  explicit PodServiceImpl(std::shared_ptr<VmLifecycle> core,
                          std::filesystem::path scratch_root = std::filesystem::path(kPodScratchRoot));

  // Removes every entry of the scratch root whose name is no stored VM id. Skipped entirely when
  // the stored VMs cannot be listed; symbolic links are never followed (a link entry is refused
  // as not being a directory). Never fails.
  void reclaim_orphan_scratch() const;

  grpc::Status create_pod(grpc::ServerContext&, const CreatePodRequest&, Pod&) override;
  grpc::Status get_pod(grpc::ServerContext&, const GetPodRequest&, Pod&) override;
  grpc::Status list_pods(grpc::ServerContext&, const ListPodsRequest&, ListPodsResponse&) override;
  grpc::Status delete_pod(grpc::ServerContext&, const DeletePodRequest&, DeletePodResponse&) override;
  grpc::Status start_pod(grpc::ServerContext&, const StartPodRequest&, Pod&) override;
  grpc::Status stop_pod(grpc::ServerContext&, const StopPodRequest&, Pod&) override;
  grpc::Status sync_pod(grpc::ServerContext&, const SyncPodRequest&, Pod&) override;
  grpc::Status pod_logs(grpc::ServerContext&, const PodLogsRequest&, kovra::rpc::Outbound<LogChunk>&) override;
  grpc::Status pod_log_stream(grpc::ServerContext&, const PodLogStreamRequest&,
                              kovra::rpc::Outbound<PodLogRecord>&) override;
  grpc::Status pod_exec(grpc::ServerContext&, kovra::rpc::Inbound<PodExecInput>&,
                        kovra::rpc::Outbound<PodExecOutput>&) override;
  grpc::Status get_pod_network_info(grpc::ServerContext&, const GetPodNetworkInfoRequest&, PodNetworkInfo&) override;
  grpc::Status get_pod_metrics(grpc::ServerContext&, const GetPodMetricsRequest&, PodMetrics&) override;

 private:
  const std::shared_ptr<VmLifecycle> core_;
  const std::filesystem::path scratch_root_;
};

}  // namespace kovra::vmm
