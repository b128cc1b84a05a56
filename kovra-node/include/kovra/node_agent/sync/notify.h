// Wake-one notifier with a stored permit: a notification that finds no waiter is
// kept and completes the next wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovra::node_agent {

class Notify {
 public:
  // Wakes one waiter, or stores one permit when none waits (permits do not add up).
  void notify_one() {
    {
      std::lock_guard lock(mu_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return permit_; });
    permit_ = false;
  }

  // Returns whether a notification was consumed before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace kovra::node_agent
