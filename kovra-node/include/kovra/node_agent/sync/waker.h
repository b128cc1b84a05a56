// A one-bit wake-up signal that several sources can raise and one thread waits on.
//
// A thread that must wait for "any of" several channels (a watch change, a broadcast
// event, a timer) attaches one Waker to each of them; every channel raises it after
// it changed. The flag stays raised until the waiter consumes it, so a wake-up that
// arrives between checking the channels and waiting is never lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace kovra::node_agent {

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

// The wakers attached to one channel. Not locked itself: the channel guards it.
class WakerList {
 public:
  void add(const std::shared_ptr<Waker>& waker) { wakers_.push_back(waker); }

  // The wakers still alive (forgetting the others), to be raised once the channel's
  // lock is released.
  std::vector<std::shared_ptr<Waker>> live() {
    std::vector<std::shared_ptr<Waker>> out;
    std::erase_if(wakers_, [&](const std::weak_ptr<Waker>& w) {
      auto p = w.lock();
      if (!p) return true;
      out.push_back(std::move(p));
      return false;
    });
    return out;
  }

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace kovra::node_agent
