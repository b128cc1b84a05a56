// Host programs run to their end: systemctl for the hosted control plane and the
// system update unit, nixos-rebuild and the reboot of the one-shot system update.
//
// A command runs with its standard input on the null device, is waited for until it
// ends, its time limit passes or stop is requested (both kill it), and is always reaped. Its standard error can be
// collected: only the last `keep_err_bytes` are held, so a chatty program cannot grow
// the node's memory. Reading ends when the program exits, even if a process it left
// behind still holds its standard error open.
//
// Threading: runs on the calling thread; the child is tied to that thread (see
// PipedChild).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kovra::node_agent {

struct CommandOptions {
  // The whole environment of the program ("NAME=value"); the parent's when unset.
  std::optional<std::vector<std::string>> env;
  // Standard output: discarded when false, else shared with this process.
  bool inherit_stdout = true;
  // Standard error: collected when true, else shared with this process.
  bool collect_stderr = false;
  size_t keep_err_bytes = 64 * 1024;
  // How long the program may run before it is killed; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct CommandOutcome {
  int wait_status = 0;  // as waitpid reports it
  std::string err_tail;  // the end of standard error, when collected
  bool timed_out = false;  // killed when its time limit passed
  bool success() const;
};

// Runs argv (argv[0] found on the search path unless it holds a "/") to its end. Fails
// only when the program cannot be started, with the reason.
std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& argv,
                                                       const CommandOptions& options, std::stop_token stop = {});

// How a program ended: "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)"
// when it dumped core.
std::string describe_wait_status(int wait_status);

}  // namespace kovra::node_agent
