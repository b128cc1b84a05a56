// Frame transfer on a blocking stream socket: one length-prefixed body in, one
// encoded frame out. Shared by the server and the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kovra/obj_wire/wire.h"

namespace kovra::obj_wire::detail {

enum class ReadOutcome { Frame, EndOfStream, TimedOut };

// Reads one frame body into `body`. EndOfStream when the peer closed the stream at
// any point of the frame; FrameTooLarge for a length above kMaxFrame (nothing more
// is read); TimedOut when `deadline` passed before the whole frame arrived. The
// buffer's pages are filled as bytes arrive, so a peer that announces a large frame
// and stalls holds little memory.
WireResult<ReadOutcome> read_frame(int socket, std::vector<uint8_t>& body,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Sends a whole frame; FrameTooLarge (nothing sent) when its body exceeds kMaxFrame.
WireResult<void> write_frame(int socket, const Frame& frame);

}  // namespace kovra::obj_wire::detail
