// One vhost-user message on a Unix stream socket: the header, its payload and the descriptors
// that travelled with it (SCM_RIGHTS). Both ends use these two calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kovra/base/unique_fd.h"
#include "kovra/stor_agent/vhost_user/error.h"
#include "kovra/stor_agent/vhost_user/protocol.h"

namespace kovra::stor_agent::vhost_user {

struct Message {
  Header header{};
  std::vector<uint8_t> payload;
  std::vector<UniqueFd> fds;  // received close-on-exec
};

// Reads one message. nullopt when the peer closed (or reset) the connection before the first byte of a
// header (a plain disconnect). Fails on a short message, a payload over kMaxPayload, more than
// kMaxFds descriptors (the excess is never installed) or a socket error.
Result<std::optional<Message>> recv_message(int sock);

// Sends the header (its size field set to the payload's length), the payload and at most kMaxFds
// descriptors. Never raises SIGPIPE.
Result<void> send_message(int sock, Header header, std::span<const uint8_t> payload, std::span<const int> fds = {});

// Sends `bytes` as they are, `fds` riding with the first byte; no limit of this protocol applies
// (a test front end sends malformed messages through it). Never raises SIGPIPE.
Result<void> send_bytes(int sock, std::span<const uint8_t> bytes, std::span<const int> fds);

// Adds 1 to an eventfd's counter (kick, call and exit events).
Result<void> notify_eventfd(int fd);

}  // namespace kovra::stor_agent::vhost_user
