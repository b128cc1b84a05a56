// Hypervisor: process control of the VM manager's cloud-hypervisor processes. It launches a VM's
// hypervisor (directory, seed ISO, command line, spawn, liveness check), keeps the children it
// spawned, finds hypervisor processes by their command line, ends them, talks to their REST API,
// and runs the serial recorders with their console-input channels. It holds no VM state and never
// touches the VM store: the lifecycle core (kovra/vmm/vm/lifecycle.h) decides and records.
// Each VM lives in its own directory, <data_dir>/vm/<id>; ids become path components only after
// `validate_vm_id`.
//
// Processes: a hypervisor outlives this daemon (spawned without kill-on-exit, in the daemon's
// process group). A process is taken for a VM's hypervisor only when its /proc command line
// carries "--api-socket" "path=<the VM's api.sock>", and a pid is signalled only while a pidfd
// pins the process so checked, so a recycled pid is never hit.
//
// Threading: every member may be called from any thread. The tables have their own mutexes, held
// only for map operations. The serial recorders (and their input writers) are tasks of the
// Hypervisor's own group, stopped and joined by `shutdown()` or destruction; they end by
// themselves when the hypervisor closes its serial socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"
#include "kovra/vmm/hypervisor/error.h"
#include "kovra/vmm/hypervisor/process.h"
#include "kovra/vmm/store/config_doc.h"

namespace kovra::vmm {

// 1 to 128 characters of [A-Za-z0-9_.-], not "." or "..".
Result<void, HypervisorErrorKind> validate_vm_id(std::string_view id);

// A VM name becomes the guest's host name in the seed ISO's meta-data: no control character
// (C0, DEL, C1) and no Unicode line or paragraph separator, any of which a YAML reader may take
// for a line break.
Result<void, HypervisorErrorKind> validate_vm_name(std::string_view name);

// One chunk of console input for a firmware-boot VM's serial port.
using ConsoleBytes = std::string;
using ConsoleSender = sync::mpsc::Sender<ConsoleBytes>;
using ConsoleReceiver = sync::mpsc::Receiver<ConsoleBytes>;
// Capacity of a VM's console-input channel.
inline constexpr size_t kConsoleInputCapacity = 64;

// VM id to the sending side of that VM's console-input channel. Shared with the serial
// recorders, which remove their own entry when they end.
class ConsoleInputs {
 public:
  void insert(const std::string& vm_id, ConsoleSender sender);
  std::optional<ConsoleSender> find(const std::string& vm_id) const;
  // Removes the entry only when it still feeds the same channel as `own`.
  void remove_if_same(const std::string& vm_id, const ConsoleSender& own);

 private:
  mutable std::mutex mu_;
  std::map<std::string, ConsoleSender> senders_;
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
  // How long a killed process may take to disappear before the kill fails.
  std::chrono::milliseconds kill_grace{2000};
  // The watcher's pause between passes.
  std::chrono::milliseconds watch_interval{1000};
  // How long a stray hypervisor process must have been seen before the watcher kills it.
  std::chrono::milliseconds orphan_grace{30000};
};

// Whether the VM's events file says the guest shut down: the state after the last lifecycle
// event among the JSON values written back to back.
bool event_log_indicates_shutdown(std::string_view content);

// (pid, VM id) of every cloud-hypervisor process under `proc_root` whose "--api-socket" value is
// "path=" + <root>/<vm id>/api.sock. Never fails; unreadable entries are skipped.
std::vector<std::pair<uint32_t, std::string>> scan_hypervisor_processes(
    const std::filesystem::path& root, const std::filesystem::path& proc_root = "/proc");

// The default firmware when HYPERVISOR_FW is unset.
inline constexpr std::string_view kDefaultFirmware = "/usr/share/kovra/CLOUDHV.fd";

class Hypervisor {
 public:
  explicit Hypervisor(std::filesystem::path data_dir, HypervisorOptions options = {});
  ~Hypervisor();
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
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

  // A hypervisor that passed its liveness check. Nothing records or tracks it yet.
  struct Launched {
    std::shared_ptr<ChildProcess> child;
    std::filesystem::path api_socket;
    // "serial.sock" for firmware boot, "console.log" for kernel boot.
    std::filesystem::path serial;
    bool firmware_boot = true;
  };
  // Prepares the VM directory, builds the seed ISO when the configuration has user data, spawns
  // the hypervisor and checks that it is still alive after the liveness pause. The caller must
  // have made sure no other hypervisor of the VM lives.
  Result<Launched, HypervisorErrorKind> launch(std::string_view vm_id, const std::optional<std::string>& name,
                                               const ProtoConfig& config, std::optional<uint32_t> vsock_cid);

  // Starts the serial recorder of a firmware-boot VM and registers its console-input channel.
  void record_serial(const std::string& vm_id, const std::filesystem::path& serial_socket);

  // Live hypervisor processes of the VM, found by their command line.
  std::vector<uint32_t> find_processes(std::string_view vm_id) const;
  // Whether the VM's hypervisor is alive: its tracked child, else the recorded pid (verified).
  bool alive(std::string_view vm_id, std::optional<uint32_t> recorded_pid) const;
  // Which processes `end_processes` looks for besides the tracked child.
  enum class Search {
    // Scan /proc only when no child is tracked for the VM (a tracked child is its only
    // hypervisor as long as this daemon launched every one, which the data directory lock and
    // start-up recovery make sure of).
    UnlessTracked,
    // Always scan /proc as well.
    Always,
  };
  // Ends the VM's hypervisors: the tracked child and (see `Search`) every process found by its
  // command line, which covers a recorded pid that is still the VM's hypervisor. Waits until
  // they are gone (each up to `kill_grace`). Fails, leaving a surviving child tracked, when one
  // outlives its SIGKILL. Answers whether any process was ended.
  Result<bool, HypervisorErrorKind> end_processes(std::string_view vm_id, Search search = Search::UnlessTracked);

  // A new connection to the VM's API socket (invalid, errno set, when it cannot be made).
  UniqueFd connect_api(std::string_view vm_id) const;
  // Whether the VM's API socket exists.
  bool api_socket_exists(std::string_view vm_id) const;
  // A VM is recorded running once its hypervisor has stayed alive for a moment, which can be
  // before the hypervisor listens on its API socket. These wait up to `wait` for the socket
  // to take a connection: the first answers the connection (errno set when there is none),
  // the second only whether one could be made.
  UniqueFd connect_api_when_ready(std::string_view vm_id, std::chrono::milliseconds wait = kApiSocketWait) const;
  bool await_api_socket(std::string_view vm_id, std::chrono::milliseconds wait = kApiSocketWait) const;
  static constexpr std::chrono::milliseconds kApiSocketWait{2000};

  // Hot-plugs a disk into the running hypervisor; answers the device id.
  Result<std::string, HypervisorErrorKind> add_disk(std::string_view vm_id, const ProtoDisk& disk) const;
  Result<void, HypervisorErrorKind> remove_disk(std::string_view vm_id, std::string_view path) const;

  // Whether the VM's events file says its guest shut down.
  bool guest_shut_down(std::string_view vm_id) const;

  ProcessTable& processes() { return processes_; }
  const ProcessTable& processes() const { return processes_; }
  const std::shared_ptr<ConsoleInputs>& console_inputs() const { return console_inputs_; }

  // Stops and joins the serial recorders. The hypervisors keep running.
  void shutdown() { recorders_.stop_and_join(); }
  // Raised when the recorders' group stops (shutdown, or a task that failed).
  std::stop_token stop_token() const { return recorders_.stop_token(); }
  std::optional<sync::TaskFailure> failure() const { return recorders_.failure(); }

 private:
  Result<std::filesystem::path, HypervisorErrorKind> in_vm_dir(std::string_view id, std::string_view file) const;
  Result<std::filesystem::path, HypervisorErrorKind> create_cloudinit_iso(std::string_view vm_id,
                                                                          const std::optional<std::string>& name,
                                                                          const std::string& user_data) const;

  const std::filesystem::path data_dir_;
  const HypervisorOptions options_;
  ProcessTable processes_;
  std::shared_ptr<ConsoleInputs> console_inputs_ = std::make_shared<ConsoleInputs>();
  sync::TaskGroup recorders_;  // last: stopped before the tables go away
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

// The serial recorder of one firmware-boot VM: copies the guest's serial output into
// `console_log` and starts, in `tasks`, the writer of the console input into the socket. Runs
// until the hypervisor closes the socket or `stop` is raised; then removes its own registration
// from `inputs`.
void record_serial(std::stop_token stop, sync::TaskGroup& tasks, std::string vm_id,
                   std::filesystem::path serial_socket, std::filesystem::path console_log,
                   std::shared_ptr<ConsoleInputs> inputs, ConsoleSender own, ConsoleReceiver input);

// "console.log" keeps at most this many bytes before it is cut back to its tail.
inline constexpr uint64_t kConsoleLogCap = 1024 * 1024;
// The tail a console replays first, and what a cut keeps.
inline constexpr uint64_t kConsoleReplayBytes = 262144;

// Sleeps for `d`; false when `stop` was raised first.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace kovra::vmm
