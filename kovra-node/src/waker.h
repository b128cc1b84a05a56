// A one-bit wake-up signal that several sources can raise and one thread waits on.
//
// A thread that must wait for "any of" several channels (a watch change, a broadcast
// event, a timer) attaches one Waker to each of them; every channel raises it after
// it changed. The flag stays raised until the waiter consumes it, so a wake-up that
// arrives between checking the channels and waiting is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kovra_node {

class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  // Waits until the flag is raised or `deadline` passes; lowers the flag. Returns
  // whether it was raised.
  template <typename Clock, typename Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return raised_; });
    bool was = raised_;
    raised_ = false;
    return was;
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
    raised_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace kovra_node
