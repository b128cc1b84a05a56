// The reconcile pass: levels one NodeAssignment (the desired slice) onto the local
// daemons in a fixed order of steps (steps.h) and returns the ObservedState gathered on
// the way.
//
// Containment: one failing item (a vNIC, VM, pod or volume) is logged and skipped; a
// failed push or poll empties only what that step would have observed. Only the
// networks step and garbage collection are hard: their error ends the pass, and the
// partial observation is dropped (what the mid-pass publications put into the shared
// slot stays there).
//
// Every daemon call is made one at a time on the calling thread, under a deadline of
// tens of seconds (none for an EnsureVolume that copies a volume from the repository
// before answering, nor for a BackupVolume that ships one to it), and is cancelled once
// `stop` is requested, so that a hung daemon neither stalls every pass nor the node's
// shutdown.
//
// Threading: runs on the reconcile loop's thread (or the direct mode's). The
// observed-state slot is locked only while the mid-pass publications compare and
// replace their lists, never across a daemon call.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include <grpcpp/client_context.h>

#include "kovra/base/sync/watch.h"
#include "kovra/node.pb.h"
#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/agent/observe.h"
#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/backups.h"
#include "kovra/node_agent/reconcile/events.h"
#include "kovra/node_agent/reconcile/rollback.h"

namespace kovra::node_agent {

// When each load-balancer target's vNIC was last seen live, by vNIC id; it lives as long
// as the reconcile loop.
using TargetLiveness = std::map<std::string, std::chrono::steady_clock::time_point>;

// Where the mid-pass publications go: the shared observed-state slot, and the progress
// watch bumped after each change (every open Report stream then sends the slot).
struct PublishHandle {
  std::shared_ptr<ObservedSlot> slot;
  sync::watch::Sender<uint64_t> progress;
};

// Time limit of one daemon call of the pass.
struct CallLimits {
  std::chrono::milliseconds call{std::chrono::seconds(30)};
};

// The context of one daemon call: the pass's deadline unless `bounded` is false, and
// cancellation once stop is requested. Not copyable; build it where the call is made.
class DaemonCall {
 public:
  DaemonCall(const CallLimits& limits, std::stop_token stop, bool bounded = true);
  DaemonCall(const DaemonCall&) = delete;
  DaemonCall& operator=(const DaemonCall&) = delete;
  grpc::ClientContext* get() { return &ctx_; }

 private:
  grpc::ClientContext ctx_;
  std::stop_callback<std::function<void()>> cancel_;
};

// What a pass is given. The references must outlive the pass.
struct PassInputs {
  Daemons& daemons;
  const kovra::node::NodeAssignment& slice;
  EventSink& events;
  TargetLiveness& target_liveness;
  RollbackMemory& rollbacks;
  BackupMemory& backups;
  std::optional<std::filesystem::path> state_dir;  // none: no system update step
  std::optional<PublishHandle> publish;            // none: no mid-pass publications
  bool gc = true;
  CallLimits limits;
  std::stop_token stop;
  // The monotonic clock of the load-balancer liveness gate.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

// A vNIC the vNIC step attached on this host.
struct NicAttachment {
  std::string socket_path;  // empty while the vNIC is not ready
  std::string mac_address;
};

// Volumes no guest may be given during a pass.
struct DiskHolds {
  std::set<std::string> rolling_back;     // every slice volume with an open in-place rollback request
  std::set<std::string> contested_local;  // local volumes that a VM and a pod both name
};

// The working tables one pass hands from step to step.
struct PassTables {
  std::map<std::string, const kovra::node::NodeVolume*> volumes_by_id;
  std::map<std::string, const kovra::node::NodeTemplate*> templates_by_id;
  std::map<std::string, NicAttachment> attached_nics;
  DiskHolds holds;
  // The volumes the storage agent serves, from this pass's ReportVolumes; none until that
  // poll succeeded.
  std::optional<std::set<std::string>> served_volumes;
};

// One pass in progress: its inputs, working tables and the observation being built.
struct Pass {
  explicit Pass(const PassInputs& inputs);

  const PassInputs& in;
  PassTables tables;
  ObservedState observed;

  // The context of a daemon call made by this pass.
  DaemonCall call(bool bounded = true) const { return DaemonCall(in.limits, in.stop, bounded); }
};

// One unary call of a generated gRPC stub (the VM manager's services) under the pass's
// call limits: the answer, or the call's status.
template <typename Resp, typename Stub, typename Req>
std::expected<Resp, grpc::Status> stub_call(const Pass& pass, Stub& stub,
                                            grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                                            const Req& req) {
  auto call = pass.call();
  Resp resp;
  grpc::Status status = (stub.*method)(call.get(), req, &resp);
  if (!status.ok()) return std::unexpected(std::move(status));
  return resp;
}

// One reconcile pass.
std::expected<ObservedState, NodeError> reconcile_with_events(const PassInputs& inputs);

// The pass as the loop and the direct mode call it; tests put their own in its place.
using PassFn = std::function<std::expected<ObservedState, NodeError>(const PassInputs&)>;

}  // namespace kovra::node_agent
