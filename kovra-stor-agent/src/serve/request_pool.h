// RequestPool: runs a batch of blocking tasks concurrently and waits for all of them, the way a
// vhost-user queue pass runs every request of one kick at once. The calling thread works on the
// batch too; helper threads are started on demand up to a cap and kept for later batches.
//
// Threading: one batch at a time (run_all is called from one thread, the queue worker). The helper
// threads belong to the pool's TaskGroup and are stopped and joined when the pool is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/sync/task_group.h"

namespace kovra::stor_agent {

class RequestPool {
 public:
  RequestPool(std::string thread_name, size_t max_helpers) : name_(std::move(thread_name)), max_helpers_(max_helpers) {}
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Runs every task; returns once all of them have returned. Tasks must not throw.
  void run_all(std::vector<std::function<void()>>& tasks);

  size_t helpers() const;

 private:
  void helper(std::stop_token stop);
  // Takes and runs tasks of the current batch until none is left to take; `lock` is held on entry
  // and on return.
  void work(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  const size_t max_helpers_;
  mutable std::mutex mu_;
  std::condition_variable_any work_cv_;
  std::condition_variable done_cv_;
  std::vector<std::function<void()>>* batch_ = nullptr;
  size_t next_ = 0;
  size_t done_ = 0;
  size_t helpers_ = 0;
  kovra::sync::TaskGroup group_;  // last: its threads stop before the state above goes
};

}  // namespace kovra::stor_agent
