// Waker: a one-bit wake-up signal that several sources raise and one thread waits on.
//
// A thread that must wait for "any of" several channels (a watch change, a broadcast
// value, a timer) attaches one Waker to each of them; every channel raises it after it
// changed. The flag stays raised until the waiter consumes it, so a wake-up that arrives
// between checking the channels and waiting is never lost.
//
// Threading: any thread may raise a Waker; one thread at a time should wait on it (a
// second waiter may consume the flag the first one was waiting for). Waits take an
// optional stop token and return early once stop is requested.
//
// Ownership: wakers are shared (`std::shared_ptr<Waker>`); a channel keeps only weak
// references in its WakerList and forgets a waker once its waiter let go of it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace kovra::sync {

class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  // Waits until the flag is raised, `deadline` passes or stop is requested; lowers the
  // flag. Returns whether it was raised.
  template <typename Clock, typename Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&] { return raised_; });
    return std::exchange(raised_, false);
  }

  // Waits until the flag is raised or stop is requested; lowers the flag. Returns
  // whether it was raised.
  bool wait(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return raised_; });
    return std::exchange(raised_, false);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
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

  // Raises every live waker. Call with the channel's lock released.
  static void raise(const std::vector<std::shared_ptr<Waker>>& wakers) {
    for (const auto& w : wakers) w->wake();
  }

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace kovra::sync
