// StopEvent: an eventfd that becomes readable once a stop token is raised, for tasks that
// wait in poll/epoll on sockets and must also wake for stop.
//
// The fd stays readable from then on (the counter is never read here). The StopEvent owns
// the fd and the stop callback; destroy it only after the task stopped polling on it.
#pragma once

#include <memory>
#include <stop_token>

#include "kovra/base/error.h"
#include "kovra/base/unique_fd.h"

namespace kovra::sync {

enum class StopEventError { NoEventFd };
std::string_view describe(StopEventError e);

class StopEvent {
 public:
  // An eventfd tied to `stop`; already readable when stop was requested before.
  static Result<StopEvent, StopEventError> create(std::stop_token stop);

  int fd() const { return fd_->get(); }

 private:
  struct Raise {
    const UniqueFd* fd;
    void operator()() const noexcept;
  };
  StopEvent(std::unique_ptr<UniqueFd> fd, std::stop_token stop)
      : fd_(std::move(fd)), on_stop_(std::make_unique<std::stop_callback<Raise>>(std::move(stop), Raise{fd_.get()})) {}

  std::unique_ptr<UniqueFd> fd_;  // declared first: outlives the callback
  std::unique_ptr<std::stop_callback<Raise>> on_stop_;
};

}  // namespace kovra::sync
