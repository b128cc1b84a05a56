#include "kovra/node_agent/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kovra/base/pidfd.h"
#include "kovra/node_agent/journald/child.h"

namespace kovra::node_agent {
namespace {

// Appends `data` to `tail`, keeping only its last `keep` bytes.
void keep_tail(std::string& tail, const char* data, size_t n, size_t keep) {
  tail.append(data, n);
  if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

// Waits for the child's end, its time limit or a stop (the last two kill it), reading
// standard error meanwhile when it is collected: until the pipe ends or the child exits
// (then whatever is left in the pipe is drained, so a process the child left behind with
// the pipe open cannot hold the wait).
void await_end(PipedChild& child, const CommandOptions& options, std::stop_token stop, CommandOutcome& outcome) {
  using Clock = std::chrono::steady_clock;
  const int err = child.stderr_fd();
  UniqueFd pidfd = open_pidfd(child.pid());
  auto kill_child = [&] {
    if (pidfd.get() >= 0) {
      pidfd_send_signal(pidfd.get(), SIGKILL);
    } else {
      ::kill(child.pid(), SIGKILL);  // not reaped before our own wait: the pid is still the child's
    }
  };
  std::stop_callback on_stop(stop, kill_child);
  const std::optional<Clock::time_point> deadline =
      options.time_limit ? std::optional(Clock::now() + *options.time_limit) : std::nullopt;
  char buf[16384];
  auto read_some = [&]() -> ssize_t {
    ssize_t n = ::read(err, buf, sizeof buf);
    if (n > 0) keep_tail(outcome.err_tail, buf, static_cast<size_t>(n), options.keep_err_bytes);
    return n;
  };
  bool err_open = err >= 0;
  bool exited = false;
  while (!exited) {
    pollfd fds[2];
    nfds_t count = 0;
    int err_slot = -1, pid_slot = -1;
    if (err_open) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err, POLLIN, 0};
    }
    if (pidfd.get() >= 0) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    if (count == 0) break;  // no pidfd and nothing to read: the plain wait below
    int timeout_ms = 200;   // without a pidfd, look at the deadline and stop now and then
    if (pidfd.get() >= 0) {
      timeout_ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      }
    }
    int r = ::poll(fds, count, timeout_ms);
    if (r < 0 && errno != EINTR) break;
    if (deadline && Clock::now() >= *deadline && !outcome.timed_out) {
      outcome.timed_out = true;
      kill_child();
    }
    if (r <= 0) {
      if (pidfd.get() < 0 && stop.stop_requested()) break;
      continue;
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) {
      ssize_t n = read_some();
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) err_open = false;
      continue;
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
  }
  if (err_open && exited) {
    ::fcntl(err, F_SETFL, ::fcntl(err, F_GETFL) | O_NONBLOCK);
    for (;;) {
      ssize_t n = read_some();
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }
  outcome.wait_status = child.wait(stop);
}

}  // namespace

bool CommandOutcome::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<CommandOutcome, std::string> run_command(const std::vector<std::string>& argv,
                                                       const CommandOptions& options, std::stop_token stop) {
  using Io = SpawnOptions::Io;
  SpawnOptions spawn;
  spawn.in = Io::Null;
  spawn.out = options.inherit_stdout ? Io::Inherit : Io::Null;
  spawn.err = options.collect_stderr ? Io::Pipe : Io::Inherit;
  spawn.env = options.env;
  auto child = PipedChild::spawn(argv, spawn);
  if (!child) return std::unexpected(child.error());
  CommandOutcome outcome;
  await_end(*child, options, stop, outcome);
  return outcome;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string text = fmt::format("signal: {}", sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", wait_status);
}

}  // namespace kovra::node_agent
