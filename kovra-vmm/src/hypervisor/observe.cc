// What the hypervisors show of themselves: their lifecycle events file, and their processes in
// /proc, recognised by the API socket on their command line.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"
#include "kovra/vmm/common/utf8.h"
#include "kovra/vmm/hypervisor/hypervisor.h"

namespace kovra::vmm {
namespace {

std::optional<uint32_t> parse_pid(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Length of the JSON value at the start of `text` (which starts with no white space): up to the
// bracket that closes the outermost object or array, the quote that ends a string, or the end of
// a bare scalar. Only the extent is found here; the parser judges the value.
size_t json_value_extent(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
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
  return text.size();
}

}  // namespace

// ---------------------------------------------------------------- events file

bool event_log_indicates_shutdown(std::string_view content) {
  bool shut_down = false;
  size_t pos = 0;
  for (;;) {
    size_t start = content.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    std::string_view rest = content.substr(start);
    const size_t end = json_value_extent(rest);
    auto value = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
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
    pos = start + end;
  }
  return shut_down;
}

bool Hypervisor::guest_shut_down(std::string_view vm_id) const {
  auto path = events_path(vm_id);
  if (!path) return false;
  auto content = read_file(*path);
  if (!content) return false;
  return event_log_indicates_shutdown(*content);
}

// ---------------------------------------------------------------- /proc scan

std::vector<std::pair<uint32_t, std::string>> scan_hypervisor_processes(const std::filesystem::path& root,
                                                                        const std::filesystem::path& proc_root) {
  std::vector<std::pair<uint32_t, std::string>> found;
  UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return found;
  DIR* dir = ::fdopendir(::dup(proc.get()));
  if (dir == nullptr) return found;
  const std::string root_text = root.lexically_normal().string();
  constexpr std::string_view kProgram = "cloud-hypervisor";
  std::string content;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_pid(e->d_name);
    if (!pid) continue;
    // Most processes are told apart by the start of their first argument: one open and one read.
    char path[32];
    char* tail = std::to_chars(path, path + 16, *pid).ptr;
    std::memcpy(tail, "/cmdline", sizeof "/cmdline");
    UniqueFd fd(::openat(proc.get(), path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    char head[4096];
    ssize_t n = ::read(fd.get(), head, sizeof head);
    if (n <= 0) continue;
    std::string_view first(head, static_cast<size_t>(n));
    first = first.substr(0, first.find('\0'));
    if (size_t slash = first.rfind('/'); slash != std::string_view::npos) first.remove_prefix(slash + 1);
    // A first argument longer than the head read cannot be judged by it: read on.
    if (!first.starts_with(kProgram) && !(static_cast<size_t>(n) == sizeof head && first.size() + 1 >= sizeof head)) {
      continue;
    }
    content.assign(head, static_cast<size_t>(n));
    for (;;) {
      n = ::read(fd.get(), head, sizeof head);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(head, static_cast<size_t>(n));
    }
    std::vector<std::string> args;
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\0', start);
      if (end == std::string::npos) end = content.size();
      args.push_back(utf8_lossy(std::string_view(content).substr(start, end - start)));
      start = end + 1;
    }
    if (args.empty()) continue;
    std::string_view prog = args.front();
    if (size_t slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    if (!prog.starts_with(kProgram)) continue;
    auto it = std::find(args.begin() + 1, args.end(), "--api-socket");
    if (it == args.end() || it + 1 == args.end() || !(it + 1)->starts_with("path=")) continue;
    std::filesystem::path sock = std::filesystem::path((it + 1)->substr(5));
    // Exactly <root>/<vm id>/api.sock, compared component by component.
    auto rel = sock.lexically_relative(root);
    if (rel.empty() || sock.string().rfind(root_text, 0) != 0) continue;
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() != 2 || parts[1] != "api.sock" || parts[0] == ".." || parts[0] == "." || parts[0].empty()) continue;
    if (!valid_utf8(parts[0])) continue;
    found.emplace_back(*pid, parts[0]);
  }
  ::closedir(dir);
  return found;
}

}  // namespace kovra::vmm
