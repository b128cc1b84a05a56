// OwnChunks: brings the local store in line with the node agent's keep-set. Surplus chunks that
// nothing on this node uses are removed; named chunks that are missing and have repair peers are
// cold-restored, each on a task of the service's own, extent by extent over the repair side
// channel.
#include <sys/stat.h>

#include <stop_token>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/stor/gc.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::ChunkId;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::control";
// Extents of a 4 GiB chunk.
constexpr uint32_t kChunkExtents = 64;

size_t count_on_disk(const fs::path& store_dir) {
  auto listed = kovra::stor::gc::list_chunk_ids(store_dir);
  return listed ? listed->size() : 0;
}

bool insert(InRestore& set, const ChunkId& id) {
  std::lock_guard lock(set.mu);
  return set.ids.insert(id).second;
}
void erase(InRestore& set, const ChunkId& id) {
  std::lock_guard lock(set.mu);
  set.ids.erase(id);
}

// Writes the cold-restore marker durably: the file, the chunk directory and the store directory.
// The chunk directory is made 0700, like every chunk directory the store makes, whatever the
// umask.
std::expected<void, std::error_code> write_marker(const fs::path& store_dir, const ChunkId& id) {
  fs::path dir = store_dir / id.to_string();
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  } else if (errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (auto r = kovra::atomic_replace(dir / kColdRestoreMarker, "", {.mode = 0600}); !r) return r;
  return kovra::sync_dir(store_dir);
}

std::expected<void, std::error_code> remove_marker(const fs::path& store_dir, const ChunkId& id) {
  fs::path dir = store_dir / id.to_string();
  std::error_code ec;
  if (!fs::remove(dir / kColdRestoreMarker, ec) && ec) return std::unexpected(ec);
  return kovra::sync_dir(dir);
}

// Removes the chunk's directory while holding the chunk exclusively, so that a replica session
// that opened it meanwhile keeps its files. False when the chunk is in use.
bool remove_chunk_exclusively(const fs::path& store_dir, const ChunkId& id,
                              const std::shared_ptr<ChunkRegistry>& registry) {
  if (registry && !registry->try_claim_exclusive(id)) return false;
  std::error_code ec;
  fs::remove_all(store_dir / id.to_string(), ec);
  (void)kovra::sync_dir(store_dir);
  if (registry) registry->release_exclusive(id);
  return true;
}

struct RestoreJob {
  fs::path store_dir;
  std::vector<kovra::stor_wire::SocketAddr> peers;
  std::shared_ptr<ChunkRegistry> registry;
  std::shared_ptr<InRestore> in_restore;
  ChunkId id;
  StoreOpener open_store;
  RepairLimits limits;
};

void run_restore(const RestoreJob& job, std::stop_token stop) {
  const std::string chunk = job.id.to_string();
  RestoreOutcome outcome =
      restore_chunk(job.store_dir, job.id, job.peers, job.registry, job.open_store, job.limits, std::move(stop));
  switch (outcome.kind) {
    case RestoreOutcome::Kind::Restored:
      kovra::tracing::info(kTarget, "cold-restored chunk from a peer (ADR-0020 hydrate)", {{"chunk", chunk}});
      break;
    case RestoreOutcome::Kind::Yielded:
      kovra::tracing::info(kTarget, "cold restore yielded — something else owns this chunk's content",
                          {{"chunk", chunk}, {"reason", outcome.text}});
      break;
    case RestoreOutcome::Kind::Failed:
      kovra::tracing::warn(kTarget, "cold restore failed — removing the partial chunk to retry next push",
                          {{"chunk", chunk}, {"error", outcome.text}});
      (void)remove_chunk_exclusively(job.store_dir, job.id, job.registry);
      break;
    case RestoreOutcome::Kind::Stopped:
      kovra::tracing::debug(kTarget, "cold restore stopped; the next push starts it again", {{"chunk", chunk}});
      break;
  }
  erase(*job.in_restore, job.id);
}

}  // namespace

RestoreOutcome restore_chunk(const fs::path& store_dir, const ChunkId& id,
                             const std::vector<kovra::stor_wire::SocketAddr>& peers,
                             const std::shared_ptr<ChunkRegistry>& registry, const StoreOpener& open_store,
                             RepairLimits limits, std::stop_token stop) {
  using Kind = RestoreOutcome::Kind;
  auto yielded_to_coordinator = [] {
    return RestoreOutcome{Kind::Yielded, "a coordinator opened the chunk (its activation repairs the laggard)"};
  };
  if (kovra::stor::gc::has_pending_restore(store_dir, id)) {
    return {Kind::Yielded, "an unfinished in-place rollback: the engine rebuilds it from its own reflink"};
  }
  // What an earlier, interrupted restore left behind is dropped and copied again from scratch.
  if (chunk_exists_on_disk(store_dir, id) && has_cold_restore_marker(store_dir, id)) {
    if (!remove_chunk_exclusively(store_dir, id, registry)) return yielded_to_coordinator();
  }
  if (auto marked = write_marker(store_dir, id); !marked) {
    return {Kind::Failed, fmt::format("write restore marker: {}", marked.error().message())};
  }

  auto store = open_store(store_dir);
  if (!store) return {Kind::Failed, fmt::format("open store: {}", store.error().message())};
  if (auto created = (*store)->create(id, kovra::stor_wire::kChunkBytes);
      !created && created.error().kind() != kovra::stor::StorErrorKind::ChunkExists) {
    return {Kind::Failed, fmt::format("create: {}", created.error().message())};
  }
  auto handle = (*store)->open(id);
  if (!handle) return {Kind::Failed, fmt::format("open chunk: {}", handle.error().message())};

  // A stop leaves the marker: the chunk counts as missing and the next push copies it again.
  auto stopped = [&] {
    (void)(*store)->close(*handle);
    return RestoreOutcome{Kind::Stopped, "the storage node is stopping"};
  };
  std::string failure = "no repair peers";
  for (const auto& peer : peers) {
    if (stop.stop_requested()) return stopped();
    auto conn = RepairConn::connect(peer, limits);
    if (!conn) {
      failure = fmt::format("connect repair {}: {}", peer.to_string(), conn.error().message());
      continue;
    }
    std::stop_callback interrupt(stop, [&conn] { conn->interrupt(); });
    bool complete = true;
    for (uint32_t extent = 0; extent < kChunkExtents; ++extent) {
      if (stop.stop_requested()) return stopped();
      if (registry && registry->is_open(id)) {
        (void)(*store)->close(*handle);
        // The coordinator's activation owns the content now; the marker has done its job.
        (void)remove_marker(store_dir, id);
        return yielded_to_coordinator();
      }
      auto image = conn->pull(id, extent);
      if (!image && stop.stop_requested()) return stopped();
      if (!image) {
        failure = fmt::format("pull extent {} from {}: {}", extent, peer.to_string(), image.error().message());
        complete = false;
        break;
      }
      if (image->blocks.empty()) continue;
      if (auto written = (*store)->write_repair(*handle, extent, std::move(*image)); !written) {
        failure = fmt::format("write_repair extent {}: {}", extent, written.error().message());
        complete = false;
        break;
      }
    }
    if (complete) {
      (void)(*store)->close(*handle);
      if (auto unmarked = remove_marker(store_dir, id); !unmarked) {
        return {Kind::Failed, fmt::format("remove restore marker: {}", unmarked.error().message())};
      }
      return {Kind::Restored, {}};
    }
  }
  (void)(*store)->close(*handle);
  return {Kind::Failed, failure};
}

void StorNodeControl::stop_restores() { restores_.stop_and_join(); }

grpc::Status StorNodeControl::own_chunks(grpc::ServerContext&, const kovra::storage::OwnChunksRequest& req,
                                         kovra::storage::OwnChunksResponse&) {
  std::unordered_set<ChunkId> keep;
  for (const auto& entry : req.chunks()) {
    if (auto id = ChunkId::parse(entry.chunk_id())) keep.insert(*id);
  }
  {
    std::lock_guard lock(keep_set_mu_);
    last_keep_set_.assign(req.chunks().begin(), req.chunks().end());
  }
  if (keep.empty()) {
    // Never delete a host's replicas on an empty or unreadable keep-set.
    size_t on_disk = count_on_disk(store_dir_);
    if (req.chunks_size() > 0) {
      kovra::tracing::error(kTarget,
                           "OwnChunks: entries present but none parse as chunk ids — skipping reclaim (id-space "
                           "mismatch)",
                           {{"pushed", static_cast<uint64_t>(req.chunks_size())}, {"protected", on_disk}});
    } else if (on_disk > 0) {
      kovra::tracing::warn(kTarget,
                          "OwnChunks: empty keep-set with chunks on disk — skipping reclaim (never delete a host's "
                          "whole replica set on one ambiguous tick)",
                          {{"protected", on_disk}});
    } else {
      kovra::tracing::debug(kTarget, "OwnChunks: empty keep-set, no chunks on disk — nothing to reclaim");
    }
    return grpc::Status::OK;
  }
  reclaim_surplus(keep);
  trigger_restores(req);
  return grpc::Status::OK;
}

void StorNodeControl::reclaim_surplus(const std::unordered_set<ChunkId>& keep) {
  auto listed = kovra::stor::gc::list_chunk_ids(store_dir_);
  if (!listed) {
    kovra::tracing::warn(kTarget, "OwnChunks: chunk reclaim failed", {{"error", listed.error().message()}});
    return;
  }
  auto in_use = [](const ChunkId& id) {
    kovra::tracing::warn(kTarget,
                        "OwnChunks: keep-set omits an IN-USE chunk — refusing to reclaim (placement/keep-set "
                        "mismatch?)",
                        {{"chunk", id.to_string()}});
  };
  uint64_t reclaimed = 0;
  for (const ChunkId& id : *listed) {
    if (keep.contains(id)) continue;
    if (registry_ && registry_->is_open(id)) {
      in_use(id);
      continue;
    }
    // The removal holds the chunk the way a claim does, so that no claim, restore or session
    // can start on it between the tests above and the removal.
    if (!insert(*in_restore_, id)) continue;
    if (registry_ && !registry_->try_claim_exclusive(id)) {
      erase(*in_restore_, id);
      in_use(id);
      continue;
    }
    std::error_code ec;
    auto removed = fs::remove_all(store_dir_ / id.to_string(), ec);
    if (registry_) registry_->release_exclusive(id);
    erase(*in_restore_, id);
    if (ec) {
      kovra::tracing::warn(kTarget, "chunk reclaim failed", {{"chunk", id.to_string()}, {"error", ec.message()}});
    } else if (removed > 0) {
      kovra::tracing::info(kTarget, "reclaimed unreferenced chunk", {{"chunk", id.to_string()}});
      ++reclaimed;
    }
  }
  if (reclaimed > 0) {
    kovra::tracing::info(kTarget, "OwnChunks: reclaimed surplus chunks",
                        {{"desired", static_cast<uint64_t>(keep.size())}, {"reclaimed", reclaimed}});
  } else {
    kovra::tracing::debug(kTarget, "OwnChunks: no surplus to reclaim",
                          {{"desired", static_cast<uint64_t>(keep.size())}});
  }
}

void StorNodeControl::trigger_restores(const kovra::storage::OwnChunksRequest& req) {
  if (!registry_) return;
  auto listed = kovra::stor::gc::list_chunk_ids(store_dir_);
  if (!listed) {
    // Without a listing every named chunk would look missing, and a restore must never write
    // into a chunk that is present: no restores on this pass.
    kovra::tracing::warn(kTarget, "OwnChunks: chunk listing failed — no cold restores this pass",
                        {{"error", listed.error().message()}});
    return;
  }
  std::unordered_set<ChunkId> on_disk(listed->begin(), listed->end());
  for (const auto& entry : req.chunks()) {
    auto id = ChunkId::parse(entry.chunk_id());
    if (!id) continue;
    // A chunk that still carries a cold-restore marker was left half-copied: it counts as missing.
    if (on_disk.contains(*id) && !has_cold_restore_marker(store_dir_, *id)) continue;
    if (entry.repair_peers().empty()) continue;
    if (registry_->is_open(*id)) continue;
    if (kovra::stor::gc::has_pending_restore(store_dir_, *id)) continue;
    std::vector<kovra::stor_wire::SocketAddr> peers;
    for (const auto& text : entry.repair_peers()) {
      if (auto addr = kovra::stor_wire::SocketAddr::parse(text)) peers.push_back(*addr);
    }
    if (peers.empty()) continue;
    if (!insert(*in_restore_, *id)) continue;
    RestoreJob job{store_dir_, std::move(peers), registry_, in_restore_, *id, open_store_, repair_limits_};
    auto started = restores_.spawn("kovra-stor-restore",
                                   [job = std::move(job)](std::stop_token stop) { run_restore(job, std::move(stop)); });
    if (!started) erase(*in_restore_, *id);
  }
}

}  // namespace kovra::stor_node
