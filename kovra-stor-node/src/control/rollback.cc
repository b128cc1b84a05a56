// RestoreCheckpoint: rolls every chunk of a disk held here back in place to a witnessed checkpoint.
// All named chunks are claimed and checked first; one chunk without the witnessed checkpoint
// refuses the whole call before any byte moves. Each chunk's rollback is crash-safe in the engine.
//
// A rolled-back chunk then stands, every extent of it, one flush above the highest version any of
// its other replicas holds (asked before the claim, over the repair side channel): a replica that
// refused the rollback, or was never asked, holds the contents the rollback undid at a lower
// version, so every later serving levels it from the rolled-back ones instead of the other way
// round. Where the other replicas cannot all be asked, nothing is rolled back.
#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Makes every extent of the rolled-back chunk stand one flush above `others` (the highest version
// its other replicas hold) and above its own extents, at a generation no lower than any of
// them: one record in the chunk's floor.
grpc::Status stand_above(kovra::stor::ChunkStore& store, const ChunkId& id, RepairConn::Version others) {
  auto handle = store.open(id);
  if (!handle) {
    return {StatusCode::INTERNAL, fmt::format("chunk {}: open the rolled-back chunk: {}", id.to_string(),
                                              handle.error().message())};
  }
  auto versions = store.extent_versions(*handle);
  if (!versions) {
    (void)store.close(*handle);
    return {StatusCode::INTERNAL, fmt::format("chunk {}: extent versions of the rolled-back chunk: {}", id.to_string(),
                                              versions.error().message())};
  }
  RepairConn::Version top = others;
  for (const auto& v : *versions) top = std::max(top, RepairConn::Version{v.gen_number, v.flush_number});
  auto raised = store.flush_every_extent(*handle, top.flush + 1, top.gen,
                                         static_cast<uint32_t>(std::max<size_t>(versions->size(), 1)));
  (void)store.close(*handle);
  if (!raised) {
    return {StatusCode::INTERNAL,
            fmt::format("chunk {}: rolled back, but could not raise it above its other replicas (flush {}): {} — roll "
                        "back again; until then a serving may level it back from a replica that was not rolled back",
                        id.to_string(), top.flush + 1, raised.error().message())};
  }
  return grpc::Status::OK;
}

// How long a peer in the middle of a rollback of its own is asked again.
constexpr auto kPeerRollbackWait = std::chrono::seconds(60);

}  // namespace

std::expected<StorNodeControl::Elsewhere, std::string> StorNodeControl::highest_elsewhere(
    const ChunkId& id, const kovra::Uuid& checkpoint, PeerConns& conns) {
  auto named = keep_set_peers(id);
  if (!named) return std::unexpected(named.error());
  if (!*named) return Elsewhere{};
  const std::vector<std::string>& peers = (*named)->peers;
  const uint32_t count = (*named)->replica_count;
  if (count > 0 && peers.size() + 1 < count) {
    return std::unexpected(fmt::format("the last keep-set names the repair address of {} of its {} other replicas",
                                       peers.size(), count - 1));
  }
  Elsewhere highest;
  for (const auto& text : peers) {
    auto addr = kovra::stor_wire::SocketAddr::parse(text);
    if (!addr) return std::unexpected(fmt::format("its replica {} is named by no socket address", kovra::text::quoted(text)));
    const std::string key = addr->to_string();
    const auto until = std::chrono::steady_clock::now() + kPeerRollbackWait;
    for (;;) {
      if (auto failed = conns.failed.find(key); failed != conns.failed.end()) {
        return std::unexpected(fmt::format("its replica at {} cannot be asked: {}", text, failed->second));
      }
      auto conn = conns.open.find(key);
      if (conn == conns.open.end()) {
        auto made = RepairConn::connect(*addr, repair_limits_);
        if (!made) {
          conns.failed.emplace(key, made.error().message());
          continue;
        }
        conn = conns.open.emplace(key, std::move(*made)).first;
      }
      auto theirs = conn->second.versions(id, checkpoint);
      if (!theirs) {
        const std::string why = theirs.error().message();
        conns.open.erase(conn);
        if (why.find(kRollingBack) != std::string::npos && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        conns.failed.emplace(key, why);
        continue;
      }
      if (*theirs) {
        for (const auto& v : (*theirs)->extents) highest.version = std::max(highest.version, v);
        if ((*theirs)->copy_flush) highest.newest_copy = std::max(highest.newest_copy.value_or(0), *(*theirs)->copy_flush);
      }
      break;
    }
  }
  return highest;
}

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
  // What the other replicas hold, asked before the claim: a peer rolling the same disk back at
  // the same moment asks this node too, and neither waits on the other's claim.
  std::unordered_map<ChunkId, Elsewhere> above;
  {
    PeerConns conns;
    std::vector<std::string> unknown;
    for (const ChunkId& id : ids) {
      if (above.contains(id) || !chunk_exists_on_disk(store_dir_, id)) continue;
      if (checkpoint_on_disk(checkpoint_dir(store_dir_, id, *checkpoint)).kind != CheckpointState::Kind::Witnessed) {
        continue;  // refused below
      }
      auto highest = highest_elsewhere(id, *checkpoint, conns);
      if (!highest) {
        unknown.push_back(fmt::format("{} ({})", id.to_string(), highest.error()));
        if (unknown.size() >= 3) break;
        continue;
      }
      above.emplace(id, *highest);
    }
    if (!unknown.empty()) {
      return {StatusCode::FAILED_PRECONDITION,
              fmt::format("refusing to roll back to checkpoint {}: a rolled-back chunk must stand above every other "
                          "replica of it, or a later serving would level it back from one that was not rolled back, "
                          "and the other replicas of {} cannot all be asked — {}. Nothing was rolled back; roll back "
                          "again once every replica the placement names answers, or once the placement no longer "
                          "names the one that does not.",
                          cp, unknown.size() == 1 ? "a chunk" : "some chunks", fmt::join(unknown, "; "))};
    }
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
    // A peer whose copy was frozen later holds the checkpoint's newer contents: this copy stays
    // below it, so that a serving levels it from that one, as it did before copies were raised.
    const Elsewhere& others = above[p.id];
    const uint64_t own_copy = checkpoint_on_disk(checkpoint_dir(store_dir_, p.id, *checkpoint)).at_flush;
    if (others.newest_copy && *others.newest_copy > own_copy) {
      kovra::tracing::warn(kTarget,
                           "RestoreCheckpoint: another replica's copy of the checkpoint was frozen at a later flush; "
                           "this chunk is rolled back to its older copy without standing above the other replicas, "
                           "so that a serving levels it from the newer copy",
                           {{"chunk", p.id.to_string()}, {"checkpoint", cp}, {"at_flush", own_copy},
                            {"newer_at_flush", *others.newest_copy}});
    } else if (grpc::Status raised = stand_above(**store, p.id, others.version); !raised.ok()) {
      return raised;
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
