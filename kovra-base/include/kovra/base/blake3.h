// BLAKE3 in its plain hash mode (no key, no key derivation), 32-byte output: a portable
// implementation of the published algorithm, for fingerprints of small secrets. It makes
// no use of SIMD and is not meant for bulk data.
//
// Threading: a Blake3 value is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovra {

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;
  using Digest = std::array<uint8_t, kOutLen>;

  Blake3();

  // Feeds more input; any split of the input gives the same digest.
  Blake3& update(std::string_view data);
  // The digest of everything fed so far; the hasher can go on being fed afterwards.
  Digest finalize() const;

 private:
  static constexpr size_t kBlockLen = 64;
  static constexpr size_t kChunkLen = 1024;
  static constexpr size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB cover any 64-bit length

  using Words = std::array<uint32_t, 8>;

  // The chunk being filled: its chaining value so far and its unprocessed block.
  struct Chunk {
    Words cv;
    uint64_t counter = 0;
    std::array<uint8_t, kBlockLen> block{};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    size_t len() const { return kBlockLen * blocks_compressed + block_len; }
  };

  void push_chunk_cv(Words cv, uint64_t total_chunks);

  Chunk chunk_;
  std::array<Words, kMaxDepth> stack_{};
  size_t stack_len_ = 0;
};

// The digest of `data`.
Blake3::Digest blake3(std::string_view data);

}  // namespace kovra
