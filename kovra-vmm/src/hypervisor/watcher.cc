// The process watcher: one pass a second over every hypervisor process this manager knows of
// (tracked children, processes adopted from an earlier run through their runtime rows, and
// strays under the data directory), turning ended processes and powered-off guests into stopped
// VMs with their stop reason.
#include <dirent.h>
#include <signal.h>

#include <charconv>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/hypervisor/hypervisor.h"
#include "kovra/base/fs.h"
#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {

constexpr std::string_view kTarget = "kovra_vmm::hypervisor";

// The text goes into the watcher's log only: a child ended by SIGKILL reads "signal: 9".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("wait status: {}", status);
}

// The whole text must be a decimal number that fits 32 bits, so "412" parses while "self", "12a"
// and an empty text do not. The scan uses this to pick the process directories out of a proc tree.
std::optional<uint32_t> parse_pid(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The VM's stopped event with the row as stored after the update (absent when unreadable).
void publish_stopped(const Hypervisor& hv, const std::string& vm_id) {
  std::optional<Vm> vm;
  if (auto row = hv.store().get(vm_id); row && *row) vm = (*row)->to_proto();
  publish_vm_event(*hv.events(), vm_id, kEventStopped, std::move(vm));
}

// Length of the JSON value at the start of `text` (which starts with no white space): up to the
// bracket that closes the outermost object or array, the quote that ends a string, or the end of
// a bare scalar. Only the extent is found here; the parser judges the value.
size_t json_value_extent(std::string_view text) {
  // Worked example: for {"a":"}"}{"b":1} the bracket at index 6 lies inside a string and is
  // skipped, the one at index 8 brings the depth back to 0, and the result is 9, leaving the
  // second object for the next call.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is consumed unseen, so an escaped quote does not end the
      // string and a double backslash does not escape what follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string is itself the whole value; deeper down it is only a key or member,
        // and the scan goes on.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        if (depth == 0 && i > 0) return i;  // a bare scalar ends where a string begins
        in_string = true;
        break;
      case '{':
      case '[':
        if (depth == 0 && i > 0) return i;
        ++depth;
        break;
      case '}':
      case ']':
        // Bracket kinds are not matched, so {] has extent 2 and is left for the parser to reject.
        // A stray closing bracket at the start takes the depth to -1 and ends the value after one
        // character.
        if (--depth <= 0) return i + 1;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        if (depth == 0) return i;
        break;
      default:
        break;
    }
  }
  // An unclosed value, such as a record still being written, extends to the end of the text; the
  // parser then discards it.
  return text.size();
}

}  // namespace

// ---------------------------------------------------------------- events file

bool event_log_indicates_shutdown(std::string_view content) {
  // The last telling event wins: booted then shutdown gives true, while shutdown then booting
  // gives false, because the guest came up again.
  bool shut_down = false;
  size_t pos = 0;
  for (;;) {
    size_t start = content.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    std::string_view rest = content.substr(start);
    // The log is a run of JSON values with no enclosing array, so each one is cut out and parsed
    // by itself.
    const size_t end = json_value_extent(rest);
    auto value = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
    // The verdict reached so far stands, so a truncated last record does not hide a shutdown
    // logged before it.
    if (value.is_discarded()) break;  // the rest of the file is ignored
    if (value.is_object()) {
      auto it = value.find("event");
      if (it != value.end() && it->is_string()) {
        const auto& name = it->get_ref<const std::string&>();
        if (name == "shutdown" || name == "shutting-down") {
          shut_down = true;
        } else if (name == "booting" || name == "booted" || name == "starting" || name == "resuming" ||
                   name == "resumed" || name == "restored") {
          shut_down = false;
        }
      }
    }
    // The extent is at least 1, since rest begins with a character that is not white space, so
    // each turn moves forward.
    pos = start + end;
  }
  return shut_down;
}

bool Hypervisor::detect_guest_shutdown_event(const std::string& vm_id) const {
  auto path = events_path(vm_id);
  // No path or an unreadable file counts as no shutdown seen; for a process that ended while its
  // row says Running, handle_vm_exit then records a crash.
  if (!path) return false;
  auto content = read_file(*path);
  if (!content) return false;
  return event_log_indicates_shutdown(*content);
}

// ---------------------------------------------------------------- /proc scan

std::vector<std::pair<uint32_t, std::string>> scan_hypervisor_processes(const std::filesystem::path& root,
                                                                        const std::filesystem::path& proc_root) {
  std::vector<std::pair<uint32_t, std::string>> found;
  DIR* dir = ::opendir(proc_root.c_str());
  // An unreadable proc root yields an empty list rather than an error, so the caller finds nothing
  // to reap in that pass.
  if (dir == nullptr) return found;
  const std::string root_text = root.lexically_normal().string();
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    auto content = read_file(proc_root / e->d_name / "cmdline");
    // A process can end between the directory read and this one; it is simply left out.
    if (!content) continue;
    std::vector<std::string> args;
    size_t start = 0;
    // Arguments in cmdline are each ended by a zero byte. The last terminator puts start at the
    // size and ends the loop, so no empty argument is added after it, while empty arguments in the
    // middle are kept.
    while (start < content->size()) {
      size_t end = content->find('\0', start);
      if (end == std::string::npos) end = content->size();
      args.push_back(utf8_lossy(std::string_view(*content).substr(start, end - start)));
      start = end + 1;
    }
    // Kernel threads have an empty command line.
    if (args.empty()) continue;
    std::string_view prog = args.front();
    if (size_t slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    // Only the start of the base name is compared, so a program called cloud-hypervisor-static is
    // taken as well.
    if (!prog.starts_with("cloud-hypervisor")) continue;
    // The socket has to be given as two arguments, the option and then path=<socket>; the first
    // occurrence of the option decides.
    auto it = std::find(args.begin() + 1, args.end(), "--api-socket");
    if (it == args.end() || it + 1 == args.end() || !(it + 1)->starts_with("path=")) continue;
    std::filesystem::path sock = std::filesystem::path((it + 1)->substr(5));
    // Exactly <root>/<vm id>/api.sock, compared component by component.
    auto rel = sock.lexically_relative(root);
    // The text prefix alone would let /r/vms2/a/api.sock through for the root /r/vms. Its relative
    // path, ../vms2/a/api.sock, has four parts and fails the test on the parts below.
    if (rel.empty() || sock.string().rfind(root_text, 0) != 0) continue;
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() != 2 || parts[1] != "api.sock" || parts[0] == ".." || parts[0] == "." || parts[0].empty()) continue;
    if (!valid_utf8(parts[0])) continue;
    // One VM id can appear several times, with different pids, when more than one process names
    // its socket.
    found.emplace_back(*pid, parts[0]);
  }
  ::closedir(dir);
  return found;
}

// ---------------------------------------------------------------- watcher

WatcherShutdown Hypervisor::spawn_watcher(std::shared_ptr<Hypervisor> hv) {
  // The returned sender is the off switch: the thread ends on a message or once no sender is left,
  // so the caller must keep it for as long as the watcher should run.
  auto [tx, rx] = sync::mpsc::channel<int>(1);
  // The thread is detached and holds its own shared pointer, which keeps the hypervisor object
  // alive until the loop ends.
  std::thread([hv = std::move(hv), rx = std::move(rx)]() mutable {
    for (;;) {
      // The wait is counted from the end of the previous pass, so passes of this thread do not
      // overlap, and the first one comes a full interval after the start.
      auto msg = rx.recv_until(std::chrono::steady_clock::now() + hv->options_.watch_interval);
      if (msg || rx.senders_gone()) {
        kovra::tracing::info(kTarget, "Watcher shutting down");
        return;
      }
      hv->check_processes();
    }
  }).detach();
  return tx;
}

void Hypervisor::check_processes() {
  // Ids are collected first and acted on afterwards. Guests that powered off come first, then rows
  // without a tracked child are examined, then the ended processes are handled, and strays are
  // reaped last.
  std::vector<std::string> exited, running;
  std::set<std::string> tracked;
  for (auto& [vm_id, child] : processes_->snapshot()) {
    // Recorded before the status is known, so a child whose status check fails is not mistaken for
    // an adopted process further down; it joins neither list and is looked at again in the next
    // pass.
    tracked.insert(vm_id);
    auto st = child->try_wait();
    if (!st) {
      kovra::tracing::error(kTarget, "Failed to check process status",
                            {{"vm_id", vm_id}, {"error", st.error().message()}});
    } else if (*st) {
      kovra::tracing::info(kTarget, "VM process exited", {{"vm_id", vm_id}, {"status", describe_wait_status(**st)}});
      exited.push_back(vm_id);
    } else {
      running.push_back(vm_id);
    }
  }

  for (const auto& vm_id : running) {
    // The process can outlive its guest, so a live child is also checked for a shutdown in its
    // events file.
    if (!detect_guest_shutdown_event(vm_id)) continue;
    if (auto r = handle_guest_shutdown(vm_id); !r) {
      kovra::tracing::error(kTarget, "Failed to handle guest shutdown",
                            {{"vm_id", vm_id}, {"error", r.error().message()}});
    }
  }

  if (auto all = store_.list_all()) {
    for (const auto& vm : *all) {
      // What remains are VMs whose row says Running but which are not children of this process.
      if (vm.state != VmState::Running || tracked.contains(vm.id)) continue;
      auto rec = store_.get_runtime(vm.id);
      if (!rec || !*rec) {
        kovra::tracing::warn(kTarget, "VM marked as running but no runtime info", {{"vm_id", vm.id}});
        exited.push_back(vm.id);
        continue;
      }
      // Alive means alive as this VM's hypervisor: a recycled pid does not keep the VM running.
      if (!runtime_process_alive(vm.id, **rec)) {
        kovra::tracing::info(kTarget, "Adopted VM process exited", {{"vm_id", vm.id}, {"pid", (*rec)->pid}});
        exited.push_back(vm.id);
      }
    }
  }

  for (const auto& vm_id : exited) {
    if (auto r = handle_vm_exit(vm_id); !r) {
      kovra::tracing::error(kTarget, "Failed to handle VM exit", {{"vm_id", vm_id}, {"error", r.error().message()}});
    }
  }

  reap_orphans();
}

Result<void, HypervisorErrorKind> Hypervisor::handle_guest_shutdown(const std::string& vm_id) {
  // A request that is changing this VM right now owns it; look again in the next pass.
  auto lock = try_lock_vm(vm_id);
  if (!lock.held) return {};
  auto vm = store_.get(vm_id);
  // The state is read again under the lock, because a request may have stopped the VM since the
  // pass took its snapshot.
  if (!vm || !*vm || (*vm)->state != VmState::Running) return {};
  kovra::tracing::info(kTarget, "guest powered off (ACPI shutdown); stopping VM", {{"vm_id", vm_id}});
  // Taking the child out of the table first means the next pass does not report its end as a
  // second exit. The wait is bounded by kill_grace, so a process that is slow to die cannot hold
  // up the watcher for good.
  if (auto child = processes_->remove(vm_id)) {
    (void)child->kill();
    (void)child->wait_until(std::chrono::steady_clock::now() + options_.kill_grace);
  }
  // If this fails the row still says Running while the child is no longer tracked, so a later pass
  // meets the VM again through the untracked branch of check_processes.
  if (auto r = store_.clear_runtime(vm_id); !r) return fail(HypervisorErrorKind::Store, r.error().message());
  if (auto r = store_.update_state_with_reason(vm_id, VmState::Stopped, kStopGuestShutdown); !r) {
    return fail(HypervisorErrorKind::Store, r.error().message());
  }
  // Comes after the update because publish_stopped reads the row back; a failed update returns
  // earlier, with no event sent and the directory kept.
  publish_stopped(*this, vm_id);
  remove_vm_dir(vm_id);
  return {};
}

Result<void, HypervisorErrorKind> Hypervisor::handle_vm_exit(const std::string& vm_id) {
  auto lock = try_lock_vm(vm_id);
  if (!lock.held) return {};
  // This reason stands when the row no longer says Running, meaning the stop was already under
  // way. An end while Running is a guest shutdown if the events file says so, and a crash
  // otherwise.
  int32_t reason = kStopOperator;
  auto vm = store_.get(vm_id);
  if (vm && *vm && (*vm)->state == VmState::Running) {
    reason = detect_guest_shutdown_event(vm_id) ? kStopGuestShutdown : kStopCrash;
  }
  processes_->remove(vm_id);
  if (auto r = store_.clear_runtime(vm_id); !r) return fail(HypervisorErrorKind::Store, r.error().message());
  if (auto r = store_.update_state_with_reason(vm_id, VmState::Stopped, reason); !r) {
    return fail(HypervisorErrorKind::Store, r.error().message());
  }
  publish_stopped(*this, vm_id);
  remove_vm_dir(vm_id);
  return {};
}

void Hypervisor::reap_orphans() {
  std::vector<std::pair<uint32_t, std::string>> scanned;
  try {
    scanned = scan_hypervisor_processes(vm_root());
  } catch (const std::exception& e) {
    kovra::tracing::warn(kTarget, "Orphan scan failed", {{"error", e.what()}});
    return;
  }

  std::map<std::string, uint32_t> tracked_pids, recorded_pids;
  for (auto& [vm_id, child] : processes_->snapshot()) {
    // Only children still running claim their pid; the pid of an ended child may already belong to
    // another process.
    if (auto st = child->try_wait(); st && !*st) tracked_pids[vm_id] = static_cast<uint32_t>(child->pid());
  }
  for (const auto& [pid, vm_id] : scanned) {
    if (recorded_pids.contains(vm_id)) continue;
    if (auto rec = store_.get_runtime(vm_id); rec && *rec) recorded_pids[vm_id] = (*rec)->pid;
  }
  std::vector<std::pair<uint32_t, std::string>> orphans;
  for (const auto& [pid, vm_id] : scanned) {
    auto t = tracked_pids.find(vm_id);
    auto r = recorded_pids.find(vm_id);
    // A pid is claimed if it equals the tracked or the recorded one for the same VM. With VM a
    // tracked as 100 and the scan finding 100 and 200 for it, 200 is the orphan.
    if ((t != tracked_pids.end() && t->second == pid) || (r != recorded_pids.end() && r->second == pid)) continue;
    orphans.emplace_back(pid, vm_id);
  }

  std::lock_guard l(orphans_->mu);
  auto& table = orphans_->entries;
  // A pid that is gone or has been claimed loses its entry, so its grace period starts afresh if
  // it turns up again later.
  std::erase_if(table, [&](const auto& kv) {
    return std::none_of(orphans.begin(), orphans.end(), [&](const auto& o) { return o.first == kv.first; });
  });
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [pid, vm_id] : orphans) {
    // An existing entry keeps its first_seen, so the grace period runs from the first sighting. An
    // orphan is therefore signalled only after staying unclaimed across passes for at least
    // orphan_grace.
    auto [it, inserted] = table.try_emplace(pid, OrphanEntry{vm_id, now});
    (void)inserted;
    if (now - it->second.first_seen < options_.orphan_grace) continue;
    auto sock = api_socket(vm_id);
    if (!sock) continue;
    kovra::tracing::warn(kTarget, "Reaping orphaned cloud-hypervisor process", {{"vm_id", vm_id}, {"pid", pid}});
    // Checked again right before the signal, with the process pinned: a pid that was recycled
    // since the scan is never signalled.
    auto sent = signal_verified(pid, *sock, SIGKILL);
    // The entry stays in the table, so an orphan that survives is tried again in the next pass
    // without a new grace period.
    if (sent.outcome == SignalOutcome::Failed) {
      kovra::tracing::warn(kTarget, "Failed to reap orphan",
                           {{"vm_id", vm_id}, {"pid", pid}, {"error", sent.error.message()}});
    }
  }
}

}  // namespace kovra::vmm
