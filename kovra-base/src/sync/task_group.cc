#include "kovra/base/sync/task_group.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::sync {

std::string_view describe(TaskError e) {
  switch (e) {
    case TaskError::Stopping:
      return "the task group is stopping";
    case TaskError::NoThread:
      return "cannot start a thread";
  }
  return "task error";
}

struct TaskGroup::State {
  mutable std::mutex mu;
  std::stop_source stop;
  uint64_t next_id = 0;
  std::map<uint64_t, std::thread> running;  // by task number; a task removes itself when it ends
  std::thread ended;                        // the last task that ended on its own, not joined yet
  std::optional<TaskFailure> failure;

  void run(uint64_t id, const std::string& name, std::move_only_function<void(std::stop_token)>& fn);
  void record_failure(const std::string& name, std::string message);
};

namespace {

// Linux keeps 15 bytes of a thread name.
std::string thread_name(std::string_view name) { return std::string(name.substr(0, 15)); }

}  // namespace

void TaskGroup::State::record_failure(const std::string& name, std::string message) {
  std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), message.c_str());
  {
    std::lock_guard lock(mu);
    if (!failure) failure = TaskFailure{name, std::move(message)};
  }
  stop.request_stop();
}

void TaskGroup::State::run(uint64_t id, const std::string& name, std::move_only_function<void(std::stop_token)>& fn) {
  pthread_setname_np(pthread_self(), thread_name(name).c_str());
  try {
    fn(stop.get_token());
  } catch (const std::exception& e) {
    record_failure(name, e.what());
  } catch (...) {
    record_failure(name, "unknown exception");
  }
  fn = nullptr;  // what the task captured goes before the task counts as ended

  // Reap: hand this thread to the next task that ends (or to stop_and_join) and join the
  // one that ended before. When stop_and_join already took this thread it joins it.
  std::thread previous;
  {
    std::lock_guard lock(mu);
    auto it = running.find(id);
    if (it != running.end()) {
      previous = std::exchange(ended, std::move(it->second));
      running.erase(it);
    }
  }
  if (previous.joinable()) previous.join();
}

TaskGroup::TaskGroup() : state_(std::make_unique<State>()) {}

TaskGroup::~TaskGroup() { stop_and_join(); }

Result<void, TaskError> TaskGroup::spawn(std::string_view name, std::move_only_function<void(std::stop_token)> fn) {
  State& s = *state_;
  // The thread is created under the lock, so it is in `running` before it can end.
  std::lock_guard lock(s.mu);
  if (s.stop.stop_requested()) return fail(TaskError::Stopping);
  uint64_t id = s.next_id++;
  try {
    std::thread t([&s, id, name = std::string(name), fn = std::move(fn)]() mutable { s.run(id, name, fn); });
    s.running.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    return fail(TaskError::NoThread, std::string(describe(TaskError::NoThread)) + ": " + e.what());
  }
  return {};
}

void TaskGroup::request_stop() { state_->stop.request_stop(); }

bool TaskGroup::stop_requested() const { return state_->stop.stop_requested(); }

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

void TaskGroup::stop_and_join() {
  State& s = *state_;
  s.stop.request_stop();
  // Tasks that were spawned before the stop took effect may still be added while the
  // first ones are joined: go round until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(s.mu);
      for (auto& [id, t] : s.running) threads.push_back(std::move(t));
      s.running.clear();
      if (s.ended.joinable()) threads.push_back(std::move(s.ended));
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

size_t TaskGroup::threads_held() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size() + (state_->ended.joinable() ? 1 : 0);
}

std::optional<TaskFailure> TaskGroup::failure() const {
  std::lock_guard lock(state_->mu);
  return state_->failure;
}

}  // namespace kovra::sync
