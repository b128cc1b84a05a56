// The scripted OneService of kovra-fake-guest-agent (see kovra/testing/fake_guest_agent.h for
// the script's form).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kovra/one/one_service.h"

namespace kovra::testing::fake_agent {

class ScriptedAgent : public kovra::one::one_service_server::OneService {
 public:
  ScriptedAgent(std::filesystem::path script, std::filesystem::path log) : script_(std::move(script)), log_(std::move(log)) {}

  // Ends hanging and delayed calls (the server is shutting down).
  void stop() { stopping_ = true; }

  grpc::Status create_pod(grpc::ServerContext& ctx, const one::CreatePodRequest& req, one::Pod& resp) override;
  grpc::Status start_pod(grpc::ServerContext& ctx, const one::StartPodRequest& req, one::Pod& resp) override;
  grpc::Status stop_pod(grpc::ServerContext& ctx, const one::StopPodRequest& req, one::Pod& resp) override;
  grpc::Status get_pod(grpc::ServerContext& ctx, const one::GetPodRequest& req, one::Pod& resp) override;
  grpc::Status sync_pod(grpc::ServerContext& ctx, const one::SyncPodRequest& req, one::Pod& resp) override;
  grpc::Status logs(grpc::ServerContext& ctx, const one::LogsRequest& req,
                    kovra::rpc::Outbound<one::LogsResponse>& out) override;
  grpc::Status log_stream(grpc::ServerContext& ctx, const one::LogStreamRequest& req,
                          kovra::rpc::Outbound<one::LogRecord>& out) override;
  grpc::Status get_metrics(grpc::ServerContext& ctx, const one::Empty& req, one::Metrics& resp) override;
  grpc::Status get_network_info(grpc::ServerContext& ctx, const one::Empty& req, one::NetworkInfo& resp) override;

 private:
  struct PodState {
    one::CreatePodRequest spec;
    int32_t state = 1;
    uint64_t started_at = 0;
  };

  // Logs the call, reads the method's script and runs its delay and hang; a status when the call
  // ends here (cancelled, or refused by a unary script).
  std::optional<grpc::Status> begin(grpc::ServerContext& ctx, std::string_view method,
                                    const google::protobuf::Message& req, nlohmann::json& script, bool stream);
  // Applies `fn` to the pod's state; false for an unknown pod.
  bool change(const std::string& id, const std::function<void(PodState&)>& fn);
  // Sleeps up to `ms` (forever when negative); false when the caller gave up or the agent stops.
  bool pause(grpc::ServerContext& ctx, int64_t ms) const;
  void log_call(std::string_view method, const google::protobuf::Message& req);
  // The pod's default answer with the script's container changes; NOT_FOUND for unknown pods.
  grpc::Status pod_answer(const std::string& id, const nlohmann::json& script, one::Pod& resp);
  template <typename M>
  grpc::Status unary_answer(const nlohmann::json& script, M& resp);
  template <typename M>
  grpc::Status stream_items(grpc::ServerContext& ctx, std::string_view method, const google::protobuf::Message& req,
                            const nlohmann::json& script, kovra::rpc::Outbound<M>& out);

  const std::filesystem::path script_, log_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // pods_ and the log file
  std::map<std::string, PodState> pods_;
};

}  // namespace kovra::testing::fake_agent
