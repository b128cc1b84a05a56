// Child processes of the soak and what /proc says about processes.
//
// Every child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a soak
// that dies leaves no storage node or writer behind; children are started from the campaign's
// main thread only. A child inherits no descriptor of the soak but the ones it is given.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::testing::soak {

struct SpawnOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's own
  std::filesystem::path log;                             // standard output and error (appended)
  int stdin_fd = -1;                                     // else /dev/null
  int stdout_fd = -1;                                    // else the log
};

// Starts `exe` with `args`; the process id, or -1 when fork failed.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args, const SpawnOptions& options);

// Sends `sig` and, for a signal that ends the process, waits for it.
void end_process(pid_t pid, int sig = SIGKILL);
// True when the child has ended (reaped here).
bool reap_if_ended(pid_t pid);

// Open descriptors of a process (entries of /proc/<pid>/fd), or -1 when it cannot be read.
int fd_count(pid_t pid);
// Processes whose command line contains `needle` (the soak's run directory names its children),
// from the process table under `proc`. A process that ends while it is being looked at, or whose
// command line cannot be read, is left out.
std::vector<pid_t> processes_with(const std::string& needle, const std::filesystem::path& proc = "/proc");

// The last `lines` lines of a text file.
std::string tail(const std::filesystem::path& file, size_t lines);

}  // namespace kovra::testing::soak
