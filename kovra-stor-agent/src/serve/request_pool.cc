#include "request_pool.h"

#include <algorithm>

namespace kovra::stor_agent {

RequestPool::RequestPool(std::string thread_name, size_t max_helpers, std::chrono::milliseconds idle_timeout)
    : name_(std::move(thread_name)), max_helpers_(max_helpers), idle_timeout_(idle_timeout) {}

RequestPool::~RequestPool() {
  group_.stop_and_join();  // every idle helper waits with the group's token and leaves at once
  std::lock_guard lock(mu_);
  queued_.clear();
}

size_t RequestPool::helpers() const {
  std::lock_guard lock(mu_);
  return helpers_;
}

bool RequestPool::submit(Task& task) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    Helper* h = idle_.back();
    idle_.pop_back();
    h->task = std::move(task);
    h->cv.notify_one();
    return true;
  }
  queued_.push_back(std::move(task));
  if (helpers_ < max_helpers_) {
    // Started under the lock: the new helper takes the queue's oldest task once we let go.
    if (group_.spawn(name_, [this](std::stop_token stop) { helper(stop); })) {
      ++helpers_;
      return true;
    }
  }
  if (helpers_ > 0) return true;  // a busy helper takes it when it finishes
  task = std::move(queued_.back());
  queued_.pop_back();
  return false;
}

void RequestPool::helper(const std::stop_token& stop) {
  Helper self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!self.task && !queued_.empty()) {
      self.task = std::move(queued_.front());
      queued_.pop_front();
    }
    if (self.task) {
      Task task = std::move(self.task);
      self.task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // whatever it holds goes before the helper looks for more
      lock.lock();
      continue;
    }
    if (stop.stop_requested()) break;
    idle_.push_back(&self);
    const bool given = self.cv.wait_for(lock, stop, idle_timeout_, [&] { return static_cast<bool>(self.task); });
    if (!given) {
      // Timed out or stopping with nothing handed over: leave, no longer findable as idle.
      std::erase(idle_, &self);
      break;
    }
  }
  --helpers_;
}

}  // namespace kovra::stor_agent
