#include "request_pool.h"

namespace kovra::stor_agent {

RequestPool::~RequestPool() {
  group_.request_stop();
  work_cv_.notify_all();
  group_.stop_and_join();
}

size_t RequestPool::helpers() const {
  std::lock_guard lock(mu_);
  return helpers_;
}

void RequestPool::run_all(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  std::unique_lock lock(mu_);
  batch_ = &tasks;
  next_ = 0;
  done_ = 0;
  // A thread that cannot be started only means fewer helpers: the caller still does the work.
  const size_t want = std::min(max_helpers_, tasks.size() - 1);
  while (helpers_ < want) {
    if (!group_.spawn(name_, [this](std::stop_token st) { helper(std::move(st)); })) break;
    ++helpers_;
  }
  work_cv_.notify_all();
  work(lock);
  done_cv_.wait(lock, [&] { return done_ == tasks.size(); });
  batch_ = nullptr;
}

void RequestPool::work(std::unique_lock<std::mutex>& lock) {
  while (batch_ != nullptr && next_ < batch_->size()) {
    auto& task = (*batch_)[next_++];
    auto* batch = batch_;
    lock.unlock();
    task();
    lock.lock();
    if (++done_ == batch->size()) done_cv_.notify_all();
  }
}

void RequestPool::helper(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    work_cv_.wait(lock, stop, [&] { return batch_ != nullptr && next_ < batch_->size(); });
    work(lock);
  }
}

}  // namespace kovra::stor_agent
