// A bounded multi-producer, single-consumer channel between threads.
//
// A send waits for room when `capacity` items are queued. Closing works from both ends:
// when the last sender is gone the receiver still takes what is queued and then gets
// nothing; when the receiver is gone (or closed) the queued items are dropped and every
// send, waiting or not, answers false and drops its item.
//
// Threading: senders may be copied to any number of threads; the receiver is used by one
// thread at a time. Waits take an optional stop token and give up once stop is requested
// (a send then answers false and drops its item, a receive answers nothing).
//
// Ownership: senders and the receiver share the channel; it lives as long as any of them.
// A default-built Sender or Receiver is attached to no channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kovra::sync::mpsc {

namespace detail {
template <typename T>
struct Shared {
  explicit Shared(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable_any not_empty;
  std::condition_variable_any not_full;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Lets go of the channel; the last sender to do so closes it for the receiver.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      --s_->senders;
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  // Waits for room and queues `item`; false (the item dropped) when the receiver is gone
  // or stop was requested first.
  bool send(T item, std::stop_token stop = {}) const {
    if (!s_) return false;
    std::unique_lock l(s_->mu);
    bool room = s_->not_full.wait(l, stop, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!room || !s_->receiver_alive) return false;
    s_->items.push_back(std::move(item));
    l.unlock();
    s_->not_empty.notify_one();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard l(s_->mu);
    return s_->receiver_alive;
  }

  // Whether two senders feed the same channel.
  bool same_channel(const Sender& o) const { return s_ && s_ == o.s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item; nothing once every sender is gone and the queue is empty, or
  // when stop is requested first.
  std::optional<T> recv(std::stop_token stop = {}) {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->not_empty.wait(l, stop, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(l);
  }

  // As recv, but gives up (answering nothing) at the deadline too.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->not_empty.wait_until(l, stop, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(l);
  }

  // True once every sender is gone (queued items may remain), or with no channel.
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard l(s_->mu);
    return s_->senders == 0;
  }

  // Closes the channel for the senders: queued items are dropped, waiting and later sends
  // answer false.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
    s_->not_full.notify_all();
    s_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>& l) {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    l.unlock();
    s_->not_full.notify_all();  // a woken sender may give up on stop: wake them all
    return item;
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

// A channel queueing at most `capacity` (at least 1) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::Shared<T>>(capacity > 0 ? capacity : 1);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kovra::sync::mpsc
