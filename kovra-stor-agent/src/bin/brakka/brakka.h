// brakka: shared pieces of the load generator's two modes. Both build one throw-away volume
// (a random id, 4 GiB = exactly one chunk, generation 1, chunk 0 placed on the given nodes with
// epoch 1), drive it through the storage agent's data path and report on standard output;
// errors go to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/text.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/error.h"
#include "kovra/stor/types.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::brakka {

using Addrs = std::vector<kovra::stor_wire::SocketAddr>;

inline constexpr uint64_t kVolumeSize = uint64_t{1} << 32;
inline constexpr uint64_t kGeneration = 1;
inline constexpr uint64_t kEpoch = 1;
// Status of a fatal stop (an invalid command-line value or a must-succeed step).
inline constexpr int kFatalStatus = 101;

// Ends the process with kFatalStatus after writing "brakka: fatal: {message}" to standard error.
[[noreturn]] void fatal(std::string_view message);

// The test block: the index as u64 little-endian in bytes 0..7, `gen` in every other byte.
kovra::stor::BlockWithCtx make_block(uint64_t index, uint8_t gen);
// True for the replicated store's quorum failures.
bool is_quorum_fail(const kovra::stor::StorError& error);
// Blocks of the write window: `mib` MiB (byte count wrapping at 2^64), at least 1.
uint64_t window_blocks(uint64_t mib);
// "[a, b, c]"
std::string list_form(const Addrs& addrs);
using kovra::text::quoted;
// The test volume's placement: 4 GiB, generation 1, chunk 0 on `addrs` with epoch 1.
kovra::stor_agent::VolumePlacement placement(const kovra::Uuid& volume_id, const Addrs& addrs);

// The FATAL lines of a mode's set-up, each with one {} for the error text.
struct SetUpTexts {
  const char* from_placement;
  const char* activate;
};
// The test volume attached (attach_volume), ready for I/O; `attached` runs once it is. A failure
// prints the FATAL line of its step on standard error and gives nothing.
std::optional<kovra::stor_agent::AttachedVolume> set_up(
    const kovra::Uuid& volume_id, const Addrs& addrs, const SetUpTexts& texts,
    const std::function<void(kovra::stor_agent::NetworkChunkStore&)>& attached);
// Seconds as whole seconds plus nanoseconds / 1e9.
double seconds(std::chrono::steady_clock::duration d);

bool run_seq(const Addrs& addrs, uint64_t duration_secs, uint64_t mib);
bool run_hammer(const Addrs& addrs, uint64_t duration_secs, uint64_t mib);

}  // namespace kovra::brakka
