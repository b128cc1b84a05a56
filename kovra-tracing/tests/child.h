// Runs a function in a forked child whose standard output and error are captured, each from a
// pipe or from a pseudo-terminal as asked, so each test gets a fresh process-wide subscriber.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace kovra::tracing::testing {

struct Streams {
  bool stdout_tty = false;
  bool stderr_tty = false;
};

struct ChildResult {
  std::vector<std::string> lines;  // standard output, line by line (a terminal's "\r" removed)
  std::string err;                 // standard error
  int status = -1;
};

namespace detail {

// The reading end and the child's end of one captured stream (a pipe's writing end or a
// terminal's slave side, opened before the fork so that it is never seen closed too early).
struct Capture {
  int parent = -1;
  int child = -1;
};

inline Capture capture(bool tty) {
  Capture c;
  if (tty) {
    c.parent = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(c.parent);
    ::unlockpt(c.parent);
    c.child = ::open(::ptsname(c.parent), O_RDWR | O_NOCTTY);
    return c;
  }
  int p[2];
  if (::pipe(p) != 0) return c;
  c.parent = p[0];
  c.child = p[1];
  return c;
}

inline void attach(const Capture& c, int target) { ::dup2(c.child, target); }

// Everything until the writer is gone (a terminal answers EIO then).
inline std::string drain(Capture& c) {
  if (c.child >= 0) ::close(c.child);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.parent, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(c.parent);
  std::erase(all, '\r');
  return all;
}

}  // namespace detail

inline ChildResult run_child(const std::function<void()>& body, Streams streams = {}) {
  auto out = detail::capture(streams.stdout_tty);
  auto err = detail::capture(streams.stderr_tty);
  pid_t pid = ::fork();
  if (pid == 0) {
    detail::attach(out, STDOUT_FILENO);
    detail::attach(err, STDERR_FILENO);
    ::close(out.parent);
    ::close(err.parent);
    body();
    ::fflush(stdout);
    ::fflush(stderr);
    ::_exit(0);
  }
  ChildResult r;
  // Small outputs: reading one stream to its end first cannot block the other.
  std::string all = detail::drain(out);
  r.err = detail::drain(err);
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
