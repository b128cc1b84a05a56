/*
 * Checks VM ids and names, turns a valid id into paths below the VM root, and keeps the tables of
 * console senders and child processes by VM id. The path helpers go through vm_dir, so an id is
 * checked before it becomes part of a path. Each table guards its map with its own mutex and hands
 * out copies or shared pointers, so callers work on an entry after the lock is released.
 */
#include "kovra/vmm/hypervisor/hypervisor.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"

namespace kovra::vmm {
namespace {
constexpr std::string_view kTarget = "kovra_vmm::hypervisor";
}

std::string_view describe(HypervisorErrorKind kind) {
  switch (kind) {
    case HypervisorErrorKind::InvalidArgument: return "invalid argument";
    case HypervisorErrorKind::Io: return "I/O error";
    case HypervisorErrorKind::Api: return "cloud-hypervisor API request failed";
    case HypervisorErrorKind::Launch: return "cloud-hypervisor failed to start";
    case HypervisorErrorKind::Process: return "process control failed";
  }
  return "hypervisor error";
}

// The id becomes a directory name, so '/' is refused by the character set, and "." and ".." by
// name, since they would point at the root itself or its parent. "a..b" is accepted.
Result<void, HypervisorErrorKind> validate_vm_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-')) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return fail(HypervisorErrorKind::InvalidArgument,
                "invalid VM id: use 1 to 128 characters of A-Z, a-z, 0-9, '_', '.' and '-', not \".\" or \"..\"");
  }
  return {};
}

// Works on raw UTF-8 bytes: c2 85 (U+0085) is refused, while c2 a9, a printable character, passes.
// An empty name passes too.
Result<void, HypervisorErrorKind> validate_vm_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Past the end the lookahead reads as 0, which lies in none of the ranges below, so a sequence
    // cut short at the end is never read out of bounds.
    const auto next = i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
    const auto third = i + 2 < name.size() ? static_cast<unsigned char>(name[i + 2]) : 0;
    const bool c0 = c < 0x20 || c == 0x7f;
    const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f;              // U+0080..U+009F
    const bool separator = c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9);  // U+2028, U+2029
    if (c0 || c1 || separator) {
      return fail(HypervisorErrorKind::InvalidArgument,
                  "invalid VM name: control characters and line breaks are not allowed");
    }
  }
  return {};
}

// ---------------------------------------------------------------- tables

void ConsoleInputs::insert(const std::string& vm_id, ConsoleSender sender) {
  ConsoleSender previous;
  {
    std::lock_guard l(mu_);
    auto& slot = senders_[vm_id];
    previous = std::move(slot);
    slot = std::move(sender);
  }
  // `previous` is dropped here, outside the lock.
}

std::optional<ConsoleSender> ConsoleInputs::find(const std::string& vm_id) const {
  std::lock_guard l(mu_);
  auto it = senders_.find(vm_id);
  if (it == senders_.end()) return std::nullopt;
  return it->second;
}

// A recorder may finish after a newer launch has put its own sender under the same id. Comparing
// channels keeps the late one from removing the newer entry.
void ConsoleInputs::remove_if_same(const std::string& vm_id, const ConsoleSender& own) {
  // Declared outside the locked block so that the erased sender is destroyed after mu_ is
  // released.
  ConsoleSender removed;
  {
    std::lock_guard l(mu_);
    auto it = senders_.find(vm_id);
    if (it == senders_.end() || !it->second.same_channel(own)) return;
    removed = std::move(it->second);
    senders_.erase(it);
  }
}

// Replaces any child already tracked under this id. end_processes also uses it to put back a child
// that it could not kill.
void ProcessTable::insert(const std::string& vm_id, std::shared_ptr<ChildProcess> child) {
  std::lock_guard l(mu_);
  children_[vm_id] = std::move(child);
}

// Moves the table's reference to the caller, or gives null when nothing is tracked. From here on a
// live child is untracked unless the caller inserts it again.
std::shared_ptr<ChildProcess> ProcessTable::remove(const std::string& vm_id) {
  std::lock_guard l(mu_);
  auto it = children_.find(vm_id);
  if (it == children_.end()) return nullptr;
  auto child = std::move(it->second);
  children_.erase(it);
  return child;
}

std::shared_ptr<ChildProcess> ProcessTable::find(const std::string& vm_id) const {
  std::lock_guard l(mu_);
  auto it = children_.find(vm_id);
  return it == children_.end() ? nullptr : it->second;
}

bool ProcessTable::contains(const std::string& vm_id) const {
  std::lock_guard l(mu_);
  return children_.contains(vm_id);
}

// Copies the entries under the lock, so a caller can go through them without holding mu_. The
// shared pointers keep each child object alive even if its entry is removed meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> ProcessTable::snapshot() const {
  std::lock_guard l(mu_);
  return {children_.begin(), children_.end()};
}

// ---------------------------------------------------------------- record and directory

Hypervisor::Hypervisor(std::filesystem::path data_dir, HypervisorOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {}

Hypervisor::~Hypervisor() { shutdown(); }

Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::vm_dir(std::string_view id) const {
  if (auto r = validate_vm_id(id); !r) return std::unexpected(r.error());
  return vm_root() / id;
}

Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::in_vm_dir(std::string_view id,
                                                                      std::string_view file) const {
  auto dir = vm_dir(id);
  if (!dir) return dir;
  return *dir / file;
}

Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::api_socket(std::string_view id) const {
  return in_vm_dir(id, "api.sock");
}

Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::events_path(std::string_view id) const {
  return in_vm_dir(id, "events.json");
}

Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::cloudinit_iso(std::string_view id) const {
  return in_vm_dir(id, "cloudinit.iso");
}

// An existing directory is accepted and its mode set again, so a relaunch under the same id also
// ends up with 0700.
Result<std::filesystem::path, HypervisorErrorKind> Hypervisor::prepare_vm_dir(std::string_view id) const {
  auto dir = vm_dir(id);
  if (!dir) return dir;
  kovra::tracing::debug(kTarget, "Creating VM directory", {{"vm_dir", dir->string()}});
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    return fail(HypervisorErrorKind::Io, fmt::format("cannot create VM directory {}: {}", dir->string(), ec.message()));
  }
  // VM directories hold the console log, user data and sockets: owner only.
  if (::chmod(dir->c_str(), 0700) != 0) {
    return fail(HypervisorErrorKind::Io, fmt::format("cannot restrict VM directory {}: {}", dir->string(),
                                                     errno_text(errno)));
  }
  return dir;
}

// Best effort: an invalid id or a failed removal is not reported to the caller.
void Hypervisor::remove_vm_dir(std::string_view id) const {
  auto dir = vm_dir(id);
  if (!dir) return;
  // Only ever a direct child of the VM root, by a validated name.
  if (dir->parent_path() != vm_root() || dir->filename() != id) return;
  std::error_code ec;
  // remove_all does not follow symbolic links, neither the entry itself nor any inside it.
  std::filesystem::remove_all(*dir, ec);
}

}  // namespace kovra::vmm
