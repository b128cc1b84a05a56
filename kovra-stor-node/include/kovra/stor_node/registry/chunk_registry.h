// ChunkRegistry: the process-wide record of which chunks are in use on this node.
// Every replica connection, the control service and cold restores share one. It
// counts open sessions per chunk, holds the control service's exclusive claims, and
// keeps each chunk's current fencing pair (generation, epoch): the pair of the last
// open that passed the fence check. Pairs live in memory only and never go down.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "kovra/base/chunk_id.h"
#include "kovra/stor_wire/message.h"

namespace kovra::stor_node {

struct ChunkUse {
  uint64_t open = 0;     // sessions on all connections that have the chunk open
  bool claimed = false;  // exclusive claim of the control service
};

struct FencePair {
  uint64_t generation = 0;
  uint64_t epoch = 0;
  friend bool operator==(const FencePair&, const FencePair&) = default;
};

class ChunkRegistry {
 public:
  enum class OpenRefusal { Claimed, Fenced };
  struct Refused {
    OpenRefusal why;
    kovra::stor_wire::FenceReason reason = kovra::stor_wire::FenceReason::StaleGeneration;
    FencePair current;
  };

  // Counts a new session on `chunk` after the claim and fence checks. A claimed chunk
  // is refused without counting; a stale pair (lower generation, or equal-or-higher
  // generation with a lower epoch) is refused and the count undone. A passing pair
  // becomes the chunk's current pair.
  std::optional<Refused> open_session(const kovra::ChunkId& chunk, FencePair pair);

  // The fence check of a session opened with `pair`: nullopt when it passes.
  std::optional<Refused> check_fence(const kovra::ChunkId& chunk, FencePair pair) const;

  // One session of the chunk ended. Never goes below zero.
  void release(const kovra::ChunkId& chunk);
  // Claims the chunk when no session has it open and nobody holds a claim.
  bool try_claim_exclusive(const kovra::ChunkId& chunk);
  void release_exclusive(const kovra::ChunkId& chunk);
  // True while the chunk is open in any session or claimed.
  bool is_open(const kovra::ChunkId& chunk) const;

  // For tests and diagnostics.
  uint64_t open_count(const kovra::ChunkId& chunk) const;
  std::optional<FencePair> current_pair(const kovra::ChunkId& chunk) const;

 private:
  mutable std::shared_mutex fences_mu_;
  std::unordered_map<kovra::ChunkId, FencePair> fences_;
  mutable std::shared_mutex uses_mu_;
  std::unordered_map<kovra::ChunkId, ChunkUse> uses_;
};

}  // namespace kovra::stor_node
