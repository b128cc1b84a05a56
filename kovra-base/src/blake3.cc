/*
 * Computes a BLAKE3 hash over input that arrives in pieces. update() gathers bytes into a block,
 * and compresses a full block or closes a full chunk only when more input follows, because the
 * last block needs other flags. push_chunk_cv() folds each closed chunk into a stack that keeps
 * one value per complete subtree. finalize() joins the open chunk with that stack on local copies
 * and runs the last compression as the root, so it leaves the state untouched and update() may go
 * on afterwards.
 */
#include "kovra/base/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kovra {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

using Words = std::array<uint32_t, 8>;
using State = std::array<uint32_t, 16>;
using Message = std::array<uint32_t, 16>;

void g(State& s, size_t a, size_t b, size_t c, size_t d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the state seen as a 4x4 grid, the last four its
// diagonals, which carries a change in one column to the others.
void round(State& s, const Message& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word output of the compression function.
State compress(const Words& cv, const Message& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  State s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
             kIv[0], kIv[1], kIv[2], kIv[3],
             static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Message m = block;
  for (int r = 0; r < 7; ++r) {
    round(s, m);
    // The seventh round is the last, so permuting the message again would be wasted work.
    if (r == 6) break;
    Message permuted;
    for (size_t i = 0; i < 16; ++i) permuted[i] = m[kPermutation[i]];
    m = permuted;
  }
  for (size_t i = 0; i < 8; ++i) {
    // This must run before the next line, which mixes the input chaining value into s[i + 8].
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words first_eight(const State& s) {
  Words w;
  std::copy_n(s.begin(), 8, w.begin());
  return w;
}

// Built with shifts, so the result does not depend on the host's byte order or on the alignment of
// `p`.
uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Message words_of(const uint8_t* block) {
  Message m;
  for (size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  return m;
}

Message parent_block(const Words& left, const Words& right) {
  Message m;
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return m;
}

// A compression not yet run: the root output is the same call with the ROOT flag added.
struct Output {
  Words cv;
  Message block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
  Blake3::Digest root() const {
    // Passing 0 for the counter loses nothing: the root is either the only chunk, number 0, or a
    // parent, whose counter is 0 too.
    State s = compress(cv, block, 0, block_len, flags | kRoot);
    Blake3::Digest out;
    for (size_t i = 0; i < 8; ++i) {
      out[4 * i] = static_cast<uint8_t>(s[i]);
      out[4 * i + 1] = static_cast<uint8_t>(s[i] >> 8);
      out[4 * i + 2] = static_cast<uint8_t>(s[i] >> 16);
      out[4 * i + 3] = static_cast<uint8_t>(s[i] >> 24);
    }
    return out;
  }
};

// Two 32-byte chaining values fill the block exactly, hence the length of 64.
Output parent_output(const Words& left, const Words& right) {
  return Output{kIv, parent_block(left, right), 0, 64, kParent};
}

}  // namespace

Blake3::Blake3() { chunk_.cv = kIv; }

Blake3& Blake3::update(std::string_view data) {
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    if (chunk_.len() == kChunkLen) {
      // The chunk is complete and more input follows: it is not the root.
      Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, kBlockLen,
                 kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u)};
      // Chunks count from 0, so this is the number of chunks closed so far, and also the number of
      // the next one.
      uint64_t total = chunk_.counter + 1;
      push_chunk_cv(out.chaining_value(), total);
      chunk_ = Chunk{};
      chunk_.cv = kIv;
      chunk_.counter = total;
    }
    // Fill the block; compress a full block only once more input is known to follow.
    if (chunk_.block_len == kBlockLen) {
      uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0u;
      chunk_.cv = first_eight(compress(chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      // words_of() reads the whole block, so a short last block must end in zeros and not in bytes
      // of the block before.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    size_t take = std::min(kBlockLen - chunk_.block_len, left);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    in += take;
    left -= take;
  }
  return *this;
}

// After each push the stack holds one value per set bit of the chunk count, the largest subtree at
// the bottom. For a count of 4 (binary 100) the loop merges twice, with chunk 3 and then with the
// pair of chunks 1 and 2, and one value is left. A count of 0 would never end the loop; update()
// passes at least 1.
void Blake3::push_chunk_cv(Words cv, uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree: merge it.
  while ((total_chunks & 1) == 0) {
    // The popped value covers earlier input, so it has to be the left child.
    cv = parent_output(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

Blake3::Digest Blake3::finalize() const {
  uint32_t flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
  Output out{chunk_.cv, words_of(chunk_.block.data()), chunk_.counter, chunk_.block_len, flags};
  // Goes from the top of the stack down, smallest subtree first. With four chunks the stack holds
  // the pair 1-2 and chunk 3: the open chunk 4 joins 3, and the result joins the pair.
  for (size_t i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());
  return out.root();
}

Blake3::Digest blake3(std::string_view data) { return Blake3().update(data).finalize(); }

}  // namespace kovra
