// Launch: the huge-page probe, the command line, the cloud-init seed ISO, spawning with the
// liveness check, the runtime row, tracking, and the serial recorder of firmware-boot VMs.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/base/fs.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";
constexpr std::string_view kVhostUser = "vhost-user:";
constexpr std::string_view kTapPrefix = "tap:";

// A value placed into one of the hypervisor's "key=value,key=value" options must not be able to
// end its field or add one of its own.
Result<void, HypervisorErrorKind> check_option_value(std::string_view what, std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // For example, "a.img,readonly=off" is refused at the comma, which would otherwise start a
    // second field.
    if (c == ',' || c == '=' || u < 0x20 || u == 0x7f) {
      return fail(HypervisorErrorKind::InvalidArgument,
                  fmt::format("{} {:?} must not contain ',', '=' or control characters", what, value));
    }
  }
  return {};
}

bool is_vhost_disk(std::string_view path) { return path.size() >= kVhostUser.size() && path.starts_with(kVhostUser); }

// A file the daemon writes into a VM directory: owner-only, replaced whole.
Result<void, HypervisorErrorKind> write_private(const std::filesystem::path& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, instead of
  // writing to its target. The 0600 given here counts only when the file is created, so the mode
  // is set again below for a file that was already there.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(HypervisorErrorKind::Io, fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
  ::fchmod(fd.get(), 0600);
  // write may take only part of the data, so the view shrinks by what was accepted and the loop
  // goes on until nothing is left. An interrupted call is repeated with the same remainder.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(HypervisorErrorKind::Io, fmt::format("cannot write {}: {}", path.string(), errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// HYPERVISOR_FW overrides the default firmware. A value that is not valid UTF-8 is ignored, and
// the path is not checked for existence here.
std::string firmware_path() {
  const char* fw = std::getenv("HYPERVISOR_FW");
  if (fw && valid_utf8(fw)) return fw;
  return std::string(kDefaultFirmware);
}

// Expects the raw status from wait, not an exit code: on Linux 256 reads as "exit status: 1" and 9
// as "signal: 9".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

}  // namespace

// Compares the free page count in the given file with what the guest needs: 4096 MB takes 2048
// pages, so a count of 2047 gives false. An unreadable, empty, non-numeric or overflowing count
// also gives false, and launch then leaves hugepages=on out instead of failing. Nothing is
// reserved, so the count can change before the hypervisor allocates its memory.
bool hugepages_available(uint64_t memory_mb, const std::filesystem::path& free_file) {
  auto text = read_file(free_file);
  if (!text) return false;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // One leading '+' is accepted; a '+' alone leaves an empty string and gives false.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint64_t free_pages = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 so far, a next digit of 5 gives exactly UINT64_MAX and passes, while 6
    // is refused.
    if (free_pages > (UINT64_MAX - digit) / 10) return false;
    free_pages = free_pages * 10 + digit;
  }
  // Pages of 2 MiB needed, rounded down; computed without overflowing for huge sizes.
  uint64_t needed = memory_mb / 2;
  return free_pages >= needed;
}

// Boot mode 2 is kernel boot; any other value is treated as firmware boot. launch calls this
// early, before the seed ISO is built, and build_command_line calls it again, so the command line
// is never built from an unchecked configuration. A new field placed into a comma-separated option
// needs its check here.
Result<void, HypervisorErrorKind> validate_launch_config(const ProtoConfig& config) {
  if (config.boot_mode == 2 && !config.kernel) {
    return fail(HypervisorErrorKind::InvalidArgument, "Kernel boot mode requires kernel path");
  }
  for (const auto& disk : config.disks) {
    // The prefix is cut off first so that the check sees the same text that build_command_line
    // puts after "socket=".
    std::string_view value = is_vhost_disk(disk.path) ? std::string_view(disk.path).substr(kVhostUser.size()) : disk.path;
    if (auto r = check_option_value("disk path", value); !r) return r;
  }
  for (const auto& nic : config.nics) {
    // The order of choice must match build_command_line: a tap name wins over vhost_socket, and a
    // NIC with neither is not checked because it is left out there.
    if (nic.tap) {
      if (auto r = check_option_value("tap device", *nic.tap); !r) return r;
    } else if (nic.vhost_socket) {
      std::string_view v = *nic.vhost_socket;
      if (v.starts_with(kVhostUser)) v.remove_prefix(kVhostUser.size());
      else if (v.starts_with(kTapPrefix)) v.remove_prefix(kTapPrefix.size());
      if (auto r = check_option_value("NIC socket", v); !r) return r;
    }
    // The MAC is passed through as given; the hypervisor judges its form.
    if (nic.mac && (nic.tap || nic.vhost_socket)) {
      if (auto r = check_option_value("MAC address", *nic.mac); !r) return r;
    }
  }
  return {};
}

// Turns the configuration into the argument vector without touching the file system, so the caller
// must have filled in the settings first: the firmware path for firmware boot, the huge-page
// decision and the finished seed ISO.
Result<std::vector<std::string>, HypervisorErrorKind> build_command_line(std::string_view vm_id,
                                                                         const ProtoConfig& config,
                                                                         const LaunchPaths& paths,
                                                                         const LaunchSettings& settings) {
  if (auto r = validate_launch_config(config); !r) return std::unexpected(r.error());
  const bool kernel_boot = config.boot_mode == 2;
  const auto serial_sock = paths.vm_dir / "serial.sock";
  const auto console_log = paths.vm_dir / "console.log";
  const auto vsock = paths.vm_dir / "vsock.sock";
  // These paths go into "path=", "file=" and "socket=" values. A valid VM id holds neither ',' nor
  // '=', so when launch is the caller a refusal here comes from the data directory's own path.
  for (const auto& p : {paths.api_socket, paths.events, serial_sock, console_log, vsock}) {
    if (auto r = check_option_value("path", p.string()); !r) return std::unexpected(r.error());
  }
  if (settings.seed_iso) {
    if (auto r = check_option_value("path", settings.seed_iso->string()); !r) return std::unexpected(r.error());
  }

  std::vector<std::string> argv = {settings.program};
  argv.insert(argv.end(), {"--api-socket", "path=" + paths.api_socket.string()});
  argv.insert(argv.end(), {"--event-monitor", "path=" + paths.events.string()});
  argv.push_back("--kernel");
  argv.push_back(kernel_boot ? *config.kernel : settings.firmware);
  argv.push_back("--serial");
  // Kernel boot lets the hypervisor write the console log itself. Firmware boot exposes a socket
  // instead, which a recorder has to connect to; launch returns the matching path.
  argv.push_back(kernel_boot ? "file=" + console_log.string() : "socket=" + serial_sock.string());
  argv.insert(argv.end(), {"--console", "off"});
  argv.push_back("--cpus");
  argv.push_back(config.nested_virt ? fmt::format("boot={},nested=on", config.vcpus) : fmt::format("boot={}", config.vcpus));

  // A vhost-user backend is a separate process that maps the guest's memory, so that memory must
  // be shared. Any NIC with vhost_socket set turns this on, even when its value starts with
  // "tap:".
  bool shared = false;
  for (const auto& nic : config.nics) shared = shared || nic.vhost_socket.has_value();
  for (const auto& disk : config.disks) shared = shared || disk.path.starts_with(kVhostUser);
  if (settings.hugepages) {
    kovra::tracing::info(kTarget, fmt::format("Using hugepages for VM memory ({}MB)", config.memory_mb));
  }
  // With 2048 MB, huge pages and a vhost-user disk the value becomes
  // "size=2048M,hugepages=on,shared=on".
  std::string memory = fmt::format("size={}M", config.memory_mb);
  if (settings.hugepages) memory += ",hugepages=on";
  if (shared) memory += ",shared=on";
  argv.insert(argv.end(), {"--memory", memory});

  std::vector<std::string> disks;
  for (const auto& disk : config.disks) {
    if (is_vhost_disk(disk.path)) {
      std::string socket = disk.path.substr(kVhostUser.size());
      kovra::tracing::info(kTarget, "Using vhost-user disk", {{"socket", socket}});
      disks.push_back("vhost_user=true,socket=" + socket);
    } else {
      std::string arg = fmt::format("path={},image_type=raw", disk.path);
      if (disk.readonly) arg += ",readonly=on";
      if (disk.direct) arg += ",direct=on";
      disks.push_back(std::move(arg));
    }
  }
  // The seed ISO comes after the configured disks, so it does not shift their order.
  if (settings.seed_iso) disks.push_back(fmt::format("path={},readonly=on", settings.seed_iso->string()));
  if (!disks.empty()) {
    argv.push_back("--disk");
    // The disks all follow a single --disk flag as separate arguments, whereas below each NIC gets
    // a --net flag of its own.
    argv.insert(argv.end(), disks.begin(), disks.end());
  }
  // In firmware boot a configured command line or initramfs is dropped without an error.
  if (kernel_boot && config.cmdline) argv.insert(argv.end(), {"--cmdline", *config.cmdline});
  if (kernel_boot && config.initramfs) argv.insert(argv.end(), {"--initramfs", *config.initramfs});

  for (const auto& nic : config.nics) {
    std::string value;
    // The first matching form wins. A vhost_socket of "tap:tap0" gives "tap=tap0", just as a tap
    // field of "tap0" does, and a value without a known prefix is taken as a vhost-user socket
    // path.
    if (nic.tap) {
      kovra::tracing::info(kTarget, "Using TAP network", {{"vm_id", vm_id}, {"tap", *nic.tap}});
      value = "tap=" + *nic.tap;
    } else if (nic.vhost_socket && nic.vhost_socket->starts_with(kVhostUser)) {
      std::string socket = nic.vhost_socket->substr(kVhostUser.size());
      kovra::tracing::info(kTarget, "Using vhost-user network", {{"vm_id", vm_id}, {"socket", socket}});
      value = fmt::format("vhost_user=true,socket={},num_queues=2", socket);
    } else if (nic.vhost_socket && nic.vhost_socket->starts_with(kTapPrefix)) {
      std::string tap = nic.vhost_socket->substr(kTapPrefix.size());
      kovra::tracing::info(kTarget, "Using TAP network", {{"vm_id", vm_id}, {"tap", tap}});
      value = "tap=" + tap;
    } else if (nic.vhost_socket) {
      kovra::tracing::warn(kTarget, "Using vhost-user (no prefix)", {{"vm_id", vm_id}, {"socket", *nic.vhost_socket}});
      value = fmt::format("vhost_user=true,socket={},num_queues=2", *nic.vhost_socket);
    } else {
      // A NIC with neither field adds no argument, and its MAC is ignored with it.
      continue;
    }
    if (nic.mac) value += ",mac=" + *nic.mac;
    argv.insert(argv.end(), {"--net", value});
  }

  if (settings.vsock_cid) {
    kovra::tracing::info(kTarget, "Enabling vsock", {{"vm_id", vm_id}, {"cid", *settings.vsock_cid}});
    argv.insert(argv.end(), {"--vsock", fmt::format("cid={},socket={}", *settings.vsock_cid, vsock.string())});
  }
  return argv;
}

// Writes the three cloud-init inputs into the VM directory and packs them into an ISO there. The
// directory must already exist, which launch ensures by calling prepare_vm_dir first. A failure
// part way leaves the files written so far in place.
Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::create_cloudinit_iso(
    std::string_view vm_id, const std::optional<std::string>& name, const std::string& user_data) const {
  auto dir = vm_dir(vm_id);
  if (!dir) return dir;
  auto iso = *dir / "cloudinit.iso";
  // The inputs stay beside the ISO, owner-only like it (user data may hold secrets).
  const auto user_data_path = *dir / "user-data", meta_path = *dir / "meta-data", net_path = *dir / "network-config";

  // Without a name the first 8 characters of the id serve as host name: "web-frontend-01" gives
  // "web-fron".
  std::string hostname = name ? *name : std::string(vm_id.substr(0, std::min<size_t>(8, vm_id.size())));
  // A line break would let the name add keys of its own to the meta-data.
  if (auto r = validate_vm_name(hostname); !r) return std::unexpected(r.error());
  if (auto r = write_private(user_data_path, user_data); !r) return std::unexpected(r.error());
  if (auto r = write_private(meta_path, fmt::format("instance-id: {}\nlocal-hostname: {}\n", vm_id, hostname)); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_private(net_path, kNetworkConfig); !r) return std::unexpected(r.error());

  // cloud-init finds its seed by the volume label "cidata" and by these exact file names. The
  // Joliet and Rock Ridge extensions keep the lower-case hyphenated names, which plain ISO 9660
  // would not.
  auto out = run_collect({options_.genisoimage, "-output", iso.string(), "-volid", "cidata", "-joliet", "-rock",
                          user_data_path.string(), meta_path.string(), net_path.string()});
  if (!out) {
    return fail(HypervisorErrorKind::Io, fmt::format("cannot run {}: {}", options_.genisoimage, out.error().message()));
  }
  if (!out->success()) return fail(HypervisorErrorKind::Launch, fmt::format("genisoimage failed: {}", utf8_lossy(out->err)));
  ::chmod(iso.c_str(), 0600);
  kovra::tracing::info(kTarget, "Created cloud-init ISO", {{"vm_id", vm_id}, {"iso", iso.string()}});
  return iso;
}

// Prepares the directory, clears leftovers of an earlier run, checks the configuration, builds the
// seed ISO and command line, then spawns the hypervisor and looks once whether it is still
// running. The order matters: the ISO needs the directory, and the command line needs the ISO's
// path. On success the child is handed back without being put into the process table here, and the
// serial recorder is not started here either.
Result<Hypervisor::Launched, HypervisorErrorKind> Hypervisor::launch(std::string_view vm_id_view,
                                                                    const std::optional<std::string>& name,
                                                                    const ProtoConfig& config,
                                                                    std::optional<uint32_t> vsock_cid) {
  const std::string vm_id(vm_id_view);
  auto dir = vm_dir(vm_id);
  if (!dir) return std::unexpected(dir.error());
  const auto api = *dir / "api.sock", events = *dir / "events.json";

  if (auto r = prepare_vm_dir(vm_id); !r) return std::unexpected(r.error());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is found as well. An entry left
  // at this path would make the new process fail to bind its socket.
  if (std::filesystem::exists(std::filesystem::symlink_status(api, ec))) {
    kovra::tracing::debug(kTarget, "Removing stale API socket", {{"path", api.string()}});
    std::filesystem::remove(api, ec);
  }
  // Entries that do not exist are no error for remove, and other failures are ignored. console.log
  // is not in the list, so earlier console output is not deleted here.
  for (const char* stale : {"events.json", "serial.sock", "vsock.sock"}) std::filesystem::remove(*dir / stale, ec);
  kovra::tracing::debug(kTarget, "VM directory created", {{"vm_dir", dir->string()}});

  // Everything that can refuse the configuration is checked before the seed ISO is built.
  if (auto r = validate_launch_config(config); !r) return std::unexpected(r.error());
  LaunchSettings settings;
  settings.program = options_.program;
  settings.vsock_cid = vsock_cid;
  // Kernel boot leaves the firmware empty, because build_command_line then takes config.kernel
  // instead.
  if (config.boot_mode != 2) settings.firmware = firmware_path();
  settings.hugepages = hugepages_available(config.memory_mb, options_.free_hugepages_file);
  if (config.user_data) {
    auto iso = create_cloudinit_iso(vm_id, name, *config.user_data);
    if (!iso) return std::unexpected(iso.error());
    settings.seed_iso = *iso;
  }
  auto argv = build_command_line(vm_id, config, LaunchPaths{*dir, api, events}, settings);
  if (!argv) return std::unexpected(argv.error());
  kovra::tracing::info(kTarget, "Spawning cloud-hypervisor",
                       {{"vm_id", vm_id}, {"cmd", fmt::format("{}", fmt::join(*argv, " "))}});

  const auto out_path = *dir / "cloud-hypervisor.stdout", err_path = *dir / "cloud-hypervisor.stderr";
  // Both files are emptied on each launch, so the error text read back below belongs to this run.
  // O_CLOEXEC keeps these descriptors from leaking into other programs the daemon starts.
  UniqueFd out_fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out_fd) return fail(HypervisorErrorKind::Io, fmt::format("cannot create {}: {}", out_path.string(), errno_text(errno)));
  UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!err_fd) return fail(HypervisorErrorKind::Io, fmt::format("cannot create {}: {}", err_path.string(), errno_text(errno)));

  auto child = ChildProcess::spawn(*argv, {out_fd.get(), err_fd.get()});
  if (!child) {
    return fail(HypervisorErrorKind::Io, fmt::format("cannot spawn {}: {}", options_.program, child.error().message()));
  }
  const pid_t pid = (*child)->pid();
  if (pid <= 0) return fail(HypervisorErrorKind::Launch, "Failed to get PID");
  kovra::tracing::info(kTarget, "cloud-hypervisor started", {{"vm_id", vm_id}, {"pid", static_cast<uint32_t>(pid)}});

  // Blocks the caller for the whole delay, to give a process that refuses its arguments time to
  // exit. Passing the check shows only that it was running at that moment, not that the guest has
  // booted.
  std::this_thread::sleep_for(options_.liveness_delay);
  // A state that cannot be read does not count as an exit, in line with child_running, so the
  // launch goes on.
  if (auto exited = (*child)->try_wait(); exited && *exited) {
    auto text = read_file(err_path);
    // Output that cannot be read or is not valid UTF-8 becomes an empty string, and the error then
    // ends after its colon.
    std::string stderr_text = text && valid_utf8(*text) ? *text : std::string();
    kovra::tracing::error(kTarget, "cloud-hypervisor exited immediately",
                         {{"vm_id", vm_id}, {"status", describe_status(**exited)}, {"stderr", stderr_text}});
    return fail(HypervisorErrorKind::Launch, fmt::format("cloud-hypervisor failed to start: {}", stderr_text));
  }

  const bool firmware_boot = config.boot_mode != 2;
  // The third field is the serial socket for firmware boot and the log file for kernel boot; the
  // flag after it tells the two apart.
  return Launched{*child, api, firmware_boot ? *dir / "serial.sock" : *dir / "console.log", firmware_boot};
}

// Meant for firmware-boot VMs, whose serial port is a socket. The sender is registered before the
// thread starts, so console input can already be queued while the recorder is still connecting.
// Registering replaces the sender of an earlier recorder for the same VM.
void Hypervisor::record_serial(const std::string& vm_id, const std::filesystem::path& serial_socket) {
  auto [sender, receiver] = sync::mpsc::channel<ConsoleBytes>(kConsoleInputCapacity);
  console_inputs_->insert(vm_id, sender);
  // The task captures this and uses recorders_, so it has to end before the Hypervisor is
  // destroyed. It gets a copy of the sender, by which it can recognise its own table entry; the
  // local one is still needed if the spawn fails.
  auto spawned = recorders_.spawn(
      "vmm-serial", [this, vm_id, serial_socket, inputs = console_inputs_, own = sender,
                     rx = std::move(receiver)](std::stop_token stop) mutable {
        kovra::vmm::record_serial(stop, recorders_, vm_id, serial_socket, serial_socket.parent_path() / "console.log",
                                  inputs, std::move(own), std::move(rx));
      });
  if (!spawned) {
    // Without a recorder nothing would read the channel, so its sender is taken out again. The VM
    // itself keeps running, and the caller learns of this only through the log.
    console_inputs_->remove_if_same(vm_id, sender);
    kovra::tracing::warn(kTarget, "serial recorder not started",
                         {{"vm_id", vm_id}, {"error", spawned.error().message()}});
  }
}

}  // namespace kovra::vmm
