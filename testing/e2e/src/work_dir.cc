/*
 * Decides whether a run may use a directory, and clears away what a dead run left there. Both
 * claim_work_dir() and new_work_dir() read the marker file and compare its process id and start
 * time with /proc. For a dead run they first call clean_up_after(), which kills leftover processes
 * and then detaches mounts, and only then delete files. The marker is the one state shared between
 * runs: mark_running() writes it when a directory is taken, and mark_finished() must follow when
 * the run is done, or the next run treats it as unfinished.
 */
#include "work_dir.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "processes.h"

namespace kovra::e2e {
namespace {

// The defaults stand for a run that has finished; pid and start are read only from a "running"
// marker.
struct Marker {
  bool running = false;
  pid_t pid = 0;
  std::string start;
};

// The start time of a process (field 22 of its stat), empty when it is gone.
std::string start_time(pid_t pid) {
  std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // The first word after the name is field 3, the state, so the twentieth word is field 22.
  for (int i = 0; i < 20 && rest >> field; ++i) {
  }
  return field;
}

std::optional<Marker> read_marker(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / kWorkDirMarker, ec)) return std::nullopt;
  std::istringstream in(slurp(dir / kWorkDirMarker));
  std::string state;
  Marker m;
  in >> state;
  // Another first word, or an empty file, still yields a marker that is not running, so the
  // directory counts as one a run made and may be emptied.
  if (state == "running") {
    m.running = true;
    in >> m.pid >> m.start;
  }
  return m;
}

void write_marker(const fs::path& dir, const std::string& text) {
  std::ofstream(dir / kWorkDirMarker, std::ios::trunc) << text << "\n";
}

void mark_running(const fs::path& dir) {
  write_marker(dir, fmt::format("running {} {}", ::getpid(), start_time(::getpid())));
}

// The run named by a "running" marker still runs (the same process: its start time matches).
bool alive(const Marker& m) { return m.pid > 0 && !m.start.empty() && start_time(m.pid) == m.start; }

// Removes everything in `dir` but the entries named in `keep`.
void empty_dir(const fs::path& dir, const std::set<std::string>& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!keep.contains(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
  }
}

// A mount point as /proc/self/mounts writes it (blanks and the like as octal escapes).
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits follow the backslash: "a\040b" becomes "a b", as octal 040 is 32, a
    // blank. The index skips the digits, and the loop steps past the backslash.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The added slash keeps siblings apart: "/tmp/ab" is not below "/tmp/a".
bool below(const std::string& path, const std::string& dir) { return path == dir || path.starts_with(dir + "/"); }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// What the cleanup of a dead run's directory said, as one sentence.
std::string dead_run_note(const fs::path& dir, const Marker& m, const std::vector<std::string>& done) {
  return fmt::format("{} was left by a run that did not finish (pid {}): {}", dir.string(), m.pid,
                     done.empty() ? std::string("removed its scratch") : joined(done, "; ") + "; removed its scratch");
}

}  // namespace

std::vector<std::string> clean_up_after(const fs::path& dir) {
  std::vector<std::string> notes;
  const std::string d = dir.lexically_normal().string();
  const std::string needle = d + "/";
  std::vector<pid_t> ended;
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    const std::string cmdline = slurp(entry.path() / "cmdline");
    if (cmdline.empty()) continue;  // gone, or a zombie
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const std::string base = fs::path(argv0).filename().string();
    // The program must match here and also name the directory below; either test alone would hit
    // unrelated processes, such as the guests of another run or an editor with a file open in the
    // directory.
    const bool ours = base.starts_with("kovra") || base.starts_with("qemu-system") ||
                      cmdline.find("moto_server") != std::string::npos;
    if (!ours) continue;
    const bool names_dir = cmdline.find(needle) != std::string::npos ||
                           slurp(entry.path() / "environ").find(needle) != std::string::npos;
    if (!names_dir) continue;
    if (::kill(pid, SIGKILL) == 0) {
      ended.push_back(pid);
      // A base name that starts with "python" got this far only through the moto_server test, so
      // the note names the server and not its interpreter.
      names.insert(base.starts_with("python") ? std::string("moto_server") : base);
    }
  }
  // They are not our children: wait until they are gone from the process table (or zombies).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The five seconds are shared by the whole list, not granted to each process. Waiting here keeps
  // the killed processes from still using the directory while it is unmounted and emptied.
  for (pid_t pid : ended) {
    while (std::chrono::steady_clock::now() < deadline && !slurp(fmt::format("/proc/{}/cmdline", pid)).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!ended.empty()) {
    notes.push_back(fmt::format("ended {} it left ({})", processes(ended.size()),
                                joined(std::vector<std::string>(names.begin(), names.end()), ", ")));
  }

  std::vector<std::string> points;
  std::istringstream mounts(slurp("/proc/self/mounts"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string dev, point;
    fields >> dev >> point;
    point = unescape(point);
    if (below(point, d)) points.push_back(point);
  }
  // Deepest first.
  std::sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A nested mount has a longer path than the one it sits in, so "/w/tmp/mnt" goes before
  // "/w/tmp". This has to happen before the caller empties the directory, since remove_all would
  // otherwise descend into the mounted file system and delete its contents.
  for (const auto& p : points) {
    if (::umount2(p.c_str(), MNT_DETACH) == 0) notes.push_back("unmounted " + p);
  }
  return notes;
}

std::expected<std::vector<std::string>, std::string> claim_work_dir(const fs::path& given) {
  const fs::path dir = fs::absolute(given).lexically_normal();
  std::error_code ec;
  std::vector<std::string> notes;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("cannot make the work directory {}: {}", dir.string(), ec.message()));
    mark_running(dir);
    return notes;
  }
  if (!fs::is_directory(dir, ec)) return std::unexpected(fmt::format("--work-dir {} is not a directory", dir.string()));
  auto marker = read_marker(dir);
  if (!marker) {
    if (!fs::is_empty(dir, ec)) {
      return std::unexpected(fmt::format(
          "--work-dir {} holds files that no earlier run of kovra-e2e made (it has no {} marker), and a run empties "
          "its work directory: give a new or empty directory. Nothing was touched.",
          dir.string(), kWorkDirMarker));
    }
  } else if (marker->running && alive(*marker)) {
    return std::unexpected(fmt::format("--work-dir {} is in use by a run that is still going (kovra-e2e, pid {})",
                                       dir.string(), marker->pid));
  } else if (marker->running) {
    notes.push_back(dead_run_note(dir, *marker, clean_up_after(dir)));
  }
  // The old marker stays until mark_running() overwrites it. If it went first and this run were
  // killed halfway, the next claim would find files without a marker and refuse the directory.
  empty_dir(dir, {kWorkDirMarker});
  mark_running(dir);
  return notes;
}

std::expected<fs::path, std::string> new_work_dir(const fs::path& base, std::vector<std::string>& notes) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    if (!entry.path().filename().string().starts_with("kovra-e2e-") || !entry.is_directory(ec)) continue;
    auto marker = read_marker(entry.path());
    // Skips directories without a marker, finished ones and those of live runs; only a dead run's
    // directory is cleaned.
    if (!marker || !marker->running || alive(*marker)) continue;
    auto done = clean_up_after(entry.path());
    empty_dir(entry.path(), {kWorkDirMarker, "logs"});
    // Without this the marker would still name the dead run, and each later run would clean up and
    // report it again.
    mark_finished(entry.path());
    notes.push_back(dead_run_note(entry.path(), *marker, done) + "; its logs stay");
  }
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  std::string tmpl = (base / "kovra-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return std::unexpected(fmt::format("cannot make a work directory in {}", base.string()));
  }
  mark_running(tmpl);
  return fs::path(tmpl);
}

// The file is rewritten, not removed, because its presence is what lets a later claim empty the
// directory.
void mark_finished(const fs::path& dir) { write_marker(dir, "finished"); }

}  // namespace kovra::e2e
