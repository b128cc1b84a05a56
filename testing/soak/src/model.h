// What the soak's writer has done to its volumes, and what each block may therefore hold.
//
// Block contents are self-describing: a written block carries its volume tag, its block number
// and the write's version in a header, and the rest of its bytes follow from those three, so a
// block read back decodes to exactly one version, to 0 (never written: all zeros) or to
// kGarbage (anything else: torn, misplaced or corrupted bytes).
//
// BlockModel keeps per block the versions it may durably hold and the writes since the last
// flush that covered them. A write acknowledged before a successful flush makes the block hold
// exactly that write; a write that failed, or a session that ended before its flush, leaves the
// block holding its old or its new bytes, either being correct.
//
// Threading: the codec is pure; a BlockModel is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kovra::testing::soak {

inline constexpr uint64_t kBlockBytes = 4096;
inline constexpr int64_t kGarbage = -1;

// The bytes of version `version` (> 0) of block `block` of the volume tagged `tag`.
std::vector<uint8_t> block_bytes(uint32_t tag, uint64_t block, uint64_t version);
// The version `data` holds as block `block` of the volume tagged `tag`: 0 for all zeros,
// kGarbage for anything block_bytes would not have produced there.
int64_t decode_block(uint32_t tag, uint64_t block, const uint8_t* data);

// A splitmix64 stream: the same seed gives the same numbers on every machine.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, n) (n > 0).
  uint64_t below(uint64_t n) { return next() % n; }
  // Uniform in [lo, hi].
  uint64_t between(uint64_t lo, uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(uint64_t percent) { return below(100) < percent; }

 private:
  uint64_t state_;
};

// A seed derived from a base seed and a few labels (cycle number, volume, ...).
uint64_t derive_seed(uint64_t seed, uint64_t a, uint64_t b = 0);

class BlockModel {
 public:
  // A write of `count` blocks from `start`, all with `version`; `acked` when it succeeded.
  void written(uint64_t start, uint64_t count, uint64_t version, bool acked);
  // A flush succeeded after every write recorded so far was answered.
  void flushed();
  // The writer's session ended (killed, detached, or a flush that failed before it): whatever
  // was written since the last flush may or may not have survived.
  void session_lost();

  // Whether the block may hold `version` now (0: never written).
  bool allowed(uint64_t block, int64_t version) const;
  // Whether the block must hold exactly one version (a flushed, acknowledged write, or never
  // written at all).
  bool exact(uint64_t block) const;
  // The versions the block may hold, for reports.
  std::vector<uint64_t> candidates(uint64_t block) const;
  // Blocks that were ever written, ascending.
  std::vector<uint64_t> touched() const;
  // Blocks that hold exactly one written version.
  uint64_t exact_written() const;

 private:
  struct State {
    std::vector<uint64_t> durable{0};  // versions the block may hold after the last flush
    std::vector<uint64_t> pending;     // writes since, oldest first
    bool last_acked = true;            // the newest pending write was acknowledged
  };
  std::map<uint64_t, State> blocks_;
};

}  // namespace kovra::testing::soak
