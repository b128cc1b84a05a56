// The processes the end-to-end driver starts: each in its own process group with its output in
// one log file, stopped by its id, and a final sweep that ends every descendant left over
// (the driver is their subreaper, so orphans of its children come back to it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kovra::e2e {

namespace fs = std::filesystem;

class Process {
 public:
  // Starts `argv` with this process's environment plus `env`; standard output and error are
  // appended to `log`. Throws std::runtime_error when fork fails.
  Process(std::string name, std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path log);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }
  // Whether it still runs (reaps it once it has ended).
  bool running();
  // Its exit description once ended ("exit 1", "signal 9"), empty while running.
  const std::string& ended() const { return ended_; }
  // Sends SIGKILL to the process alone and reaps it.
  void kill_now();
  // SIGTERM, up to `grace` to end, then SIGKILL to its whole process group; reaps it.
  void stop(std::chrono::milliseconds grace);
  // Starts the same command again (after it ended).
  void restart();
  // The whole log so far.
  std::string output() const;

 private:
  void spawn();
  void reap(int status);

  std::string name_;
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  fs::path log_;
  pid_t pid_ = -1;
  std::string ended_;
};

// Makes this process the subreaper of its descendants.
void become_subreaper();
// Process ids of every live descendant of this process.
std::vector<pid_t> descendants();
// Kills every descendant with SIGKILL and reaps those that are children; the ids it killed.
std::vector<pid_t> kill_descendants();

// The whole file, or nothing when it cannot be read (a /proc file of a process that ended
// meanwhile fails to read).
std::string slurp(const fs::path& path);
// The last `lines` lines of `text`.
std::string tail(const std::string& text, size_t lines);

// "1 process", "2 processes".
std::string processes(size_t n);

}  // namespace kovra::e2e
