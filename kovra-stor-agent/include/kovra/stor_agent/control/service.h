// StorAgentServiceImpl: the storage agent's kovra.storage.StorAgentService handlers over the one
// VolumeManager. Each handler checks its request up front (a refusal is status 3 with the
// check's own text), hands the work to the manager and converts the answer; a manager failure
// becomes the AgentError's status code with its display text. The handlers keep no state.
//
//   EnsureVolume      volume_id a UUID ("volume_id: {}"), every replica an IP socket address
//                     ("replica addr '{}': {}"), a clone source with a repository reference,
//                     an endpoint, a bucket, a scope and no empty manifest key; the reply echoes
//                     the request's volume_id text, "vhost-user:" + the socket path, `ready`,
//                     and fixed replica counts (1/1, 0 needing repair, write quorum): the real
//                     health is ReportVolumes'.
//   RemoveVolume      succeeds for an id the agent never saw too.
//   ReportVolumes     never fails; ids hyphenated lower case.
//   CheckpointVolume  checkpoint_id a UUID ("checkpoint_id: {}"); answers the flush number.
//
// Once the manager's stop has begun, a call that comes is refused UNAVAILABLE ("unavailable: the
// storage agent is stopping; ..."), as a server that no longer accepts calls; the calls in progress
// go on. The service counts them, so that a stop waits for them (and only for them) before the
// server lets every connection go: `wait_calls_ended` returns as soon as none is left, telling
// every second what those still running do (an EnsureVolume's step comes from the manager).
//
// Threading: handlers run on the gRPC server's threads, any number at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_agent/control/manager.h"

namespace kovra::stor_agent {

// The status an AgentError is answered with.
grpc::Status to_status(const AgentError& error);

// The request checks and conversions of the handlers.
std::expected<kovra::Uuid, grpc::Status> parse_id(std::string_view field, const std::string& text);
std::expected<EnsureRequest, grpc::Status> parse_ensure_request(const kovra::storage::EnsureVolumeRequest& req);

class StorAgentServiceImpl : public kovra::storage::stor_agent_service_server::StorAgentService {
 public:
  explicit StorAgentServiceImpl(std::shared_ptr<VolumeManager> manager) : manager_(std::move(manager)) {}

  grpc::Status ensure_volume(grpc::ServerContext& ctx, const kovra::storage::EnsureVolumeRequest& req,
                             kovra::storage::VolumeHandle& resp) override;
  grpc::Status remove_volume(grpc::ServerContext& ctx, const kovra::storage::RemoveVolumeRequest& req,
                             kovra::storage::RemoveVolumeResponse& resp) override;
  grpc::Status report_volumes(grpc::ServerContext& ctx, const kovra::storage::ReportVolumesRequest& req,
                              kovra::storage::ReportVolumesResponse& resp) override;
  grpc::Status checkpoint_volume(grpc::ServerContext& ctx, const kovra::storage::CheckpointVolumeRequest& req,
                                 kovra::storage::CheckpointVolumeResponse& resp) override;

  // Waits until no call is in progress or `deadline` passes, whichever comes first; every second
  // meanwhile `waiting` is given what the calls still in progress do.
  struct Drained {
    bool ended = false;  // no call is left
    bool busy = false;   // some call was in progress, or came, while it waited
  };
  Drained wait_calls_ended(std::chrono::steady_clock::time_point deadline,
                           const std::function<void(const std::vector<std::string>&)>& waiting = {});
  // How many calls have begun since the service was made.
  uint64_t calls_begun();

 private:
  // One call in progress, from its start to its answer.
  class Call {
   public:
    Call(StorAgentServiceImpl& service, std::string what);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    StorAgentServiceImpl& service_;
    uint64_t id_;
  };
  std::vector<std::string> calls_in_progress();

  std::shared_ptr<VolumeManager> manager_;
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::map<uint64_t, std::string> calls_;  // what each call in progress is
  uint64_t next_call_ = 0;
};

}  // namespace kovra::stor_agent
