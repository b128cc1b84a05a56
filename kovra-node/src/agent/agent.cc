/*
 * Sets up the state that all copies of a node agent service share, and starts the background tasks
 * that work on it. spawn_with makes the channels, puts the receiving ends into the shared state
 * and moves the sending ends into the reconcile loop's context. Assignments come in through
 * take_assignment, which publishes them to the desired slice the loop subscribes to. The loop's
 * results come back through the observed slot and the two watch channels, which the accessors hand
 * to the gRPC handlers. The state directory arrives later, through with_state_dir, which has to
 * run before the service is copied into handlers.
 */
#include "kovra/node_agent/agent/agent.h"

#include <functional>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "kovra/base/sync/task_group.h"
#include "kovra/node_agent/host_settings.h"

namespace kovra::node_agent {

// The tasks started in spawn_with capture their contexts, not a pointer to this struct, so those
// captures do not keep it alive and its destructor can stop them.
struct NodeAgentService::Shared {
  ActivityClock activity;
  DesiredSlice desired;
  sync::watch::Receiver<uint64_t> applied_generation;
  // Held here only while no reconcile loop owns it, so Report streams stay open.
  std::optional<sync::watch::Sender<uint64_t>> applied_sender;
  // Also held by the reconcile loop and the log shipper; take its mu before touching the state.
  std::shared_ptr<ObservedSlot> observed = std::make_shared<ObservedSlot>();
  // Without a reconcile loop the sender of this channel goes away when spawn_with returns. Report
  // streams tolerate that, since they test closed() on the applied receiver alone.
  sync::watch::Receiver<uint64_t> progress;
  // A cell rather than a plain path, because the reconcile loop may already be running when
  // with_state_dir fills it.
  std::shared_ptr<PathCell> state_dir_cell = std::make_shared<PathCell>();
  std::shared_ptr<PathCell> cplane_data_dir_cell = std::make_shared<PathCell>();
  sync::broadcast::Sender<LogEvent> events;
  std::shared_ptr<EventHistory> history = std::make_shared<EventHistory>();
  std::function<void(const kovra::node::NodeAssignment&, const std::optional<std::filesystem::path>&)> effects;
  std::function<void(JournalContext, sync::TaskGroup&)> journal_followers;
  // Held while effects runs, so two assignments are not applied at the same time.
  std::mutex effects_mu;
  RenewalSlot renewal;
  AdoptionSlot adoption;
  sync::TaskGroup tasks;  // declared last: stopped and joined first

  Shared(sync::watch::Receiver<uint64_t> applied, sync::watch::Receiver<uint64_t> progress_rx,
         sync::broadcast::Sender<LogEvent> ev)
      : applied_generation(std::move(applied)), progress(std::move(progress_rx)), events(std::move(ev)) {}
};

// The node id doubles as the node name. Nothing is held back for the host: a sample of 8 CPUs and
// 16384 MiB gives 8 and 16384 both as capacity and as allocatable.
NodeIdentity make_identity(const std::string& node_id, std::string hostname,
                           std::optional<kovra::node::StorageFacet> storage, const HostSample& sample) {
  NodeIdentity id;
  id.node_id = node_id;
  id.node_name = node_id;
  id.agent_version = std::string(kAgentVersion);
  id.hostname = std::move(hostname);
  id.storage = std::move(storage);
  id.resources.set_capacity_cpus(sample.cpus);
  id.resources.set_capacity_memory_mib(sample.memory_total_mib);
  id.resources.set_allocatable_cpus(sample.cpus);
  id.resources.set_allocatable_memory_mib(sample.memory_total_mib);
  return id;
}

// Adds first and trims afterwards, so a full history loses its oldest entry and keeps the new one.
void EventHistory::push(LogEvent event) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(event));
  while (entries_.size() > kHistoryCapacity) entries_.pop_front();
}

// Empties the history as it hands it over, so each event is replayed to one caller. A second
// Report stream gets only what was pushed after the first one drained it.
std::deque<LogEvent> EventHistory::drain() {
  std::lock_guard lock(mu_);
  return std::exchange(entries_, {});
}

size_t EventHistory::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The first path wins: a later call returns false and leaves the value as it was, so a reader that
// has seen a path can keep relying on it.
bool PathCell::set(const std::filesystem::path& p) {
  std::lock_guard lock(mu_);
  if (value_) return false;
  value_ = p;
  return true;
}

// Returns a copy, since a reference would be read after the lock is released.
std::optional<std::filesystem::path> PathCell::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

namespace {

// Starts a background task of a fresh group; a thread the system refuses ends the start-up.
void start(sync::TaskGroup& tasks, std::string_view name, std::move_only_function<void(std::stop_token)> body) {
  if (auto started = tasks.spawn(name, std::move(body)); !started) {
    throw std::runtime_error(fmt::format("starting the {} task: {}", name, started.error().message()));
  }
}

}  // namespace

// Throws if a task cannot be started. Should the log shipper fail after the reconcile loop is
// running, unwinding drops the shared state, whose task group stops and joins the loop.
NodeAgentService NodeAgentService::spawn_with(Daemons daemons, NodeIdentity identity, bool gc, AgentParts parts) {
  auto [applied_tx, applied_rx] = sync::watch::channel<uint64_t>(0);
  auto [progress_tx, progress_rx] = sync::watch::channel<uint64_t>(0);
  auto events = sync::broadcast::channel<LogEvent>(kEventCapacity).first;  // its first receiver is dropped
  auto shared = std::make_shared<Shared>(std::move(applied_rx), std::move(progress_rx), std::move(events));
  shared->effects = std::move(parts.assignment_effects);
  shared->journal_followers = std::move(parts.journal_followers);

  // Both handles are taken before daemons is moved into the loop's context below; the log shipper
  // and the returned service still need them.
  auto vm_service = daemons.vmm;
  auto pods = daemons.pods;

  if (parts.reconcile_loop) {
    ReconcileLoopContext ctx{std::move(daemons),
                             shared->desired,
                             shared->desired.subscribe(),
                             std::move(applied_tx),
                             shared->observed,
                             shared->events,
                             shared->history,
                             std::move(progress_tx),
                             shared->cplane_data_dir_cell,
                             shared->state_dir_cell,
                             gc,
                             {}};
    start(shared->tasks, "reconcile",
          [loop = std::move(parts.reconcile_loop), ctx = std::move(ctx)](std::stop_token st) mutable {
            // The context was built with an empty stop token, because the real one exists only
            // once the group runs the body.
            ctx.stop = st;
            // Moves the context out of the closure, so the body can run only once.
            loop(std::move(ctx));
          });
  } else {
    shared->applied_sender = std::move(applied_tx);
  }
  if (parts.log_shipper) {
    LogShipperContext ctx{pods, shared->observed, shared->events, {}};
    start(shared->tasks, "log-shipper",
          [ship = std::move(parts.log_shipper), ctx = std::move(ctx)](std::stop_token st) mutable {
            ctx.stop = st;
            ship(std::move(ctx));
          });
  }
  return NodeAgentService(std::move(shared), std::move(identity), std::move(vm_service));
}

// Call it once, on the service fresh from spawn_with. state_dir_ belongs to this object, so a copy
// made earlier stays without a directory. On a second call the cell would keep the first path
// while state_dir_ took the second, and the journal followers would be started again.
NodeAgentService NodeAgentService::with_state_dir(std::filesystem::path dir) && {
  if (shared_->journal_followers) shared_->journal_followers(JournalContext{dir, shared_->events}, shared_->tasks);
  shared_->state_dir_cell->set(dir);
  state_dir_ = std::move(dir);
  return std::move(*this);
}

ActivityClock& NodeAgentService::activity() const { return shared_->activity; }
RenewalSlot& NodeAgentService::renewal() const { return shared_->renewal; }
AdoptionSlot& NodeAgentService::adoption() const { return shared_->adoption; }

// Builds a new host on each call, so a data directory put into the cell later is picked up by the
// next call. While the cell is empty, the host setting is used.
std::expected<CplaneHost, grpc::Status> NodeAgentService::cplane_host() const {
  if (!state_dir_) {
    return std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                        "node has no state dir; it cannot host a control plane"));
  }
  return CplaneHost(shared_->cplane_data_dir_cell->get().value_or(cplane_data_dir_setting()), *state_dir_);
}
DesiredSlice& NodeAgentService::desired() const { return shared_->desired; }
uint64_t NodeAgentService::applied_generation() const { return shared_->applied_generation.borrow(); }
sync::watch::Receiver<uint64_t> NodeAgentService::applied_generation_receiver() const {
  return shared_->applied_generation;
}
sync::watch::Receiver<uint64_t> NodeAgentService::progress_receiver() const { return shared_->progress; }
std::stop_token NodeAgentService::tasks_stop_token() const { return shared_->tasks.stop_token(); }
std::optional<sync::TaskFailure> NodeAgentService::task_failure() const { return shared_->tasks.failure(); }
const sync::broadcast::Sender<LogEvent>& NodeAgentService::events() const { return shared_->events; }
EventHistory& NodeAgentService::history() const { return *shared_->history; }
std::shared_ptr<PathCell> NodeAgentService::state_dir_cell() const { return shared_->state_dir_cell; }

// Copies under the lock, so that a caller can build and write reports without holding up whoever
// updates the slot.
ObservedState NodeAgentService::observed_copy() const {
  std::lock_guard lock(shared_->observed->mu);
  return shared_->observed->state;
}

// Publishes first, then runs the effects only if the publication takes effect. If generations 5
// and 6 are both published before either call gets the effects lock, both calls apply 6, so
// effects must bear being run twice with the same assignment.
Publication NodeAgentService::take_assignment(kovra::node::NodeAssignment assignment,
                                              const std::optional<std::filesystem::path>& state_dir) const {
  Publication outcome = shared_->desired.publish(std::move(assignment));
  if (takes_effect(outcome) && shared_->effects) {
    // Read the held assignment under the effects lock, so that whichever call runs
    // last applies the newest assignment.
    std::lock_guard lock(shared_->effects_mu);
    if (auto held = shared_->desired.current()) shared_->effects(*held, state_dir);
  }
  return outcome;
}

}  // namespace kovra::node_agent
