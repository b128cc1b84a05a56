/*
 * Building blocks of both load modes: self-describing test blocks, the size of the write window,
 * the placement of the test volume and its attachment. A mode calls set_up once, and gets either a
 * volume ready for I/O or nothing after the reason was printed.
 */
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "brakka.h"

namespace kovra::brakka {

void fatal(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "brakka: fatal: {}\n", message);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not write out buffered output, hence the
  // two flushes above.
  std::_Exit(kFatalStatus);
}

kovra::stor::BlockWithCtx make_block(uint64_t index, uint8_t gen) {
  std::vector<uint8_t> data(kovra::stor::kBlockSize, gen);
  // Index 258 is stored as 02 01 00 00 00 00 00 00, so equal fills still differ between blocks.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(index >> (8 * i));
  auto block = kovra::stor::BlockWithCtx::make(std::move(data), kovra::stor::EncCtx{});
  if (!block) fatal(fmt::format("make block: {}", block.error().debug_string()));
  return std::move(*block);
}

bool is_quorum_fail(const kovra::stor::StorError& error) {
  // The match is on the message text; if that wording changes, count_failure no longer sees lost
  // quorum.
  return error.message().find("quorum not met") != std::string::npos;
}

uint64_t window_blocks(uint64_t mib) {
  // With 4 KiB blocks, 64 MiB gives 16384; 0 MiB gives 1, so callers can divide by the result.
  uint64_t blocks = (mib * 1024 * 1024) / kovra::stor::kBlockSize;
  return blocks == 0 ? 1 : blocks;
}

std::string list_form(const Addrs& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

kovra::stor_agent::VolumePlacement placement(const kovra::Uuid& volume_id, const Addrs& addrs) {
  return {volume_id, kVolumeSize, kGeneration, {kovra::stor_agent::ChunkReplicas{addrs, kEpoch}}};
}

std::optional<kovra::stor_agent::AttachedVolume> set_up(
    const kovra::Uuid& volume_id, const Addrs& addrs, const SetUpTexts& texts,
    const std::function<void(kovra::stor_agent::NetworkChunkStore&)>& attached) {
  auto volume = kovra::stor_agent::attach_volume(placement(volume_id, addrs));
  if (!volume) {
    const auto& e = volume.error();
    const char* line = e.step == kovra::stor_agent::AttachStep::Connect    ? texts.from_placement
                       : e.step == kovra::stor_agent::AttachStep::Activate ? texts.activate
                                                                          : "FATAL: Volume::open failed: {}\n";
    fmt::print(stderr, fmt::runtime(line), e.error.message());
    return std::nullopt;
  }
  attached(*volume->store);
  return std::move(*volume);
}

double seconds(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace kovra::brakka
