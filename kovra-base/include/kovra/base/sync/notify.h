// Notify: a wake-one notifier with a stored permit. A notification that finds no waiter
// is kept and completes the next wait at once; permits do not add up.
//
// Threading: any thread may notify and any thread may wait. Waits take an optional stop
// token and return early (answering false) once stop is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kovra::sync {

class Notify {
 public:
  // Wakes one waiter, or stores one permit when none waits.
  void notify_one() {
    {
      std::lock_guard lock(mu_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  // Waits for a notification; false when stop was requested first.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  // Returns whether a notification was consumed before `deadline` and before stop was
  // requested.
  bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, stop, deadline, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

}  // namespace kovra::sync
