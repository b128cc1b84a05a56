/*
 * Sends a whole buffer over a socket, going on after partial sends.
 */
#include "kovra/base/fd_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace kovra {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kovra
