/*
 * Carries out the state changes of VMs: create, start, stop, kill, delete, disk hot-plug and the
 * exits a watcher reports. An operation takes the VM's Slot, locks its mutex, checks the stored
 * state and then acts on the hypervisor and the store. stop and kill only mark the VM as Stopping
 * and leave the rest to a background task, which takes the same mutex and finishes in finish_stop.
 * Raising the slot's generation tells an older task that a later request owns the VM, and pending
 * counts the unfinished tasks that stop_wait waits for.
 */
#include "kovra/vmm/vm/lifecycle.h"

#include <algorithm>

#include <fmt/format.h>

#include "kovra/base/uuid.h"
#include "kovra/daemon_protos/vmm_wire.h"
#include "kovra/tracing/tracing.h"
#include "kovra/vmm/hypervisor/api_client.h"
#include "kovra/vmm/vm/watcher.h"

namespace kovra::vmm {
namespace {

// The lifecycle's log lines are the VM service's own; process lines are the hypervisor's.
constexpr std::string_view kTarget = "kovra_vmm::grpc";
constexpr std::string_view kHvTarget = "kovra_vmm::hypervisor";
// How often a graceful stop looks whether the hypervisor has gone.
constexpr auto kStopProbe = std::chrono::milliseconds(50);
// Used by run_stop when the request gives a timeout of zero, so zero does not mean an immediate
// kill.
constexpr auto kDefaultStopTimeout = std::chrono::seconds(10);

// Returns a bare std::unexpected, which converts to a Result of whatever value type the calling
// method has.
std::unexpected<LifecycleError> refuse(LifecycleErrorKind kind, std::string text) {
  return std::unexpected(LifecycleError(kind, std::move(text)));
}
std::unexpected<LifecycleError> not_found(const std::string& id) {
  return refuse(LifecycleErrorKind::NotFound, fmt::format("VM {} not found", id));
}
// Keeps only the message; the kind the store or hypervisor gave its error is replaced by Internal.
template <typename E>
std::unexpected<LifecycleError> internal(const E& err) {
  return refuse(LifecycleErrorKind::Internal, err.message());
}
// For an update that reported no error but gave back no entry.
std::unexpected<LifecycleError> state_vanished() {
  return refuse(LifecycleErrorKind::Internal, "Failed to update VM state");
}
std::unexpected<LifecycleError> shutting_down() {
  return refuse(LifecycleErrorKind::Unavailable, "the VM manager is shutting down");
}

// Writes an absent value as None and an empty one as Some(""), so the two can be told apart in the
// log.
std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : "None";
}

// Returns a reference to one of its arguments, so both must outlive its use. A plain string passed
// as name would become a temporary optional, gone at the end of the full expression.
const std::string& display_name(const std::optional<std::string>& name, const std::string& id) {
  return name ? *name : id;
}

}  // namespace

std::string_view describe(LifecycleErrorKind kind) {
  switch (kind) {
    case LifecycleErrorKind::InvalidArgument: return "invalid argument";
    case LifecycleErrorKind::NotFound: return "VM not found";
    case LifecycleErrorKind::FailedPrecondition: return "the VM is not in a state that allows this";
    case LifecycleErrorKind::Unavailable: return "the VM manager is shutting down";
    case LifecycleErrorKind::Internal: return "internal error";
  }
  return "lifecycle error";
}

// The watcher is built from hypervisor_ and store_, so those members have to be initialised before
// it. It also receives this object while it is still under construction; its thread starts only
// with start_watcher.
VmLifecycle::VmLifecycle(VmStore store, std::shared_ptr<Hypervisor> hypervisor, EventSender events)
    : store_(std::move(store)),
      hypervisor_(std::move(hypervisor)),
      events_(std::move(events)),
      watcher_(std::make_unique<Watcher>(*this, *hypervisor_, store_)) {}

// The tasks capture this, so they have to be joined before the members they use are destroyed.
VmLifecycle::~VmLifecycle() { shutdown(); }

// A stop task in its grace period sees the stop request and goes straight to ending its
// hypervisor, so the join need not last for the full timeout.
void VmLifecycle::shutdown() { tasks_.stop_and_join(); }

Result<void, LifecycleErrorKind> VmLifecycle::start_watcher() {
  auto spawned = tasks_.spawn("vmm-watcher", [this](std::stop_token stop) {
    watcher_->run(stop, hypervisor_->options().watch_interval);
  });
  if (!spawned) return refuse(LifecycleErrorKind::Unavailable, spawned.error().message());
  return {};
}

void VmLifecycle::check_processes() { watcher_->pass(); }

// Hands out the one Slot per VM id through which requests and tasks exclude each other. The map
// holds weak pointers, so a caller must keep the returned pointer for as long as it holds the
// lock; declaring it before the lock guard ensures that.
std::shared_ptr<VmLifecycle::Slot> VmLifecycle::slot(const std::string& id) {
  std::lock_guard l(slots_mu_);
  if (auto it = slots_.find(id); it != slots_.end()) {
    if (auto held = it->second.lock()) return held;
  }
  // Forget the entries nobody holds any more, so ids of deleted VMs do not pile up.
  std::erase_if(slots_, [](const auto& kv) { return kv.second.expired(); });
  // Created while slots_mu_ is still held, otherwise two callers could get different mutexes for
  // the same VM.
  auto s = std::make_shared<Slot>();
  slots_[id] = s;
  return s;
}

// Call with the slot's mutex held. A task compares the returned number with the current generation
// to see whether it still owns the VM, and the notification wakes one that is waiting between
// probes.
uint64_t VmLifecycle::supersede(Slot& s) {
  ++s.generation;
  s.changed.notify_all();
  return s.generation;
}

// Call only once the hypervisor has ended, with the slot locked. The state is left to the caller.
// If the runtime record cannot be cleared, the directory stays as well, so no_hypervisor_left does
// not report the VM as settled.
Result<void, LifecycleErrorKind> VmLifecycle::cleanup(const std::string& id) {
  hypervisor_->processes().remove(id);
  if (auto r = store_.clear_runtime(id); !r) return internal(r.error());
  hypervisor_->remove_vm_dir(id);
  return {};
}

// ---------------------------------------------------------------- create, start

Result<VmEntry, LifecycleErrorKind> VmLifecycle::create(const std::optional<std::string>& id,
                                                        const std::optional<std::string>& name,
                                                        const kovra::VmConfig& config, bool microvm) {
  int32_t boot_mode = config.boot_mode();
  // A value outside 0 to 2 is handled as 1, so a config with 7 needs a disk and no kernel. Only
  // this local copy changes; the config is stored as it was sent.
  if (boot_mode < 0 || boot_mode > 2) boot_mode = 1;
  if (boot_mode == 2 && !config.has_kernel()) {
    return refuse(LifecycleErrorKind::InvalidArgument, "Kernel boot mode requires kernel path");
  }
  if (boot_mode != 2 && config.disks().empty()) {
    return refuse(LifecycleErrorKind::InvalidArgument, "Disk boot mode requires at least one disk");
  }
  kovra::tracing::info(kTarget, "Creating VM",
                       {{"id", debug_text(id)},
                        {"name", debug_text(name)},
                        {"vcpus", config.vcpus()},
                        {"memory_mb", config.memory_mb()},
                        {"boot_mode", kovra::vmm_wire::boot_mode_name(boot_mode)}});
  // An empty id counts as none, and a random UUID takes its place.
  const std::string vm_id = id && !id->empty() ? *id : Uuid::v4().to_string();
  // What a start would refuse is refused here, before it is stored.
  if (auto r = validate_vm_id(vm_id); !r) return refuse(LifecycleErrorKind::InvalidArgument, r.error().message());
  if (name) {
    if (auto r = validate_vm_name(*name); !r) return refuse(LifecycleErrorKind::InvalidArgument, r.error().message());
  }
  if (auto r = validate_launch_config(from_wire(config)); !r) {
    return refuse(LifecycleErrorKind::InvalidArgument, r.error().message());
  }

  auto s = slot(vm_id);
  // Locked even though the VM is new, so a start or delete for the same id waits until the row is
  // complete.
  std::lock_guard l(s->mu);
  auto entry = store_.create_internal(vm_id, name, config, microvm);
  if (!entry) return internal(entry.error());
  kovra::tracing::info(kTarget, "VM created", {{"id", entry->id}, {"name", display_name(entry->name, entry->id)}});
  // A microvm is stored like the others, but its creation is not announced.
  if (!microvm) publish_vm_event(events_, entry->id, kEventCreated, entry->to_proto());
  return std::move(*entry);
}

Result<VmEntry, LifecycleErrorKind> VmLifecycle::start(const std::string& id, const StartOptions& options) {
  kovra::tracing::info(kTarget, "Starting VM", {{"id", id}});
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  // Only Running is refused. A VM left in Starting or Stopping may be started again, because the
  // search below first ends whatever remains of the earlier run.
  if (vm->state == VmState::Running) return refuse(LifecycleErrorKind::FailedPrecondition, "VM is already running");
  // A stop or kill still under way gives up: this start owns the VM now.
  supersede(*s);

  // The prefix goes only into the text returned to the caller; the log gets the bare reason.
  auto launch_failed = [&](LifecycleErrorKind kind, const std::string& why) {
    kovra::tracing::error(kTarget, "VM start failed", {{"id", id}, {"error", why}});
    return refuse(kind, fmt::format("{}{}", options.failure_prefix, why));
  };
  // Never a second hypervisor: whatever may still live of an earlier run of this VM (a stop
  // under way or cut short, a process the store lost track of) is searched for by its command
  // line and ended before the launch, or nothing is launched.
  auto settled = no_hypervisor_left(*vm);
  if (!settled) return std::unexpected(settled.error());
  // A VM that is settled skips the search, so an ordinary start does not pay for it.
  if (!*settled) {
    if (auto ended = hypervisor_->end_processes(id, Hypervisor::Search::Always); !ended) {
      return launch_failed(LifecycleErrorKind::Internal, ended.error().message());
    }
    if (auto r = store_.clear_runtime(id); !r) return internal(r.error());
  }
  // Written before the launch. If the manager dies in between, the VM is not recorded as Stopped,
  // so no_hypervisor_left answers false and the next start searches for a leftover process.
  if (auto r = store_.update_state(id, VmState::Starting); !r) return internal(r.error());

  // A config given in the options applies to this launch only; it is not written to the store
  // here.
  const ProtoConfig config = from_wire(options.config ? *options.config : vm->config);
  auto launched = hypervisor_->launch(id, vm->name, config, options.vsock_cid);
  if (!launched) {
    (void)store_.update_state(id, VmState::Stopped);
    // A configuration that can never start is the caller's to change, not to retry.
    const auto kind = launched.error().kind() == HypervisorErrorKind::InvalidArgument
                          ? LifecycleErrorKind::InvalidArgument
                          : LifecycleErrorKind::Internal;
    return launch_failed(kind, launched.error().message());
  }
  const uint32_t pid = static_cast<uint32_t>(launched->child->pid());
  if (auto r = store_.record_runtime(id, pid, launched->api_socket.string(), launched->serial.string()); !r) {
    // An unrecorded hypervisor would be invisible to a restarted manager: end it now (one that
    // will not die stays tracked, so the next start ends it first).
    hypervisor_->processes().insert(id, launched->child);
    // Stopped is recorded only when the process has really ended. Otherwise the VM stays in
    // Starting, which keeps it from being seen as settled.
    if (hypervisor_->end_processes(id)) (void)store_.update_state(id, VmState::Stopped);
    return launch_failed(LifecycleErrorKind::Internal, r.error().message());
  }
  hypervisor_->processes().insert(id, launched->child);
  if (launched->firmware_boot) hypervisor_->record_serial(id, launched->serial);

  // Written after the runtime record and the process entry, so a VM that start has marked Running
  // already has both.
  auto running = store_.update_state(id, VmState::Running);
  if (!running) return internal(running.error());
  if (!*running) return state_vanished();
  kovra::tracing::info(kTarget, "VM started", {{"id", id}, {"name", display_name((*running)->name, id)}});
  if (options.announce) publish_vm_event(events_, id, kEventStarted, (*running)->to_proto());
  return std::move(**running);
}

// ---------------------------------------------------------------- stop, kill

Result<VmEntry, LifecycleErrorKind> VmLifecycle::stop(const std::string& id, std::chrono::seconds timeout) {
  kovra::tracing::info(kTarget, "Stopping VM", {{"id", id}, {"timeout", static_cast<int64_t>(timeout.count())}});
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  if (vm->state != VmState::Running) return refuse(LifecycleErrorKind::FailedPrecondition, "VM is not running");
  // Returns the entry in state Stopping without waiting for the guest; stop_wait is the variant
  // that waits.
  return begin_stop(s, *vm, timeout);
}

// The caller holds the slot's mutex and has found the VM Running.
Result<VmEntry, LifecycleErrorKind> VmLifecycle::begin_stop(const std::shared_ptr<Slot>& s, const VmEntry& vm,
                                                            std::chrono::seconds timeout) {
  const std::string& id = vm.id;
  // The task waits for the VM lock, so it starts only after the state below is written.
  const uint64_t gen = supersede(*s);
  // Counted before the spawn and taken back by Done when the task ends. If the spawn fails no task
  // will do that, so it is undone below.
  ++s->pending;
  s->task_generation = gen;
  // The copied slot pointer keeps the mutex alive until the task ends, and id and name are copied
  // because vm belongs to the caller.
  auto spawned = tasks_.spawn("vmm-stop", [this, s, id, name = vm.name, timeout, gen](std::stop_token stop) {
    run_stop(stop, s, id, name, timeout, gen);
  });
  if (!spawned) {
    --s->pending;
    return shutting_down();
  }
  auto stopping = store_.update_state(id, VmState::Stopping);
  // If the task was given generation 5, the slot now stands at 6, and the first check in run_stop
  // returns before it touches the hypervisor.
  if (!stopping || !*stopping) supersede(*s);  // the task gives up
  if (!stopping) return internal(stopping.error());
  if (!*stopping) return state_vanished();
  return std::move(**stopping);
}

// Returns only when no stop or kill task is left for the VM. What it starts depends on the state:
// Running begins a graceful stop, Stopping joins the task under way or begins a kill, and Stopped
// is checked for leftovers by kill_now.
Result<VmEntry, LifecycleErrorKind> VmLifecycle::stop_wait(const std::string& id, std::chrono::seconds timeout,
                                                           std::stop_token cancel) {
  kovra::tracing::info(kTarget, "Stopping VM", {{"id", id}, {"timeout", static_cast<int64_t>(timeout.count())}});
  auto s = slot(id);
  std::unique_lock l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  switch (vm->state) {
    case VmState::Running:
      if (auto r = begin_stop(s, *vm, timeout); !r) return std::unexpected(r.error());
      break;
    case VmState::Stopping:
      // Nothing ends it any more when an earlier kill found its hypervisor still alive.
      if (s->pending == 0) {
        if (auto r = begin_kill(s, *vm); !r) return std::unexpected(r.error());
      }
      break;
    case VmState::Stopped:
      // Released first because kill_now locks the same slot itself.
      l.unlock();
      return kill_now(id);
    default:
      return refuse(LifecycleErrorKind::FailedPrecondition, "VM is not running");
  }
  // Every stop or kill task of the VM ends with the VM recorded stopped, or with its hypervisor
  // verifiably alive; a later request that supersedes them settles the VM itself, under this
  // lock, before their tasks end.
  if (!s->changed.wait(l, cancel, [&] { return s->pending == 0; })) return shutting_down();
  auto after = read(id);
  if (!after) return std::unexpected(after.error());
  // No pending task does not prove success: finish_stop leaves the state alone when the hypervisor
  // could not be ended, and a later start may have taken the VM over.
  if (after->state != VmState::Stopped) {
    return refuse(LifecycleErrorKind::Internal,
                  fmt::format("VM {} did not reach the stopped state (it is {})", id, state_name(after->state)));
  }
  return std::move(*after);
}

// Runs on its own thread. Taking the lock makes it wait until the request that spawned it has
// written Stopping.
void VmLifecycle::run_stop(std::stop_token stop, std::shared_ptr<Slot> s, std::string id,
                           std::optional<std::string> name, std::chrono::seconds timeout, uint64_t gen) {
  std::unique_lock l(s->mu);
  // Runs last, with the lock held again.
  struct Done {
    Slot& s;
    ~Done() {
      --s.pending;
      s.changed.notify_all();
    }
  } done{*s};
  // A later request, or a failed state update in begin_stop, took the VM away before this task got
  // the lock.
  if (s->generation != gen) return;
  if (timeout.count() == 0) timeout = kDefaultStopTimeout;
  // Fixed before the connections are made, so time spent on the API requests is part of the grace
  // period.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // Connected while the VM is still this task's, so the requests reach this hypervisor even
  // when a later start takes over the socket path; sent without the lock (the API may hang).
  // A stop right after a start may find the hypervisor alive but not yet listening on its API
  // socket: it gets that moment rather than losing the graceful requests.
  if (hypervisor_->api_socket_exists(id) || hypervisor_->alive(id, std::nullopt)) {
    UniqueFd vm_conn = hypervisor_->connect_api_when_ready(id);
    // errno is read straight after the connect, before another call can overwrite it.
    const std::string vm_conn_error = vm_conn ? "" : errno_text(errno);
    // A second connection, because each request takes over the descriptor it is sent on.
    UniqueFd vmm_conn = hypervisor_->connect_api(id);
    const std::string vmm_conn_error = vmm_conn ? "" : errno_text(errno);
    l.unlock();
    // Applies to each of the two requests separately. With an API timeout of 10 s and a stop
    // timeout of 3 s, each gets 3 s.
    const auto limit = std::min<std::chrono::milliseconds>(hypervisor_->options().api_timeout, timeout);
    kovra::tracing::info(kHvTarget, "Sending shutdown request", {{"vm_id", id}});
    // The guest is shut down first and the hypervisor process second. A failure of either is only
    // logged, since the loop below and finish_stop still see to the process.
    auto sent = vm_conn ? ch_put_empty_on(std::move(vm_conn), "/api/v1/vm.shutdown", limit)
                        : fail(HypervisorErrorKind::Api, vm_conn_error);
    if (!sent) kovra::tracing::warn(kHvTarget, "Shutdown request failed", {{"vm_id", id}, {"error", sent.error().message()}});
    sent = vmm_conn ? ch_put_empty_on(std::move(vmm_conn), "/api/v1/vmm.shutdown", limit)
                    : fail(HypervisorErrorKind::Api, vmm_conn_error);
    if (!sent) {
      kovra::tracing::warn(kHvTarget, "VMM shutdown request failed", {{"vm_id", id}, {"error", sent.error().message()}});
    }
    // Taken again before the slot is read or the method returns, because Done changes pending and
    // needs the lock.
    l.lock();
  }

  // Waits for the hypervisor to go, without holding the VM between probes.
  std::optional<uint32_t> pid;
  // Without a runtime record pid stays empty, and the liveness check has only the id to go by.
  if (auto rec = store_.get_runtime(id); rec && *rec) pid = (*rec)->pid;
  for (;;) {
    // Checked on each round because the lock was released, during the requests and in each wait,
    // and another request may have taken the VM over meanwhile.
    if (s->generation != gen) {
      kovra::tracing::debug(kTarget, "stop superseded by a later request", {{"id", id}});
      return;
    }
    if (!hypervisor_->alive(id, pid)) break;
    const auto now = std::chrono::steady_clock::now();
    // On a timeout or a manager shutdown the loop ends with the process still alive, and
    // finish_stop then ends it.
    if (now >= deadline || stop.stop_requested()) {
      kovra::tracing::warn(kHvTarget, "Timeout waiting for graceful shutdown, killing", {{"vm_id", id}});
      break;
    }
    // Wakes for a newer generation, a stop request, the next probe or the deadline, whichever is
    // first. With 20 ms left it sleeps 20 ms and not the usual 50.
    s->changed.wait_until(l, stop, std::min(now + kStopProbe, deadline), [&] { return s->generation != gen; });
  }

  finish_stop(id, name, {"Failed to stop VM", "Failed to update VM state after stop", "VM stopped"});
}

// Shared end of run_stop and run_kill, called with the slot locked and the generation just
// checked. It has no one to return an error to, so failures are logged with the texts of the
// calling task.
void VmLifecycle::finish_stop(const std::string& id, const std::optional<std::string>& name, const StopTexts& texts) {
  // On failure the VM stays in Stopping with no task pending, the case in which stop_wait begins a
  // new kill.
  if (auto ended = hypervisor_->end_processes(id); !ended) {
    // The hypervisor is verifiably still there: the VM is not recorded as stopped.
    kovra::tracing::error(kTarget, texts.failed, {{"id", id}, {"error", ended.error().message()}});
    return;
  }
  // A failed cleanup does not hold back the state change, because the process has already ended.
  if (auto r = cleanup(id); !r) {
    kovra::tracing::error(kTarget, texts.failed, {{"id", id}, {"error", r.error().message()}});
  }
  // A missing row is not treated as an error, since remove may have deleted the VM while the task
  // was still waiting.
  if (auto r = store_.update_state_with_reason(id, VmState::Stopped, kStopUnspecified); !r) {
    kovra::tracing::error(kTarget, texts.state_failed, {{"id", id}, {"error", r.error().message()}});
  }
  kovra::tracing::info(kTarget, texts.done, {{"id", id}, {"name", display_name(name, id)}});
}

Result<VmEntry, LifecycleErrorKind> VmLifecycle::kill(const std::string& id) {
  kovra::tracing::info(kTarget, "Killing VM", {{"id", id}});
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  const VmState state = vm->state;
  // Stopping is accepted too, so a kill can cut the grace period of a stop short.
  if (state != VmState::Running && state != VmState::Stopping) {
    return refuse(LifecycleErrorKind::FailedPrecondition, "VM is not running");
  }
  if (auto r = begin_kill(s, *vm); !r) return std::unexpected(r.error());
  // The stored state is already Stopping, so there is nothing to write and the entry read above is
  // the answer.
  if (state == VmState::Stopping) return std::move(*vm);
  auto stopping = store_.update_state(id, VmState::Stopping);
  // The task is still blocked on the lock held here, so raising the generation makes it give up
  // before it ends anything.
  if (!stopping || !*stopping) supersede(*s);
  if (!stopping) return internal(stopping.error());
  if (!*stopping) return state_vanished();
  return std::move(**stopping);
}

// The caller holds the slot's mutex and sees to it that the VM is in Stopping; no state is written
// here.
Result<void, LifecycleErrorKind> VmLifecycle::begin_kill(const std::shared_ptr<Slot>& s, const VmEntry& vm) {
  // A graceful stop under way gives up; the kill finishes the VM.
  const uint64_t gen = supersede(*s);
  ++s->pending;
  s->task_generation = gen;
  // The stop token is ignored because the task has no grace period that a shutdown could shorten.
  auto spawned = tasks_.spawn("vmm-kill", [this, s, id = vm.id, name = vm.name, gen](std::stop_token) {
    run_kill(s, id, name, gen);
  });
  if (!spawned) {
    --s->pending;
    return shutting_down();
  }
  return {};
}

void VmLifecycle::run_kill(std::shared_ptr<Slot> s, std::string id, std::optional<std::string> name, uint64_t gen) {
  std::lock_guard l(s->mu);
  struct Done {
    Slot& s;
    ~Done() {
      --s.pending;
      s.changed.notify_all();
    }
  } done{*s};
  // Another request has taken over since the spawn, and it settles the VM itself.
  if (s->generation != gen) return;
  finish_stop(id, name, {"Failed to kill VM", "Failed to update VM state after kill", "VM killed"});
}

// Ends a leftover hypervisor on the calling thread and holds the slot until that is done. It works
// on a VM already recorded as Stopped, which kill refuses.
Result<VmEntry, LifecycleErrorKind> VmLifecycle::kill_now(const std::string& id) {
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  supersede(*s);
  auto settled = no_hypervisor_left(*vm);
  if (!settled) return std::unexpected(settled.error());
  // With nothing left of an earlier run the entry is returned as it is, without a log line or a
  // store update.
  if (*settled) return std::move(*vm);
  kovra::tracing::info(kTarget, "Killing VM", {{"id", id}});
  // Searches in any case, since the stored state may say Stopped while a process lives on.
  if (auto ended = hypervisor_->end_processes(id, Hypervisor::Search::Always); !ended) {
    kovra::tracing::error(kTarget, "Failed to kill VM", {{"id", id}, {"error", ended.error().message()}});
    return internal(ended.error());
  }
  if (auto r = cleanup(id); !r) return std::unexpected(r.error());
  auto stopped = store_.update_state_with_reason(id, VmState::Stopped, kStopUnspecified);
  if (!stopped) return internal(stopped.error());
  if (!*stopped) return not_found(id);
  kovra::tracing::info(kTarget, "VM killed", {{"id", id}, {"name", display_name((*stopped)->name, id)}});
  return std::move(**stopped);
}

// ---------------------------------------------------------------- delete, stop reason

Result<void, LifecycleErrorKind> VmLifecycle::remove(const std::string& id, bool announce) {
  kovra::tracing::info(kTarget, "Deleting VM", {{"id", id}});
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  if (vm->state == VmState::Running) return refuse(LifecycleErrorKind::FailedPrecondition, "Cannot delete running VM");
  // A stop or kill under way keeps the VM: the guest gets the rest of its grace, and the task
  // ends the hypervisor and cleans up once the row is gone. Without one, a VM that is not
  // settled may still have its hypervisor: end it now rather than orphan it.
  if (!ending(*s)) {
    // Makes sure that no older task still acts on the VM while it is being removed.
    supersede(*s);
    auto settled = no_hypervisor_left(*vm);
    if (!settled) return std::unexpected(settled.error());
    if (!*settled) {
      auto ended = hypervisor_->end_processes(id, Hypervisor::Search::Always);
      if (!ended) return internal(ended.error());
      if (vm->state != VmState::Stopped || *ended) {
        // Done before the row is deleted: if it fails, the VM is still in the store and the delete
        // can be requested again.
        if (auto r = cleanup(id); !r) return r;
      }
    }
  }
  if (auto r = store_.delete_vm(id); !r) return internal(r.error());
  kovra::tracing::info(kTarget, "VM deleted", {{"id", id}, {"name", display_name(vm->name, id)}});
  // The event carries only the id, because there is no stored VM left to describe.
  if (announce) publish_vm_event(events_, id, kEventDeleted, std::nullopt);
  return {};
}

// True needs four things at once: state Stopped, no tracked process, no runtime record and no VM
// directory. False means that a leftover cannot be ruled out, not that one is running, so callers
// search next.
Result<bool, LifecycleErrorKind> VmLifecycle::no_hypervisor_left(const VmEntry& vm) const {
  if (vm.state != VmState::Stopped || hypervisor_->processes().contains(vm.id)) return false;
  auto rec = store_.get_runtime(vm.id);
  if (!rec) return internal(rec.error());
  if (*rec) return false;
  auto dir = hypervisor_->vm_dir(vm.id);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link in place of the directory still
  // counts as something left.
  return !dir || !std::filesystem::exists(std::filesystem::symlink_status(*dir, ec));
}

// Maps the store's three outcomes: an error becomes Internal, no row becomes NotFound, otherwise
// the entry is returned. It takes no lock; its callers already hold the slot's.
Result<VmEntry, LifecycleErrorKind> VmLifecycle::read(const std::string& id) const {
  auto vm = store_.get(id);
  if (!vm) return internal(vm.error());
  if (!*vm) return not_found(id);
  return std::move(**vm);
}

Result<VmEntry, LifecycleErrorKind> VmLifecycle::clear_stop_reason(const std::string& id) {
  auto s = slot(id);
  // Keeps the change from falling between the steps of a stop or start, which write the same row
  // under this lock.
  std::lock_guard l(s->mu);
  auto changed = store_.clear_stop_reason(id);
  if (!changed) return internal(changed.error());
  if (!*changed) return not_found(id);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  return std::move(*vm);
}

// ---------------------------------------------------------------- disk hot-plug

Result<VmEntry, LifecycleErrorKind> VmLifecycle::attach_disk(const std::string& id, const ProtoDisk& disk) {
  // Only attaching passes the disk, because detaching needs no more than the path.
  return change_disks(id, disk.path, true, &disk);
}

Result<VmEntry, LifecycleErrorKind> VmLifecycle::detach_disk(const std::string& id, const std::string& path) {
  return change_disks(id, path, false, nullptr);
}

// disk must not be null when attach is true, since it is then dereferenced without a check.
Result<VmEntry, LifecycleErrorKind> VmLifecycle::change_disks(const std::string& id, const std::string& path,
                                                              bool attach, const ProtoDisk* disk) {
  // Held across the check, the hypervisor call and the configuration write, so parallel calls
  // never overwrite each other's disk list.
  auto s = slot(id);
  std::lock_guard l(s->mu);
  auto vm = read(id);
  if (!vm) return std::unexpected(vm.error());
  if (vm->state != VmState::Running) {
    return refuse(LifecycleErrorKind::FailedPrecondition,
                  attach ? "VM must be running to hot-plug a disk" : "VM must be running to hot-unplug a disk");
  }
  auto* disks = vm->config.mutable_disks();
  const bool listed = std::any_of(disks->begin(), disks->end(), [&](const auto& d) { return d.path() == path; });
  // Covers attaching a listed path and detaching an unlisted one; neither reaches the hypervisor.
  // Disks are compared by path alone, so attaching a listed path with another readonly setting
  // changes nothing.
  if (listed == attach) return std::move(*vm);  // the configuration already says so
  if (attach) {
    // The hypervisor is asked first, so when it refuses, the stored configuration stays as it was.
    if (auto r = hypervisor_->add_disk(id, *disk); !r) return internal(r.error());
    auto* added = disks->Add();
    added->set_path(disk->path);
    added->set_readonly(disk->readonly);
    added->set_direct(false);  // the request's `direct` is neither sent nor stored
  } else {
    if (auto r = hypervisor_->remove_disk(id, path); !r) return internal(r.error());
    // Removes each entry with this path, should the list hold it more than once.
    disks->erase(std::remove_if(disks->begin(), disks->end(), [&](const auto& d) { return d.path() == path; }),
                 disks->end());
  }
  // Writes back the whole configuration read at the start, which is why the lock spans everything
  // in between.
  if (auto r = store_.set_config(id, vm->config); !r) return internal(r.error());
  auto after = store_.get(id);
  if (!after) return internal(after.error());
  if (!*after) return not_found(id);
  return std::move(**after);
}

// ---------------------------------------------------------------- what the watcher reports

void VmLifecycle::record_exit(const std::string& id, int32_t reason) {
  // Called with the slot locked, the generation raised and the process found or made to be gone.
  // Unlike finish_stop, it also publishes the stopped event.
  hypervisor_->processes().remove(id);
  if (auto r = store_.clear_runtime(id); !r) {
    kovra::tracing::error(kHvTarget, "Failed to handle VM exit", {{"vm_id", id}, {"error", r.error().message()}});
    // The VM stays Running but has no tracked process any more, which is the case
    // adopted_process_gone accepts, so the exit can still be recorded later.
    return;
  }
  auto stopped = store_.update_state_with_reason(id, VmState::Stopped, reason);
  if (!stopped) {
    kovra::tracing::error(kHvTarget, "Failed to handle VM exit", {{"vm_id", id}, {"error", stopped.error().message()}});
    return;
  }
  std::optional<Vm> vm;
  // If the row no longer exists, the event goes out with the id and reason-free, without a VM.
  if (*stopped) vm = (*stopped)->to_proto();
  publish_vm_event(events_, id, kEventStopped, std::move(vm));
  hypervisor_->remove_vm_dir(id);
}

void VmLifecycle::process_exited(const std::string& id, const std::shared_ptr<ChildProcess>& child) {
  auto s = slot(id);
  // A request or a task that is changing this VM right now owns it; look again in the next pass.
  std::unique_lock l(s->mu, std::try_to_lock);
  if (!l || s->pending > 0) return;
  // A later start may have put a new process in place, and the exit of the old one must not stop
  // the new run.
  if (hypervisor_->processes().find(id) != child) return;
  // Continues only when the process is known to have ended; a failed check counts as not yet.
  if (auto st = child->try_wait(); !st || !*st) return;
  // Kept when the VM was not Running, for then some request had already begun to change it. For a
  // Running VM the exit was unexpected: a guest shutdown if the hypervisor noted one, otherwise a
  // crash.
  int32_t reason = kStopOperator;
  if (auto vm = read(id); vm && vm->state == VmState::Running) {
    reason = hypervisor_->guest_shut_down(id) ? kStopGuestShutdown : kStopCrash;
  }
  supersede(*s);
  record_exit(id, reason);
}

void VmLifecycle::adopted_process_gone(const std::string& id) {
  auto s = slot(id);
  std::unique_lock l(s->mu, std::try_to_lock);
  // Handles VMs for which no child process is tracked, such as those whose hypervisor was started
  // by an earlier manager. Tracked ones belong to process_exited.
  if (!l || s->pending > 0 || hypervisor_->processes().contains(id)) return;
  auto vm = read(id);
  if (!vm || vm->state != VmState::Running) return;
  auto rec = store_.get_runtime(id);
  // A store error says nothing about the process, so the VM is left as it is.
  if (!rec) return;
  // Without a runtime record there is no pid to look for, and the VM is taken to be gone.
  if (*rec && hypervisor_->alive(id, (*rec)->pid)) return;
  supersede(*s);
  record_exit(id, hypervisor_->guest_shut_down(id) ? kStopGuestShutdown : kStopCrash);
}

void VmLifecycle::guest_powered_off(const std::string& id, const std::shared_ptr<ChildProcess>& child) {
  auto s = slot(id);
  std::unique_lock l(s->mu, std::try_to_lock);
  // Gives way to a request or task that holds the VM, and ignores a process that has since been
  // replaced.
  if (!l || s->pending > 0 || hypervisor_->processes().find(id) != child) return;
  auto vm = read(id);
  if (!vm || vm->state != VmState::Running) return;
  kovra::tracing::info(kHvTarget, "guest powered off (ACPI shutdown); stopping VM", {{"vm_id", id}});
  supersede(*s);
  // The guest is off but its hypervisor may still run, so it is ended before the exit is recorded.
  // If that fails the VM stays Running and nothing is announced.
  if (auto ended = hypervisor_->end_processes(id); !ended) {
    kovra::tracing::error(kHvTarget, "Failed to handle guest shutdown", {{"vm_id", id}, {"error", ended.error().message()}});
    return;
  }
  record_exit(id, kStopGuestShutdown);
}

}  // namespace kovra::vmm
