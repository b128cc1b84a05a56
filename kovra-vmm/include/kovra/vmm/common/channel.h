// A bounded multi-producer, single-consumer channel between threads. Senders are copyable; the
// channel closes for the receiver when the last sender is gone (after the queued items are taken)
// and closes for senders when the receiver is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kovra::vmm {

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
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
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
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

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      --s_->senders;
    }
    s_->not_empty.notify_all();
    s_.reset();
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!s_) return false;
    std::unique_lock l(s_->mu);
    s_->not_full.wait(l, [&] { return !s_->receiver_alive || s_->items.size() < s_->capacity; });
    if (!s_->receiver_alive) return false;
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
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next item; nothing once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->not_empty.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(l);
  }

  // As recv, but gives up (answering nothing) at the deadline.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->not_empty.wait_until(l, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(l);
  }

  // True once every sender is gone.
  bool senders_gone() const {
    std::lock_guard l(s_->mu);
    return s_->senders == 0;
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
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
    s_->not_full.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kovra::vmm
