// RequestPool: blocking tasks (a vhost-user queue's requests) handed to helper threads, one task
// per helper, each helper taking the next task as soon as it has finished one.
//
//   - A task goes to the helper that went idle most recently, and only that helper is woken; with
//     none idle a new helper is started while fewer than the cap run; beyond that the task waits
//     in a queue that the next helper to finish takes from (oldest first).
//   - A helper that has been idle for `idle_timeout` ends, so the pool shrinks back to no thread
//     once its work stops. The most recently idle helper is reused first, so helpers beyond what
//     the load needs are the ones left to time out.
//
// Threading: submit may be called from any thread. The helpers belong to the pool's TaskGroup and
// are stopped and joined when the pool is destroyed; tasks still queued then are destroyed
// without running (the owner waits for its tasks before it lets the pool go).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/sync/task_group.h"

namespace kovra::stor_agent {

class RequestPool {
 public:
  using Task = std::move_only_function<void()>;

  RequestPool(std::string thread_name, size_t max_helpers, std::chrono::milliseconds idle_timeout);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Hands `task` to a helper and returns true; `task` is then moved from. False, with `task`
  // untouched, only when no helper runs and none can be started: the caller runs it itself.
  // Tasks must not throw.
  bool submit(Task& task);

  // Helper threads alive now (idle ones included).
  size_t helpers() const;

 private:
  struct Helper {
    std::condition_variable_any cv;
    Task task;
  };

  void helper(const std::stop_token& stop);

  const std::string name_;
  const size_t max_helpers_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::vector<Helper*> idle_;  // most recently idle last
  std::deque<Task> queued_;    // tasks no helper was free for
  size_t helpers_ = 0;
  kovra::sync::TaskGroup group_;  // last: its threads stop before the state above goes
};

}  // namespace kovra::stor_agent
