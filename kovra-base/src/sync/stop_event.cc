#include "kovra/base/sync/stop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kovra::sync {

std::string_view describe(StopEventError) { return "cannot create an eventfd"; }

void StopEvent::Raise::operator()() const noexcept {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which one write per stop never reaches.
  [[maybe_unused]] ssize_t n = ::write(fd->get(), &one, sizeof one);
}

Result<StopEvent, StopEventError> StopEvent::create(std::stop_token stop) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(StopEventError::NoEventFd, "cannot create an eventfd: " + errno_text(errno));
  return StopEvent(std::make_unique<UniqueFd>(fd), std::move(stop));
}

}  // namespace kovra::sync
