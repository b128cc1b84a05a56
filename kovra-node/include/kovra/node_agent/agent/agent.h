// NodeAgentService: the node's implementation of kovra.node.NodeAgent and the owner of
// the state its handlers share with the background tasks.
//
// The desired slice is filled by ApplyAssignment and consumed by the reconcile loop;
// the loop fills the observed-state slot and then sends the pass's generation on the
// applied-generation watch, which wakes every open Report stream. A pass that publishes
// part of its observation while it runs bumps the progress watch, which wakes every open
// Report stream too. The event broadcast
// (1024 deep) carries resource and log events to the Report streams; the reconciler's
// resource events are also kept in a 256-entry history that the next stream drains.
//
// Copies of a NodeAgentService are handles on the same shared state. Background tasks
// run in a task group owned by the shared state; they are stopped and joined when the
// last handle goes away. An exception that leaves a task stops all of them and raises
// `tasks_stop_token()`; the serving modes then end with that failure.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <grpcpp/impl/service_type.h>

#include "kovra/base/sync/broadcast.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/sync/watch.h"
#include "kovra/node.pb.h"
#include "kovra/node_agent/agent/desired.h"
#include "kovra/node_agent/agent/observe.h"
#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/onboard/renewal.h"

namespace kovra::node_agent {

inline constexpr size_t kEventCapacity = 1024;
inline constexpr size_t kHistoryCapacity = 256;

using DesiredSlice = BasicDesiredSlice<kovra::node::NodeAssignment>;
using LogEvent = kovra::node::LogEvent;

struct NodeIdentity {
  std::string node_id;
  std::string node_name;
  std::string agent_version;
  std::string hostname;
  std::optional<kovra::node::StorageFacet> storage;
  kovra::node::NodeResources resources;
};

// The identity of a node: its id in both name fields, this agent's version, and the
// capacity of one host sample (CPUs and memory as capacity and as allocatable).
NodeIdentity make_identity(const std::string& node_id, std::string hostname,
                           std::optional<kovra::node::StorageFacet> storage, const HostSample& sample);

// Time of the most recent inbound call, in whole milliseconds since the service was
// built; the tunnel's idle watchdog reads it.
class ActivityClock {
 public:
  ActivityClock() : start_(std::chrono::steady_clock::now()) {}
  void stamp() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    last_ms_.store(static_cast<uint64_t>(ms.count()), std::memory_order_relaxed);
  }
  uint64_t last_ms() const { return last_ms_.load(std::memory_order_relaxed); }
  std::chrono::steady_clock::time_point start() const { return start_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::atomic<uint64_t> last_ms_{0};
};

// The observed-state slot. Holders lock it only to copy or replace the state, never
// across a daemon call.
struct ObservedSlot {
  std::mutex mu;
  ObservedState state;
};

// Resource events kept for the next Report stream: the newest kHistoryCapacity.
class EventHistory {
 public:
  void push(LogEvent event);
  std::deque<LogEvent> drain();
  size_t size();

 private:
  std::mutex mu_;
  std::deque<LogEvent> entries_;
};

// A path cell written at most once.
class PathCell {
 public:
  // Sets the value unless one is set; returns whether this call set it.
  bool set(const std::filesystem::path& p);
  std::optional<std::filesystem::path> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> value_;
};

// Everything the reconcile loop is started with.
struct ReconcileLoopContext {
  Daemons daemons;
  DesiredSlice desired;
  // Subscribed before the loop starts, so an assignment that arrives before the
  // loop's first wait still wakes it.
  sync::watch::Receiver<std::optional<kovra::node::NodeAssignment>> desired_changes;
  sync::watch::Sender<uint64_t> applied_generation;
  std::shared_ptr<ObservedSlot> observed;
  sync::broadcast::Sender<LogEvent> events;
  std::shared_ptr<EventHistory> history;
  // Bumped after every mid-pass publication into `observed`.
  sync::watch::Sender<uint64_t> progress;
  std::shared_ptr<PathCell> cplane_data_dir;
  std::shared_ptr<PathCell> state_dir;
  bool gc = true;
  std::stop_token stop;
};

// Everything the log shipper is started with.
struct LogShipperContext {
  std::shared_ptr<kovra::PodService::Stub> pods;
  std::shared_ptr<ObservedSlot> observed;
  sync::broadcast::Sender<LogEvent> events;
  std::stop_token stop;
};

// Everything the journal followers are started with, once the state directory is known.
struct JournalContext {
  std::filesystem::path state_dir;
  sync::broadcast::Sender<LogEvent> events;
};

// The tasks and effects that other modules plug into the service. A missing reconcile
// loop leaves the applied generation at 0 for the life of the service.
struct AgentParts {
  std::function<void(ReconcileLoopContext)> reconcile_loop;
  std::function<void(LogShipperContext)> log_shipper;
  // Starts the journal followers as tasks of the given group (the service's own), at
  // every with_state_dir: each call starts its own set.
  std::function<void(JournalContext, sync::TaskGroup&)> journal_followers;
  // Runs for every received assignment that the publication rule kept (its key is at
  // least the held one), with the assignment now held and the service's state
  // directory: persists the control-plane endpoints and applies the placement.
  // Calls are serialised, so the effects of the newest assignment land last.
  std::function<void(const kovra::node::NodeAssignment& held, const std::optional<std::filesystem::path>& state_dir)>
      assignment_effects;
};

class NodeAgentService {
 public:
  // Builds the shared state and starts the reconcile loop, then the log shipper.
  static NodeAgentService spawn_with(Daemons daemons, NodeIdentity identity, bool gc, AgentParts parts = {});

  // Starts the journal followers for `dir`, then records the state directory (the
  // shared cell keeps the first one set).
  NodeAgentService with_state_dir(std::filesystem::path dir) &&;

  const NodeIdentity& identity() const { return identity_; }
  const std::optional<std::filesystem::path>& state_dir() const { return state_dir_; }
  ActivityClock& activity() const;
  DesiredSlice& desired() const;
  // The generation the reconcile loop published last (never marked as seen).
  uint64_t applied_generation() const;
  sync::watch::Receiver<uint64_t> applied_generation_receiver() const;
  // Moves after every mid-pass publication of the reconcile pass.
  sync::watch::Receiver<uint64_t> progress_receiver() const;
  ObservedState observed_copy() const;
  const sync::broadcast::Sender<LogEvent>& events() const;
  EventHistory& history() const;
  std::shared_ptr<PathCell> state_dir_cell() const;
  std::shared_ptr<kovra::VmService::Stub> vm_service() const { return vm_service_; }
  // The key of the last RenewCert, until InstallCert takes it.
  RenewalSlot& renewal() const;
  // The adoption of the last BeginControlPlaneAdoption, until InstallControlPlaneAdoption takes it.
  AdoptionSlot& adoption() const;
  // This node's control-plane host: the control-plane data directory (the cell's value,
  // else the KOVRA_CPLANE_DATA_DIR setting) and the state directory. FAILED_PRECONDITION
  // "node has no state dir; it cannot host a control plane" without a state directory.
  std::expected<CplaneHost, grpc::Status> cplane_host() const;

  // Offers a received assignment to the desired slice and, when the rule keeps it,
  // runs the assignment effects. Returns the publication's outcome.
  Publication take_assignment(kovra::node::NodeAssignment assignment,
                              const std::optional<std::filesystem::path>& state_dir) const;

  // The gRPC service; every handler works on this service's shared state.
  std::unique_ptr<grpc::Service> grpc_service() const;

  // Raised when the background tasks stop: a task ended with an exception (then
  // `task_failure()` names it), or the service is going away.
  std::stop_token tasks_stop_token() const;
  std::optional<sync::TaskFailure> task_failure() const;

  struct Shared;

 private:
  NodeAgentService(std::shared_ptr<Shared> shared, NodeIdentity identity,
                   std::shared_ptr<kovra::VmService::Stub> vm_service)
      : shared_(std::move(shared)), identity_(std::move(identity)), vm_service_(std::move(vm_service)) {}

  std::shared_ptr<Shared> shared_;
  NodeIdentity identity_;
  std::optional<std::filesystem::path> state_dir_;
  std::shared_ptr<kovra::VmService::Stub> vm_service_;
};

}  // namespace kovra::node_agent
