// Broadcast channel with a bounded backlog: every receiver sees every value sent after
// it subscribed, as long as it keeps up.
//
// The channel keeps the last `capacity` values. Senders never block: a send with no
// receiver is dropped, and a send into a full backlog pushes out the oldest value. A
// receiver that fell further behind than the backlog is told how many values it lost
// (`Lagged`) and goes on with the oldest value still held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kovra/node_agent/sync/waker.h"

namespace kovra::node_agent::broadcast {

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  const size_t capacity;
  std::deque<T> buffer;    // the backlog, oldest first
  uint64_t head_seq = 0;   // sequence number of buffer.front()
  uint64_t next_seq = 0;   // sequence number the next send gets
  size_t senders = 1;
  size_t receivers = 0;
  WakerList wakers;
};

}  // namespace detail

// Outcome of one receive.
template <typename T>
struct Received {
  enum class Kind { Value, Lagged, Empty, Closed };
  Kind kind;
  std::optional<T> value;  // with Value
  uint64_t missed = 0;     // with Lagged
};

template <typename T>
class Receiver {
 public:
  using Result = Received<T>;

  Receiver(std::shared_ptr<detail::Shared<T>> shared, uint64_t next) : s_(std::move(shared)), next_(next) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)), next_(other.next_) {}
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  // The next value, a lag notice, Empty when nothing is pending, or Closed when no
  // sender is left and everything was received.
  Result try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  // Blocks until something other than Empty is available or `deadline` passes.
  Result recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    for (;;) {
      Result r = take_locked();
      if (r.kind != Result::Kind::Empty) return r;
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        s_->cv.wait(lock);
      } else if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        return take_locked();
      }
    }
  }

  Result recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

  // Raises `waker` after every send and on closure.
  void attach(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(s_->mu);
    s_->wakers.add(waker);
  }

 private:
  Result take_locked() {
    if (next_ < s_->head_seq) {
      uint64_t missed = s_->head_seq - next_;
      next_ = s_->head_seq;
      return {Result::Kind::Lagged, std::nullopt, missed};
    }
    if (next_ < s_->next_seq) {
      T value = s_->buffer[next_ - s_->head_seq];
      ++next_;
      return {Result::Kind::Value, std::move(value), 0};
    }
    if (s_->senders == 0) return {Result::Kind::Closed, std::nullopt, 0};
    return {Result::Kind::Empty, std::nullopt, 0};
  }

  std::shared_ptr<detail::Shared<T>> s_;
  uint64_t next_;
};

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : s_(std::move(shared)) {}
  Sender(const Sender& other) : s_(other.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    wake_all();
  }

  // Sends to every current receiver without ever waiting. Returns the number of
  // receivers; with none the value is dropped.
  size_t send(T value) const {
    size_t receivers;
    {
      std::lock_guard lock(s_->mu);
      receivers = s_->receivers;
      if (receivers == 0) return 0;
      s_->buffer.push_back(std::move(value));
      ++s_->next_seq;
      while (s_->buffer.size() > s_->capacity) {
        s_->buffer.pop_front();
        ++s_->head_seq;
      }
    }
    wake_all();
    return receivers;
  }

  // A receiver that sees values sent from now on.
  Receiver<T> subscribe() const {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return Receiver<T>(s_, s_->next_seq);
  }

  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

 private:
  void wake_all() const {
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(s_->mu);
      live = s_->wakers.live();
    }
    s_->cv.notify_all();
    for (auto& w : live) w->wake();
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

// A channel keeping at most `capacity` values; the first receiver is returned along
// with the sender (drop it to start with none).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  shared->receivers = 1;
  Receiver<T> rx(shared, 0);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kovra::node_agent::broadcast
