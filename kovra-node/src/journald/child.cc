#include "kovra/node_agent/journald/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kovra/base/pidfd.h"

extern char** environ;

namespace kovra::node_agent {
namespace {

// The path to execute: `name` itself when it holds a "/", else the first executable
// file of that name on the search path.
std::optional<std::string> resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child needs, prepared before the fork: between vfork and exec the
// child may only make system calls.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  int failure;  // set by the child when it cannot exec
};

// The child shares the parent's memory until it execs, and the parent thread waits
// until then; kept out of line so no caller's locals are involved.
[[gnu::noinline]] pid_t vfork_exec(ExecPlan* plan) {
  pid_t pid = ::vfork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the starting thread's end kills the child
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  if (::dup2(plan->out_fd, STDOUT_FILENO) < 0 || ::dup2(plan->err_fd, STDERR_FILENO) < 0) {
    plan->failure = errno;
    ::_exit(127);
  }
  ::execve(plan->path, plan->argv, plan->envp);
  plan->failure = errno;
  ::_exit(127);
}

// SIGKILL through the pidfd when there is one, so a reaped and reused pid is never hit.
void send_kill(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pidfd_send_signal(pidfd, SIGKILL);
    return;
  }
  ::kill(pid, SIGKILL);
}

}  // namespace

std::expected<PipedChild, std::string> PipedChild::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program to start");
  auto path = resolve(argv[0]);
  if (!path) return std::unexpected(fmt::format("cannot start {}: not found on the search path", argv[0]));

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot start {}: pipe: {}", argv[0], std::strerror(errno)));
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot start {}: pipe: {}", argv[0], std::strerror(errno)));
  UniqueFd err_r(err[0]), err_w(err[1]);

  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  ExecPlan plan{path->c_str(), ptrs.data(), environ, out_w.get(), err_w.get(), 0};
  pid_t pid = vfork_exec(&plan);
  if (pid < 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
  if (plan.failure != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("cannot start {}: {}", *path, std::strerror(plan.failure)));
  }
  return PipedChild(pid, std::move(out_r), std::move(err_r));
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_(std::move(other.out_)), err_(std::move(other.err_)),
      status_(other.status_) {}

PipedChild::~PipedChild() { kill(); }

int PipedChild::wait(std::stop_token stop) {
  if (pid_ < 0) return status_.value_or(0);
  UniqueFd pidfd = open_pidfd(pid_);  // before the reap, so the pid cannot be reused meanwhile
  struct Kill {
    pid_t pid;
    int pidfd;
    void operator()() const noexcept { send_kill(pid, pidfd); }
  };
  std::stop_callback on_stop(stop, Kill{pid_, pidfd.get()});
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  pid_ = -1;
  status_ = status;
  return status;
}

void PipedChild::kill() {
  if (pid_ < 0) return;
  UniqueFd pidfd = open_pidfd(pid_);
  send_kill(pid_, pidfd.get());
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  pid_ = -1;
  status_ = status;
}

}  // namespace kovra::node_agent
