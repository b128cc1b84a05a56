// Broadcast channel with a bounded backlog: every receiver sees every value sent after it
// subscribed, in one order shared by all, as long as it keeps up.
//
// The channel keeps the last `capacity` values. Senders never block: a send with no
// receiver is dropped, and a send into a full backlog pushes out the oldest value. A
// receiver that fell further behind than the backlog is told how many values it lost
// (`Lagged`) and goes on with the oldest value still held.
//
// Counts: `Receiver::pending()` is the number of values the channel still holds that this
// receiver has not read (values it already lost are not counted; its next receive reports
// them). `Sender::len()` is the number of values the channel still holds for at least one
// subscribed receiver, the largest `pending()` of any receiver; producers that must leave
// room for others hold back while it is high. Both are at most `capacity`. A producer
// that must not lose values while nobody listens waits for a receiver first
// (`Sender::wait_for_receiver`) and checks what `send` returns.
//
// Threading: senders and receivers may live on any threads; one mutex guards the channel.
// A Receiver is used by one thread at a time. Blocking receives take an optional stop
// token and give up (answering Empty) once stop is requested.
//
// Ownership: senders and receivers share the channel; the channel closes for receivers
// when the last sender is gone, after they received what is held for them. Every value is
// copied to each receiver that reads it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "kovra/base/sync/waker.h"

namespace kovra::sync::broadcast {

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable_any cv;
  const size_t capacity;
  std::deque<T> buffer;          // the backlog, oldest first
  uint64_t head_seq = 0;         // sequence number of buffer.front()
  uint64_t next_seq = 0;         // sequence number the next send gets
  std::list<uint64_t> cursors;   // the next sequence number of every receiver
  size_t senders = 1;
  WakerList wakers;

  // Values held that a receiver at `cursor` has not read.
  uint64_t held_after(uint64_t cursor) const { return next_seq - std::max(cursor, head_seq); }
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);

// Outcome of one receive.
template <typename T>
struct Received {
  enum class Kind {
    Value,   // `value` holds the next value
    Lagged,  // `missed` values were pushed out before this receiver read them
    Empty,   // nothing is pending (or the wait gave up: deadline or stop)
    Closed,  // no sender is left and everything held for this receiver was read
  };
  Kind kind;
  std::optional<T> value;
  uint64_t missed = 0;
};

template <typename T>
class Receiver {
 public:
  using Result = Received<T>;
  using Kind = typename Received<T>::Kind;

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)), cursor_(other.cursor_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      leave();
      s_ = std::move(other.s_);
      cursor_ = other.cursor_;
    }
    return *this;
  }
  ~Receiver() { leave(); }

  // The next value, a lag notice, Empty when nothing is pending, or Closed.
  Result try_recv() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  // Blocks until something other than Empty is available, `deadline` passes or stop is
  // requested (then Empty).
  Result recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, stop, deadline, [&] { return ready_locked(); });
    return take_locked();
  }

  // Blocks until something other than Empty is available or stop is requested (Empty).
  Result recv(std::stop_token stop = {}) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, stop, [&] { return ready_locked(); });
    return take_locked();
  }

  // Values held for this receiver that it has not read yet.
  size_t pending() const {
    std::lock_guard lock(s_->mu);
    return static_cast<size_t>(s_->held_after(*cursor_));
  }

  // Raises `waker` after every send and on closure.
  void attach(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(s_->mu);
    s_->wakers.add(waker);
  }

 private:
  template <typename>
  friend class Sender;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);

  // Registers a receiver at `next`; the caller holds the channel's lock (or is alone).
  Receiver(std::shared_ptr<detail::Shared<T>> shared, uint64_t next)
      : s_(std::move(shared)), cursor_(s_->cursors.insert(s_->cursors.end(), next)) {}

  void leave() {
    if (!s_) return;
    auto shared = std::move(s_);  // let go only after the lock is released
    std::lock_guard lock(shared->mu);
    shared->cursors.erase(cursor_);
    if (shared->cursors.empty()) {  // nobody can read the backlog any more
      shared->head_seq = shared->next_seq;
      shared->buffer.clear();
    }
  }

  bool ready_locked() const { return *cursor_ < s_->next_seq || s_->senders == 0; }

  Result take_locked() {
    uint64_t& next = *cursor_;
    if (next < s_->head_seq) {
      uint64_t missed = s_->head_seq - next;
      next = s_->head_seq;
      return {Kind::Lagged, std::nullopt, missed};
    }
    if (next < s_->next_seq) {
      T value = s_->buffer[next - s_->head_seq];
      ++next;
      return {Kind::Value, std::move(value), 0};
    }
    if (s_->senders == 0) return {Kind::Closed, std::nullopt, 0};
    return {Kind::Empty, std::nullopt, 0};
  }

  std::shared_ptr<detail::Shared<T>> s_;
  std::list<uint64_t>::iterator cursor_;  // this receiver's entry in s_->cursors
};

template <typename T>
class Sender {
 public:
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
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
      live = s_->wakers.live();
    }
    s_->cv.notify_all();
    WakerList::raise(live);
  }

  // Sends to every current receiver without ever waiting. Returns the number of
  // receivers; with none the value is dropped.
  size_t send(T value) const {
    size_t receivers;
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(s_->mu);
      receivers = s_->cursors.size();
      if (receivers == 0) return 0;
      s_->buffer.push_back(std::move(value));
      ++s_->next_seq;
      while (s_->buffer.size() > s_->capacity) {
        s_->buffer.pop_front();
        ++s_->head_seq;
      }
      live = s_->wakers.live();
    }
    s_->cv.notify_all();
    WakerList::raise(live);
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver<T> subscribe() const {
    std::unique_lock lock(s_->mu);
    Receiver<T> rx(s_, s_->next_seq);
    lock.unlock();
    s_->cv.notify_all();  // wakes wait_for_receiver
    return rx;
  }

  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->cursors.size();
  }

  // Blocks until at least one receiver is subscribed or stop is requested; true when one
  // is (it may leave again at any time: `send` tells).
  bool wait_for_receiver(std::stop_token stop = {}) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait(lock, stop, [&] { return !s_->cursors.empty(); });
  }

  // Values held for at least one subscribed receiver (0 with none); linear in the number
  // of receivers.
  size_t len() const {
    std::lock_guard lock(s_->mu);
    if (s_->cursors.empty()) return 0;
    uint64_t slowest = *std::min_element(s_->cursors.begin(), s_->cursors.end());
    return static_cast<size_t>(s_->held_after(slowest));
  }

  size_t capacity() const { return s_->capacity; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(size_t);

  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : s_(std::move(shared)) {}

  std::shared_ptr<detail::Shared<T>> s_;
};

// A channel keeping at most `capacity` (at least 1) values; the first receiver is returned
// along with the sender (drop it to start with none).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(std::max<size_t>(capacity, 1));
  Receiver<T> rx(shared, 0);  // nobody else sees the channel yet
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kovra::sync::broadcast
