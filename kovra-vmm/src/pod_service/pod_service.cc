#include "kovra/vmm/pod_service/pod_service.h"

#include <set>

#include "kovra/vmm/common/utf8.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::pod_service";

grpc::Status not_yet() { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "pods are not served yet"); }

}  // namespace

PodServiceImpl::PodServiceImpl(std::shared_ptr<VmLifecycle> core, std::filesystem::path scratch_root)
    : core_(std::move(core)), scratch_root_(std::move(scratch_root)) {}

void PodServiceImpl::reclaim_orphan_scratch() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(scratch_root_, ec), end;
  if (ec) return;
  auto vms = core_->store().list_all();
  // Without the list every entry would look orphaned: remove nothing.
  if (!vms) {
    kovra::tracing::warn(kTarget, "cannot list VMs; pod scratch left alone", {{"error", vms.error().message()}});
    return;
  }
  std::set<std::string> ids;
  for (const auto& vm : *vms) ids.insert(vm.id);
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (!valid_utf8(name) || ids.contains(name)) continue;
    std::error_code rm;
    // The entry itself is not followed: a link is no directory and is refused.
    auto st = fs::symlink_status(entry, rm);
    if (!rm && !fs::is_directory(st)) rm = std::make_error_code(std::errc::not_a_directory);
    // remove_all does not follow links inside the tree either.
    if (!rm) fs::remove_all(entry, rm);
    if (rm) {
      kovra::tracing::warn(kTarget, "failed to reclaim orphan scratch",
                           {{"scratch", entry.string()}, {"error", rm.message()}});
    } else {
      kovra::tracing::info(kTarget, "reclaimed orphan pod scratch disk", {{"scratch", entry.string()}});
    }
  }
}

grpc::Status PodServiceImpl::create_pod(grpc::ServerContext&, const CreatePodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::get_pod(grpc::ServerContext&, const GetPodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::list_pods(grpc::ServerContext&, const ListPodsRequest&, ListPodsResponse&) { return not_yet(); }
grpc::Status PodServiceImpl::delete_pod(grpc::ServerContext&, const DeletePodRequest&, DeletePodResponse&) { return not_yet(); }
grpc::Status PodServiceImpl::start_pod(grpc::ServerContext&, const StartPodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::stop_pod(grpc::ServerContext&, const StopPodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::sync_pod(grpc::ServerContext&, const SyncPodRequest&, Pod&) { return not_yet(); }
grpc::Status PodServiceImpl::pod_logs(grpc::ServerContext&, const PodLogsRequest&, kovra::rpc::Outbound<LogChunk>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::pod_log_stream(grpc::ServerContext&, const PodLogStreamRequest&,
                                            kovra::rpc::Outbound<PodLogRecord>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::pod_exec(grpc::ServerContext&, kovra::rpc::Inbound<PodExecInput>&,
                                      kovra::rpc::Outbound<PodExecOutput>&) {
  return not_yet();
}
grpc::Status PodServiceImpl::get_pod_network_info(grpc::ServerContext&, const GetPodNetworkInfoRequest&, PodNetworkInfo&) {
  return not_yet();
}
grpc::Status PodServiceImpl::get_pod_metrics(grpc::ServerContext&, const GetPodMetricsRequest&, PodMetrics&) {
  return not_yet();
}

}  // namespace kovra::vmm
