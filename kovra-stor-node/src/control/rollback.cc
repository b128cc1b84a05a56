// RestoreCheckpoint: rolls every chunk of a disk held here back in place to a witnessed checkpoint.
// All named chunks are claimed and checked first; one chunk without the witnessed checkpoint
// refuses the whole call before any byte moves. Each chunk's rollback is crash-safe in the engine.
#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::ChunkId;
using grpc::StatusCode;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::control";

struct Planned {
  const std::string* request;
  ChunkId id;
  bool absent = false;
};

}  // namespace

grpc::Status StorNodeControl::restore_checkpoint(grpc::ServerContext&, const kovra::storage::RestoreCheckpointRequest& req,
                                                 kovra::storage::RestoreCheckpointResponse& resp) {
  auto checkpoint = kovra::Uuid::parse(req.checkpoint_id());
  if (!checkpoint) {
    return {StatusCode::INVALID_ARGUMENT, fmt::format("checkpoint_id: {}", checkpoint.error().message())};
  }
  const std::string cp = checkpoint->to_simple();
  if (req.chunk_ids().empty()) return {StatusCode::INVALID_ARGUMENT, "a rollback needs the disk's chunk ids"};
  std::vector<ChunkId> ids;
  for (const auto& text : req.chunk_ids()) {
    auto id = ChunkId::parse(text);
    if (!id) return {StatusCode::INVALID_ARGUMENT, fmt::format("chunk_id {} is not a uuid", kovra::text::quoted(text))};
    ids.push_back(*id);
  }
  auto claim = claim_quiescent(ids);
  if (!claim) return claim.error();
  // No removal of the checkpoint (a peer's drop, DeleteCheckpoint) may run while it is read.
  std::optional<ChunkRegistry::CheckpointHold> reading;
  if (registry_) {
    std::vector<ChunkRegistry::CheckpointRef> refs;
    for (const ChunkId& id : ids) refs.push_back({id, *checkpoint});
    auto held = registry_->hold_for_reading(std::move(refs));
    if (!held) {
      return {StatusCode::FAILED_PRECONDITION,
              fmt::format("refusing to roll back to checkpoint {}: it is being removed from chunk {} on this node",
                          cp, held.error().chunk.to_string())};
    }
    reading = std::move(*held);
  }

  std::vector<Planned> plan;
  std::vector<std::string> refusals;
  for (int i = 0; i < req.chunk_ids_size(); ++i) {
    const ChunkId& id = ids[i];
    if (!chunk_exists_on_disk(store_dir_, id)) {
      // A chunk this node should hold and lacks (a lost copy) is no chunk rolled back: only one
      // shown never written anywhere is empty at every checkpoint.
      if (registry_ && registry_->named_by_keep_set(id)) {
        if (auto why = written_elsewhere(id)) {
          refusals.push_back(fmt::format("{} (this node holds no copy of it though its keep-set names it: {}; it "
                                         "is restored from its peers first)",
                                         id.to_string(), *why));
          continue;
        }
      }
      plan.push_back({&req.chunk_ids(i), id, true});
      continue;
    }
    switch (checkpoint_on_disk(checkpoint_dir(store_dir_, id, *checkpoint)).kind) {
      case CheckpointState::Kind::Witnessed:
        plan.push_back({&req.chunk_ids(i), id, false});
        break;
      case CheckpointState::Kind::Absent:
        refusals.push_back(fmt::format("{} (no checkpoint)", id.to_string()));
        break;
      case CheckpointState::Kind::Torn:
        refusals.push_back(fmt::format("{} (checkpoint has no boundary witness)", id.to_string()));
        break;
    }
  }
  if (!refusals.empty()) {
    return {StatusCode::FAILED_PRECONDITION,
            fmt::format("refusing to roll back to checkpoint {}: {} of {} chunks cannot be rolled back to it — {}. "
                        "Rolling back the rest would leave the disk half one point in time and half another; the "
                        "caller must resolve these chunks (they are either newer than the checkpoint or the take was "
                        "torn) and retry.",
                        cp, refusals.size(), ids.size(), fmt::join(refusals, ", "))};
  }

  // The engine goes before the claim on every exit.
  auto store = open_store_(store_dir_);
  if (!store) return {StatusCode::INTERNAL, fmt::format("open store: {}", store.error().message())};
  uint64_t rolled_back = 0, already_empty = 0;
  for (const Planned& p : plan) {
    if (p.absent) {
      ++already_empty;
      resp.add_restored_chunk_ids(*p.request);
      continue;
    }
    if (auto restored = (*store)->restore_snapshot(p.id, kovra::stor::SnapId(*checkpoint)); !restored) {
      auto kind = restored.error().kind();
      bool refusal = kind == kovra::stor::StorErrorKind::SnapshotNotFound ||
                     kind == kovra::stor::StorErrorKind::InvalidArgument;
      return {refusal ? StatusCode::FAILED_PRECONDITION : StatusCode::INTERNAL,
              fmt::format("chunk {}: rollback to {}: {}", p.id.to_string(), cp, restored.error().message())};
    }
    ++rolled_back;
    resp.add_restored_chunk_ids(*p.request);
  }
  store->reset();
  kovra::tracing::info(kTarget, "RestoreCheckpoint: rolled the disk back in place",
                      {{"checkpoint", cp},
                       {"restored", static_cast<uint64_t>(resp.restored_chunk_ids_size())},
                       {"rolled_back", rolled_back},
                       {"already_empty", already_empty}});
  if (rolled_back == 0) {
    kovra::tracing::warn(kTarget,
                        "RestoreCheckpoint: no requested chunk exists on this host — the rollback moved no bytes. Its "
                        "postcondition holds vacuously; this is the ordinary answer for a replica set this host is "
                        "not part of, and the expected answer for a fully thin disk, but it is ALSO what a wrong "
                        "chunk-id list looks like",
                        {{"checkpoint", cp}, {"requested", static_cast<uint64_t>(resp.restored_chunk_ids_size())}});
  }
  return grpc::Status::OK;
}

}  // namespace kovra::stor_node
