/*
 * Generates and checks self-describing blocks, and tracks which versions each block may hold. A
 * write adds its version to a block's pending list; a flush or a lost session then moves pending
 * versions into the durable set. A version read back is accepted if it stands in either. The same
 * mixing function drives the random stream, the derived seeds and the block filling.
 */
#include "model.h"

#include <algorithm>
#include <cstring>

namespace kovra::testing::soak {
namespace {

constexpr uint64_t kMagic = 0x4b4c425f4b414f53;  // "SOAK_BLK"
// Four 8-byte fields; the remaining 4064 bytes divide evenly into the 8-byte words of the filling.
constexpr size_t kHeader = 32;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

void insert_unique(std::vector<uint64_t>& set, uint64_t v) {
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(v);
}

}  // namespace

uint64_t Rng::next() {
  state_ += 0x9e3779b97f4a7c15;
  return mix(state_);
}

// mix(0) is 0, so the offsets keep a label of 0 from dropping out of the result.
uint64_t derive_seed(uint64_t seed, uint64_t a, uint64_t b) { return mix(mix(seed ^ mix(a + 1)) ^ mix(b + 2)); }

std::vector<uint8_t> block_bytes(uint32_t tag, uint64_t block, uint64_t version) {
  std::vector<uint8_t> out(kBlockBytes);
  put64(out.data(), kMagic);
  put64(out.data() + 8, tag);
  put64(out.data() + 16, block);
  put64(out.data() + 24, version);
  Rng fill(derive_seed(version, tag, block));
  for (size_t at = kHeader; at < kBlockBytes; at += 8) put64(out.data() + at, fill.next());
  return out;
}

int64_t decode_block(uint32_t tag, uint64_t block, const uint8_t* data) {
  // Must come first: a block never written has no magic and would otherwise count as garbage.
  if (std::all_of(data, data + kBlockBytes, [](uint8_t b) { return b == 0; })) return 0;
  if (get64(data) != kMagic || get64(data + 8) != tag || get64(data + 16) != block) return kGarbage;
  uint64_t version = get64(data + 24);
  // Version 0 is reserved for unwritten blocks, and a value above INT64_MAX would turn negative in
  // the cast.
  if (version == 0 || version > uint64_t{INT64_MAX}) return kGarbage;
  // Rebuilding the whole block catches a torn write, whose header belongs to one version and whose
  // tail to another.
  auto expected = block_bytes(tag, block, version);
  if (std::memcmp(expected.data(), data, kBlockBytes) != 0) return kGarbage;
  return static_cast<int64_t>(version);
}

void BlockModel::written(uint64_t start, uint64_t count, uint64_t version, bool acked) {
  for (uint64_t b = start; b < start + count; ++b) {
    auto& s = blocks_[b];
    s.pending.push_back(version);
    s.last_acked = acked;
  }
}

void BlockModel::flushed() {
  for (auto& [block, s] : blocks_) {
    if (s.pending.empty()) continue;
    // Only the newest write matters. With durable {3}, a failed 4 then an acknowledged 5 gives
    // {5}; an acknowledged 4 then a failed 5 gives {3, 4, 5}.
    if (s.last_acked) {
      s.durable = {s.pending.back()};
    } else {
      for (uint64_t v : s.pending) insert_unique(s.durable, v);
    }
    s.pending.clear();
    s.last_acked = true;
  }
}

void BlockModel::session_lost() {
  for (auto& [block, s] : blocks_) {
    // Even acknowledged writes only join the set here, since no flush covered them: {5} with 6 and
    // 7 pending becomes {5, 6, 7}.
    for (uint64_t v : s.pending) insert_unique(s.durable, v);
    s.pending.clear();
    s.last_acked = true;
  }
}

bool BlockModel::allowed(uint64_t block, int64_t version) const {
  // Keeps kGarbage from ever being accepted.
  if (version < 0) return false;
  auto v = static_cast<uint64_t>(version);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return v == 0;
  const auto& s = it->second;
  return std::find(s.durable.begin(), s.durable.end(), v) != s.durable.end() ||
         std::find(s.pending.begin(), s.pending.end(), v) != s.pending.end();
}

bool BlockModel::exact(uint64_t block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() || (it->second.durable.size() == 1 && it->second.pending.empty());
}

std::vector<uint64_t> BlockModel::candidates(uint64_t block) const {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) return {0};
  auto out = it->second.durable;
  for (uint64_t v : it->second.pending) insert_unique(out, v);
  return out;
}

std::vector<uint64_t> BlockModel::touched() const {
  std::vector<uint64_t> out;
  out.reserve(blocks_.size());
  for (const auto& [block, s] : blocks_) out.push_back(block);
  return out;
}

uint64_t BlockModel::exact_written() const {
  uint64_t n = 0;
  for (const auto& [block, s] : blocks_) n += s.pending.empty() && s.durable.size() == 1 && s.durable[0] != 0;
  return n;
}

}  // namespace kovra::testing::soak
