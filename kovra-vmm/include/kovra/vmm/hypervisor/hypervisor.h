// Hypervisor: what the VM manager keeps about its cloud-hypervisor processes (the tracked
// children, the orphan table the watcher keeps, the console-input senders, the VM event channel,
// the per-VM operation locks) and the operations on them: launch, graceful stop, kill, cleanup,
// disk hot-plug, start-up recovery and the process watcher. Each VM lives in its own directory,
// <data_dir>/vm/<id>; ids become path components only after `validate_vm_id`.
//
// Locking: each map has its own mutex, held only for short map operations and never while
// waiting for a process, the network or the store. The per-VM operation lock (`vm_lock`) is
// held across a state check, the hypervisor call and the state write that follows; the watcher
// only ever tries it, so a VM under way is looked at again in the next pass.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/sync/mpsc.h"
#include "kovra/vmm/hypervisor/events.h"
#include "kovra/vmm/hypervisor/error.h"
#include "kovra/vmm/hypervisor/process.h"
#include "kovra/vmm/store/store.h"

namespace kovra::vmm {

// 1 to 128 characters of [A-Za-z0-9_.-], not "." or "..".
Result<void, HypervisorErrorKind> validate_vm_id(std::string_view id);

// One chunk of console input for a firmware-boot VM's serial port.
using ConsoleBytes = std::string;

// VM id to the sending side of that VM's console-input channel (capacity 64). Shared with the
// serial recorders, which remove their own entry when they end.
class ConsoleInputs {
 public:
  void insert(const std::string& vm_id, sync::mpsc::Sender<ConsoleBytes> sender);
  std::optional<sync::mpsc::Sender<ConsoleBytes>> find(const std::string& vm_id) const;
  // Removes the entry only when it still feeds the same channel as `own`.
  void remove_if_same(const std::string& vm_id, const sync::mpsc::Sender<ConsoleBytes>& own);

 private:
  mutable std::mutex mu_;
  std::map<std::string, sync::mpsc::Sender<ConsoleBytes>> senders_;
};

// VM id to the child process this daemon spawned for it.
class ProcessTable {
 public:
  void insert(const std::string& vm_id, std::shared_ptr<ChildProcess> child);
  std::shared_ptr<ChildProcess> remove(const std::string& vm_id);
  std::shared_ptr<ChildProcess> find(const std::string& vm_id) const;
  bool contains(const std::string& vm_id) const;
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ChildProcess>> children_;
};

// Stray hypervisor processes of this data directory, by pid: the VM id and when first seen.
struct OrphanEntry {
  std::string vm_id;
  std::chrono::steady_clock::time_point first_seen;
};
struct OrphanTable {
  std::mutex mu;
  std::map<uint32_t, OrphanEntry> entries;
};

// A lock that may be released by another thread than the one that took it, so a request can
// hand its VM over to the background task it starts. Meets Lockable (std::unique_lock works).
class VmLock {
 public:
  void lock() { sem_.acquire(); }
  bool try_lock() { return sem_.try_acquire(); }
  void unlock() { sem_.release(); }

 private:
  std::binary_semaphore sem_{1};
};

// One lock per VM id. Entries live while somebody holds their handle.
class VmLocks {
 public:
  std::shared_ptr<VmLock> of(const std::string& vm_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<VmLock>> locks_;
};

// A held VM lock together with the handle that keeps it alive; movable between threads.
struct HeldVmLock {
  std::shared_ptr<VmLock> lock;
  std::unique_lock<VmLock> held;
};

struct HypervisorOptions {
  // The hypervisor program, looked up on the search path when it holds no "/". Its file name
  // must begin with "cloud-hypervisor": that is how its processes are recognised in /proc.
  std::string program = "cloud-hypervisor";
  std::string genisoimage = "genisoimage";
  std::filesystem::path free_hugepages_file = "/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages";
  // Bound of each REST call (connect and response head).
  std::chrono::milliseconds api_timeout{5000};
  // Pause between spawning and the liveness check.
  std::chrono::milliseconds liveness_delay{100};
  // How long a killed process (signalled by pid) may take to disappear before the kill fails.
  std::chrono::milliseconds kill_grace{2000};
  // The watcher's pause between passes.
  std::chrono::milliseconds watch_interval{1000};
  // How long a stray hypervisor process must have been seen before the watcher kills it.
  std::chrono::milliseconds orphan_grace{30000};
};

// The first bytes of a VM directory's events file that decide whether the guest shut down: the
// state after the last lifecycle event among the JSON values written back to back.
bool event_log_indicates_shutdown(std::string_view content);

// (pid, VM id) of every cloud-hypervisor process under `proc_root` whose "--api-socket" value is
// "path=" + <root>/<vm id>/api.sock. Never fails; unreadable entries are skipped.
std::vector<std::pair<uint32_t, std::string>> scan_hypervisor_processes(
    const std::filesystem::path& root, const std::filesystem::path& proc_root = "/proc");

// The watcher's shutdown handle: dropping it (or sending on it) ends the watcher after its pass.
using WatcherShutdown = sync::mpsc::Sender<int>;

// The default firmware when HYPERVISOR_FW is unset.
inline constexpr std::string_view kDefaultFirmware = "/usr/share/kovra/CLOUDHV.fd";

class Hypervisor {
 public:
  Hypervisor(std::filesystem::path data_dir, VmStore store, HypervisorOptions options = {},
             std::shared_ptr<EventBroadcast> events = std::make_shared<EventBroadcast>());
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const VmStore& store() const { return store_; }
  const HypervisorOptions& options() const { return options_; }

  // <data_dir>/vm: the parent of every VM directory.
  std::filesystem::path vm_root() const { return data_dir_ / "vm"; }
  // <data_dir>/vm/<id>, and files in it. Touch nothing; refuse invalid ids.
  Result<std::filesystem::path, HypervisorErrorKind> vm_dir(std::string_view id) const;
  Result<std::filesystem::path, HypervisorErrorKind> api_socket(std::string_view id) const;
  Result<std::filesystem::path, HypervisorErrorKind> events_path(std::string_view id) const;
  Result<std::filesystem::path, HypervisorErrorKind> cloudinit_iso(std::string_view id) const;
  // Creates the VM directory (mode 0700) with any missing parents.
  Result<std::filesystem::path, HypervisorErrorKind> prepare_vm_dir(std::string_view id) const;
  // Removes the VM directory tree, only when it is a direct child of vm_root(). Missing is fine.
  void remove_vm_dir(std::string_view id) const;

  // Launches the VM's hypervisor, records its runtime row and tracks it; firmware-boot VMs also
  // get a serial recorder. The VM's state is the caller's to change.
  Result<void, HypervisorErrorKind> start(std::string_view vm_id, const std::optional<std::string>& name,
                                          const kovra::VmConfig& config, std::optional<uint32_t> vsock_cid);

  // Asks the guest to power off, waits up to `timeout` (0 means 10 s), kills the hypervisor if it
  // is still there, then cleans up.
  Result<void, HypervisorErrorKind> stop(std::string_view vm_id, std::chrono::seconds timeout);
  // Kills the hypervisor at once, records the VM stopped (reason 0) and cleans up. A recorded pid
  // is signalled only when it is verified as this VM's hypervisor; a verified process that
  // outlives the kill fails the kill and leaves the state as it was.
  Result<void, HypervisorErrorKind> kill(std::string_view vm_id);
  // Forgets the process, deletes the runtime row, removes the VM directory.
  Result<void, HypervisorErrorKind> cleanup(std::string_view vm_id);

  // The body of the detached task a StopVm request starts: stop, then record the VM stopped
  // (reason 0) unless the verified hypervisor is still alive.
  void run_stop_task(const std::string& vm_id, const std::optional<std::string>& name, std::chrono::seconds timeout);

  // Hot-plugs a disk into the running hypervisor; answers the device id.
  Result<std::string, HypervisorErrorKind> add_disk(std::string_view vm_id, const ProtoDisk& disk) const;
  Result<void, HypervisorErrorKind> remove_disk(std::string_view vm_id, std::string_view path) const;

  // Start-up: takes over or cleans up every VM recorded as starting, running or stopping.
  Result<void, StoreErrorKind> recover_vms();

  // Starts the process watcher thread, which shares `hv`; it ends when the returned handle is
  // dropped or sent on.
  static WatcherShutdown spawn_watcher(std::shared_ptr<Hypervisor> hv);
  // One pass of the watcher.
  void check_processes();
  Result<void, HypervisorErrorKind> handle_guest_shutdown(const std::string& vm_id);
  Result<void, HypervisorErrorKind> handle_vm_exit(const std::string& vm_id);
  void reap_orphans();
  bool detect_guest_shutdown_event(const std::string& vm_id) const;

  // The lock a VM's state-changing operations hold (see the header comment).
  std::shared_ptr<VmLock> vm_lock(const std::string& vm_id) { return vm_locks_.of(vm_id); }
  // Waits for the VM's lock.
  HeldVmLock lock_vm(const std::string& vm_id);
  // Takes the VM's lock only when it is free (`held` tells).
  HeldVmLock try_lock_vm(const std::string& vm_id);
  const std::shared_ptr<EventBroadcast>& events() const { return events_; }

  ProcessTable& processes() { return *processes_; }
  const std::shared_ptr<ConsoleInputs>& console_inputs() const { return console_inputs_; }
  OrphanTable& orphans() { return *orphans_; }

  // Whether the recorded runtime process of `vm_id` is alive and verified as its hypervisor.
  bool runtime_process_alive(std::string_view vm_id, const RuntimeRecord& rec) const;

 private:
  Result<std::filesystem::path, HypervisorErrorKind> in_vm_dir(std::string_view id, std::string_view file) const;
  Result<std::filesystem::path, HypervisorErrorKind> create_cloudinit_iso(std::string_view vm_id,
                                                                          const std::optional<std::string>& name,
                                                                          const std::string& user_data) const;

  const std::filesystem::path data_dir_;
  const VmStore store_;
  const HypervisorOptions options_;
  std::shared_ptr<ProcessTable> processes_ = std::make_shared<ProcessTable>();
  std::shared_ptr<OrphanTable> orphans_ = std::make_shared<OrphanTable>();
  std::shared_ptr<ConsoleInputs> console_inputs_ = std::make_shared<ConsoleInputs>();
  const std::shared_ptr<EventBroadcast> events_;
  VmLocks vm_locks_;
};

// Huge-page probe: the free 2 MiB pages in `free_file` cover `memory_mb`.
bool hugepages_available(uint64_t memory_mb, const std::filesystem::path& free_file);

// What the command line is built from, apart from the configuration.
struct LaunchPaths {
  std::filesystem::path vm_dir;
  std::filesystem::path api_socket;
  std::filesystem::path events;
};
struct LaunchSettings {
  std::string program = "cloud-hypervisor";
  std::string firmware = std::string(kDefaultFirmware);  // firmware boot's "--kernel"
  bool hugepages = false;
  std::optional<uint32_t> vsock_cid;
  std::optional<std::filesystem::path> seed_iso;  // present when the configuration has user data
};

// The hypervisor's argv (program first). Refuses kernel boot without a kernel and values that
// would break the hypervisor's comma-separated options.
Result<std::vector<std::string>, HypervisorErrorKind> build_command_line(std::string_view vm_id,
                                                                         const ProtoConfig& config,
                                                                         const LaunchPaths& paths,
                                                                         const LaunchSettings& settings);

// The checks of `build_command_line` that need no paths: run before anything is written.
Result<void, HypervisorErrorKind> validate_launch_config(const ProtoConfig& config);

// The 88 bytes of the seed ISO's "network-config".
inline constexpr std::string_view kNetworkConfig =
    "version: 2\nethernets:\n  all:\n    match:\n      name: \"*\"\n    dhcp4: true\n    dhcp6: true\n";

// The serial recorder of one firmware-boot VM; runs until the hypervisor closes the socket.
void record_serial(std::string vm_id, std::filesystem::path serial_socket, std::filesystem::path console_log,
                   std::shared_ptr<ConsoleInputs> inputs, sync::mpsc::Sender<ConsoleBytes> own, sync::mpsc::Receiver<ConsoleBytes> input);

// "console.log" keeps at most this many bytes before it is cut back to its tail.
inline constexpr uint64_t kConsoleLogCap = 1024 * 1024;
// The tail a console replays first, and what a cut keeps.
inline constexpr uint64_t kConsoleReplayBytes = 262144;

}  // namespace kovra::vmm
