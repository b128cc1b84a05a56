#include "request_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kovra/base/error.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

RequestPool::RequestPool(std::string thread_name, size_t max_helpers, std::chrono::milliseconds idle_timeout)
    : name_(std::move(thread_name)), max_helpers_(max_helpers), idle_timeout_(idle_timeout) {}

RequestPool::~RequestPool() {
  group_.stop_and_join();  // every idle helper waits with the group's token and leaves at once
  std::lock_guard lock(mu_);
  queued_.clear();
}

size_t RequestPool::helpers() const {
  std::lock_guard lock(mu_);
  return helpers_;
}

bool RequestPool::submit(Task& task) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    Helper* h = idle_.back();
    idle_.pop_back();
    h->task = std::move(task);
    h->cv.notify_one();
    return true;
  }
  queued_.push_back(std::move(task));
  if (helpers_ < max_helpers_) {
    // Started under the lock: the new helper takes the queue's oldest task once we let go.
    if (group_.spawn(name_, [this](std::stop_token stop) { helper(stop); })) {
      ++helpers_;
      return true;
    }
  }
  if (helpers_ > 0) return true;  // a busy helper takes it when it finishes
  task = std::move(queued_.back());
  queued_.pop_back();
  return false;
}

void RequestPool::helper(const std::stop_token& stop) {
  Helper self;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!self.task && !queued_.empty()) {
      self.task = std::move(queued_.front());
      queued_.pop_front();
    }
    if (self.task) {
      Task task = std::move(self.task);
      self.task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // whatever it holds goes before the helper looks for more
      lock.lock();
      continue;
    }
    if (stop.stop_requested()) break;
    idle_.push_back(&self);
    const bool given = self.cv.wait_for(lock, stop, idle_timeout_, [&] { return static_cast<bool>(self.task); });
    if (!given) {
      // Timed out or stopping with nothing handed over: leave, no longer findable as idle.
      std::erase(idle_, &self);
      break;
    }
  }
  --helpers_;
}

namespace {

constexpr uint64_t kKickTag = 1;
constexpr uint64_t kWakeTag = 2;

void notify(int fd) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

Standby::Standby(std::string thread_name, std::chrono::milliseconds tick, std::chrono::milliseconds idle_timeout,
                 Work work)
    : name_(std::move(thread_name)),
      tick_(tick),
      idle_timeout_(idle_timeout),
      work_(std::move(work)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{EPOLLIN, {.u64 = kWakeTag}};
  if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    // No thread is ever started then: the serving thread's requests run unwatched.
    kovra::tracing::warn("kovra_stor_agent::vhost_blk", "vhost-blk: no standby for the queue",
                         {{"e", kovra::errno_text(errno)}});
    epoll_.reset();
  }
}

Standby::~Standby() { group_.stop_and_join(); }

void Standby::begin(int kick) {
  kick_ = kick;
  const uint64_t was = word_.exchange((++requests_ << 2) | kRunning, std::memory_order_acq_rel);
  unwatched_ = false;
  if ((was & kPhase) != kGone) return;
  // The word says running before the thread starts, so it finds the request there.
  {
    std::lock_guard lock(mu_);
    ended_ = false;
  }
  unwatched_ = !epoll_ || !group_.spawn(name_, [this](std::stop_token stop) { run(stop); });
}

void Standby::end() {
  uint64_t word = (requests_ << 2) | kRunning;
  if (word_.compare_exchange_strong(word, (requests_ << 2) | (unwatched_ ? kGone : kIdle),
                                    std::memory_order_acq_rel)) {
    return;
  }
  if ((word & kPhase) == kGone) return;  // the thread ended (it could not wait): the next begin starts one
  // The standby has the queue: take it back.
  std::unique_lock lock(mu_);
  give_back_ = true;
  notify(wake_.get());
  cv_.wait(lock, [&] { return !standing_in_; });
  give_back_ = false;
  word_.store((requests_ << 2) | (ended_ ? kGone : kIdle), std::memory_order_release);
}

void Standby::poke() {
  {
    std::lock_guard lock(mu_);
    if (!standing_in_) return;
    poked_ = true;
  }
  notify(wake_.get());
}

void Standby::run(const std::stop_token& stop) {
  std::stop_callback on_stop(stop, [this] { notify(wake_.get()); });
  using Clock = std::chrono::steady_clock;
  uint64_t seen = word_.load(std::memory_order_acquire);
  auto busy_at = Clock::now();  // when the last request was seen
  while (!stop.stop_requested()) {
    epoll_event evs[2];
    const int n = ::epoll_wait(epoll_.get(), evs, 2, static_cast<int>(tick_.count()));
    if (n < 0 && errno != EINTR) {
      kovra::tracing::error("kovra_stor_agent::vhost_blk", "vhost-blk: the queue's standby cannot wait; it ends",
                            {{"e", kovra::errno_text(errno)}});
      break;
    }
    uint64_t v;
    while (::read(wake_.get(), &v, sizeof v) > 0) {
    }
    uint64_t word = word_.load(std::memory_order_acquire);
    if ((word >> 2) != (seen >> 2) || (word & kPhase) != kIdle) busy_at = Clock::now();
    if ((word & kPhase) == kRunning && word == seen) {
      // The same request at two looks: it has run for a tick at least.
      {
        std::lock_guard lock(mu_);
        standing_in_ = true;
        poked_ = false;
      }
      if (word_.compare_exchange_strong(word, (word & ~kPhase) | kTaken, std::memory_order_acq_rel)) {
        stand_in(stop);
      } else {
        std::lock_guard lock(mu_);
        standing_in_ = false;  // it ended first
      }
      word = word_.load(std::memory_order_acquire);
    } else if ((word & kPhase) == kIdle && Clock::now() - busy_at >= idle_timeout_) {
      // Nothing for a while: the thread ends, unless a request begins at this moment.
      if (word_.compare_exchange_strong(word, (word & ~kPhase) | kGone, std::memory_order_acq_rel)) return;
    }
    seen = word;
  }
  // Stopping, or unable to wait: the next begin() starts a thread again (none does once stopping).
  std::lock_guard lock(mu_);
  ended_ = true;
  uint64_t word = word_.load(std::memory_order_acquire);
  // A request the standby had the queue for is marked by end(), which sees `ended_`.
  while ((word & kPhase) != kTaken &&
         !word_.compare_exchange_weak(word, (word & ~kPhase) | kGone, std::memory_order_acq_rel)) {
  }
}

void Standby::stand_in(const std::stop_token& stop) {
  epoll_event ev{EPOLLIN, {.u64 = kKickTag}};
  const bool watching = kick_ >= 0 && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, kick_, &ev) == 0;
  work_();  // what the guest queued so far
  for (;;) {
    epoll_event evs[2];
    const int n = ::epoll_wait(epoll_.get(), evs, 2, watching ? -1 : static_cast<int>(tick_.count()));
    const int err = errno;
    uint64_t v;
    while (::read(wake_.get(), &v, sizeof v) > 0) {
    }
    bool kicked = false;
    for (int i = 0; i < n; ++i) kicked |= evs[i].data.u64 == kKickTag;
    bool poked;
    {
      std::lock_guard lock(mu_);
      if (give_back_ || stop.stop_requested()) break;
      poked = poked_;
      poked_ = false;
    }
    if (n < 0 && err != EINTR) break;  // cannot wait: the queue waits for the request's end
    if (kicked || poked) work_();
  }
  if (watching) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, kick_, nullptr);
  std::lock_guard lock(mu_);
  standing_in_ = false;
  cv_.notify_all();
}

}  // namespace kovra::stor_agent
