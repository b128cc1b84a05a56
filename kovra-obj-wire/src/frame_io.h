// Frame transfer on a blocking stream socket: one length-prefixed body in, one
// encoded frame out. Shared by the server and the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire::detail {

enum class ReadOutcome { Frame, EndOfStream, TimedOut };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// Asked with a frame's body length before the body is read: false ends the read as TimedOut.
// It may move the deadline for the rest of the frame.
using BodyGate = std::function<bool(uint64_t length, Deadline& deadline)>;

// Reads one frame body into `body`. EndOfStream when the peer closed the stream at
// any point of the frame; FrameTooLarge for a length above kMaxFrame (nothing more
// is read); TimedOut when `deadline` passed before the whole frame arrived, or `gate` (if
// any) refused the body. The buffer's pages are filled as bytes arrive, so a peer that
// announces a large frame and stalls holds little memory.
WireResult<ReadOutcome> read_frame(int socket, std::vector<uint8_t>& body, Deadline deadline = std::nullopt,
                                   const BodyGate& gate = {});

enum class WriteOutcome { Sent, TimedOut };

// Sends a whole frame; FrameTooLarge (nothing sent) when its body exceeds kMaxFrame. With a
// `deadline`, TimedOut when the peer has not taken the whole frame by then (part of it may have
// left); without one, each send blocks as the socket's own settings say.
WireResult<WriteOutcome> write_frame(int socket, const Frame& frame, Deadline deadline = std::nullopt);

}  // namespace kovra::obj_wire::detail
