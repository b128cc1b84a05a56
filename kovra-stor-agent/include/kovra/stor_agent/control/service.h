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
// Threading: handlers run on the gRPC server's threads, any number at once.
#pragma once

#include <expected>
#include <memory>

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

 private:
  std::shared_ptr<VolumeManager> manager_;
};

}  // namespace kovra::stor_agent
