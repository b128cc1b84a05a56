// Blocking socket helpers shared by the repair side channel and the replica transport:
// an I/O error value, listeners, timed connects, and framed message send/receive over
// blocking sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "kovra/base/unique_fd.h"
#include "kovra/stor/backend.h"
#include "kovra/stor_wire/framing.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_node {

// I/O failures: the operating system's error number and the text shown for it.
using kovra::stor::IoError;
using kovra::stor::IoResult;

// The error for a failed system call; a receive or send that ran into its time limit
// reads "operation timed out".
IoError os_error(int err);
// An error of our own making (errno EIO) with `text`.
inline IoError other_error(std::string text) { return IoError::with_text(EIO, std::move(text)); }

// Binds a TCP listener with address reuse and a backlog of 128.
IoResult<kovra::UniqueFd> bind_listener(const kovra::stor_wire::SocketAddr& addr);
IoResult<kovra::stor_wire::SocketAddr> local_addr(int fd);
IoResult<kovra::stor_wire::SocketAddr> peer_addr(int fd);

// Connects with a time limit; the socket comes back blocking. A limit of zero waits as
// long as the kernel does.
IoResult<kovra::UniqueFd> connect_tcp(const kovra::stor_wire::SocketAddr& addr, std::chrono::milliseconds limit);
// Receive and send time limits on a blocking socket (zero = none).
void set_io_timeouts(int fd, std::chrono::milliseconds limit);
void set_nodelay(int fd);
// TCP keepalive: first probe after 30 s idle, then every 10 s, 3 probes.
void set_keepalive(int fd);

// One framed message read from a blocking socket: `read_msg` decodes from `buffer`
// first and receives (at most 64 KiB per call) only when no whole frame is buffered.
struct EndOfStream {};
using ReadOutcome = std::variant<kovra::stor_wire::Message, EndOfStream>;
IoResult<ReadOutcome> read_msg(int fd, kovra::stor_wire::InputBuffer& buffer);

// Sets the calling thread's name (cut to the 15 bytes Linux keeps).
void set_thread_name(std::string_view name);

// Sends the frame's header part, then its data tail, both completely.
IoResult<void> write_msg(int fd, const kovra::stor_wire::Message& message);

}  // namespace kovra::stor_node
