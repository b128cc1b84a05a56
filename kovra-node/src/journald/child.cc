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
  int in_fd;   // -1: keep the parent's
  int out_fd;  // -1: keep the parent's
  int err_fd;  // -1: keep the parent's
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
  if ((plan->in_fd >= 0 && ::dup2(plan->in_fd, STDIN_FILENO) < 0) ||
      (plan->out_fd >= 0 && ::dup2(plan->out_fd, STDOUT_FILENO) < 0) ||
      (plan->err_fd >= 0 && ::dup2(plan->err_fd, STDERR_FILENO) < 0)) {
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

std::expected<PipedChild, std::string> PipedChild::spawn(const std::vector<std::string>& argv,
                                                        const SpawnOptions& options) {
  using Io = SpawnOptions::Io;
  if (argv.empty()) return std::unexpected("no program to start");
  auto path = resolve(argv[0]);
  if (!path) return std::unexpected(fmt::format("cannot start {}: not found on the search path", argv[0]));
  auto failed = [&](const char* what) {
    return std::unexpected(fmt::format("cannot start {}: {}: {}", argv[0], what, std::strerror(errno)));
  };

  UniqueFd null_fd;
  if (options.in == Io::Null || options.out == Io::Null || options.err == Io::Null) {
    null_fd = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0) return failed("/dev/null");
  }
  // One stream: the child's end (-1 to inherit) and, for a pipe, the parent's end.
  struct Stream {
    UniqueFd parent, child;
  };
  auto stream = [&](Io io, Stream& s) -> bool {
    if (io != Io::Pipe) return true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    s.parent = UniqueFd(p[0]);
    s.child = UniqueFd(p[1]);
    return true;
  };
  Stream out, err;
  if (!stream(options.out, out) || !stream(options.err, err)) return failed("pipe");
  auto child_end = [&](Io io, const Stream& s) { return io == Io::Pipe ? s.child.get() : io == Io::Null ? null_fd.get() : -1; };

  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  std::vector<std::string> env = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  ExecPlan plan{path->c_str(),
                ptrs.data(),
                options.env ? env_ptrs.data() : environ,
                options.in == Io::Null ? null_fd.get() : -1,
                child_end(options.out, out),
                child_end(options.err, err),
                0};
  pid_t pid = vfork_exec(&plan);
  if (pid < 0) return std::unexpected(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
  if (plan.failure != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(fmt::format("cannot start {}: {}", *path, std::strerror(plan.failure)));
  }
  return PipedChild(pid, std::move(out.parent), std::move(err.parent));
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
