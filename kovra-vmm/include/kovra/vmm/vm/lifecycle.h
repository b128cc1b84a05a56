// VmLifecycle: the one place that moves a VM between its states. It alone writes VM state (the
// `vms` state and stop reason, the `vm_runtime` rows) to the store, publishes VM events, and
// decides what happens to a VM's hypervisor; the Hypervisor only carries out process control,
// and the watcher and start-up recovery report what they see here. The VM service and the pod
// service are thin layers over it.
//
// States: Stopped -> Starting -> Running (launch) or back to Stopped (failed launch);
// Running -> Stopping -> Stopped (graceful stop or kill, in a background task); Running ->
// Stopped (the watcher saw the process end or the guest power off). Invariant kept by every
// path: a hypervisor is launched for a VM only once no other hypervisor of it lives (tracked,
// recorded or found by its command line), and a VM is recorded Stopped only once its
// hypervisor is gone. Hypervisors under the data directory come only from this daemon (its
// data directory lock keeps a second manager off) or from an earlier run, which `recover()`
// finds by command line; so a VM recorded stopped with nothing left of it (no runtime row, no
// directory) is started without searching /proc again, and everything else is searched.
//
// Locking: one lock per VM id, held across a state check, the process work and the state write
// that follows, but never while waiting for a guest: a graceful stop waits without it, so a
// StartVm or KillVm arriving meanwhile is served at once from the stored `Stopping` state and
// supersedes the stop (every such operation moves the VM's generation; a background task whose
// generation is no longer current does nothing more). A DeleteVm arriving meanwhile removes the
// row at once and leaves the stop or kill to finish: the guest keeps its grace, and the task
// still ends the hypervisor and cleans up after it. Requests for different VMs never wait for
// each other. Lock order: a VM lock, then the Hypervisor's table mutexes.
//
// Threads: the stop and kill tasks and the process watcher are tasks of the core's TaskGroup;
// `shutdown()` stops and joins them (a stop still waiting for its guest kills the hypervisor
// first, so the VM ends Stopped as asked). Every member may be called from any thread except
// `shutdown()` and the destructor, which must not run on one of the core's tasks.
//
// Crash safety: every state write is one statement. A VM manager that dies part way leaves
// `Starting` or `Stopping` states, runtime rows and hypervisors behind; `recover()` at the next
// start brings every VM back to Running with exactly one hypervisor or to Stopped with none, and
// ends the hypervisor of a VM deleted while its stop was under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kovra/base/error.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/vmm/store/store.h"
#include "kovra/vmm/vm/events.h"

namespace kovra::vmm {

// How a lifecycle operation was refused or failed; the message is the reply text.
enum class LifecycleErrorKind {
  InvalidArgument,
  NotFound,
  FailedPrecondition,
  Unavailable,  // the VM manager is shutting down
  Internal,
};
std::string_view describe(LifecycleErrorKind kind);
using LifecycleError = Error<LifecycleErrorKind>;

// What a start launches. Without a configuration the stored one is used (VMs); the pod service
// passes the micro-VM's kernel-boot configuration and its vsock context id.
struct StartOptions {
  std::optional<kovra::VmConfig> config;
  std::optional<uint32_t> vsock_cid;
  // Publish the started event (VM starts do; pod micro-VM starts do not).
  bool announce = true;
  // Begins the text of a failed launch.
  std::string_view failure_prefix = "Failed to start VM: ";
};

class Watcher;

class VmLifecycle {
 public:
  VmLifecycle(VmStore store, std::shared_ptr<Hypervisor> hypervisor, EventSender events);
  ~VmLifecycle();
  VmLifecycle(const VmLifecycle&) = delete;
  VmLifecycle& operator=(const VmLifecycle&) = delete;

  const VmStore& store() const { return store_; }
  Hypervisor& hypervisor() const { return *hypervisor_; }
  // A receiver of the VM events published from now on.
  EventReceiver subscribe() const { return events_.subscribe(); }

  // ---- start-up and shutdown
  // Takes over every VM recorded as running whose one hypervisor still serves it; ends the
  // hypervisors of every other VM recorded as starting, running or stopping and records it
  // stopped. Runs before the watcher and the services. Fails on the first store error.
  Result<void, StoreErrorKind> recover();
  // Starts the process watcher task (one pass every `watch_interval`).
  Result<void, LifecycleErrorKind> start_watcher();
  // Stops and joins the watcher and the stop and kill tasks. Hypervisors of running VMs keep
  // running. Idempotent.
  void shutdown();
  // Raised when the core's tasks are stopping (shutdown, or a task that failed).
  std::stop_token stop_token() const { return tasks_.stop_token(); }
  std::optional<sync::TaskFailure> failure() const { return tasks_.failure(); }

  // ---- operations (the VmService and PodService methods)
  // Stores a new VM stopped, or replaces the name and configuration of an existing one. An
  // absent or empty id gets a random UUID v4.
  Result<VmEntry, LifecycleErrorKind> create(const std::optional<std::string>& id, const std::optional<std::string>& name,
                                            const kovra::VmConfig& config, bool microvm);
  // Launches the VM's hypervisor and records it running.
  Result<VmEntry, LifecycleErrorKind> start(const std::string& id, const StartOptions& options = {});
  // Records the VM stopping and hands the graceful stop to a background task; answers at once.
  Result<VmEntry, LifecycleErrorKind> stop(const std::string& id, std::chrono::seconds timeout);
  // Records the VM stopping (unless it already is) and hands the kill to a background task.
  Result<VmEntry, LifecycleErrorKind> kill(const std::string& id);
  // A graceful stop that is waited for: a running VM is stopped as by `stop` (its hypervisor
  // gets `timeout`, 0 meaning 10 s, then is killed); a VM already stopping is waited for (and
  // killed when nothing is ending it any more); a VM recorded stopped is made sure of as by
  // `kill_now`. Answers the VM once it is recorded stopped; Internal when its hypervisor outlived
  // its kill (the VM stays Stopping, its runtime row in place); Unavailable when `cancel` is
  // raised first (the stop goes on in the background). For callers that must not answer before
  // the guest is gone (the pod stop).
  Result<VmEntry, LifecycleErrorKind> stop_wait(const std::string& id, std::chrono::seconds timeout,
                                                std::stop_token cancel);
  // Ends the VM's hypervisor now and waits for it to go: a stop or kill under way gives up,
  // every hypervisor of the VM is ended (searched for by command line unless the stored facts
  // prove none is left), its runtime row and directory are removed and it is recorded stopped.
  // A VM recorded stopped with nothing left of it is not touched. Publishes no event. For callers
  // that reuse the VM's disks next (the pod start).
  Result<VmEntry, LifecycleErrorKind> kill_now(const std::string& id);
  // Deletes a VM that is not running; `announce` publishes the deleted event. A stop or kill
  // under way goes on after the row is gone and ends the hypervisor itself; otherwise any
  // hypervisor the VM still has is ended first.
  Result<void, LifecycleErrorKind> remove(const std::string& id, bool announce = true);
  Result<VmEntry, LifecycleErrorKind> clear_stop_reason(const std::string& id);
  Result<VmEntry, LifecycleErrorKind> attach_disk(const std::string& id, const ProtoDisk& disk);
  Result<VmEntry, LifecycleErrorKind> detach_disk(const std::string& id, const std::string& path);

  // ---- what the watcher reports (each checked again under the VM's lock; a VM that is busy
  // with a request or a background task is left for the next pass)
  // The tracked child of the VM has exited.
  void process_exited(const std::string& id, const std::shared_ptr<ChildProcess>& child);
  // The VM, recorded running and not tracked, has no live hypervisor under its recorded pid.
  void adopted_process_gone(const std::string& id);
  // The tracked child's guest powered itself off while the process stays.
  void guest_powered_off(const std::string& id, const std::shared_ptr<ChildProcess>& child);
  // One watcher pass, run on the calling thread (tests, benchmarks).
  void check_processes();
  const Watcher& watcher() const { return *watcher_; }

 private:
  // Per-VM bookkeeping: the VM lock and the generation that background tasks compare against.
  struct Slot {
    std::mutex mu;
    std::condition_variable_any changed;  // raised when `generation` moves
    uint64_t generation = 0;
    int pending = 0;  // stop and kill tasks not yet finished; `changed` is raised when one ends
    uint64_t task_generation = 0;  // the generation the latest stop or kill task was handed
  };
  std::shared_ptr<Slot> slot(const std::string& id);
  // Moves the VM's generation (under its lock): pending background work gives up.
  static uint64_t supersede(Slot& s);
  // Whether a stop or kill task of the VM is under way and not superseded (under its lock).
  static bool ending(const Slot& s) { return s.pending > 0 && s.task_generation == s.generation; }
  // Hands the graceful stop of the running `vm` to a background task and records it stopping
  // (VM lock held).
  Result<VmEntry, LifecycleErrorKind> begin_stop(const std::shared_ptr<Slot>& s, const VmEntry& vm,
                                                 std::chrono::seconds timeout);
  // Hands the kill of the VM to a background task (VM lock held).
  Result<void, LifecycleErrorKind> begin_kill(const std::shared_ptr<Slot>& s, const VmEntry& vm);

  // Whether the stored facts already prove that no hypervisor of the VM lives: it is recorded
  // stopped (written only once its hypervisor was gone), with no runtime row, no tracked child
  // and no VM directory (a live hypervisor keeps its API socket there). Anything else calls for
  // a search by command line.
  Result<bool, LifecycleErrorKind> no_hypervisor_left(const VmEntry& vm) const;
  // The VM as stored: NotFound or Internal when it cannot be read.
  Result<VmEntry, LifecycleErrorKind> read(const std::string& id) const;
  // Forgets the VM's process and removes its runtime row and directory (the directory stays
  // when the row cannot be removed). Call once no hypervisor of the VM lives.
  Result<void, LifecycleErrorKind> cleanup(const std::string& id);
  // Records the VM stopped after its process ended by itself, with the reason, and announces it.
  void record_exit(const std::string& id, int32_t reason);
  void run_stop(std::stop_token stop, std::shared_ptr<Slot> s, std::string id, std::optional<std::string> name,
                std::chrono::seconds timeout, uint64_t generation);
  void run_kill(std::shared_ptr<Slot> s, std::string id, std::optional<std::string> name, uint64_t generation);
  // The end of a stop or kill task (VM lock held): ends the hypervisor, cleans up and records the
  // VM stopped with reason 0; a hypervisor that outlives its kill leaves the VM as it is.
  struct StopTexts {
    std::string_view failed, state_failed, done;
  };
  void finish_stop(const std::string& id, const std::optional<std::string>& name, const StopTexts& texts);
  Result<VmEntry, LifecycleErrorKind> change_disks(const std::string& id, const std::string& path, bool attach,
                                                   const ProtoDisk* disk);

  const VmStore store_;
  const std::shared_ptr<Hypervisor> hypervisor_;
  const EventSender events_;
  std::mutex slots_mu_;
  std::map<std::string, std::weak_ptr<Slot>> slots_;
  std::unique_ptr<Watcher> watcher_;
  sync::TaskGroup tasks_;  // last: stopped and joined before the rest goes away
};

}  // namespace kovra::vmm
