// TaskGroup: the owner of a set of threads ("tasks") that are stopped and joined
// together.
//
// `spawn(name, fn)` starts `fn(stop_token)` on a new thread named `name` (cut to the 15
// bytes Linux keeps). Every task of a group gets the group's stop token; `request_stop()`
// raises it and `stop_and_join()` raises it and then waits until every task has returned.
// Destroying the group does the same, so a group declared last in its owner stops its
// tasks before the state they use goes away. Once stop is requested the group starts no
// new task: it cannot be restarted.
//
// Stopping is cooperative. A task looks at its token between steps, waits on the sync
// channels with the token (watch, broadcast, mpsc, Notify and Waker waits return once
// stop is requested), or, when it blocks in a system call, registers a
// `std::stop_callback` that makes the call return. The callback runs on the thread that
// requests stop, so it must be quick and must not wait for the task:
//   - a socket blocked in accept/recv/send: `shutdown(fd, SHUT_RDWR)` makes the call
//     return (0 or an error); the task still owns the fd and closes it itself. Never
//     close an fd another thread is blocked on: the call may not return, and the number
//     may already name a new file.
//   - a poll/epoll loop: add `StopEvent::fd()` (stop_event.h), an eventfd that becomes
//     readable once stop is requested.
//   - a child process: the callback signals it; the task's waitpid then returns.
//
// A task that returns on its own is reaped without waiting for the group's stop: the
// group keeps at most one ended-but-unjoined thread (the next task to end joins it), so a
// long-lived group with one task per connection does not grow.
//
// Failures: an exception that leaves a task is caught, reported on stderr with the task's
// name, kept (the first one) for `failure()`, and requests stop of the whole group, so a
// broken task brings its owner down cleanly instead of leaving it half-running. Owners
// that must react at once register a stop callback on `stop_token()`; after
// `stop_and_join()` they read `failure()`. A thread that cannot be created makes `spawn`
// fail with `TaskError::NoThread`.
//
// Threading: every member may be called from any thread, except that `stop_and_join()`
// and the destructor must not run on one of the group's own tasks (a task cannot join
// itself). Tasks may spawn further tasks into their own group.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kovra/base/error.h"

namespace kovra::sync {

enum class TaskError {
  Stopping,  // the group was asked to stop
  NoThread,  // the system refused a new thread
};
std::string_view describe(TaskError e);

// An exception that left a task.
struct TaskFailure {
  std::string task;     // the name the task was spawned with
  std::string message;  // what() of the exception
};

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `fn` on a new thread. On failure `fn` is destroyed without being run.
  [[nodiscard]] Result<void, TaskError> spawn(std::string_view name, std::move_only_function<void(std::stop_token)> fn);

  // Asks every task to stop; returns at once.
  void request_stop();
  bool stop_requested() const;
  // The token every task gets; raised by request_stop, stop_and_join or a failed task.
  std::stop_token stop_token() const;

  // Asks every task to stop and waits until all of them (and any they spawned) returned.
  void stop_and_join();

  // Tasks that have not returned yet.
  size_t running() const;
  // Threads the group still holds: the running tasks and at most one that has ended and
  // awaits its join.
  size_t threads_held() const;

  // The first exception that left a task, if any.
  std::optional<TaskFailure> failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kovra::sync
