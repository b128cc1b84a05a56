// kovra.one.OneService, the in-guest agent's service: its method table, the client the VM
// manager calls it with, and a server interface with its router (for test doubles of the agent).
//
// Calls go by exact path over any channel; answers pass the strict decoder of kovra/rpc. A unary
// call answered without a message fails with status 13 (kovra/rpc/client.h).
#pragma once

#include <memory>
#include <utility>

#include "kovra/one.pb.h"
#include "kovra/rpc/client.h"
#include "kovra/rpc/method.h"
#include "kovra/rpc/server.h"

namespace kovra::one {

namespace one_service {
using kovra::rpc::ServerStreamingMethod;
using kovra::rpc::UnaryMethod;
inline constexpr UnaryMethod<CreatePodRequest, Pod> create_pod{"/kovra.one.OneService/CreatePod", "CreatePod"};
inline constexpr UnaryMethod<StartPodRequest, Pod> start_pod{"/kovra.one.OneService/StartPod", "StartPod"};
inline constexpr UnaryMethod<StopPodRequest, Pod> stop_pod{"/kovra.one.OneService/StopPod", "StopPod"};
inline constexpr UnaryMethod<GetPodRequest, Pod> get_pod{"/kovra.one.OneService/GetPod", "GetPod"};
inline constexpr UnaryMethod<SyncPodRequest, Pod> sync_pod{"/kovra.one.OneService/SyncPod", "SyncPod"};
inline constexpr ServerStreamingMethod<LogsRequest, LogsResponse> logs{"/kovra.one.OneService/Logs", "Logs"};
inline constexpr ServerStreamingMethod<LogStreamRequest, LogRecord> log_stream{"/kovra.one.OneService/LogStream",
                                                                              "LogStream"};
inline constexpr UnaryMethod<Empty, Metrics> get_metrics{"/kovra.one.OneService/GetMetrics", "GetMetrics"};
inline constexpr UnaryMethod<Empty, NetworkInfo> get_network_info{"/kovra.one.OneService/GetNetworkInfo",
                                                                  "GetNetworkInfo"};
}  // namespace one_service

// The client. Each unary call takes an optional ClientContext (deadline, cancellation) and gives
// the decoded answer or the call's status; the streaming calls come back as a ClientStream.
class OneServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
#define KOVRA_ONE_CALL(name, Req) \
  auto name(const Req& req, grpc::ClientContext* ctx = nullptr) const { return call(one_service::name, req, ctx); }
  KOVRA_ONE_CALL(create_pod, CreatePodRequest)
  KOVRA_ONE_CALL(start_pod, StartPodRequest)
  KOVRA_ONE_CALL(stop_pod, StopPodRequest)
  KOVRA_ONE_CALL(get_pod, GetPodRequest)
  KOVRA_ONE_CALL(sync_pod, SyncPodRequest)
  KOVRA_ONE_CALL(get_metrics, Empty)
  KOVRA_ONE_CALL(get_network_info, Empty)
#undef KOVRA_ONE_CALL
  auto logs(const LogsRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(one_service::logs, req, std::move(ctx));
  }
  auto log_stream(const LogStreamRequest& req, std::unique_ptr<grpc::ClientContext> ctx = nullptr) const {
    return open(one_service::log_stream, req, std::move(ctx));
  }
};

namespace one_service_server {

using kovra::rpc::Outbound;

// What a server of OneService implements. Handlers run on the gRPC server's threads and may block.
class OneService {
 public:
  virtual ~OneService() = default;
  virtual grpc::Status create_pod(grpc::ServerContext& ctx, const CreatePodRequest& req, Pod& resp) = 0;
  virtual grpc::Status start_pod(grpc::ServerContext& ctx, const StartPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status stop_pod(grpc::ServerContext& ctx, const StopPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status get_pod(grpc::ServerContext& ctx, const GetPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status sync_pod(grpc::ServerContext& ctx, const SyncPodRequest& req, Pod& resp) = 0;
  virtual grpc::Status logs(grpc::ServerContext& ctx, const LogsRequest& req, Outbound<LogsResponse>& out) = 0;
  virtual grpc::Status log_stream(grpc::ServerContext& ctx, const LogStreamRequest& req, Outbound<LogRecord>& out) = 0;
  virtual grpc::Status get_metrics(grpc::ServerContext& ctx, const Empty& req, Metrics& resp) = 0;
  virtual grpc::Status get_network_info(grpc::ServerContext& ctx, const Empty& req, NetworkInfo& resp) = 0;
};

class OneServiceServer : public kovra::rpc::Router {
 public:
  explicit OneServiceServer(std::shared_ptr<OneService> service) : service_(std::move(service)) {
    OneService* s = service_.get();
#define KOVRA_ONE_UNARY(name) \
  add(one_service::name, [s](auto& ctx, const auto& req, auto& resp) { return s->name(ctx, req, resp); })
    KOVRA_ONE_UNARY(create_pod);
    KOVRA_ONE_UNARY(start_pod);
    KOVRA_ONE_UNARY(stop_pod);
    KOVRA_ONE_UNARY(get_pod);
    KOVRA_ONE_UNARY(sync_pod);
    KOVRA_ONE_UNARY(get_metrics);
    KOVRA_ONE_UNARY(get_network_info);
#undef KOVRA_ONE_UNARY
    add(one_service::logs, [s](auto& ctx, const auto& req, auto& out) { return s->logs(ctx, req, out); });
    add(one_service::log_stream, [s](auto& ctx, const auto& req, auto& out) { return s->log_stream(ctx, req, out); });
  }

 private:
  std::shared_ptr<OneService> service_;
};

}  // namespace one_service_server
}  // namespace kovra::one
