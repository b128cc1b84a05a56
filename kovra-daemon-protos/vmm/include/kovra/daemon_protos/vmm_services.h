// kovra.VmService and kovra.PodService: method tables, server interfaces with their routers
// (`VmServiceServer`, `PodServiceServer`) and clients.
//
// Handlers run on the gRPC server's threads and may block. The routers dispatch by exact path and
// answer strictly (kovra/rpc/server.h): unknown paths get status 12, request messages over
// 4194304 bytes status 11, undecodable ones status 13 with the decoder's text.
#pragma once

#include <memory>
#include <utility>

#include "kovra/rpc/client.h"
#include "kovra/rpc/method.h"
#include "kovra/rpc/server.h"
#include "kovra/vmm.pb.h"

namespace kovra {

namespace vm_service {
using kovra::rpc::BidiMethod;
using kovra::rpc::ServerStreamingMethod;
using kovra::rpc::UnaryMethod;
// The descriptor's kind and type arguments drive the code below: the router's add and the client's
// call take request and answer types from it. The path must match package, service and method in
// the proto exactly, since dispatch compares whole paths. The constant's own name matters too,
// because the macros below use one name for both this entry and the virtual method.
inline constexpr UnaryMethod<GetVersionRequest, VersionInfo> get_version{"/kovra.VmService/GetVersion", "GetVersion"};
inline constexpr UnaryMethod<GetSystemInfoRequest, SystemInfo> get_system_info{"/kovra.VmService/GetSystemInfo",
                                                                               "GetSystemInfo"};
inline constexpr UnaryMethod<CreateVmRequest, Vm> create_vm{"/kovra.VmService/CreateVm", "CreateVm"};
inline constexpr UnaryMethod<GetVmRequest, Vm> get_vm{"/kovra.VmService/GetVm", "GetVm"};
inline constexpr UnaryMethod<ListVmsRequest, ListVmsResponse> list_vms{"/kovra.VmService/ListVms", "ListVms"};
inline constexpr UnaryMethod<DeleteVmRequest, DeleteVmResponse> delete_vm{"/kovra.VmService/DeleteVm", "DeleteVm"};
inline constexpr UnaryMethod<StartVmRequest, Vm> start_vm{"/kovra.VmService/StartVm", "StartVm"};
inline constexpr UnaryMethod<StopVmRequest, Vm> stop_vm{"/kovra.VmService/StopVm", "StopVm"};
inline constexpr UnaryMethod<KillVmRequest, Vm> kill_vm{"/kovra.VmService/KillVm", "KillVm"};
inline constexpr UnaryMethod<ClearStopReasonRequest, Vm> clear_stop_reason{"/kovra.VmService/ClearStopReason",
                                                                           "ClearStopReason"};
inline constexpr UnaryMethod<AttachDiskRequest, Vm> attach_disk{"/kovra.VmService/AttachDisk", "AttachDisk"};
inline constexpr UnaryMethod<DetachDiskRequest, Vm> detach_disk{"/kovra.VmService/DetachDisk", "DetachDisk"};
inline constexpr UnaryMethod<AttachNicRequest, Vm> attach_nic{"/kovra.VmService/AttachNic", "AttachNic"};
inline constexpr UnaryMethod<DetachNicRequest, Vm> detach_nic{"/kovra.VmService/DetachNic", "DetachNic"};
// Both sides stream, so the handler gets an Inbound and an Outbound instead of a request and an
// answer, and the client opens it without a request.
inline constexpr BidiMethod<ConsoleInput, ConsoleOutput> console{"/kovra.VmService/Console", "Console"};
// One request, then a stream of events. The kind must agree with the handler's parameters, or the
// lambda registered for it in VmServiceServer does not fit.
inline constexpr ServerStreamingMethod<WatchVmsRequest, VmEvent> watch_vms{"/kovra.VmService/WatchVms", "WatchVms"};
}  // namespace vm_service

namespace pod_service {
using kovra::rpc::BidiMethod;
using kovra::rpc::ServerStreamingMethod;
using kovra::rpc::UnaryMethod;
// As with vm_service, each constant's name must equal the PodService method it routes to, because
// KOVRA_POD_UNARY and KOVRA_POD_CALL build on that one name.
inline constexpr UnaryMethod<CreatePodRequest, Pod> create_pod{"/kovra.PodService/CreatePod", "CreatePod"};
inline constexpr UnaryMethod<GetPodRequest, Pod> get_pod{"/kovra.PodService/GetPod", "GetPod"};
inline constexpr UnaryMethod<ListPodsRequest, ListPodsResponse> list_pods{"/kovra.PodService/ListPods", "ListPods"};
inline constexpr UnaryMethod<DeletePodRequest, DeletePodResponse> delete_pod{"/kovra.PodService/DeletePod",
                                                                             "DeletePod"};
inline constexpr UnaryMethod<StartPodRequest, Pod> start_pod{"/kovra.PodService/StartPod", "StartPod"};
inline constexpr UnaryMethod<StopPodRequest, Pod> stop_pod{"/kovra.PodService/StopPod", "StopPod"};
inline constexpr UnaryMethod<SyncPodRequest, Pod> sync_pod{"/kovra.PodService/SyncPod", "SyncPod"};
inline constexpr ServerStreamingMethod<PodLogsRequest, LogChunk> pod_logs{"/kovra.PodService/PodLogs", "PodLogs"};
// Separate from pod_logs in both request and item type: this one yields PodLogRecord items,
// pod_logs yields LogChunk items.
inline constexpr ServerStreamingMethod<PodLogStreamRequest, PodLogRecord> pod_log_stream{
    "/kovra.PodService/PodLogStream", "PodLogStream"};
// The client's messages share one stream and one type; PodExecInput is a oneof whose members
// include start and resize.
inline constexpr BidiMethod<PodExecInput, PodExecOutput> pod_exec{"/kovra.PodService/PodExec", "PodExec"};
inline constexpr UnaryMethod<GetPodNetworkInfoRequest, PodNetworkInfo> get_pod_network_info{
    "/kovra.PodService/GetPodNetworkInfo", "GetPodNetworkInfo"};
inline constexpr UnaryMethod<GetPodMetricsRequest, PodMetrics> get_pod_metrics{"/kovra.PodService/GetPodMetrics",
                                                                               "GetPodMetrics"};
}  // namespace pod_service

namespace vm_service_server {

using kovra::rpc::Inbound;
using kovra::rpc::Outbound;

// The VM manager's VM operations.
class VmService {
 public:
  virtual ~VmService() = default;
  // Unary handlers fill resp in place and report the outcome through the returned status. One
  // service object answers all calls, on several server threads, so an implementation must guard
  // its own shared state.
  virtual grpc::Status get_version(grpc::ServerContext& ctx, const GetVersionRequest& req, VersionInfo& resp) = 0;
  virtual grpc::Status get_system_info(grpc::ServerContext& ctx, const GetSystemInfoRequest& req,
                                       SystemInfo& resp) = 0;
  virtual grpc::Status create_vm(grpc::ServerContext& ctx, const CreateVmRequest& req, Vm& resp) = 0;
  virtual grpc::Status get_vm(grpc::ServerContext& ctx, const GetVmRequest& req, Vm& resp) = 0;
  virtual grpc::Status list_vms(grpc::ServerContext& ctx, const ListVmsRequest& req, ListVmsResponse& resp) = 0;
  virtual grpc::Status delete_vm(grpc::ServerContext& ctx, const DeleteVmRequest& req, DeleteVmResponse& resp) = 0;
  virtual grpc::Status start_vm(grpc::ServerContext& ctx, const StartVmRequest& req, Vm& resp) = 0;
  virtual grpc::Status stop_vm(grpc::ServerContext& ctx, const StopVmRequest& req, Vm& resp) = 0;
  virtual grpc::Status kill_vm(grpc::ServerContext& ctx, const KillVmRequest& req, Vm& resp) = 0;
  virtual grpc::Status clear_stop_reason(grpc::ServerContext& ctx, const ClearStopReasonRequest& req, Vm& resp) = 0;
  virtual grpc::Status attach_disk(grpc::ServerContext& ctx, const AttachDiskRequest& req, Vm& resp) = 0;
  virtual grpc::Status detach_disk(grpc::ServerContext& ctx, const DetachDiskRequest& req, Vm& resp) = 0;
  virtual grpc::Status attach_nic(grpc::ServerContext& ctx, const AttachNicRequest& req, Vm& resp) = 0;
  virtual grpc::Status detach_nic(grpc::ServerContext& ctx, const DetachNicRequest& req, Vm& resp) = 0;
  // There is no request parameter: whatever the client sends, its first message included, comes
  // through in.
  virtual grpc::Status console(grpc::ServerContext& ctx, Inbound<ConsoleInput>& in, Outbound<ConsoleOutput>& out) = 0;
  // The request is complete on entry; each event goes out through out while the handler is still
  // running, so a long watch holds its thread.
  virtual grpc::Status watch_vms(grpc::ServerContext& ctx, const WatchVmsRequest& req, Outbound<VmEvent>& out) = 0;
};

// Binds the vm_service table to a VmService. Routes are added once, in the constructor, and each
// forwards straight to the virtual method of the same name, so replacing the implementation needs
// no change here.
class VmServiceServer : public kovra::rpc::Router {
 public:
  // The service must not be null: construction would succeed, but the first routed call
  // dereferences the pointer.
  explicit VmServiceServer(std::shared_ptr<VmService> service) : service_(std::move(service)) {
    // Read from service_, because the service parameter is empty after the move. The lambdas hold
    // this raw pointer while service_ keeps the object alive. service_ is destroyed before the
    // Router base that holds the routes, so no call may still be running when this object goes
    // away.
    VmService* s = service_.get();
// One name picks both the table entry and the virtual method: get_vm expands to
// add(vm_service::get_vm, ...) with a lambda that returns s->get_vm(ctx, req, resp). The auto
// parameters let the one lambda text fit each request and answer type.
#define KOVRA_VM_UNARY(name) \
  add(vm_service::name, [s](auto& ctx, const auto& req, auto& resp) { return s->name(ctx, req, resp); })
    // A unary method needs its line here as well as in the table. Without it the code still
    // compiles, but its path is unknown to the router and calls end with status 12.
    KOVRA_VM_UNARY(get_version);
    KOVRA_VM_UNARY(get_system_info);
    KOVRA_VM_UNARY(create_vm);
    KOVRA_VM_UNARY(get_vm);
    KOVRA_VM_UNARY(list_vms);
    KOVRA_VM_UNARY(delete_vm);
    KOVRA_VM_UNARY(start_vm);
    KOVRA_VM_UNARY(stop_vm);
    KOVRA_VM_UNARY(kill_vm);
    KOVRA_VM_UNARY(clear_stop_reason);
    KOVRA_VM_UNARY(attach_disk);
    KOVRA_VM_UNARY(detach_disk);
    KOVRA_VM_UNARY(attach_nic);
    KOVRA_VM_UNARY(detach_nic);
#undef KOVRA_VM_UNARY
    // Streaming methods are written out because their lambdas take other parameters than the
    // macro's: in and out here, req and out for watch_vms.
    add(vm_service::console, [s](auto& ctx, auto& in, auto& out) { return s->console(ctx, in, out); });
    add(vm_service::watch_vms, [s](auto& ctx, const auto& req, auto& out) { return s->watch_vms(ctx, req, out); });
  }

 private:
  // Shares ownership so that the raw pointer held by the routes stays valid for as long as this
  // router serves calls.
  std::shared_ptr<VmService> service_;
};

}  // namespace vm_service_server

namespace pod_service_server {

using kovra::rpc::Inbound;
using kovra::rpc::Outbound;

// The VM manager's pod operations.
class PodService {
 public:
  virtual ~PodService() = default;
  // Same contract as the VM handlers: fill resp, return the status, and expect overlapping calls
  // on one object.
  virtual grpc::Status create_pod(grpc::ServerContext& ctx, const CreatePodRequest& req, Pod& resp) = 0;
  virtual grpc::Status get_pod(grpc::ServerContext& ctx, const GetPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status list_pods(grpc::ServerContext& ctx, const ListPodsRequest& req, ListPodsResponse& resp) = 0;
  virtual grpc::Status delete_pod(grpc::ServerContext& ctx, const DeletePodRequest& req, DeletePodResponse& resp) = 0;
  virtual grpc::Status start_pod(grpc::ServerContext& ctx, const StartPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status stop_pod(grpc::ServerContext& ctx, const StopPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status sync_pod(grpc::ServerContext& ctx, const SyncPodRequest& req, Pod& resp) = 0;
  // Output goes out piece by piece through out, so the log need not be gathered into one answer
  // message.
  virtual grpc::Status pod_logs(grpc::ServerContext& ctx, const PodLogsRequest& req, Outbound<LogChunk>& out) = 0;
  virtual grpc::Status pod_log_stream(grpc::ServerContext& ctx, const PodLogStreamRequest& req,
                                      Outbound<PodLogRecord>& out) = 0;
  // Start and resize messages arrive on the same inbound stream, so the handler has to look at
  // which oneof member is set in each message it reads.
  virtual grpc::Status pod_exec(grpc::ServerContext& ctx, Inbound<PodExecInput>& in, Outbound<PodExecOutput>& out) = 0;
  virtual grpc::Status get_pod_network_info(grpc::ServerContext& ctx, const GetPodNetworkInfoRequest& req,
                                            PodNetworkInfo& resp) = 0;
  virtual grpc::Status get_pod_metrics(grpc::ServerContext& ctx, const GetPodMetricsRequest& req,
                                       PodMetrics& resp) = 0;
};

// Pod counterpart of VmServiceServer, with the same one-time registration and the same forwarding
// to a shared implementation.
class PodServiceServer : public kovra::rpc::Router {
 public:
  // Needs a non-null service, for the same reason as VmServiceServer: the pointer is first
  // dereferenced when a call arrives.
  explicit PodServiceServer(std::shared_ptr<PodService> service) : service_(std::move(service)) {
    // Taken after the move, from the member. The routes rely on service_ for the object's
    // lifetime, so calls must have ended before destruction.
    PodService* s = service_.get();
// The name is used twice, as pod_service::name and as s->name, so a mismatch between table and
// interface fails to compile.
#define KOVRA_POD_UNARY(name) \
  add(pod_service::name, [s](auto& ctx, const auto& req, auto& resp) { return s->name(ctx, req, resp); })
    // Unary methods only; the three streaming ones follow after the macro is undefined. A method
    // left out of both groups is answered as an unknown path.
    KOVRA_POD_UNARY(create_pod);
    KOVRA_POD_UNARY(get_pod);
    KOVRA_POD_UNARY(list_pods);
    KOVRA_POD_UNARY(delete_pod);
    KOVRA_POD_UNARY(start_pod);
    KOVRA_POD_UNARY(stop_pod);
    KOVRA_POD_UNARY(sync_pod);
    KOVRA_POD_UNARY(get_pod_network_info);
    KOVRA_POD_UNARY(get_pod_metrics);
#undef KOVRA_POD_UNARY
    add(pod_service::pod_logs, [s](auto& ctx, const auto& req, auto& out) { return s->pod_logs(ctx, req, out); });
    add(pod_service::pod_log_stream,
        [s](auto& ctx, const auto& req, auto& out) { return s->pod_log_stream(ctx, req, out); });
    // Bidirectional, so the lambda takes in where the two log routes take req.
    add(pod_service::pod_exec, [s](auto& ctx, auto& in, auto& out) { return s->pod_exec(ctx, in, out); });
  }

 private:
  // Keeps the implementation alive for the raw pointer captured by the routes.
  std::shared_ptr<PodService> service_;
};

}  // namespace pod_service_server

// Clients. Each unary call takes an optional ClientContext and gives the decoded answer or the
// call's status; streaming calls come back as a ClientStream.
class VmServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
// The return type is deduced from call, so the answer type follows from the table entry and only
// the request type is spelled out. ctx stays the caller's: it must live until the call returns,
// and gRPC does not allow a ClientContext to be reused for another call.
#define KOVRA_VM_CALL(name, Req) \
  auto name(const Req& req, grpc::ClientContext* ctx = nullptr) const { return call(vm_service::name, req, ctx); }
  KOVRA_VM_CALL(get_version, GetVersionRequest)
  KOVRA_VM_CALL(get_system_info, GetSystemInfoRequest)
  KOVRA_VM_CALL(create_vm, CreateVmRequest)
  KOVRA_VM_CALL(get_vm, GetVmRequest)
  KOVRA_VM_CALL(list_vms, ListVmsRequest)
  KOVRA_VM_CALL(delete_vm, DeleteVmRequest)
  KOVRA_VM_CALL(start_vm, StartVmRequest)
  KOVRA_VM_CALL(stop_vm, StopVmRequest)
  KOVRA_VM_CALL(kill_vm, KillVmRequest)
  KOVRA_VM_CALL(clear_stop_reason, ClearStopReasonRequest)
  KOVRA_VM_CALL(attach_disk, AttachDiskRequest)
  KOVRA_VM_CALL(detach_disk, DetachDiskRequest)
  KOVRA_VM_CALL(attach_nic, AttachNicRequest)
  KOVRA_VM_CALL(detach_nic, DetachNicRequest)
#undef KOVRA_VM_CALL
  auto console(std::unique_ptr<grpc::ClientContext> ctx = nullptr) const { return open(vm_service::console, std::move(ctx)); }
  // Takes the context by unique_ptr, unlike the unary calls, because the stream goes on after this
  // function returns and gRPC needs the context to live as long as the call.
  auto watch_vms(const WatchVmsRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    // Passes the request along at opening, since the client sends nothing further; console opens
    // with no request and sends its messages on the stream.
    return open(vm_service::watch_vms, req, std::move(ctx));
  }
};

// Pod counterpart of VmServiceClient: call for the unary methods, open for the streaming ones.
class PodServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
// Works like KOVRA_VM_CALL: the table entry fixes the answer type, and the caller keeps ownership
// of ctx for the length of the call.
#define KOVRA_POD_CALL(name, Req) \
  auto name(const Req& req, grpc::ClientContext* ctx = nullptr) const { return call(pod_service::name, req, ctx); }
  KOVRA_POD_CALL(create_pod, CreatePodRequest)
  KOVRA_POD_CALL(get_pod, GetPodRequest)
  KOVRA_POD_CALL(list_pods, ListPodsRequest)
  KOVRA_POD_CALL(delete_pod, DeletePodRequest)
  KOVRA_POD_CALL(start_pod, StartPodRequest)
  KOVRA_POD_CALL(stop_pod, StopPodRequest)
  KOVRA_POD_CALL(sync_pod, SyncPodRequest)
  KOVRA_POD_CALL(get_pod_network_info, GetPodNetworkInfoRequest)
  KOVRA_POD_CALL(get_pod_metrics, GetPodMetricsRequest)
#undef KOVRA_POD_CALL
  auto pod_logs(const PodLogsRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(pod_service::pod_logs, req, std::move(ctx));
  }
  // Ownership of ctx passes to the opened stream, so a caller that wants to set a deadline or
  // metadata does so before handing it over.
  auto pod_log_stream(const PodLogStreamRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(pod_service::pod_log_stream, req, std::move(ctx));
  }
  // Opens without a request; the caller then sends the start message on the stream itself.
  auto pod_exec(std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(pod_service::pod_exec, std::move(ctx));
  }
};

}  // namespace kovra
