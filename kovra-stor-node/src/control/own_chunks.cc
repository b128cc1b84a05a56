// OwnChunks: brings the local store in line with the node agent's keep-set. Surplus chunks that
// nothing on this node uses are removed; named chunks that are missing and have repair peers are
// cold-restored, each on a task of the service's own, extent by extent over the repair side
// channel.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <stop_token>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra/base/fs.h"
#include "kovra/stor/gc.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/control/keep_set_file.h"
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

struct RestoreJob {
  fs::path store_dir;
  RestorePeers peers;
  std::shared_ptr<ChunkRegistry> registry;
  std::shared_ptr<InRestore> in_restore;
  ChunkId id;
  StoreOpener open_store;
  RepairLimits limits;
};

// How long a restore waiting for peers waits before its next try, unless a keep-set push comes
// first: doubling from 1 s up to 30 s.
constexpr std::chrono::seconds kFirstWait{1};
constexpr std::chrono::seconds kLongestWait{30};

void run_restore(RestoreJob job, std::stop_token stop) {
  using Kind = RestoreOutcome::Kind;
  using Left = RestoreOutcome::Left;
  const std::string chunk = job.id.to_string();
  std::string said;  // the status last logged
  std::chrono::seconds wait = kFirstWait;
  job.peers.wait = [&](const std::string& status, RestorePeers& next, std::stop_token token) {
    if (job.registry) job.registry->set_restore_status(job.id, status);
    if (status != said) {
      kovra::tracing::warn(kTarget,
                           "cold restore waits: it copies nothing it cannot show is the newest a quorum may have "
                           "flushed, and sessions are refused the chunk meanwhile",
                           {{"chunk", chunk}, {"status", status}});
      said = status;
    }
    InRestore& set = *job.in_restore;
    std::unique_lock lock(set.mu);
    const uint64_t pushes = set.pushes;
    set.pushed.wait_for(lock, token, wait, [&] { return set.pushes != pushes; });
    wait = std::min(wait * 2, kLongestWait);
    if (token.stop_requested()) return false;
    if (auto it = set.named.find(job.id); it != set.named.end()) {
      next.peers = it->second.peers;
      next.replicas = it->second.replicas;
    }
    return true;
  };
  if (job.registry) {
    std::vector<std::string> peers;
    for (const auto& p : job.peers.peers) peers.push_back(p.to_string());
    job.registry->set_restore_status(job.id, fmt::format("it copies the chunk from its peers ({})", fmt::join(peers, ", ")));
  }
  RestoreOutcome outcome = restore_chunk(job.store_dir, job.id, std::move(job.peers), job.registry, job.open_store,
                                         job.limits, std::move(stop));
  switch (outcome.kind) {
    case Kind::Restored:
      kovra::tracing::info(kTarget, "cold-restored chunk from its peers: every extent as the most advanced of them "
                                    "holds it",
                           {{"chunk", chunk}, {"from", outcome.text}});
      break;
    case Kind::Yielded:
      kovra::tracing::info(kTarget, "cold restore yielded — something else owns this chunk's content",
                          {{"chunk", chunk}, {"reason", outcome.text}});
      break;
    case Kind::Failed: {
      std::string_view what = outcome.left == Left::RemovedPartial
                                  ? "cold restore failed — removing the partial chunk to retry next push"
                              : outcome.left == Left::KeptMarked
                                  ? "cold restore failed — the chunk stays marked; the next push resumes it"
                                  : "cold restore failed — nothing was copied; the next push tries again";
      // A disk operation of this node that failed is an error; a peer that could not serve, a warning.
      kovra::tracing::event(outcome.disk ? kovra::tracing::Level::Error : kovra::tracing::Level::Warn, kTarget, what,
                            {{"chunk", chunk}, {"error", outcome.text}});
      break;
    }
    case Kind::Stopped:
      kovra::tracing::debug(kTarget, "cold restore stopped; the next push starts it again", {{"chunk", chunk}});
      break;
    case Kind::Waiting:
      kovra::tracing::warn(kTarget,
                           "cold restore waits: no peer it needs has shown a copy yet, so nothing was made; the next "
                           "keep-set push tries again",
                           {{"chunk", chunk}, {"status", outcome.text}});
      break;
    case Kind::Absent:
      kovra::tracing::info(kTarget, "cold restore found that no peer it needs holds the chunk (never flushed on a "
                                    "quorum) — nothing to copy",
                           {{"chunk", chunk}});
      break;
  }
  if (job.registry) job.registry->clear_restore_status(job.id);
  std::lock_guard lock(job.in_restore->mu);
  job.in_restore->ids.erase(job.id);
  job.in_restore->named.erase(job.id);
}

// True when a peer's answer to a pull says it holds no copy of the chunk at all.
bool peer_lacks_chunk(const NetError& error, const ChunkId& id) {
  return error.message().find(fmt::format("chunk {} not found", id.to_string())) != std::string::npos;
}

std::string since(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC (this node's clock)",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

bool before(const kovra::stor::ExtentImage& a, const kovra::stor::ExtentImage& b) {
  return std::tie(a.gen_number, a.flush_number) < std::tie(b.gen_number, b.flush_number);
}

// One cold restore (restore_chunk).
class ColdRestore {
 public:
  using Kind = RestoreOutcome::Kind;
  using Left = RestoreOutcome::Left;

  ColdRestore(const fs::path& store_dir, const ChunkId& id, RestorePeers peers,
              const std::shared_ptr<ChunkRegistry>& registry, const StoreOpener& open_store, RepairLimits limits,
              std::stop_token stop)
      : store_dir_(store_dir), id_(id), peers_(std::move(peers)), registry_(registry), open_store_(open_store),
        limits_(limits), stop_(std::move(stop)), local_(kChunkExtents) {}

  RestoreOutcome run() {
    if (kovra::stor::gc::has_pending_restore(store_dir_, id_))
      return {Kind::Yielded, "an unfinished in-place rollback: the engine rebuilds it from its own reflink"};
    if (chunk_exists_on_disk(store_dir_, id_)) {
      // A restore never writes into a chunk that is complete; a marked one is resumed.
      if (!has_cold_restore_marker(store_dir_, id_)) return {Kind::Yielded, "the chunk is present on this node"};
      if (auto failed = open_chunk()) return *failed;
      auto versions = store_->extent_versions(*handle_);
      if (!versions) return failed_here(fmt::format("extent versions: {}", versions.error().message()));
      for (const auto& v : *versions)
        if (v.extent < kChunkExtents) local_[v.extent] = v;
    }
    const auto waiting_since = std::chrono::system_clock::now();
    for (;;) {
      if (stop_.stop_requested()) return stopped();
      if (auto done = try_once()) return *done;
      std::string status = fmt::format("waits to hear every extent from {} more of its peers ({}), since {}",
                                       needed() - heard_.size(), fmt::join(why_, "; "), since(waiting_since));
      // Nothing made yet (no peer has shown a copy): nothing here to keep from sessions, so the
      // chunk is not held while the peers are away; the next keep-set push tries again.
      if (!peers_.wait || !handle_) {
        close();
        return {Kind::Waiting, std::move(status), handle_ ? Left::KeptMarked : Left::Nothing};
      }
      RestorePeers next{peers_.peers, peers_.replicas, {}};
      if (!peers_.wait(status, next, stop_)) return stopped();
      peers_.peers = std::move(next.peers);
      peers_.replicas = next.replicas;
    }
  }

 private:
  // n - q + 1 of the other replicas: every write quorum takes in at least one of them.
  size_t needed() const {
    size_t n = peers_.replicas > 0 ? peers_.replicas : peers_.peers.size() + 1;
    return n - (n / 2 + 1) + 1;
  }

  struct Peer {
    kovra::stor_wire::SocketAddr addr;
    RepairConn conn;
    bool live = true;   // it has served every extent asked so far
    bool lacks = false;
  };

  // One pass over the extents with every peer not heard from yet; an outcome once the restore has
  // ended, nothing when it has to wait for more peers (why_ says which).
  std::optional<RestoreOutcome> try_once() {
    why_.clear();
    std::vector<Peer> asked;
    for (const auto& addr : peers_.peers) {
      if (heard_.contains(addr.to_string())) continue;
      auto conn = RepairConn::connect(addr, limits_, std::nullopt, stop_);
      if (stop_.stop_requested()) return stopped();
      if (!conn) {
        why_.push_back(fmt::format("{}: connect: {}", addr.to_string(), conn.error().message()));
        continue;
      }
      asked.push_back(Peer{addr, std::move(*conn)});
    }
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> interrupts;
    for (auto& p : asked) {
      RepairConn* conn = &p.conn;
      interrupts.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          stop_, std::function<void()>([conn] { conn->interrupt(); })));
    }
    for (uint32_t extent = 0; extent < kChunkExtents; ++extent) {
      if (stop_.stop_requested()) return stopped();
      std::optional<kovra::stor::ExtentImage> best;
      for (auto& p : asked) {
        if (!p.live) continue;
        auto image = p.conn.pull(id_, extent);
        if (!image && stop_.stop_requested()) return stopped();
        if (!image) {
          p.lacks = extent == 0 && peer_lacks_chunk(image.error(), id_);
          why_.push_back(p.lacks ? fmt::format("{}: holds no copy", p.addr.to_string())
                                 : fmt::format("{}: pull extent {}: {}", p.addr.to_string(), extent,
                                               image.error().message()));
          p.live = false;
          continue;
        }
        if (image->gen_number != 0 || image->flush_number != 0 || !image->blocks.empty()) history_seen_ = true;
        if (!best || before(*best, *image)) best = std::move(*image);
      }
      if (!best) break;  // no peer left in this pass
      if (auto failed = take(extent, std::move(*best))) return failed;
    }
    size_t lacking = 0;
    for (const auto& p : asked) {
      if (p.live) heard_.insert(p.addr.to_string());
      lacking += p.lacks ? 1 : 0;
    }
    if (heard_.size() >= needed()) return finish();
    // The peers it needs hold no copy, or one with nothing committed in it (a write that no flush
    // followed made it): no quorum ever flushed the chunk.
    if (!history_seen_ && heard_.size() + lacking >= needed() && holds_nothing()) return nothing_to_restore();

    if (peers_.peers.size() < needed()) {
      why_.push_back(fmt::format("the keep-set names {} peers, and {} must show their copies", peers_.peers.size(),
                                 needed()));
    }
    return std::nullopt;
  }

  // Writes the extent as the most advanced peer heard holds it, unless this copy is as advanced.
  std::optional<RestoreOutcome> take(uint32_t extent, kovra::stor::ExtentImage image) {
    const kovra::stor::ExtentVersion& mine = local_[extent];
    const auto theirs = std::tie(image.gen_number, image.flush_number);
    const auto ours = std::tie(mine.gen_number, mine.flush_number);
    if (theirs < ours) return std::nullopt;
    if (theirs == ours && (mine.fingerprint != 0 || image.blocks.empty())) return std::nullopt;
    // The chunk is made once a peer has shown that it holds one.
    if (!handle_) {
      if (auto failed = make_chunk()) return failed;
    }
    const kovra::stor::ExtentVersion now{extent, image.gen_number, image.flush_number, image.blocks.empty() ? 0u : 1u,
                                         false};
    auto turn = take_turn();
    if (auto written = store_->write_repair(*handle_, extent, std::move(image)); !written)
      return failed_here(fmt::format("write_repair extent {}: {}", extent, written.error().message()));
    local_[extent] = now;
    return std::nullopt;
  }

  RestoreOutcome finish() {
    if (!handle_) {
      // Every peer heard holds the chunk with nothing in it: an empty copy is the chunk.
      if (auto failed = make_chunk()) return *failed;
    }
    close();
    auto turn = take_turn();
    if (auto unmarked = clear_cold_restore_marker(store_dir_, id_); !unmarked) {
      RestoreOutcome out{Kind::Failed, fmt::format("remove restore marker: {}", unmarked.error().message()),
                         Left::KeptMarked};
      out.disk = true;
      return out;
    }
    std::vector<std::string> from(heard_.begin(), heard_.end());
    return {Kind::Restored, fmt::format("{}", fmt::join(from, ", "))};
  }

  bool holds_nothing() const {
    return std::ranges::all_of(local_, [](const auto& v) { return v.gen_number == 0 && v.flush_number == 0 && v.fingerprint == 0; });
  }

  // Every peer it needs holds no such chunk: no quorum ever flushed it. What an earlier try made
  // of it (a marked chunk with nothing copied yet) goes, so that the chunk is missing here as on
  // its peers.
  RestoreOutcome nothing_to_restore() {
    close();
    if (handle_) {
      auto turn = take_turn();
      std::error_code ec;
      fs::remove_all(store_dir_ / id_.to_string(), ec);
      if (ec) {
        RestoreOutcome out{Kind::Failed, fmt::format("remove the empty marked chunk: {}", ec.message()),
                           Left::KeptMarked};
        out.disk = true;
        return out;
      }
      (void)kovra::sync_dir(store_dir_);
    }
    return {Kind::Absent, {}};
  }

  // The chunk's turn: no replica request of any connection works on its files meanwhile.
  ChunkRegistry::Turns take_turn() { return registry_ ? registry_->take_turns({id_}) : ChunkRegistry::Turns(); }
  bool opened() const { return registry_ && registry_->is_open(id_); }

  std::optional<RestoreOutcome> open_chunk() {
    auto store = open_store_(store_dir_);
    if (!store) return failed_here(fmt::format("open store: {}", store.error().message()));
    store_ = std::move(*store);
    auto handle = store_->open(id_);
    if (!handle) return failed_here(fmt::format("open chunk: {}", handle.error().message()));
    handle_ = *handle;
    return std::nullopt;
  }

  // Marks, creates and opens the chunk, unless a replica session made it meanwhile: a session
  // never uses a marked chunk, so from here on the chunk is the restore's alone.
  std::optional<RestoreOutcome> make_chunk() {
    auto turn = take_turn();
    if (chunk_exists_on_disk(store_dir_, id_) && !has_cold_restore_marker(store_dir_, id_)) return yielded();
    made_ = true;
    if (auto marked = write_cold_restore_marker(store_dir_, id_); !marked)
      return failed_here(fmt::format("write restore marker: {}", marked.error().message()));
    auto store = open_store_(store_dir_);
    if (!store) return failed_here(fmt::format("open store: {}", store.error().message()));
    store_ = std::move(*store);
    if (auto created = store_->create(id_, kovra::stor_wire::kChunkBytes);
        !created && created.error().kind() != kovra::stor::StorErrorKind::ChunkExists) {
      return failed_here(fmt::format("create: {}", created.error().message()));
    }
    auto handle = store_->open(id_);
    if (!handle) return failed_here(fmt::format("open chunk: {}", handle.error().message()));
    handle_ = *handle;
    return std::nullopt;
  }

  void close() {
    if (store_ && handle_) (void)store_->close(*handle_);
    store_.reset();
  }

  RestoreOutcome yielded() {
    close();
    return {Kind::Yielded, "a replica session made the chunk (its activation levels it)"};
  }
  RestoreOutcome stopped() {
    close();
    return {Kind::Stopped, "the storage node is stopping"};
  }
  // A failure of this node's own disk operations.
  RestoreOutcome failed_here(std::string error) { return give_up(std::move(error), true); }
  // A partial chunk this restore made goes (unless a session has opened it); one it resumed stays.
  RestoreOutcome give_up(std::string error, bool disk) {
    close();
    RestoreOutcome out{Kind::Failed, std::move(error), made_ ? Left::RemovedPartial : Left::KeptMarked};
    out.disk = disk;
    if (!made_) {
      if (!handle_) out.left = Left::Nothing;
      return out;
    }
    auto turn = take_turn();
    if (opened()) {
      out.left = Left::KeptMarked;
      return out;
    }
    std::error_code ec;
    fs::remove_all(store_dir_ / id_.to_string(), ec);
    (void)kovra::sync_dir(store_dir_);
    return out;
  }

  const fs::path& store_dir_;
  const ChunkId& id_;
  RestorePeers peers_;
  const std::shared_ptr<ChunkRegistry>& registry_;
  const StoreOpener& open_store_;
  RepairLimits limits_;
  std::stop_token stop_;
  std::vector<kovra::stor::ExtentVersion> local_;  // this node's copy, extent by extent
  std::set<std::string> heard_;                    // peers that showed every extent of their copy
  bool history_seen_ = false;                      // a peer showed a committed extent
  std::vector<std::string> why_;                   // the peers not heard from in the last pass, and why
  std::shared_ptr<kovra::stor::ChunkStore> store_;
  std::optional<kovra::stor::ChunkHandle> handle_;
  bool made_ = false;  // this restore made the chunk (or its marked directory)
};

}  // namespace

RestoreOutcome restore_chunk(const fs::path& store_dir, const ChunkId& id, RestorePeers peers,
                             const std::shared_ptr<ChunkRegistry>& registry, const StoreOpener& open_store,
                             RepairLimits limits, std::stop_token stop) {
  return ColdRestore(store_dir, id, std::move(peers), registry, open_store, limits, std::move(stop)).run();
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
    last_keep_set_.emplace(req.chunks().begin(), req.chunks().end());
    // Saved when it changed, so that a restart keeps knowing the chunks' repair peers.
    std::string bytes = keep_set_bytes(req);
    if (bytes != saved_keep_set_) {
      if (auto saved = save_keep_set(store_dir_, bytes); !saved) {
        kovra::tracing::error(kTarget,
                              "OwnChunks: cannot save the keep-set; after a restart this node refuses its peers' "
                              "checkpoint drops until the next push",
                              {{"error", saved.error()}});
      } else {
        saved_keep_set_ = std::move(bytes);
      }
    }
    // Under the keep-set's mutex, so that pushes reach the registry in the order they are saved.
    learn_repair_peers(req);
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
  // A node agent without garbage collection pushes the set for its peers alone: nothing it
  // leaves out is taken away.
  if (req.no_reclaim()) {
    kovra::tracing::debug(kTarget, "OwnChunks: the caller asked for no reclaim — keeping every chunk on disk",
                          {{"desired", static_cast<uint64_t>(keep.size())}});
  } else {
    reclaim_surplus(keep);
  }
  trigger_restores(req);
  return grpc::Status::OK;
}

namespace {

// The repair peers of each chunk the keep-set names (unreadable ids and addresses left out).
CheckpointDrops::Peers repair_peers_of(const kovra::storage::OwnChunksRequest& keep) {
  CheckpointDrops::Peers peers;
  for (const auto& entry : keep.chunks()) {
    auto id = ChunkId::parse(entry.chunk_id());
    if (!id) continue;
    auto& addrs = peers[*id];
    for (const auto& text : entry.repair_peers()) {
      if (auto addr = kovra::stor_wire::SocketAddr::parse(text)) addrs.push_back(*addr);
    }
  }
  return peers;
}

}  // namespace

void StorNodeControl::learn_repair_peers(const kovra::storage::OwnChunksRequest& keep) {
  auto peers = repair_peers_of(keep);
  // The hosts whose checkpoint drops the repair port honours from now on.
  if (registry_) registry_->set_repair_peers(peers);
  // The peers whose copies this node's own drops still ask for; a keep-set that names no chunk
  // says nothing about them (the same ambiguous tick on which nothing is reclaimed).
  if (!peers.empty()) drops_->set_peers(peers);
}

std::expected<void, std::string> StorNodeControl::load_saved_state() {
  auto saved = load_keep_set(store_dir_);
  if (!saved && saved.error().kind() == KeepSetFileError::Unsafe) {
    return std::unexpected(fmt::format(
        "{}; this node keeps there the node agent's last keep-set. Move it away and start again (the next keep-set "
        "push saves it anew)",
        saved.error().message()));
  }
  if (!saved) {
    kovra::tracing::warn(kTarget, "the saved keep-set is unusable; the repair peers are known from the next push on",
                         {{"error", saved.error().message()}});
  }
  if (auto loaded = drops_->load(); !loaded) return loaded;
  if (!saved || !*saved) return {};
  std::lock_guard lock(keep_set_mu_);
  last_keep_set_.emplace((*saved)->chunks().begin(), (*saved)->chunks().end());
  saved_keep_set_ = keep_set_bytes(**saved);
  learn_repair_peers(**saved);
  return {};
}

void StorNodeControl::resume_restores() {
  kovra::storage::OwnChunksRequest saved;
  {
    std::lock_guard lock(keep_set_mu_);
    if (!last_keep_set_) return;
    for (const auto& entry : *last_keep_set_) *saved.add_chunks() = entry;
  }
  trigger_restores(saved);
}

void StorNodeControl::remove_stale_saves() {
  {
    std::lock_guard lock(keep_set_mu_);  // no keep-set save runs meanwhile
    auto removed = remove_stale_keep_set_saves(store_dir_);
    if (!removed) {
      kovra::tracing::warn(kTarget, "cannot remove the temporary files of interrupted saves of the keep-set",
                           {{"error", removed.error()}});
    } else if (*removed > 0) {
      kovra::tracing::info(kTarget, "removed the temporary files of interrupted saves of the keep-set",
                           {{"removed", static_cast<uint64_t>(*removed)}});
    }
  }
  drops_->remove_stale_saves();
  // Witnesses of takes a crash interrupted, each chunk under its turn, so that no take writing
  // one meanwhile loses it.
  uint64_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store_dir_, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto id = ChunkId::parse(it->path().filename().native());
    if (!id) continue;
    ChunkRegistry::Turns turn;
    if (registry_) turn = registry_->take_turns({*id});
    removed += remove_witness_leftovers(store_dir_, *id);
  }
  if (removed > 0) {
    kovra::tracing::info(kTarget, "removed the temporary witnesses of checkpoint takes a crash interrupted",
                         {{"removed", removed}});
  }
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
    if (registry_ && !registry_->try_claim_exclusive(id, ClaimKind::Reclaim)) {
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
    // A chunk a session or a claim holds is levelled by its coordinator (a copy its repair makes
    // counts only once levelled) or left to the claim; a later push restores what is still missing.
    if (registry_->is_open(*id)) continue;
    if (kovra::stor::gc::has_pending_restore(store_dir_, *id)) continue;
    std::vector<kovra::stor_wire::SocketAddr> peers;
    for (const auto& text : entry.repair_peers()) {
      if (auto addr = kovra::stor_wire::SocketAddr::parse(text)) peers.push_back(*addr);
    }
    if (peers.empty()) continue;
    {
      // A restore of the chunk that waits for peers takes these up at its next try.
      std::lock_guard lock(in_restore_->mu);
      if (auto it = in_restore_->named.find(*id); it != in_restore_->named.end())
        it->second = {peers, entry.replica_count()};
    }
    if (!insert(*in_restore_, *id)) continue;
    {
      std::lock_guard lock(in_restore_->mu);
      in_restore_->named[*id] = {peers, entry.replica_count()};
    }
    RestoreJob job{store_dir_, {std::move(peers), entry.replica_count(), {}}, registry_, in_restore_, *id,
                   open_store_, repair_limits_};
    auto started = restores_.spawn(
        "kovra-stor-restore", [job = std::move(job)](std::stop_token stop) mutable { run_restore(std::move(job), std::move(stop)); });
    if (!started) {
      std::lock_guard lock(in_restore_->mu);
      in_restore_->ids.erase(*id);
      in_restore_->named.erase(*id);
    }
  }
  {
    std::lock_guard lock(in_restore_->mu);
    ++in_restore_->pushes;
  }
  in_restore_->pushed.notify_all();
}

}  // namespace kovra::stor_node
