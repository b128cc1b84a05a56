// Whole-buffer writes to descriptors, retried over short writes and EINTR.
#pragma once

#include <string_view>

namespace kovra {

// Sends all of `data` on socket `fd` (MSG_NOSIGNAL: a closed peer is an error, not SIGPIPE);
// false on any failure, also when a send takes zero bytes.
bool send_all(int fd, std::string_view data);

}  // namespace kovra
