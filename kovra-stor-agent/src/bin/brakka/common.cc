#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "brakka.h"

namespace kovra::brakka {

void fatal(std::string_view message) {
  std::fflush(stdout);
  fmt::print(stderr, "brakka: fatal: {}\n", message);
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

kovra::stor::BlockWithCtx make_block(uint64_t index, uint8_t gen) {
  std::vector<uint8_t> data(kovra::stor::kBlockSize, gen);
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(index >> (8 * i));
  auto block = kovra::stor::BlockWithCtx::make(std::move(data), kovra::stor::EncCtx{});
  if (!block) fatal(fmt::format("make block: {}", block.error().debug_string()));
  return std::move(*block);
}

bool is_quorum_fail(const kovra::stor::StorError& error) {
  return error.message().find("quorum not met") != std::string::npos;
}

uint64_t window_blocks(uint64_t mib) {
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

std::vector<kovra::stor_agent::ChunkReplicas> placement(const Addrs& addrs) {
  return {kovra::stor_agent::ChunkReplicas{addrs, kEpoch}};
}

std::optional<TestVolume> set_up(const kovra::Uuid& volume_id, const Addrs& addrs, const SetUpTexts& texts,
                                 const std::function<void(kovra::stor_agent::NetworkChunkStore&)>& activated) {
  auto store = kovra::stor_agent::NetworkChunkStore::from_placement(volume_id, kGeneration, placement(addrs));
  if (!store) {
    fmt::print(stderr, fmt::runtime(texts.from_placement), store.error().message());
    return std::nullopt;
  }
  if (auto a = (*store)->activate(); !a) {
    fmt::print(stderr, fmt::runtime(texts.activate), a.error().message());
    return std::nullopt;
  }
  activated(**store);
  auto volume = kovra::stor_agent::Volume::open(volume_id, kVolumeSize, *store);
  if (!volume) {
    fmt::print(stderr, "FATAL: Volume::open failed: {}\n", volume.error().message());
    return std::nullopt;
  }
  (*volume)->seed_flush_state((*store)->flush_seed(), (*store)->generation());
  return TestVolume{*store, *volume};
}

double seconds(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace kovra::brakka
