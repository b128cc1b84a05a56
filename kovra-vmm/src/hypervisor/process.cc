/*
 * Starts child programs through spawn_raw and checks by /proc whether a pid is still a given VM's
 * hypervisor. ChildProcess keeps one long-lived child: try_wait reaps it and stores the status
 * under the object's mutex, and wait_until and kill build on that stored status. The run_collect
 * functions serve short programs instead, draining both output pipes in one poll loop and reaping
 * a run after its pipes close. For a process known just by its pid, signal_verified compares the
 * command line with the API socket before it signals.
 */
#include "kovra/vmm/hypervisor/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "kovra/base/fs.h"
#include "kovra/base/pidfd.h"

extern char** environ;

namespace kovra::vmm {
namespace {

// Reads errno, so it must be called before another call can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Spawns with the given descriptors as stdout/stderr; the child keeps the daemon's process
// group, working directory and environment, with default signal dispositions and no blocked
// signals.
std::expected<pid_t, std::error_code> spawn_raw(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<char*> args;
  // The pointers reach into the strings of argv, which must stay unchanged until the spawn
  // returns. The cast is needed because posix_spawnp takes char* without writing to the text.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // A negative descriptor adds no action, so the child then inherits the daemon's own stream.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but leaves ignored ones ignored, so SIGPIPE has to be
  // named here to be sure the child gets its default action.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so last_error() would report
  // the wrong thing here.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

}  // namespace

// ---------------------------------------------------------------- ChildProcess

std::expected<std::shared_ptr<ChildProcess>, std::error_code> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                                                  Stdio stdio) {
  auto pid = spawn_raw(argv, stdio.stdout_fd, stdio.stderr_fd);
  if (!pid) return std::unexpected(pid.error());
  return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, open_pidfd(*pid)));
}

// Has three results: an error if waitpid fails, an empty optional while the child runs, and the
// raw wait status once it has ended. The status is kept because a child can be reaped just once;
// later calls answer from status_ and never pass the old pid to waitpid again.
std::expected<std::optional<int>, std::error_code> ChildProcess::try_wait() {
  std::lock_guard l(mu_);
  if (status_) return status_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

// Returns true once the child is reaped and false at the deadline. The child is checked before the
// clock, so a deadline already past still gets one look. The mutex is held just inside try_wait,
// which lets another thread call kill() during the wait.
std::expected<bool, std::error_code> ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto done = try_wait();
    if (!done) return std::unexpected(done.error());
    // This tests whether a status is present, not its value: an exit status of 0 also counts as
    // ended.
    if (*done) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Waits run in slices of at most 50 ms, so a reap by another thread is noticed soon. Rounding
    // up avoids a busy loop near the deadline: 0.3 ms left becomes 1 ms, not 0.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50));
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    // A pidfd turns readable when the process exits, which ends the poll early. Without one, the
    // loop looks again after at most 10 ms.
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

std::expected<void, std::error_code> ChildProcess::kill() {
  // The lock keeps try_wait from reaping the child between the status check and the signal, after
  // which the pid could belong to another process.
  std::lock_guard l(mu_);
  if (status_) return {};
  // Not yet reaped, so the pid still names this process (at worst a zombie).
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(last_error());
  return {};
}

// ---------------------------------------------------------------- run_collect

bool RunOutput::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

// One program of a batch: its pipes until they close, then its exit.
struct Run {
  pid_t pid = -1;
  UniqueFd out, err;
  RunOutput result;
  bool reaped = false;
  std::optional<std::error_code> failure;
  // A run that failed to start is done as well, although it has no pid.
  bool done() const { return failure || reaped; }
};

// Both pipes are close-on-exec, so programs started alongside do not inherit them; the dup2 in the
// child makes the copies that survive exec. The write ends close here on return, without which the
// reads would never see end of file. On failure the run is left untouched.
std::optional<std::error_code> start_run(const std::vector<std::string>& argv, Run& run) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return last_error();
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return last_error();
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  auto pid = spawn_raw(argv, out_w.get(), err_w.get());
  if (!pid) return pid.error();
  run.pid = *pid;
  run.out = std::move(out_r);
  run.err = std::move(err_r);
  return std::nullopt;
}

// Reaps the run's process without waiting; true once it is reaped.
bool try_reap(Run& run) {
  int status = 0;
  pid_t r = ::waitpid(run.pid, &status, WNOHANG);
  if (r == run.pid) {
    run.result.status = status;
    run.reaped = true;
  } else if (r < 0 && errno != EINTR) {
    run.failure = last_error();
  }
  return run.done();
}

// Blocks until the killed process is reaped, so no zombie stays behind. The run then reports
// timed_out, and output gathered so far is not returned.
void kill_run(Run& run) {
  ::kill(run.pid, SIGKILL);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.failure = std::make_error_code(std::errc::timed_out);
}

}  // namespace

// Results come back in the order of argvs, one for each, whatever order the programs finish in. An
// empty batch returns at once.
std::vector<std::expected<RunOutput, std::error_code>> run_collect_all(
    const std::vector<std::vector<std::string>>& argvs, std::chrono::steady_clock::time_point deadline,
    size_t parallel) {
  std::vector<Run> runs(argvs.size());
  size_t next = 0, active = 0;
  // With 0 no program would ever start, and the loop would spin on until the deadline.
  parallel = std::max<size_t>(parallel, 1);
  for (;;) {
    // A failed start takes no slot. With parallel at 2 and three programs of which the first
    // cannot start, the other two both run at once.
    while (next < runs.size() && active < parallel) {
      if (auto err = start_run(argvs[next], runs[next])) {
        runs[next].failure = *err;
      } else {
        ++active;
      }
      ++next;
    }
    if (active == 0 && next == runs.size()) break;
    const auto now = std::chrono::steady_clock::now();
    // At the deadline, started runs are killed and those still queued are marked timed_out as
    // well; finished ones keep their results.
    if (now >= deadline) {
      for (auto& run : runs) {
        if (run.pid > 0 && !run.done()) kill_run(run);
        if (run.pid <= 0 && !run.done()) run.failure = std::make_error_code(std::errc::timed_out);
      }
      break;
    }
    std::vector<pollfd> fds;
    // Entry i belongs to fds[i], so both lists must grow together.
    std::vector<std::pair<Run*, std::string*>> sinks;
    for (auto& run : runs) {
      if (run.pid <= 0 || run.done()) continue;
      if (run.out) {
        fds.push_back({run.out.get(), POLLIN, 0});
        sinks.emplace_back(&run, &run.result.out);
      }
      if (run.err) {
        fds.push_back({run.err.get(), POLLIN, 0});
        sinks.emplace_back(&run, &run.result.err);
      }
    }
    // Runs whose pipes are closed are waited for in short steps (the program may linger).
    const bool lingering = std::any_of(runs.begin(), runs.end(), [](const Run& r) {
      return r.pid > 0 && !r.done() && !r.out && !r.err;
    });
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Process exit does not wake this poll, hence the short step once pipes are closed. With 30 s
    // left it waits 1000 ms, or 5 ms if a run lingers.
    int wait_ms = static_cast<int>(std::min<long long>(left, lingering ? 5 : 1000));
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      for (auto& run : runs) {
        if (run.pid > 0 && !run.done()) kill_run(run);
      }
      break;
    }
    char buf[4096];
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [run, sink] = sinks[i];
      // One read per ready pipe and pass cannot block after poll has reported it; what remains is
      // picked up on the next pass.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (sink == &run->result.out ? run->out : run->err).reset();
      }
    }
    for (auto& run : runs) {
      if (run.pid > 0 && !run.done() && !run.out && !run.err && try_reap(run)) --active;
    }
  }
  std::vector<std::expected<RunOutput, std::error_code>> results;
  results.reserve(runs.size());
  for (auto& run : runs) {
    if (run.failure) {
      results.emplace_back(std::unexpected(*run.failure));
    } else {
      results.emplace_back(std::move(run.result));
    }
  }
  return results;
}

std::expected<RunOutput, std::error_code> run_collect(const std::vector<std::string>& argv,
                                                      std::optional<std::chrono::milliseconds> limit) {
  // Without a limit the deadline is the clock's maximum, so the wait is unbounded.
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  return std::move(run_collect_all({argv}, deadline).front());
}

// ---------------------------------------------------------------- /proc checks

std::vector<std::string> read_cmdline(uint32_t pid) {
  auto content = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  if (!content || content->empty()) return args;
  size_t start = 0;
  while (start < content->size()) {
    size_t end = content->find('\0', start);
    if (end == std::string::npos) end = content->size();
    args.push_back(content->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The program's base name needs just the prefix, so "/usr/bin/cloud-hypervisor-x" passes. The
// first "--api-socket" decides, and its value must equal "path=" plus the socket path as text,
// with no normalising.
bool cmdline_is_hypervisor_for(const std::vector<std::string>& args, const std::filesystem::path& api_socket) {
  if (args.empty()) return false;
  const std::string& prog = args.front();
  size_t slash = prog.rfind('/');
  std::string_view base = slash == std::string::npos ? std::string_view(prog) : std::string_view(prog).substr(slash + 1);
  if (!base.starts_with("cloud-hypervisor")) return false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--api-socket") {
      return i + 1 < args.size() && args[i + 1] == "path=" + api_socket.string();
    }
  }
  return false;
}

// Signal 0 tests for existence without sending anything. A zombie still counts as alive here,
// while a process the daemon may not signal does not.
bool pid_alive(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool verified_alive(uint32_t pid, const std::filesystem::path& api_socket) {
  return pid_alive(pid) && cmdline_is_hypervisor_for(read_cmdline(pid), api_socket);
}

SignalResult signal_verified(uint32_t pid, const std::filesystem::path& api_socket, int sig) {
  // Pid 0 and ids that wrap to negative values would address process groups.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return {SignalOutcome::Gone, {}};
  // Opened before the command line is read, so the descriptor stays tied to one process: if the
  // pid is reused after the check, the signal cannot reach the newcomer.
  UniqueFd pidfd = open_pidfd(static_cast<pid_t>(pid));
  if (!pidfd.valid() && errno == ESRCH) return {SignalOutcome::Gone, {}};
  if (!cmdline_is_hypervisor_for(read_cmdline(pid), api_socket)) {
    return {pid_alive(pid) ? SignalOutcome::Unverified : SignalOutcome::Gone, {}};
  }
  // Where no pidfd could be had, the signal goes by pid.
  int rc = pidfd.valid() ? pidfd_send_signal(pidfd.get(), sig) : ::kill(static_cast<pid_t>(pid), sig);
  if (rc == 0) return {SignalOutcome::Sent, {}};
  // The process ended between the check and the signal.
  if (errno == ESRCH) return {SignalOutcome::Gone, {}};
  return {SignalOutcome::Failed, last_error()};
}

}  // namespace kovra::vmm
