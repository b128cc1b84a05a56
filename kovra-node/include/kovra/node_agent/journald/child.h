// A child program with its standard output and standard error on pipes, owned by the
// thread that started it.
//
// The program is started by argument vector (never through a shell), found through
// the search path when its name holds no "/". By default its standard input is
// inherited and its output and errors come back on pipes (SpawnOptions changes each);
// its signal mask is cleared and SIGPIPE restored to the default. The kernel sends it
// SIGKILL when the thread that started it ends, so it cannot outlive its owner even
// when the whole process is killed.
//
// The handle reaps the child: `wait` after its output ended, `kill` at any time;
// dropping an unreaped handle kills and reaps the child. Use one handle from one
// thread, the one that started it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kovra/base/unique_fd.h"

namespace kovra::node_agent {

// Where each standard stream of a child goes, and its environment.
struct SpawnOptions {
  enum class Io { Inherit, Pipe, Null };
  Io in = Io::Inherit;  // Pipe is taken as Inherit: nothing writes to a child
  Io out = Io::Pipe;
  Io err = Io::Pipe;
  // The child's whole environment as "NAME=value" entries; the parent's when unset.
  std::optional<std::vector<std::string>> env;
};

class PipedChild {
 public:
  // Starts argv[0] with argv. Fails with a text naming the program and the cause.
  static std::expected<PipedChild, std::string> spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options = {});

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  pid_t pid() const { return pid_; }
  // The pipes of streams spawned with Io::Pipe; -1 for the others.
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  // Waits until the child exits and reaps it; kills it first once stop is requested.
  // The wait status.
  int wait(std::stop_token stop);
  // SIGKILL and reap; nothing when it was reaped already.
  void kill();

 private:
  PipedChild(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

  pid_t pid_ = -1;  // -1 once reaped
  UniqueFd out_, err_;
  std::optional<int> status_;
};

}  // namespace kovra::node_agent
