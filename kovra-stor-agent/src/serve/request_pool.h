// Helper threads of a vhost-user queue: the RequestPool that runs its requests, and the Standby that
// watches the queue for the thread serving it while that thread runs a request itself.
//
// RequestPool: blocking tasks (a vhost-user queue's requests) handed to helper threads, one task
// per helper, each helper taking the next task as soon as it has finished one.
//
//   - A task goes to the helper that went idle most recently, and only that helper is woken; with
//     none idle a new helper is started while fewer than the cap run; beyond that the task waits
//     in a queue that the next helper to finish takes from (oldest first).
//   - A helper that has been idle for `idle_timeout` ends, so the pool shrinks back to no thread
//     once its work stops. The most recently idle helper is reused first, so helpers beyond what
//     the load needs are the ones left to time out.
//
// Threading: submit may be called from any thread. The helpers belong to the pool's TaskGroup and
// are stopped and joined when the pool is destroyed; tasks still queued then are destroyed
// without running (the owner waits for its tasks before it lets the pool go).
//
// Standby: one thread that stands in for the thread serving a queue while that thread is held up
// by a request it runs itself, so that what the guest queues meanwhile is taken without waiting for
// that request.
//
//   - The serving thread brackets such a request with begin() and end(): two atomic operations
//     on one word, no system call and no wake-up, which is what a request that finishes quickly
//     (nearly all do) costs.
//   - The standby thread looks at that word once a tick (`tick`). A request that it finds running
//     at two looks in a row has run for at least a tick: the standby then takes over the queue
//     for it (a compare-and-swap decides between that and the request's end), watches the queue's
//     kick descriptor, and runs `work` right away and again at every kick or poke(), until the
//     serving thread takes the queue back. So a chain that the guest adds behind a slow request
//     waits about two ticks at most. `work` reads the kick descriptor (an unread kick wakes the
//     standby again).
//   - end() returns once `work` is not running and cannot run again before the next begin(): the
//     serving thread alone then touches whatever it shares with `work`. Taking the queue back
//     from the standby costs a wake-up, but only after a request that ran for a tick or longer.
//   - The thread is started by a begin() when none runs and ends once `idle_timeout` has passed
//     without one, so it ticks only while the connection is busy and an idle connection costs no
//     thread. A thread that cannot be started leaves the request unwatched; the next begin()
//     tries again.
//
// Threading: begin and end are called by one thread, in turn, with `work` reading what that thread
// set before begin(); poke from any thread. The thread belongs to the Standby's TaskGroup and is
// stopped and joined when the Standby is destroyed (between an end() and the next begin()).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/base/sync/task_group.h"
#include "kovra/base/unique_fd.h"

namespace kovra::stor_agent {

class RequestPool {
 public:
  using Task = std::move_only_function<void()>;

  RequestPool(std::string thread_name, size_t max_helpers, std::chrono::milliseconds idle_timeout);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Hands `task` to a helper and returns true; `task` is then moved from. False, with `task`
  // untouched, only when no helper runs and none can be started: the caller runs it itself.
  // Tasks must not throw.
  bool submit(Task& task);

  // Helper threads alive now (idle ones included).
  size_t helpers() const;

 private:
  struct Helper {
    std::condition_variable_any cv;
    Task task;
  };

  void helper(const std::stop_token& stop);

  const std::string name_;
  const size_t max_helpers_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::vector<Helper*> idle_;  // most recently idle last
  std::deque<Task> queued_;    // tasks no helper was free for
  size_t helpers_ = 0;
  kovra::sync::TaskGroup group_;  // last: its threads stop before the state above goes
};

class Standby {
 public:
  using Work = std::move_only_function<void()>;

  Standby(std::string thread_name, std::chrono::milliseconds tick, std::chrono::milliseconds idle_timeout, Work work);
  ~Standby();
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // Around a request that the serving thread runs itself; `kick` is the queue's kick descriptor.
  void begin(int kick);
  void end();
  // Runs `work` once more while the standby has the queue (when what held it back has changed).
  void poke();

 private:
  // The word the two threads share: the number of the serving thread's request, shifted left by
  // two, and the phase.
  static constexpr uint64_t kIdle = 0;     // no request runs
  static constexpr uint64_t kRunning = 1;  // one runs, the standby looks on
  static constexpr uint64_t kTaken = 2;    // one runs, the standby has the queue
  static constexpr uint64_t kGone = 3;     // no standby thread runs: the next begin() starts one
  static constexpr uint64_t kPhase = 3;

  void run(const std::stop_token& stop);
  // The queue while the request `word` runs, until end() takes it back (or a stop).
  void stand_in(const std::stop_token& stop);

  const std::string name_;
  const std::chrono::milliseconds tick_;
  const std::chrono::milliseconds idle_timeout_;
  Work work_;
  UniqueFd epoll_;
  UniqueFd wake_;  // end() taking the queue back, poke() and stop
  std::atomic<uint64_t> word_{kGone};
  // The serving thread's:
  uint64_t requests_ = 0;
  bool unwatched_ = false;  // no thread could be started for the current request
  int kick_ = -1;  // read by the standby once it has the queue
  std::mutex mu_;
  std::condition_variable cv_;
  bool standing_in_ = false;  // between the takeover and the queue given back
  bool give_back_ = false;    // end() wants the queue back
  bool poked_ = false;
  bool ended_ = false;        // the thread ended without marking the word (it had the queue)
  kovra::sync::TaskGroup group_;  // last: its thread stops before the state above goes
};

}  // namespace kovra::stor_agent
