// What the test guest writes, shared by the guest program and the tests that check its work from
// the host: a seeded byte pattern and the pattern mode's list of writes. Header-only and free of
// other dependencies, because the guest program is linked statically on its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kovra::testing::guest_plan {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// The pattern mode writes (and reads back) the disk's first 8 MiB and its last 8 KiB.
inline constexpr uint64_t kPatternSpan = 8 * kMiB;
inline constexpr uint64_t kTailSpan = 8192;

inline uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The pattern with `seed` over [off, off + len): each aligned 8-byte word of the disk has its own
// value, so a byte that lands at the wrong offset shows.
inline void fill(uint64_t seed, uint64_t off, uint8_t* dst, size_t len) {
  const uint64_t key = mix(seed);
  for (size_t i = 0; i < len;) {
    const uint64_t at = off + i;
    const uint64_t word = mix(key ^ (at >> 3));
    const size_t in_word = at & 7;
    const size_t n = std::min<size_t>(8 - in_word, len - i);
    std::memcpy(dst + i, reinterpret_cast<const uint8_t*>(&word) + in_word, n);
    i += n;
  }
}

struct Write {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint64_t seed = 0;
};

// The pattern mode's writes, in order, for a disk of `disk_bytes` (at least 16 MiB):
//   1. seed: the first 4 MiB in 1 MiB writes, the next 2 MiB in 64 KiB writes, the next 2 MiB in
//      4 KiB writes;
//   2. seed + 1: 64 writes that are 512-byte aligned but not 4 KiB aligned, of 512 bytes to 8.5 KiB,
//      several of them crossing a 4 KiB boundary, over the same 8 MiB;
//   3. seed + 2: the disk's last 4 KiB, then 1536 bytes ending 512 bytes before the end.
inline std::vector<Write> pattern_writes(uint64_t seed, uint64_t disk_bytes) {
  std::vector<Write> w;
  for (uint64_t o = 0; o < 4 * kMiB; o += kMiB) w.push_back({o, static_cast<uint32_t>(kMiB), seed});
  for (uint64_t o = 4 * kMiB; o < 6 * kMiB; o += 65536) w.push_back({o, 65536, seed});
  for (uint64_t o = 6 * kMiB; o < 8 * kMiB; o += 4096) w.push_back({o, 4096, seed});
  for (uint64_t k = 0; k < 64; ++k)
    w.push_back({k * 131072 + 512 * (1 + k % 7), static_cast<uint32_t>(512 * (1 + (k * 5) % 17)), seed + 1});
  w.push_back({disk_bytes - 4096, 4096, seed + 2});
  w.push_back({disk_bytes - 2048, 1536, seed + 2});
  return w;
}

// The hydrated mode's disk: an image of `seed`'s pattern over its first `span` bytes (zeros after
// it) that the host filled the disk from; the mode checks it, then makes these writes (seed + 1):
// one across two blocks inside the image, one block inside it and one block past it.
inline std::vector<Write> image_writes(uint64_t seed, uint64_t span) { return {{0, static_cast<uint32_t>(span), seed}}; }
inline std::vector<Write> hydrated_writes(uint64_t seed, uint64_t span) {
  return {{span / 2 - 2048, 8192, seed + 1}, {span / 4, 4096, seed + 1}, {span + kMiB, 4096, seed + 1}};
}

// What `writes` leave in [off, off + len), later writes over earlier ones, zeros where none wrote.
inline void expected(const std::vector<Write>& writes, uint64_t off, uint8_t* dst, size_t len) {
  std::memset(dst, 0, len);
  for (const auto& w : writes) {
    const uint64_t lo = std::max(off, w.offset);
    const uint64_t hi = std::min(off + len, w.offset + w.length);
    if (lo < hi) fill(w.seed, lo, dst + (lo - off), hi - lo);
  }
}

// The by-disk mode's layout. Block 0 holds a header naming a seed and a span; the span's bytes
// after block 0 hold `fill(seed, ...)` at their own disk offsets; the block right after them is the
// counter block, rewritten while the guest runs. All three are written and read with O_DIRECT.
inline constexpr uint64_t kBlock = 4096;
inline constexpr uint64_t kDefaultSpan = 20 * kMiB;
inline constexpr char kHeaderMagic[8] = {'K', 'O', 'V', 'R', 'A', 'H', 'D', '1'};
inline constexpr char kCounterMagic[8] = {'K', 'O', 'V', 'R', 'A', 'C', 'N', '1'};

inline uint64_t pattern_offset() { return kBlock; }
inline uint64_t counter_offset(uint64_t span) { return kBlock + span; }
// The smallest disk that holds a header, `span` bytes of pattern and the counter block.
inline uint64_t disk_bytes_needed(uint64_t span) { return 2 * kBlock + span; }

struct DiskHeader {
  uint64_t seed = 0;
  uint64_t span = 0;
};

// What a header or counter block holds: nothing (all zeros), a sound record, one of ours that is
// damaged, or something that is not ours at all.
enum class BlockState { empty, valid, damaged, foreign };

struct HeaderRead {
  BlockState state = BlockState::empty;
  DiskHeader header;
  const char* why = "";  // for damaged and foreign
};

struct CounterRead {
  BlockState state = BlockState::empty;
  uint64_t count = 0;
  const char* why = "";
};

namespace detail {
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t check(const char (&magic)[8], uint64_t a, uint64_t b) {
  uint64_t h;
  std::memcpy(&h, magic, 8);
  return mix(mix(mix(h) ^ a) ^ b);
}
inline bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}
// Layout of both records: magic, two words, their checksum, zeros to the end of the block.
inline void encode(const char (&magic)[8], uint64_t a, uint64_t b, uint8_t* block) {
  std::memset(block, 0, kBlock);
  std::memcpy(block, magic, 8);
  store64(block + 8, a);
  store64(block + 16, b);
  store64(block + 24, check(magic, a, b));
}
// The record's state; a valid one's two words in a and b.
inline BlockState decode(const char (&magic)[8], const uint8_t* block, uint64_t& a, uint64_t& b, const char*& why) {
  if (all_zero(block, kBlock)) return BlockState::empty;
  if (std::memcmp(block, magic, 8) != 0) {
    why = "no magic";
    return BlockState::foreign;
  }
  a = load64(block + 8);
  b = load64(block + 16);
  if (load64(block + 24) != check(magic, a, b)) {
    why = "checksum mismatch";
    return BlockState::damaged;
  }
  if (!all_zero(block + 32, kBlock - 32)) {
    why = "bytes after the record";
    return BlockState::damaged;
  }
  return BlockState::valid;
}
}  // namespace detail

inline void encode_header(const DiskHeader& h, uint8_t* block) {
  detail::encode(kHeaderMagic, h.seed, h.span, block);
}

inline HeaderRead decode_header(const uint8_t* block) {
  HeaderRead r;
  r.state = detail::decode(kHeaderMagic, block, r.header.seed, r.header.span, r.why);
  if (r.state == BlockState::valid && (r.header.span == 0 || r.header.span % kBlock != 0)) {
    r.state = BlockState::damaged;
    r.why = "span is not a positive multiple of the block size";
  }
  return r;
}

inline void encode_counter(uint64_t seed, uint64_t count, uint8_t* block) {
  detail::encode(kCounterMagic, seed, count, block);
}

// A counter block written under another seed than the header's counts as damaged.
inline CounterRead decode_counter(const uint8_t* block, uint64_t seed) {
  CounterRead r;
  uint64_t got_seed = 0;
  r.state = detail::decode(kCounterMagic, block, got_seed, r.count, r.why);
  if (r.state == BlockState::valid && got_seed != seed) {
    r.state = BlockState::damaged;
    r.why = "seed differs from the header's";
  }
  return r;
}

}  // namespace kovra::testing::guest_plan
