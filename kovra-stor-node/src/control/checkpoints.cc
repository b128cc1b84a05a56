// TakeCheckpoint, ListCheckpoints and DeleteCheckpoint on chunks that no replica session serves:
// the take freezes each claimed chunk's last durable flush into "<chunk>/.snap/<checkpoint>/"
// with its boundary witness; listing and removal work on the directories directly, and removal
// also asks the chunk's other replicas (the keep-set's repair peers) to drop their copies.
#include <algorithm>
#include <set>
#include <string>
#include <iterator>
#include <system_error>
#include <unordered_map>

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

// One copy of a checkpoint that a delete leaves: whose, why, and what happens to it next.
enum class Holder {
  ThisNode,
  Replica,           // a replica the keep-set names, asked (or to be asked) to drop its copy
  UnaskableReplica,  // a replica the keep-set names in a form this node cannot reach
  UnknownReplicas,   // the chunk's other replicas, which this node cannot name
  LaterTake,         // a replica whose copy is a take answered after the delete
};
enum class Next { None, AskedAgain, NotAskedAgain, DeleteAgain, DeleteAgainOnceEnded };
struct LeftCopy {
  ChunkId chunk;
  Holder holder;
  std::string replica;  // Replica, UnaskableReplica: as the keep-set names it
  std::string why;
  Next next;
};

// The answer's bounds: whatever the number of chunks and peers, it stays a few kilobytes (the
// status text travels in a header, which gRPC limits to 8 KiB).
constexpr size_t kGroupsShown = 5;
constexpr size_t kChunksShown = 3;
constexpr size_t kWhyChars = 160;
constexpr size_t kPeerChars = 80;
constexpr size_t kAnswerBytes = 3072;

std::string cut(std::string_view text, size_t chars) {
  const std::string readable = kovra::text::utf8_lossy(text);
  const std::string_view kept = kovra::text::first_chars(readable, chars);
  return kept.size() == readable.size() ? readable : std::string(kept) + "…";
}

std::string holder_text(const LeftCopy& c, bool many) {
  switch (c.holder) {
    case Holder::ThisNode: return many ? "this node keeps their copies" : "this node keeps its copy";
    case Holder::Replica:
      return many ? fmt::format("their replica at {} keeps their copies for now", c.replica)
                  : fmt::format("its replica at {} keeps its copy for now", c.replica);
    case Holder::UnaskableReplica:
      return many ? fmt::format("their replica {} may keep their copies", c.replica)
                  : fmt::format("its replica {} may keep its copy", c.replica);
    case Holder::UnknownReplicas:
      return many ? "their other replicas are not known and may keep copies"
                  : "its other replicas are not known and may keep copies";
    case Holder::LaterTake:
      return many ? fmt::format("their replica at {} holds copies taken again after this delete", c.replica)
                  : fmt::format("its replica at {} holds a copy taken again after this delete", c.replica);
  }
  return {};
}

std::string_view next_text(Next next, bool many) {
  switch (next) {
    case Next::None: return {};
    case Next::AskedAgain:
      return many ? "this node asks it again, and it drops each copy that is a take this delete covers (a take it "
                    "cannot show covered stays and is named in this node's log)"
                  : "this node asks it again, and it drops its copy if that is a take this delete covers (a take it "
                    "cannot show covered stays and is named in this node's log)";
    case Next::NotAskedAgain: return "nothing asks it again: delete the checkpoint again later";
    case Next::DeleteAgain: return "delete the checkpoint again later";
    case Next::DeleteAgainOnceEnded: return "delete it again once that has ended";
  }
  return {};
}

// The FAILED_PRECONDITION text of a delete that leaves `left`: the copies grouped by holder and
// what happens next, in the order they first appear; each group counted, with its first chunks
// and the reason of its first copy; the first few groups in full, the rest counted.
std::string describe_left(const std::string& checkpoint, const std::vector<LeftCopy>& left) {
  struct Group {
    const LeftCopy* first;
    std::vector<const LeftCopy*> copies;
  };
  std::vector<Group> groups;
  for (const LeftCopy& c : left) {
    auto it = std::ranges::find_if(groups, [&](const Group& g) {
      return g.first->holder == c.holder && g.first->replica == c.replica && g.first->next == c.next;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{&c, {}});
    // One chunk is named once in its group, whatever else keeps it there.
    if (std::ranges::none_of(it->copies, [&](const LeftCopy* o) { return o->chunk == c.chunk; })) {
      it->copies.push_back(&c);
    }
  }
  std::string out = fmt::format("checkpoint {} is not gone from every replica: ", checkpoint);
  for (size_t g = 0; g < groups.size() && g < kGroupsShown; ++g) {
    const Group& group = groups[g];
    const bool many = group.copies.size() > 1;
    if (g > 0) out += "; ";
    if (!many) {
      fmt::format_to(std::back_inserter(out), "chunk {}: ", group.first->chunk.to_string());
    } else {
      std::string chunks;
      for (size_t i = 0; i < group.copies.size() && i < kChunksShown; ++i) {
        chunks += (i > 0 ? ", " : "") + group.copies[i]->chunk.to_string();
      }
      if (group.copies.size() > kChunksShown) chunks += fmt::format(" and {} more", group.copies.size() - kChunksShown);
      fmt::format_to(std::back_inserter(out), "{} chunks ({}): ", group.copies.size(), chunks);
    }
    const bool same_why = std::ranges::all_of(group.copies, [&](const LeftCopy* c) { return c->why == group.first->why; });
    fmt::format_to(std::back_inserter(out), "{} ({}{})", holder_text(*group.first, many), cut(group.first->why, kWhyChars),
                   same_why ? "" : ", for the first");
    if (auto next = next_text(group.first->next, many); !next.empty()) fmt::format_to(std::back_inserter(out), "; {}", next);
  }
  if (groups.size() > kGroupsShown) {
    size_t more = 0;
    for (size_t g = kGroupsShown; g < groups.size(); ++g) more += groups[g].copies.size();
    fmt::format_to(std::back_inserter(out), "; and {} more cop{} elsewhere or for other reasons", more,
                   more == 1 ? "y stays" : "ies stay");
  }
  // Bounded by the above already; a last guard, cut where a character begins.
  if (out.size() > kAnswerBytes) {
    size_t end = kAnswerBytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out += "…";
  }
  return out;
}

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
  // This node's own take: no other replica takes it with this one.
  auto taken = take_checkpoint_at(store, store_dir_, handle, id, checkpoint, flush, node_take().id);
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
  PeerConns peers;
  for (const ChunkId& id : kept) {
    auto handle = (*store)->open(id);
    if (!handle) {
      if (handle.error().kind() == kovra::stor::StorErrorKind::ChunkNotFound) continue;
      return {StatusCode::INTERNAL, fmt::format("chunk {}: open: {}", id.to_string(), handle.error().message())};
    }
    // Nobody serves the disk, so nothing levelled this copy: one that missed flushes its peers
    // took would freeze older contents than were flushed.
    if (auto versions = (*store)->extent_versions(*handle); versions) {
      if (auto behind = behind_peers(id, *versions, peers)) {
        (void)(*store)->close(*handle);
        return {StatusCode::FAILED_PRECONDITION,
                fmt::format("chunk {} cannot be frozen on this node: it cannot be shown to hold the newest flushed "
                            "contents, since {}. A checkpoint taken here could be older than what was flushed. Serve "
                            "the disk so that its replicas are levelled and take the checkpoint through its serving, "
                            "or take it (and back it up) from a node that is up to date.",
                            id.to_string(), cut(*behind, 2 * kWhyChars))};
      }
    }
    grpc::Status frozen;
    {
      // A peer's drop of the copy looks at its take record under the chunk's turn: not while
      // this take writes it.
      ChunkRegistry::Turns turn;
      if (registry_) turn = registry_->take_turns({id});
      frozen = freeze_quiescent_chunk(**store, *handle, id, *checkpoint);
    }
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
    auto id = ChunkId::parse(text);
    if (id && std::ranges::find(named, *id) == named.end()) named.push_back(*id);
  }
  // This node's own copy, if a checkpointing flush took it, is that flush's take on every replica
  // that took it: a peer's copy of that take is one this delete covers, whenever it is asked. So
  // are the flushes' takes the copy refused before now (frozen at another flush): their requests
  // came before this delete, wherever they arrive.
  std::unordered_map<ChunkId, std::vector<TakeId>> own_takes;
  for (const ChunkId& id : named) {
    const CheckpointState own = checkpoint_on_disk(find_checkpoint_dir(store_dir_, id, *checkpoint));
    std::vector<TakeId> takes = own.refused;
    if (own.take && own.take->id.kind == TakeId::Kind::Flush) takes.insert(takes.begin(), own.take->id);
    if (!takes.empty()) own_takes.emplace(id, std::move(takes));
  }
  std::vector<LeftCopy> left;  // what stays, for the answer
  // A checkpoint taken through the serving path exists on every replica of the chunk: the
  // other replicas drop theirs too, so that none keeps what the caller no longer wants. The
  // drops are on the (saved) list before anything is removed here, so that a crash in between
  // still has them done.
  Replicas replicas = other_replicas(named, *checkpoint, own_takes);
  // A chunk whose other replicas this node cannot name (no keep-set yet, or one that does not
  // name the chunk or names no peer of it), or names in a form it cannot reach, keeps its copy
  // here too, so that its caller still sees the checkpoint and deletes it again once they are
  // known; the keep-set's next push names them.
  std::vector<ChunkId> unknown_peers;
  for (auto& u : replicas.unaccounted) {
    if (u.replica) {
      left.push_back({u.chunk, Holder::UnaskableReplica, *u.replica,
                      u.why + "; this node keeps its copy until the keep-set names it by its repair address",
                      Next::DeleteAgain});
    } else {
      left.push_back({u.chunk, Holder::UnknownReplicas, {}, u.why + "; this node keeps its copy until they are known",
                      Next::DeleteAgain});
    }
    if (std::ranges::find(unknown_peers, u.chunk) == unknown_peers.end()) unknown_peers.push_back(u.chunk);
  }
  const std::vector<CheckpointDrops::NotDone> unkept = drops_->add(replicas.drops);
  // Every peer is asked now, those the list could not keep too; what a peer does not drop stays
  // on the list to be asked again. A flush's take a peer answers is remembered here as well, and
  // this node's copy of it dropped, before the peer drops its own (control/checkpoint_drops.h).
  std::vector<CheckpointDrops::NotDone> not_done = drops_->try_now(replicas.drops, {});
  for (auto& nd : not_done) {
    auto why = std::ranges::find_if(unkept, [&](const auto& u) { return u.drop == nd.drop; });
    if (why != unkept.end()) nd.why += "; " + why->why;
  }
  // The chunks whose copies on a peer nothing will ask again: this node keeps its own copy, so
  // that its caller still sees the checkpoint and deletes it again.
  std::vector<ChunkId> unpromised;
  for (const auto& nd : not_done) {
    if (nd.later_take) {
      // Not this delete's copy: a take answered after it, which stays.
      left.push_back({nd.drop.chunk, Holder::LaterTake, nd.drop.peer.to_string(), nd.why, Next::None});
      continue;
    }
    kovra::tracing::warn(kTarget,
                         nd.kept ? "a peer replica did not drop its copy of the checkpoint; this node asks it again "
                                   "and it drops its copy if that is a take this delete covers"
                                 : "a peer replica did not drop its copy of the checkpoint, and nothing asks it again",
                         {{"peer", nd.drop.peer.to_string()}, {"chunk", nd.drop.chunk.to_string()},
                          {"checkpoint", cp}, {"error", nd.why}});
    left.push_back({nd.drop.chunk, Holder::Replica, nd.drop.peer.to_string(), nd.why,
                    nd.kept ? Next::AskedAgain : Next::NotAskedAgain});
    if (!nd.kept && std::ranges::find(unpromised, nd.drop.chunk) == unpromised.end()) {
      unpromised.push_back(nd.drop.chunk);
    }
  }
  for (const ChunkId& id : named) {
    const std::string chunk = id.to_string();
    auto keeps = [&](std::string why, Next next) { left.push_back({id, Holder::ThisNode, {}, std::move(why), next}); };
    // Nothing of the checkpoint here (a chunk this node does not hold, or is still restoring
    // from a peer): nothing to remove, and nothing that keeps it.
    if (const auto here = snapshot_ids_on_disk(store_dir_, id); std::ranges::find(here, cp) == here.end()) continue;
    if (std::ranges::find(unknown_peers, id) != unknown_peers.end()) {
      kovra::tracing::warn(kTarget,
                           "checkpoint delete skipped — the keep-set does not name every other replica of the chunk "
                           "by a repair address; the checkpoint stays here so that it is deleted again once it does",
                           {{"chunk", chunk}, {"checkpoint", cp}});
      continue;
    }
    // The takes of this node's copy, and those it refused, are deleted here too: a flush of one
    // that reaches this node again keeps no copy. Remembered before the copy goes, as nothing
    // else would say so once it has.
    if (auto own = own_takes.find(id); own != own_takes.end() && registry_) {
      auto deleted = registry_->deleted_takes();
      std::string not_remembered;
      for (const TakeId& take : own->second) {
        auto remembered = deleted ? deleted->remember(id, *checkpoint, take)
                                  : std::expected<void, std::string>(std::unexpected(std::string("not started yet")));
        if (!remembered) {
          not_remembered = fmt::format("take {}: {}", to_text(take), remembered.error());
          break;
        }
      }
      if (!not_remembered.empty()) {
        kovra::tracing::warn(kTarget,
                             "checkpoint delete skipped — this node cannot remember which takes of the checkpoint are "
                             "deleted; the checkpoint stays here so that it is deleted again",
                             {{"chunk", chunk}, {"checkpoint", cp}, {"error", not_remembered}});
        keeps(fmt::format("this node cannot remember that its takes are deleted ({})", not_remembered),
              Next::DeleteAgain);
        continue;
      }
    }
    if (std::ranges::find(unpromised, id) != unpromised.end()) {
      kovra::tracing::warn(kTarget,
                           "checkpoint delete skipped — a peer replica keeps its copy and this node cannot keep asking "
                           "it; the checkpoint stays here so that it is deleted again",
                           {{"chunk", chunk}, {"checkpoint", cp}});
      keeps("a replica keeps its copy and this node cannot keep asking it to drop it", Next::DeleteAgain);
      continue;
    }
    if (kovra::stor::gc::has_pending_restore(store_dir_, id)) {
      if (grpc::Status finished = finish_pending_rollback(id); !finished.ok()) {
        kovra::tracing::error(kTarget,
                              "checkpoint delete skipped — the chunk has an unfinished rollback that could not be "
                              "completed",
                              {{"chunk", chunk}, {"checkpoint", cp}, {"error", finished.error_message()}});
        keeps(fmt::format("the chunk has an unfinished rollback that could not be completed: {}",
                          finished.error_message()),
              Next::None);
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
        keeps("a rollback or a backup reads it", Next::DeleteAgainOnceEnded);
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
        keeps("a rollback, take or restore works on the chunk", Next::DeleteAgainOnceEnded);
        continue;
      }
    }
    // Every directory that names this checkpoint, whatever UUID form its name is written in.
    if (auto removed = remove_checkpoint_dirs(store_dir_, id, *checkpoint); !removed) {
      kovra::tracing::warn(kTarget, "checkpoint delete failed",
                           {{"chunk", chunk}, {"checkpoint", cp}, {"error", removed.error().message()}});
      keeps(fmt::format("it could not be removed: {}", removed.error().message()), Next::DeleteAgain);
    } else if (*removed > 0) {
      kovra::tracing::info(kTarget, "deleted checkpoint reflink", {{"chunk", chunk}, {"checkpoint", cp}});
    }
    {
      std::lock_guard lock(in_restore_->mu);
      in_restore_->ids.erase(id);
    }
  }
  if (left.empty()) return grpc::Status::OK;
  // Not a success: a copy stays somewhere. The caller learns where and why, in few words.
  return {StatusCode::FAILED_PRECONDITION, describe_left(cp, left)};
}

std::optional<std::string> StorNodeControl::written_elsewhere(const ChunkId& id) {
  std::vector<std::string> peers;
  size_t replica_count = 0;
  {
    std::lock_guard lock(keep_set_mu_);
    if (!last_keep_set_) return "no keep-set has reached this node yet, so its other replicas are not known";
    auto entry = std::ranges::find_if(*last_keep_set_, [&](const auto& e) {
      auto kept = ChunkId::parse(e.chunk_id());
      return kept && *kept == id;
    });
    if (entry == last_keep_set_->end()) return "this node does not keep it, so its data would be on other nodes";
    peers.assign(entry->repair_peers().begin(), entry->repair_peers().end());
    replica_count = entry->replica_count();
  }
  // Every committed write reached a majority of the replicas: a majority that holds nothing
  // of the chunk shows that none was ever made. Every replica is asked all the same: one that
  // holds data (a majority that lost theirs) is never overruled.
  // The placement's replica count, when the keep-set gives it: a peer it does not name counts
  // as one that could not be asked.
  const size_t replicas = std::max(replica_count, peers.size() + 1), need = replicas / 2 + 1;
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

std::expected<std::optional<StorNodeControl::KeepSetPeers>, std::string> StorNodeControl::keep_set_peers(
    const ChunkId& id) {
  std::lock_guard lock(keep_set_mu_);
  if (!last_keep_set_) return std::nullopt;
  KeepSetPeers out;
  bool named = false;
  for (const auto& entry : *last_keep_set_) {
    auto kept = ChunkId::parse(entry.chunk_id());
    if (!kept || *kept != id) continue;
    named = true;
    out.replica_count = std::max(out.replica_count, entry.replica_count());
    for (const auto& text : entry.repair_peers()) {
      if (std::ranges::find(out.peers, text) == out.peers.end()) out.peers.push_back(text);
    }
  }
  if (!named) return std::unexpected(std::string("the last keep-set does not name it, so its other replicas are not known"));
  return out;
}

std::optional<std::string> StorNodeControl::behind_peers(const ChunkId& id,
                                                         std::span<const kovra::stor::ExtentVersion> own,
                                                         PeerConns& conns) {
  // A node no node agent has managed yet (none pushed a keep-set, ever) knows no replicas of any
  // chunk: it is taken as its own. Once a keep-set has arrived, a chunk it does not name is not
  // this node's any more and its copy may be stale.
  auto named = keep_set_peers(id);
  if (!named) return named.error();
  if (!*named) return std::nullopt;
  const std::vector<std::string>& peers = (*named)->peers;
  const uint32_t count = (*named)->replica_count;
  const size_t replicas = std::max<size_t>(count, peers.size() + 1);
  const size_t need = replicas - (replicas / 2 + 1);
  if (peers.size() + 1 < replicas && peers.size() < need) {
    return fmt::format("the last keep-set names the repair address of {} of its {} other replicas", peers.size(),
                       replicas - 1);
  }
  size_t answered = 0, empty = 0;
  std::string unknown;
  for (const auto& text : peers) {
    auto addr = kovra::stor_wire::SocketAddr::parse(text);
    if (!addr) {
      unknown += fmt::format("; {}: not a socket address", cut(text, kPeerChars));
      continue;
    }
    const std::string key = addr->to_string();
    if (auto failed = conns.failed.find(key); failed != conns.failed.end()) {
      unknown += fmt::format("; {}: {}", text, failed->second);
      continue;
    }
    auto conn = conns.open.find(key);
    if (conn == conns.open.end()) {
      auto made = RepairConn::connect(*addr, repair_limits_);
      if (!made) {
        conns.failed.emplace(key, made.error().message());
        unknown += fmt::format("; {}: {}", text, made.error().message());
        continue;
      }
      conn = conns.open.emplace(key, std::move(*made)).first;
    }
    auto theirs = conn->second.versions(id);
    if (!theirs) {
      // The connection is of no further use.
      conns.open.erase(conn);
      conns.failed.emplace(key, theirs.error().message());
      unknown += fmt::format("; {}: {}", text, theirs.error().message());
      continue;
    }
    if (!*theirs) {
      // A replica that holds nothing of the chunk (it lost it) shows nothing about the flushes
      // this node may have missed: it does not count towards those that must be compared.
      unknown += fmt::format("; {}: holds nothing of it", text);
      ++empty;
      continue;
    }
    const auto& versions = (*theirs)->extents;
    for (size_t e = 0; e < versions.size() && e < own.size(); ++e) {
      const RepairConn::Version mine{own[e].gen_number, own[e].flush_number};
      if (mine < versions[e]) {
        return fmt::format("its replica at {} is ahead of this node's (extent {} stands there at generation {} flush "
                           "{}, here at generation {} flush {})",
                           text, e, versions[e].gen, versions[e].flush, mine.gen, mine.flush);
      }
    }
    ++answered;
  }
  // Enough replicas compared; or every other replica answered, none ahead, so nothing newer
  // than this node's copy is held anywhere.
  if (answered >= need || (answered + empty == replicas - 1 && peers.size() == replicas - 1)) return std::nullopt;
  return fmt::format("only {} of its {} other replicas could be compared with this node's, and {} {} needed{}",
                     answered, replicas - 1, need, need == 1 ? "is" : "are", unknown);
}

StorNodeControl::Replicas StorNodeControl::other_replicas(
    const std::vector<ChunkId>& ids, const kovra::Uuid& checkpoint,
    const std::unordered_map<ChunkId, std::vector<TakeId>>& own_takes) {
  Replicas out;
  std::lock_guard lock(keep_set_mu_);
  // The keep-set's entries by chunk. One that names no chunk (never pushed, or pushed by an
  // agent that could not tell which chunks are this node's) says nothing about any chunk's
  // replicas.
  std::unordered_multimap<ChunkId, const kovra::storage::OwnedChunk*> entries;
  if (last_keep_set_) {
    for (const auto& entry : *last_keep_set_) {
      if (auto kept = ChunkId::parse(entry.chunk_id())) entries.emplace(*kept, &entry);
    }
  }
  for (const ChunkId& id : ids) {
    // Whatever this node holds of the chunk makes it one of its replicas; a chunk it holds
    // nothing of is another node's, whose keep-sets account for its copies.
    std::error_code ec;
    const bool held = fs::exists(fs::symlink_status(store_dir_ / id.to_string(), ec));
    if (entries.empty()) {
      if (held) {
        out.unaccounted.push_back(
            {id, std::nullopt,
             last_keep_set_ ? "the last keep-set names no chunk" : "no keep-set has reached this node yet"});
      }
      continue;
    }
    auto [first, last] = entries.equal_range(id);
    if (held) {
      // A chunk this node holds whose entry the keep-set leaves out (a placement that moved off
      // this node, pushed without reclaim) or names with fewer repair peers than it has other
      // replicas: those replicas are not known here. A sole replica (a placement naming this
      // node alone) has none to ask; without a replica count (an older node agent) a chunk with
      // no repair peer cannot be told from one whose peers were left out.
      if (first == last) {
        out.unaccounted.push_back({id, std::nullopt, "the last keep-set does not name this chunk"});
        continue;
      }
      // Peers are counted as they are asked: by address, however the keep-set spells them (a
      // text that names no address is accounted for below).
      uint32_t replicas = 0;
      std::set<std::string> named;
      bool any = false;
      for (auto it = first; it != last; ++it) {
        replicas = std::max(replicas, it->second->replica_count());
        for (const auto& text : it->second->repair_peers()) {
          any = true;
          if (auto addr = kovra::stor_wire::SocketAddr::parse(text)) named.insert(addr->to_string());
        }
      }
      if (!any && replicas == 1) continue;
      if (!any) {
        out.unaccounted.push_back({id, std::nullopt, "the last keep-set names no repair peer of this chunk"});
        continue;
      }
      if (replicas > 0 && named.size() < replicas - 1) {
        out.unaccounted.push_back(
            {id, std::nullopt,
             fmt::format("the last keep-set names the repair address of {} of its {} other replicas", named.size(),
                         replicas - 1)});
      }
    }
    const auto of_this_chunk = static_cast<std::ptrdiff_t>(out.drops.size());  // the ids are distinct
    for (auto it = first; it != last; ++it) {
      for (const auto& text : it->second->repair_peers()) {
        auto addr = kovra::stor_wire::SocketAddr::parse(text);
        if (!addr) {
          out.unaccounted.push_back({id, cut(kovra::text::quoted(text), kPeerChars),
                                     "the keep-set names it by no socket address, so this node cannot ask it"});
          continue;
        }
        CheckpointDrops::Drop drop{*addr, id, checkpoint, {}, std::nullopt};
        if (auto own = own_takes.find(id); own != own_takes.end()) {
          for (const TakeId& take : own->second) {
            if (drop.takes.size() < CheckpointDrops::kMaxTakes) drop.takes.push_back(take);
          }
        }
        if (std::find(out.drops.begin() + of_this_chunk, out.drops.end(), drop) == out.drops.end()) {
          out.drops.push_back(drop);
        }
      }
    }
  }
  return out;
}

}  // namespace kovra::stor_node
