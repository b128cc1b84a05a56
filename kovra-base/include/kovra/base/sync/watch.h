// Watch channel: one current value, a version counter and any number of receivers.
//
// Senders replace (or conditionally modify) the value; every accepted change advances the
// version and wakes receivers, which block until the version moves past the one they saw
// last. There is no queue: a receiver that wakes late sees only the newest value. When
// the last sender goes away the channel is closed and waiting receivers return. Reading
// the value never marks it as seen unless asked to.
//
// Threading: senders and receivers may live on any threads. The value sits behind a
// reader-writer lock that is held only to copy or change it; a second mutex guards the
// waits, and is always taken before the value's lock. A Receiver is used by one thread at
// a time. Waits take an optional stop token and give up once stop is requested.
//
// Ownership: senders and receivers share the channel; it lives as long as any of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "kovra/base/sync/waker.h"

namespace kovra::sync::watch {

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex value_mu;  // guards value and version
  T value;
  uint64_t version = 0;

  std::mutex wait_mu;  // guards the fields below
  std::condition_variable_any cv;
  size_t senders = 1;
  size_t receivers = 0;
  WakerList wakers;

  uint64_t current_version() const {
    std::shared_lock lock(value_mu);
    return version;
  }

  bool closed() {
    std::lock_guard lock(wait_mu);
    return senders == 0;
  }

  // Wakes blocked receivers and attached wakers; called with no lock held.
  void notify() {
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(wait_mu);
      live = wakers.live();
    }
    cv.notify_all();
    WakerList::raise(live);
  }
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : s_(std::move(shared)) {}
  Sender(const Sender& other) : s_(other.s_) {
    std::lock_guard lock(s_->wait_mu);
    ++s_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Replaces the value, advances the version and wakes every receiver.
  void send(T value) const {
    send_modify([&](T& v) {
      v = std::move(value);
      return true;
    });
  }

  // Runs `modify` on the value under the exclusive lock. When it returns true the version
  // advances and receivers are woken after the lock is released.
  template <typename F>
  bool send_modify(F&& modify) const {
    bool changed;
    {
      std::unique_lock lock(s_->value_mu);
      changed = modify(s_->value);
      if (changed) ++s_->version;
    }
    if (changed) s_->notify();
    return changed;
  }

  // A copy of the current value.
  T borrow() const {
    std::shared_lock lock(s_->value_mu);
    return s_->value;
  }

  // A receiver that counts the current value as seen.
  Receiver<T> subscribe() const { return Receiver<T>(s_, s_->current_version()); }

  size_t receiver_count() const {
    std::lock_guard lock(s_->wait_mu);
    return s_->receivers;
  }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->wait_mu);
      last = --s_->senders == 0;
    }
    if (last) s_->notify();
    s_.reset();
  }

  std::shared_ptr<detail::Shared<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Shared<T>> shared, uint64_t seen) : s_(std::move(shared)), seen_(seen) {
    std::lock_guard lock(s_->wait_mu);
    ++s_->receivers;
  }
  Receiver(const Receiver& other) : Receiver(other.s_, other.seen_) {}
  Receiver(Receiver&& other) noexcept : s_(std::move(other.s_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(s_, other.s_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->wait_mu);
    --s_->receivers;
  }

  // A copy of the current value; does not mark it as seen.
  T borrow() const {
    std::shared_lock lock(s_->value_mu);
    return s_->value;
  }

  // A copy of the current value, marking its version as seen.
  T borrow_and_update() {
    std::shared_lock lock(s_->value_mu);
    seen_ = s_->version;
    return s_->value;
  }

  bool has_changed() const { return s_->current_version() != seen_; }
  void mark_seen() { seen_ = s_->current_version(); }
  bool closed() const { return s_->closed(); }

  // Blocks until the version differs from the one last seen (then marks it seen and
  // returns true), or answers false once the channel is closed without a newer value or
  // stop is requested.
  bool changed(std::stop_token stop = {}) {
    std::unique_lock lock(s_->wait_mu);
    s_->cv.wait(lock, stop, [&] { return ready_locked(); });
    return take_change();
  }

  // As `changed`, giving up (false) at `deadline` too.
  bool changed_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(s_->wait_mu);
    s_->cv.wait_until(lock, stop, deadline, [&] { return ready_locked(); });
    return take_change();
  }

  // Raises `waker` after every change and on closure.
  void attach(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(s_->wait_mu);
    s_->wakers.add(waker);
  }

 private:
  bool ready_locked() const { return s_->current_version() != seen_ || s_->senders == 0; }

  bool take_change() {
    uint64_t now = s_->current_version();
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

  std::shared_ptr<detail::Shared<T>> s_;
  uint64_t seen_;
};

// A new channel holding `initial` at version 0; the receiver has seen version 0.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(shared, 0);
  return {Sender<T>(std::move(shared)), std::move(rx)};
}

}  // namespace kovra::sync::watch
