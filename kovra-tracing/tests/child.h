// Runs a function in a forked child whose stdout is captured (and whose stderr is a pipe, or a
// pseudo-terminal when asked), so each test gets a fresh process-wide subscriber.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace kovra::tracing::testing {

struct ChildResult {
  std::vector<std::string> lines;
  int status = -1;
};

inline ChildResult run_child(const std::function<void()>& body, bool stderr_is_tty = false) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (stderr_is_tty) {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      ::grantpt(master);
      ::unlockpt(master);
      int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      ::dup2(slave, STDERR_FILENO);
    } else {
      int err[2];
      if (::pipe(err) != 0) ::_exit(3);
      ::dup2(err[1], STDERR_FILENO);
    }
    ::close(out[0]);
    body();
    ::fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    r.lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return r;
}

}  // namespace kovra::tracing::testing
