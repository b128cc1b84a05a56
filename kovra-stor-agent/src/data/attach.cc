/*
 * Turns a volume's placement into a served volume: it connects to the nodes holding the chunks,
 * activates the chunk store, then opens the volume on top. Each failure carries the step it came
 * from. The store found by activate_placement must be activated before open_activated reads its
 * flush seed.
 */
#include "kovra/stor_agent/data/attach.h"

#include <fmt/format.h>

namespace kovra::stor_agent {

namespace {

std::unexpected<AttachError> failed(AttachStep step, kovra::stor::StorError error) {
  return std::unexpected(AttachError{step, std::move(error)});
}

}  // namespace

std::string AttachError::message() const {
  const char* name = step == AttachStep::Connect ? "connect" : step == AttachStep::Activate ? "activate" : "open";
  return fmt::format("{}: {}", name, error.message());
}

AttachResult<std::shared_ptr<NetworkChunkStore>> activate_placement(VolumePlacement placement,
                                                                    kovra::sync::TaskGroup& ring_owner,
                                                                    NetworkChunkStore::StampNumber stamp_number) {
  const uint64_t size_bytes = placement.size_bytes;
  auto store = NetworkChunkStore::from_placement(placement.volume_id, placement.generation, std::move(placement.chunks),
                                                 VolumeRing::kDeadline, ring_owner);
  if (!store) return failed(AttachStep::Connect, std::move(store.error()));
  // Activation also stamps chunks when stamp_number holds a callable; with an empty one it only
  // levels the replicas. The size keeps a stamp to the extents that lie within the volume.
  if (auto activated = (*store)->activate({std::move(stamp_number), size_bytes}); !activated)
    return failed(AttachStep::Activate, std::move(activated.error()));
  return std::move(*store);
}

// The flush seed is the highest flush number activation found, or the one it stamped, so the
// volume carries on from there.
kovra::stor::Result<std::shared_ptr<Volume>> open_activated(const std::shared_ptr<NetworkChunkStore>& store,
                                                           uint64_t size_bytes) {
  auto volume = Volume::open(store->volume_id(), size_bytes, store);
  if (!volume) return volume;
  (*volume)->seed_flush_state(store->flush_seed(), store->generation());
  return volume;
}

AttachResult<AttachedVolume> attach_volume(VolumePlacement placement) {
  // Copied first, since placement is moved away before the size is needed again to open the
  // volume.
  uint64_t size_bytes = placement.size_bytes;
  // Refused before any node is touched: activation may repair replicas.
  if (auto checked = Volume::check_size(size_bytes); !checked) return failed(AttachStep::Open, std::move(checked.error()));
  auto store = activate_placement(std::move(placement));
  if (!store) return std::unexpected(std::move(store.error()));
  auto volume = open_activated(*store, size_bytes);
  if (!volume) return failed(AttachStep::Open, std::move(volume.error()));
  return AttachedVolume{std::move(*store), std::move(*volume)};
}

}  // namespace kovra::stor_agent
