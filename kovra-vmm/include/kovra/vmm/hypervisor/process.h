// Child processes and process ids: spawning by argument vector (never through a shell), waiting
// with a deadline, and signalling a recorded process id only after /proc shows it is the
// hypervisor of the expected VM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kovra/base/unique_fd.h"

namespace kovra::vmm {

// A process this daemon spawned. Dropping the handle neither kills nor reaps the process.
class ChildProcess {
 public:
  struct Stdio {
    int stdout_fd = -1;  // -1 inherits the daemon's
    int stderr_fd = -1;
  };
  // Spawns argv[0] (looked up on the search path when it holds no "/") with argv.
  static std::expected<std::shared_ptr<ChildProcess>, std::error_code> spawn(const std::vector<std::string>& argv,
                                                                             Stdio stdio);

  pid_t pid() const { return pid_; }

  // The exit status (a wait status) once the process has exited, nothing while it runs.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Waits until the process exits (true) or the deadline passes (false).
  std::expected<bool, std::error_code> wait_until(std::chrono::steady_clock::time_point deadline);
  // SIGKILL; a process already reaped counts as killed.
  std::expected<void, std::error_code> kill();

 private:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  const pid_t pid_;
  const UniqueFd pidfd_;  // for waiting without polling; may be invalid on old kernels
  std::mutex mu_;
  std::optional<int> status_;
};

// Runs a program to completion, collecting its standard output and standard error.
struct RunOutput {
  int status = 0;  // wait status
  std::string out;
  std::string err;
  bool success() const;
};
// With a `limit`, a program still running when it passes is killed and the run fails with
// std::errc::timed_out.
std::expected<RunOutput, std::error_code> run_collect(const std::vector<std::string>& argv,
                                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);
// Runs the programs side by side, at most `parallel` at once, on the calling thread. Every
// program still running at `deadline` (or not yet started by then) is killed and its run fails
// with std::errc::timed_out, so the whole batch ends by the deadline however many there are.
std::vector<std::expected<RunOutput, std::error_code>> run_collect_all(
    const std::vector<std::vector<std::string>>& argvs, std::chrono::steady_clock::time_point deadline,
    size_t parallel = 16);

// The arguments of a running process from /proc/<pid>/cmdline (empty when unreadable).
std::vector<std::string> read_cmdline(uint32_t pid);

// True when the command line is a cloud-hypervisor whose "--api-socket" value is exactly
// "path=" followed by `api_socket`.
bool cmdline_is_hypervisor_for(const std::vector<std::string>& args, const std::filesystem::path& api_socket);

// Signal 0 succeeds.
bool pid_alive(uint32_t pid);

enum class SignalOutcome {
  Sent,        // the verified process was signalled
  Gone,        // no such process (or it exited while being checked)
  Unverified,  // a live process that is not this VM's hypervisor: left alone
  Failed,      // the verified process could not be signalled (see `error`)
};
struct SignalResult {
  SignalOutcome outcome;
  std::error_code error;
};
// Sends `sig` to `pid` only when /proc shows it is the hypervisor serving `api_socket`. A pidfd
// pins the process between the check and the signal, so a recycled pid is never signalled.
SignalResult signal_verified(uint32_t pid, const std::filesystem::path& api_socket, int sig);

// Whether the verified hypervisor of `api_socket` is still alive under `pid`.
bool verified_alive(uint32_t pid, const std::filesystem::path& api_socket);

}  // namespace kovra::vmm
