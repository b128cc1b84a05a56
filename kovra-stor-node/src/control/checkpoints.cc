// TakeCheckpoint, ListCheckpoints and DeleteCheckpoint on chunks that no replica session serves:
// the take freezes each claimed chunk's last durable flush into "<chunk>/.snap/<checkpoint>/"
// with its boundary witness; listing and removal work on the directories directly, and removal
// also asks the chunk's other replicas (the keep-set's repair peers) to drop their copies.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/stor/gc.h"
#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/transport/downstairs.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::ChunkId;
using grpc::StatusCode;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::control";

}  // namespace

std::vector<std::string> snapshot_ids_on_disk(const fs::path& store_dir, const ChunkId& id) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(store_dir / id.to_string() / ".snap", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto parsed = kovra::Uuid::parse(it->path().filename().native())) out.push_back(parsed->to_simple());
  }
  return out;
}

grpc::Status StorNodeControl::freeze_quiescent_chunk(kovra::stor::ChunkStore& store,
                                                     const kovra::stor::ChunkHandle& handle, const ChunkId& id,
                                                     const kovra::Uuid& checkpoint) {
  const std::string chunk = id.to_string();
  auto versions = store.extent_versions(handle);
  if (!versions) {
    return {StatusCode::INTERNAL, fmt::format("chunk {}: extent versions: {}", chunk, versions.error().message())};
  }
  uint64_t flush = 0, generation = 0;
  for (const auto& v : *versions) {
    if (v.dirty) {
      return {StatusCode::FAILED_PRECONDITION,
              fmt::format("chunk {} extent {} is dirty / needs repair — it is not committed at a single flush "
                          "boundary, so there is no point in time to freeze",
                          chunk, v.extent)};
    }
    flush = std::max(flush, v.flush_number);
    generation = std::max(generation, v.gen_number);
  }
  if (auto flushed = store.flush(handle, flush, generation); !flushed) {
    return {StatusCode::INTERNAL,
            fmt::format("chunk {}: declare boundary {}: {}", chunk, flush, flushed.error().message())};
  }
  auto taken = take_checkpoint_at(store, store_dir_, handle, id, checkpoint, flush);
  if (!taken) {
    if (taken.error().kind() == kovra::stor::StorErrorKind::InvalidArgument) {
      return {StatusCode::FAILED_PRECONDITION, taken.error().text()};
    }
    return {StatusCode::INTERNAL, fmt::format("chunk {}: checkpoint take: {}", chunk, taken.error().message())};
  }
  return grpc::Status::OK;
}

grpc::Status StorNodeControl::take_checkpoint(grpc::ServerContext&, const kovra::storage::TakeCheckpointRequest& req,
                                              kovra::storage::TakeCheckpointResponse& resp) {
  auto checkpoint = kovra::Uuid::parse(req.checkpoint_id());
  if (!checkpoint) {
    return {StatusCode::INVALID_ARGUMENT, fmt::format("checkpoint_id: {}", checkpoint.error().message())};
  }
  std::vector<ChunkId> kept;
  for (const auto& text : req.chunk_ids()) {
    auto id = ChunkId::parse(text);
    if (!id) return {StatusCode::INVALID_ARGUMENT, fmt::format("chunk_id {} is not a uuid", kovra::text::quoted(text))};
    if (chunk_exists_on_disk(store_dir_, *id)) kept.push_back(*id);
  }
  if (kept.empty()) {
    kovra::tracing::info(kTarget, "TakeCheckpoint: no requested chunk exists on this host — nothing to freeze",
                        {{"checkpoint", checkpoint->to_simple()},
                         {"requested", static_cast<uint64_t>(req.chunk_ids_size())}});
    return grpc::Status::OK;
  }
  auto claim = claim_quiescent(kept, ClaimKind::Checkpoint);
  if (!claim) return claim.error();
  // The engine goes before the claim on every exit.
  auto store = open_store_(store_dir_);
  if (!store) return {StatusCode::INTERNAL, fmt::format("open store: {}", store.error().message())};
  for (const ChunkId& id : kept) {
    auto handle = (*store)->open(id);
    if (!handle) {
      if (handle.error().kind() == kovra::stor::StorErrorKind::ChunkNotFound) continue;
      return {StatusCode::INTERNAL, fmt::format("chunk {}: open: {}", id.to_string(), handle.error().message())};
    }
    grpc::Status frozen = freeze_quiescent_chunk(**store, *handle, id, *checkpoint);
    (void)(*store)->close(*handle);
    if (!frozen.ok()) return frozen;
    resp.add_taken_chunk_ids(id.to_string());
  }
  store->reset();
  kovra::tracing::info(kTarget, "TakeCheckpoint: Downstairs-direct take",
                      {{"checkpoint", checkpoint->to_simple()},
                       {"taken", static_cast<uint64_t>(resp.taken_chunk_ids_size())}});
  return grpc::Status::OK;
}

grpc::Status StorNodeControl::list_checkpoints(grpc::ServerContext&, const kovra::storage::ListCheckpointsRequest& req,
                                               kovra::storage::ListCheckpointsResponse& resp) {
  for (const auto& text : req.chunk_ids()) {
    auto* entry = resp.add_chunks();
    entry->set_chunk_id(text);
    auto id = ChunkId::parse(text);
    if (!id) {
      entry->set_exists(false);
      continue;
    }
    for (auto& snap : snapshot_ids_on_disk(store_dir_, *id)) entry->add_checkpoint_ids(std::move(snap));
    entry->set_exists(chunk_exists_on_disk(store_dir_, *id));
  }
  return grpc::Status::OK;
}

grpc::Status StorNodeControl::finish_pending_rollback(const ChunkId& id) {
  auto claim = claim_quiescent({id});
  if (!claim) return claim.error();
  auto store = open_store_(store_dir_);
  if (!store) return {StatusCode::INTERNAL, fmt::format("open store: {}", store.error().message())};
  auto handle = (*store)->open(id);
  if (!handle) {
    return {StatusCode::INTERNAL, fmt::format("chunk {}: replay the interrupted rollback: {}", id.to_string(),
                                              handle.error().message())};
  }
  (void)(*store)->close(*handle);
  kovra::tracing::warn(kTarget, "completed an interrupted checkpoint rollback before touching its checkpoints",
                      {{"chunk", id.to_string()}});
  store->reset();
  return grpc::Status::OK;
}

grpc::Status StorNodeControl::delete_checkpoint(grpc::ServerContext&, const kovra::storage::DeleteCheckpointRequest& req,
                                                kovra::storage::DeleteCheckpointResponse&) {
  auto checkpoint = kovra::Uuid::parse(req.checkpoint_id());
  if (!checkpoint) {
    return {StatusCode::INVALID_ARGUMENT, fmt::format("checkpoint_id: {}", checkpoint.error().message())};
  }
  const std::string cp = checkpoint->to_simple();
  std::vector<ChunkId> named;
  for (const auto& text : req.chunk_ids()) {
    if (auto id = ChunkId::parse(text)) named.push_back(*id);
  }
  // A checkpoint taken through the serving path exists on every replica of the chunk: the
  // other replicas drop theirs too, so that none keeps what the caller no longer wants. The
  // drops are on the (saved) list before anything is removed here, so that a crash in between
  // still has them done.
  const std::vector<CheckpointDrops::Drop> drops = peer_drops(named, *checkpoint);
  (void)drops_->add(drops);  // those it cannot keep are told apart by try_now below
  // What stays, in words, for the answer.
  std::vector<std::string> kept;
  for (const ChunkId& id : named) {
    const std::string chunk = id.to_string();
    auto skipped = [&](const grpc::Status& why) {
      kovra::tracing::error(kTarget,
                           "checkpoint delete skipped — the chunk has an unfinished rollback that could not be completed",
                           {{"chunk", chunk}, {"checkpoint", cp}, {"error", why.error_message()}});
      kept.push_back(fmt::format("chunk {}: this node keeps its copy (the chunk has an unfinished rollback that could "
                                 "not be completed: {})",
                                 chunk, why.error_message()));
    };
    if (kovra::stor::gc::has_pending_restore(store_dir_, id)) {
      if (grpc::Status finished = finish_pending_rollback(id); !finished.ok()) {
        skipped(finished);
        continue;
      }
    }
    // A rollback or a backup reading the checkpoint keeps it: the removal holds it alone, which
    // is refused while one reads it (and keeps new readers off until the files are gone).
    std::optional<ChunkRegistry::CheckpointHold> removal;
    if (registry_) {
      removal = registry_->hold_for_removal({id, *checkpoint});
      if (!removal) {
        kovra::tracing::warn(kTarget,
                             "checkpoint delete skipped — a rollback or a backup is reading the checkpoint; it stays",
                             {{"chunk", chunk}, {"checkpoint", cp}});
        kept.push_back(fmt::format("chunk {}: this node keeps its copy (a rollback or a backup reads it; delete it "
                                   "again once that has ended)",
                                   chunk));
        continue;
      }
    }
    // A rollback, take or cold restore working on the chunk keeps its checkpoints: the removal
    // holds the chunk in `in_restore` for its own duration, which refuses it while one runs.
    {
      std::lock_guard lock(in_restore_->mu);
      if (!in_restore_->ids.insert(id).second) {
        kovra::tracing::error(kTarget, "checkpoint delete skipped — a rollback or restore is working on the chunk",
                             {{"chunk", chunk}, {"checkpoint", cp}});
        kept.push_back(fmt::format("chunk {}: this node keeps its copy (a rollback, take or restore works on the "
                                   "chunk; delete it again once that has ended)",
                                   chunk));
        continue;
      }
    }
    // Every directory that names this checkpoint, whatever UUID form its name is written in.
    if (auto removed = remove_checkpoint_dirs(store_dir_, id, *checkpoint); !removed) {
      kovra::tracing::warn(kTarget, "checkpoint delete failed",
                          {{"chunk", chunk}, {"checkpoint", cp}, {"error", removed.error().message()}});
      kept.push_back(fmt::format("chunk {}: this node's copy could not be removed: {}", chunk, removed.error().message()));
    } else if (*removed > 0) {
      kovra::tracing::info(kTarget, "deleted checkpoint reflink", {{"chunk", chunk}, {"checkpoint", cp}});
    }
    {
      std::lock_guard lock(in_restore_->mu);
      in_restore_->ids.erase(id);
    }
  }
  // Every peer is asked now; what it does not drop stays on the list to be asked again.
  for (const auto& nd : drops_->try_now(drops)) {
    kovra::tracing::warn(kTarget,
                         nd.kept ? "a peer replica did not drop its copy of the checkpoint; this node asks it again "
                                   "until it does"
                                 : "a peer replica did not drop its copy of the checkpoint, and nothing asks it again",
                         {{"peer", nd.drop.peer.to_string()}, {"chunk", nd.drop.chunk.to_string()},
                          {"checkpoint", cp}, {"error", nd.why}});
    kept.push_back(fmt::format("chunk {}: its replica at {} keeps its copy for now ({}); {}", nd.drop.chunk.to_string(),
                               nd.drop.peer.to_string(), nd.why,
                               nd.kept ? "this node asks it again until it drops it"
                                       : "nothing asks it again: delete the checkpoint again later"));
  }
  if (kept.empty()) return grpc::Status::OK;
  // Not a success: a copy stays somewhere. The caller learns where and why.
  std::string what;
  for (const auto& k : kept) what += (what.empty() ? "" : "; ") + k;
  return {StatusCode::FAILED_PRECONDITION, fmt::format("checkpoint {} is not gone from every replica: {}", cp, what)};
}

std::optional<std::string> StorNodeControl::written_elsewhere(const ChunkId& id) {
  std::vector<std::string> peers;
  {
    std::lock_guard lock(keep_set_mu_);
    if (!last_keep_set_) return "no keep-set has reached this node yet, so its other replicas are not known";
    auto entry = std::ranges::find_if(*last_keep_set_, [&](const auto& e) {
      auto kept = ChunkId::parse(e.chunk_id());
      return kept && *kept == id;
    });
    if (entry == last_keep_set_->end()) return "this node does not keep it, so its data would be on other nodes";
    peers.assign(entry->repair_peers().begin(), entry->repair_peers().end());
  }
  // Every committed write reached a majority of the replicas: a majority that holds nothing
  // of the chunk shows that none was ever made. Every replica is asked all the same: one that
  // holds data (a majority that lost theirs) is never overruled.
  const size_t replicas = peers.size() + 1, need = replicas / 2 + 1;
  size_t empty = 1;  // this node
  std::string unknown;
  for (const auto& text : peers) {
    auto addr = kovra::stor_wire::SocketAddr::parse(text);
    if (!addr) {
      unknown += fmt::format("; {}: not a socket address", text);
      continue;
    }
    auto conn = RepairConn::connect(*addr, repair_limits_);
    auto held = conn ? conn->holds_data(id) : NetResult<bool>(std::unexpected(conn.error()));
    if (!held) {
      unknown += fmt::format("; {}: {}", text, held.error().message());
      continue;
    }
    if (*held) return fmt::format("its replica at {} holds data of it (this node's copy is behind)", text);
    ++empty;
  }
  if (empty >= need) return std::nullopt;
  return fmt::format("only {} of its {} replicas could be shown to hold nothing of it, and a majority is needed{}", empty,
                     replicas, unknown);
}

std::vector<CheckpointDrops::Drop> StorNodeControl::peer_drops(const std::vector<ChunkId>& ids,
                                                                const kovra::Uuid& checkpoint) {
  std::vector<CheckpointDrops::Drop> out;
  std::lock_guard lock(keep_set_mu_);
  if (!last_keep_set_) return out;
  for (const auto& entry : *last_keep_set_) {
    auto id = ChunkId::parse(entry.chunk_id());
    if (!id || std::ranges::find(ids, *id) == ids.end()) continue;
    for (const auto& text : entry.repair_peers()) {
      auto addr = kovra::stor_wire::SocketAddr::parse(text);
      if (!addr) continue;
      CheckpointDrops::Drop drop{*addr, *id, checkpoint};
      if (std::ranges::find(out, drop) == out.end()) out.push_back(drop);
    }
  }
  return out;
}

}  // namespace kovra::stor_node
