// Attaching a volume: the one way from a volume's placement to a Volume ready for I/O, used by
// the storage agent, tolvan, brakka, the benchmarks and the tests alike.
//
// attach_volume(placement) refuses a size Volume::open would refuse before it connects anything
// (step Open, since activation may already repair replicas), then runs three steps and stops at
// the first that fails:
//   1. Connect: NetworkChunkStore::from_placement connects every distinct replica address of the
//      placement (in order of first appearance, 5 s each, one after another, all on one
//      VolumeRing) and needs a reachable majority (n / 2 + 1) of every chunk's replicas;
//      unreachable replicas start marked as needing repair.
//   2. Activate: NetworkChunkStore::activate opens every chunk on its reachable replicas with the
//      placement's generation and the chunk's epoch and levels lagging extents from the most
//      advanced replica; the store's flush seed becomes the highest flush number any replica
//      holds. (attach_volume stamps nothing: the tools number their flushes from the replicas
//      alone and serve volumes no agent serves.)
//   3. Open: Volume::open over the store, then Volume::seed_flush_state with the store's flush
//      seed and generation: the volume's next flush number is above every flush a replica already
//      holds, and its flushes carry the placement's generation.
// The seeding in step 3 is what lets a replica that missed a session come back: a session whose
// flushes reused numbers the replicas already hold would commit other contents under a number a
// lagging replica also holds, and the next activation would refuse the volume as divergent.
//
// A failure names its step and carries the StorError of that step's call; everything the earlier
// steps built is released (the connections close). Nothing is undone on the storage nodes: extent
// repairs a failed activation completed stay done.
//
// Callers that act between the steps (a report of the activation, the storage agent's warm-up
// read and materialization, a repair loop that swaps a freshly activated store into a served
// volume) call activate_placement and open_activated; attach_volume is exactly those two.
//
// Threading: every call blocks the calling thread until its network round trips are done; the
// replica traffic runs on the store's ring thread. Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kovra/base/uuid.h"
#include "kovra/stor/error.h"
#include "kovra/stor_agent/data/netstore.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

// Where a volume's chunks live. Chunk i of `chunks` holds the volume's bytes
// [i * kChunkSizeBytes, (i + 1) * kChunkSizeBytes) (4 GiB, 2^20 blocks of 4096 bytes); I/O to a
// block whose chunk has no placement fails with "chunk {} is not part of volume {}".
struct VolumePlacement {
  kovra::Uuid volume_id;              // also the agent id every replica connection greets with
  uint64_t size_bytes = 0;            // a non-zero multiple of 4096
  uint64_t generation = 0;            // fencing generation: sent in every OpenChunk and every flush
  std::vector<ChunkReplicas> chunks;  // per chunk, in index order: replica addresses and epoch
};

enum class AttachStep {
  Connect,   // NetworkChunkStore::from_placement
  Activate,  // NetworkChunkStore::activate
  Open,      // Volume::open
};

struct AttachError {
  AttachStep step;
  kovra::stor::StorError error;

  // "connect: {}", "activate: {}" or "open: {}" around the error's display text.
  std::string message() const;
};

template <typename T>
using AttachResult = std::expected<T, AttachError>;

struct AttachedVolume {
  std::shared_ptr<NetworkChunkStore> store;  // activated; also the volume's ChunkStore
  std::shared_ptr<Volume> volume;            // flush state seeded from the activation
};

// Connects, activates and opens the volume (steps 1 to 3 above).
AttachResult<AttachedVolume> attach_volume(VolumePlacement placement);

// Steps 1 and 2: the activated store, no volume yet; its ring is a task of `ring_owner`. With
// `stamp_number`, an activation that does not reach and level every replica of a chunk stamps
// what it levelled there (NetworkChunkStore::activate) with a number from it.
AttachResult<std::shared_ptr<NetworkChunkStore>> activate_placement(
    VolumePlacement placement, kovra::sync::TaskGroup& ring_owner = VolumeRing::process_threads(),
    NetworkChunkStore::StampNumber stamp_number = {});

// Step 3 over a store activate_placement returned (or one activated by hand): a volume of
// `size_bytes` over it, named by the store's volume id, its flush state seeded from the store's
// flush seed and generation. Fails only as Volume::open does, on a bad size.
kovra::stor::Result<std::shared_ptr<Volume>> open_activated(const std::shared_ptr<NetworkChunkStore>& store,
                                                           uint64_t size_bytes);

}  // namespace kovra::stor_agent
