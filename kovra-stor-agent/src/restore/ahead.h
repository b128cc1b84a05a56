// AheadWorker: one job at a time on a thread of its own, so that its owner can do other work
// meanwhile (the download of the next image chunk while the current one is written).
//
// The thread starts with the first job (nothing runs for an owner that never starts one) and is
// joined when the worker goes, after the job it runs has finished. When no thread can be started
// a job runs on the caller's thread inside start(). Jobs must not throw.
//
// Threading: start and wait are called by the owner's thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "kovra/base/sync/task_group.h"

namespace kovra::stor_agent {

class AheadWorker {
 public:
  explicit AheadWorker(std::string name) : name_(std::move(name)) {}
  ~AheadWorker() {
    wait();
    group_.stop_and_join();
  }
  AheadWorker(const AheadWorker&) = delete;
  AheadWorker& operator=(const AheadWorker&) = delete;

  // Runs `job`; the previous one must have been waited for.
  void start(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    if (!spawned(lock)) {
      lock.unlock();
      job();
      return;
    }
    job_ = std::move(job);
    busy_ = true;
    cv_.notify_all();
  }

  // Whether jobs run on the worker's own thread (starting it now if it has not started yet); when
  // it cannot be started they run on the caller's thread, inside start().
  bool threaded() {
    std::unique_lock lock(mu_);
    return spawned(lock);
  }

  // Returns once the job started last has finished.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
  }

 private:
  bool spawned(std::unique_lock<std::mutex>&) {
    if (!started_) started_ = static_cast<bool>(group_.spawn(name_, [this](std::stop_token stop) { run(stop); }));
    return started_;
  }

  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait(lock, stop, [&] { return static_cast<bool>(job_); })) return;
      auto job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  const std::string name_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::move_only_function<void()> job_;
  bool busy_ = false;
  bool started_ = false;
  kovra::sync::TaskGroup group_;  // last: its thread ends before the state above goes
};

}  // namespace kovra::stor_agent
