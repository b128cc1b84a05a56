// kovra.storage.StorAgentService and kovra.storage.StorNodeService: method tables, server
// interfaces with their routers (`StorAgentServiceServer`, `StorNodeServiceServer`) and the node
// agent's clients.
//
// Handlers run on the gRPC server's threads and may block. The routers dispatch by exact path and
// answer strictly (kovra/rpc/server.h): unknown paths get status 12, request messages over
// 4194304 bytes status 11, undecodable ones status 13 with the decoder's text naming message and
// field.
#pragma once

#include <memory>
#include <utility>

#include "kovra/rpc/client.h"
#include "kovra/rpc/method.h"
#include "kovra/rpc/server.h"
#include "kovra/storage.pb.h"

namespace kovra::storage {

namespace stor_agent_service {
using kovra::rpc::UnaryMethod;
// The entries are used from both ends: the router registers handlers under them and the client
// calls through them, so a path or type changed here changes for both at once. A peer built with
// the old path would then get status 12.
inline constexpr UnaryMethod<EnsureVolumeRequest, VolumeHandle> ensure_volume{
    "/kovra.storage.StorAgentService/EnsureVolume", "EnsureVolume"};
inline constexpr UnaryMethod<RemoveVolumeRequest, RemoveVolumeResponse> remove_volume{
    "/kovra.storage.StorAgentService/RemoveVolume", "RemoveVolume"};
inline constexpr UnaryMethod<ReportVolumesRequest, ReportVolumesResponse> report_volumes{
    "/kovra.storage.StorAgentService/ReportVolumes", "ReportVolumes"};
inline constexpr UnaryMethod<CheckpointVolumeRequest, CheckpointVolumeResponse> checkpoint_volume{
    "/kovra.storage.StorAgentService/CheckpointVolume", "CheckpointVolume"};
}  // namespace stor_agent_service

namespace stor_node_service {
using kovra::rpc::UnaryMethod;
// Paths carry the service name, so these entries can share one server and one channel with those
// of the agent service without clashing.
inline constexpr UnaryMethod<InfoRequest, StorNodeInfo> info{"/kovra.storage.StorNodeService/Info", "Info"};
inline constexpr UnaryMethod<OwnChunksRequest, OwnChunksResponse> own_chunks{
    "/kovra.storage.StorNodeService/OwnChunks", "OwnChunks"};
inline constexpr UnaryMethod<BackupVolumeRequest, BackupVolumeResponse> backup_volume{
    "/kovra.storage.StorNodeService/BackupVolume", "BackupVolume"};
inline constexpr UnaryMethod<TakeCheckpointRequest, TakeCheckpointResponse> take_checkpoint{
    "/kovra.storage.StorNodeService/TakeCheckpoint", "TakeCheckpoint"};
inline constexpr UnaryMethod<ListCheckpointsRequest, ListCheckpointsResponse> list_checkpoints{
    "/kovra.storage.StorNodeService/ListCheckpoints", "ListCheckpoints"};
inline constexpr UnaryMethod<DeleteCheckpointRequest, DeleteCheckpointResponse> delete_checkpoint{
    "/kovra.storage.StorNodeService/DeleteCheckpoint", "DeleteCheckpoint"};
inline constexpr UnaryMethod<RestoreCheckpointRequest, RestoreCheckpointResponse> restore_checkpoint{
    "/kovra.storage.StorNodeService/RestoreCheckpoint", "RestoreCheckpoint"};
// This path is registered for every storage node service, including one that does not implement
// the operation; the interface below supplies an answer for that case.
inline constexpr UnaryMethod<AcceptRestoreRequest, AcceptRestoreResponse> accept_restore{
    "/kovra.storage.StorNodeService/AcceptRestore", "AcceptRestore"};
}  // namespace stor_node_service

namespace stor_agent_service_server {

// The storage agent's operations.
class StorAgentService {
 public:
  virtual ~StorAgentService() = default;
  // An implementation fills resp and returns OK, or returns another status, which the client
  // receives as the call's error. Calls can overlap on different server threads, so state shared
  // between handlers needs its own locking.
  virtual grpc::Status ensure_volume(grpc::ServerContext& ctx, const EnsureVolumeRequest& req, VolumeHandle& resp) = 0;
  virtual grpc::Status remove_volume(grpc::ServerContext& ctx, const RemoveVolumeRequest& req,
                                     RemoveVolumeResponse& resp) = 0;
  virtual grpc::Status report_volumes(grpc::ServerContext& ctx, const ReportVolumesRequest& req,
                                      ReportVolumesResponse& resp) = 0;
  virtual grpc::Status checkpoint_volume(grpc::ServerContext& ctx, const CheckpointVolumeRequest& req,
                                         CheckpointVolumeResponse& resp) = 0;
};

// Connects the agent's method table to an implementation of the interface above. The server only
// sees the Router base; it finds the handler by path, and the handler forwards to the virtual
// method.
class StorAgentServiceServer : public kovra::rpc::Router {
 public:
  // The service must not be null, because the handlers call through the pointer without a check.
  // Registration happens once, in this constructor, so the router is complete before a server is
  // given it.
  explicit StorAgentServiceServer(std::shared_ptr<StorAgentService> service) : service_(std::move(service)) {
    // The pointer is taken from the member because the parameter is empty after the move. The
    // handlers capture it raw, which works as long as service_ keeps the object alive; the router
    // must therefore outlive the server that calls into it.
    StorAgentService* s = service_.get();
    // The lambda's parameter types follow from the table entry, so an entry whose messages do not
    // fit the virtual method is rejected by the compiler.
    add(stor_agent_service::ensure_volume,
        [s](auto& ctx, const auto& req, auto& resp) { return s->ensure_volume(ctx, req, resp); });
    add(stor_agent_service::remove_volume,
        [s](auto& ctx, const auto& req, auto& resp) { return s->remove_volume(ctx, req, resp); });
    add(stor_agent_service::report_volumes,
        [s](auto& ctx, const auto& req, auto& resp) { return s->report_volumes(ctx, req, resp); });
    add(stor_agent_service::checkpoint_volume,
        [s](auto& ctx, const auto& req, auto& resp) { return s->checkpoint_volume(ctx, req, resp); });
  }

 private:
  // Shares ownership with the caller, who may keep a pointer of their own to the service or drop
  // it after construction.
  std::shared_ptr<StorAgentService> service_;
};

}  // namespace stor_agent_service_server

namespace stor_node_service_server {

// The storage node's control operations.
class StorNodeService {
 public:
  virtual ~StorNodeService() = default;
  // A new pure virtual added to this interface breaks every implementation until it is written
  // there, and it also needs a table entry, a line in the router's constructor and a client method
  // to be reachable.
  virtual grpc::Status info(grpc::ServerContext& ctx, const InfoRequest& req, StorNodeInfo& resp) = 0;
  virtual grpc::Status own_chunks(grpc::ServerContext& ctx, const OwnChunksRequest& req, OwnChunksResponse& resp) = 0;
  virtual grpc::Status backup_volume(grpc::ServerContext& ctx, const BackupVolumeRequest& req,
                                     BackupVolumeResponse& resp) = 0;
  virtual grpc::Status take_checkpoint(grpc::ServerContext& ctx, const TakeCheckpointRequest& req,
                                       TakeCheckpointResponse& resp) = 0;
  virtual grpc::Status list_checkpoints(grpc::ServerContext& ctx, const ListCheckpointsRequest& req,
                                        ListCheckpointsResponse& resp) = 0;
  virtual grpc::Status delete_checkpoint(grpc::ServerContext& ctx, const DeleteCheckpointRequest& req,
                                         DeleteCheckpointResponse& resp) = 0;
  virtual grpc::Status restore_checkpoint(grpc::ServerContext& ctx, const RestoreCheckpointRequest& req,
                                          RestoreCheckpointResponse& resp) = 0;
  // Unlike its neighbours this has a body, so an implementation may leave it out. The caller then
  // gets the same status code as for an unknown path, and only the text tells the two cases apart.
  virtual grpc::Status accept_restore(grpc::ServerContext&, const AcceptRestoreRequest&, AcceptRestoreResponse&) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "AcceptRestore is not served here");
  }
};

// Works like the agent's router, for the node's table. One server can hold both routers, since no
// path occurs in both.
class StorNodeServiceServer : public kovra::rpc::Router {
 public:
  explicit StorNodeServiceServer(std::shared_ptr<StorNodeService> service) : service_(std::move(service)) {
    // As in the agent's router, the captured pointer is only good while service_ lives, and the
    // service must not be null.
    StorNodeService* s = service_.get();
    add(stor_node_service::info, [s](auto& ctx, const auto& req, auto& resp) { return s->info(ctx, req, resp); });
    add(stor_node_service::own_chunks,
        [s](auto& ctx, const auto& req, auto& resp) { return s->own_chunks(ctx, req, resp); });
    add(stor_node_service::backup_volume,
        [s](auto& ctx, const auto& req, auto& resp) { return s->backup_volume(ctx, req, resp); });
    add(stor_node_service::take_checkpoint,
        [s](auto& ctx, const auto& req, auto& resp) { return s->take_checkpoint(ctx, req, resp); });
    add(stor_node_service::list_checkpoints,
        [s](auto& ctx, const auto& req, auto& resp) { return s->list_checkpoints(ctx, req, resp); });
    add(stor_node_service::delete_checkpoint,
        [s](auto& ctx, const auto& req, auto& resp) { return s->delete_checkpoint(ctx, req, resp); });
    add(stor_node_service::restore_checkpoint,
        [s](auto& ctx, const auto& req, auto& resp) { return s->restore_checkpoint(ctx, req, resp); });
    // Registered without asking whether the method is overridden; virtual dispatch picks the
    // implementation's version or the refusal in the base class.
    add(stor_node_service::accept_restore,
        [s](auto& ctx, const auto& req, auto& resp) { return s->accept_restore(ctx, req, resp); });
  }

 private:
  std::shared_ptr<StorNodeService> service_;
};

}  // namespace stor_node_service_server

// The node agent's clients. Each call takes an optional ClientContext (deadlines, such as the
// per-call timeout of RestoreCheckpoint) and gives the decoded answer or the call's status.
class StorAgentServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
  // The type of the result comes from the table entry by way of call(). It must be tested before
  // the handle is read, since a refused call or an undecodable reply leaves only a status.
  auto ensure_volume(const EnsureVolumeRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_agent_service::ensure_volume, req, ctx);
  }
  auto remove_volume(const RemoveVolumeRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_agent_service::remove_volume, req, ctx);
  }
  auto report_volumes(const ReportVolumesRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_agent_service::report_volumes, req, ctx);
  }
  auto checkpoint_volume(const CheckpointVolumeRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_agent_service::checkpoint_volume, req, ctx);
  }
};

// Holds nothing beyond its base, so an agent client and a node client can be built on the same
// channel when one server hosts both services.
class StorNodeServiceClient : public kovra::rpc::Client {
 public:
  using Client::Client;
  auto info(const InfoRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::info, req, ctx);
  }
  auto own_chunks(const OwnChunksRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::own_chunks, req, ctx);
  }
  auto backup_volume(const BackupVolumeRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::backup_volume, req, ctx);
  }
  auto take_checkpoint(const TakeCheckpointRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::take_checkpoint, req, ctx);
  }
  auto list_checkpoints(const ListCheckpointsRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::list_checkpoints, req, ctx);
  }
  auto delete_checkpoint(const DeleteCheckpointRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::delete_checkpoint, req, ctx);
  }
  // To bound a long restore, set the deadline on a fresh ClientContext and pass it here; a context
  // that has already been used for a call cannot carry another.
  auto restore_checkpoint(const RestoreCheckpointRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::restore_checkpoint, req, ctx);
  }
  // Expect UNIMPLEMENTED from a node whose service does not override the operation, and treat it
  // as an answer, not as a broken connection.
  auto accept_restore(const AcceptRestoreRequest& req, grpc::ClientContext* ctx = nullptr) const {
    return call(stor_node_service::accept_restore, req, ctx);
  }
};

}  // namespace kovra::storage
