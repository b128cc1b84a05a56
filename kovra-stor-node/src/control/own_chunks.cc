// OwnChunks: brings the local store in line with the node agent's keep-set. Surplus chunks that
// nothing on this node uses are removed; named chunks that are missing and have repair peers are
// cold-restored, each on a task of the service's own, extent by extent over the repair side
// channel.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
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

// How long a restore waiting for peers waits before its next try, unless a keep-set push comes
// first: doubling from 1 s up to 30 s.
constexpr std::chrono::seconds kFirstWait{1};
constexpr std::chrono::seconds kLongestWait{30};

// True when a peer's answer to a pull says it holds no copy of the chunk at all.
// The peer holds no copy and does not say it lost one (or cannot tell): it shows no quorum
// flushed the chunk there.
bool peer_lacks_chunk(const NetError& error, const ChunkId& id) {
  return error.message().find(fmt::format("chunk {} not found", id.to_string())) != std::string::npos &&
         error.message().find(kCannotShowNeverHeld) == std::string::npos;
}

std::string since(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC (this node's clock)",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

using Standing = kovra::stor::ExtentStanding;
Standing standing_of(const kovra::stor::ExtentImage& i) { return {i.gen_number, i.flush_number}; }
Standing standing_of(const kovra::stor::ExtentVersion& v) { return {v.gen_number, v.flush_number}; }

// A chunk directory holding nothing but markers (a repair whose pull failed after it marked the
// chunk): no copy, and nothing a restore's copy would replace.
bool only_markers(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    if (name != kColdRestoreMarker && name != kLevellingMarker) return false;
  }
  return !ec;
}

// One cold restore, across its tries (restore_chunk, and the node's restore queue).
class ColdRestore {
 public:
  using Kind = RestoreOutcome::Kind;
  using Left = RestoreOutcome::Left;

  ColdRestore(fs::path store_dir, const ChunkId& id, RestorePeers peers, std::shared_ptr<ChunkRegistry> registry,
              StoreOpener open_store, RepairLimits limits)
      : store_dir_(std::move(store_dir)), staging_(restore_staging(store_dir_)), id_(id), peers_(std::move(peers)),
        registry_(std::move(registry)), open_store_(std::move(open_store)), limits_(limits), local_(kChunkExtents),
        waiting_since_(std::chrono::system_clock::now()) {}
  ~ColdRestore() { close(); }
  ColdRestore(const ColdRestore&) = delete;
  ColdRestore& operator=(const ColdRestore&) = delete;

  // One try: the outcome once the restore has ended; none while it waits for peers (status()).
  std::optional<RestoreOutcome> step(std::stop_token stop) {
    stop_ = std::move(stop);
    if (!started_) {
      started_ = true;
      if (auto done = begin()) return done;
    }
    if (stop_.stop_requested()) return stopped();
    return try_once();
  }

  // What it waits for.
  std::string status() const {
    if (heard_.size() >= needed())
      return fmt::format("waits: {}, since {}", fmt::join(why_, "; "), since(waiting_since_));
    return fmt::format("waits to hear every extent from {} more of its peers ({}), since {}", needed() - heard_.size(),
                       fmt::join(why_, "; "), since(waiting_since_));
  }
  // Peers (and the count of replicas) a newer keep-set names.
  void renamed(std::vector<kovra::stor_wire::SocketAddr> peers, uint32_t replicas, uint64_t epoch) {
    peers_.peers = std::move(peers);
    peers_.replicas = replicas;
    peers_.epoch = epoch;
  }
  const RestorePeers& peers() const { return peers_; }
  // Whether an operator accepted the chunk as never written (no peer heard holds a copy).
  bool accepted_empty() const { return accepted_empty_; }
  // The peers the keep-set names that it has not heard every extent from.
  std::vector<std::string> not_heard() const {
    std::vector<std::string> out;
    for (const auto& p : peers_.peers) {
      if (!heard_.contains(p.to_string())) out.push_back(p.to_string());
    }
    return out;
  }

  // An operator takes the copy as the peers heard so far hold it, though fewer than show the newest
  // a quorum may have flushed: only when `peer` was heard for every extent.
  std::expected<std::optional<RestoreOutcome>, std::string> accept(const std::string& peer) {
    if (!heard_.contains(peer) && lacked_.contains(peer) && heard_.empty() && !history_seen_ && holds_nothing()) {
      // No peer heard holds a copy and this one showed it never held the chunk: the operator takes
      // the chunk as never written, giving up what this node's lost copy held.
      accepted_empty_ = true;
      kovra::tracing::warn(kTarget,
                           "cold restore completed by an operator: no peer heard holds a copy, and the chunk is taken "
                           "as never written: a write that was flushed only on replicas not heard (this node's lost "
                           "copy among them) is gone",
                           {{"chunk", id_.to_string()}, {"shown_never_held_by", peer},
                            {"not_heard", fmt::format("{}", fmt::join(not_heard(), ", "))}});
      return nothing_to_restore();
    }
    if (!heard_.contains(peer)) {
      return std::unexpected(fmt::format("it has not heard every extent from {} (heard from: {}); it {}", peer,
                                         heard_.empty() ? std::string("none") : fmt::format("{}", fmt::join(heard_, ", ")),
                                         status()));
    }
    const std::vector<std::string> not_heard = this->not_heard();
    kovra::tracing::warn(kTarget,
                         "cold restore completed by an operator from fewer peers than can show the newest flushed "
                         "write: a write that was flushed only on replicas not heard (this node's lost copy among "
                         "them) is gone",
                         {{"chunk", id_.to_string()}, {"heard", fmt::format("{}", fmt::join(heard_, ", "))},
                          {"not_heard", fmt::format("{}", fmt::join(not_heard, ", "))}});
    return finish();
  }
  // Whether this restore, should it end Absent, has shown that no quorum ever flushed the chunk
  // (every peer it needed holds none), rather than that no peer holds data it could copy.
  bool made_nothing() const { return !made_; }
  // Whether every peer the keep-set names answered the restore that ended Absent (none was away).
  bool every_peer_answered() const { return every_peer_answered_; }

 private:
  // n replicas, write quorum q = n/2 + 1.
  size_t replicas() const { return peers_.replicas > 0 ? peers_.replicas : peers_.peers.size() + 1; }
  size_t quorum() const { return replicas() / 2 + 1; }
  // n - q + 1 of the other replicas: every write quorum takes in at least one of them. For a chunk
  // this node never held, n - q whose data is no older than when it began to be a member: every
  // flush acknowledged without this node is on q of the n - 1 others.
  size_t needed() const { return replicas() - quorum() + (empty_from_fewer() ? 0 : 1); }
  bool empty_from_fewer() const {
    if (!peers_.empty_since) return false;
    for (const auto& peer : heard_) {
      auto it = data_since_.find(peer);
      if (it == data_since_.end() || !it->second || *it->second < *peers_.empty_since) return false;
    }
    return true;
  }

  struct Peer {
    kovra::stor_wire::SocketAddr addr;
    RepairConn conn;
    bool live = true;  // it has served every extent asked so far
    bool lacks = false;
    std::optional<uint64_t> data_since;
    bool said_since = false;
  };

  // What the first try finds: a chunk present here, or a rollback to finish, ends the restore; a
  // copy an earlier restore left (in its own store, or marked in place by an earlier release) is
  // resumed.
  std::optional<RestoreOutcome> begin() {
    if (kovra::stor::gc::has_pending_restore(store_dir_, id_))
      return yield("an unfinished in-place rollback: the engine rebuilds it from its own reflink");
    if (chunk_exists_on_disk(store_dir_, id_)) {
      if (!has_cold_restore_marker(store_dir_, id_)) return yield("the chunk is present on this node");
      // A half copy an earlier release made in place: moved into this restore's store, unless a
      // session has it open.
      auto turn = take_turn();
      if (opened()) return yield("a session has the chunk open");
      std::error_code ec;
      fs::create_directories(staging_, ec);
      fs::remove_all(staging_ / id_.to_string(), ec);
      fs::rename(store_dir_ / id_.to_string(), staging_ / id_.to_string(), ec);
      if (ec) return failed_here(fmt::format("move the half copy into the restore's store: {}", ec.message()));
      (void)kovra::sync_dir(store_dir_);
      (void)kovra::sync_dir(staging_);
      (void)clear_cold_restore_marker(staging_, id_);
    }
    if (!chunk_exists_on_disk(staging_, id_)) return std::nullopt;
    made_ = true;
    if (auto failed = open_chunk()) return failed;
    auto versions = store_->extent_versions(*handle_);
    if (!versions) return failed_here(fmt::format("extent versions: {}", versions.error().message()));
    for (const auto& v : *versions)
      if (v.extent < kChunkExtents) local_[v.extent] = v;
    return std::nullopt;
  }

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
        std::optional<uint64_t> since;
        auto image = p.conn.pull(id_, extent, &since);
        if (!image && stop_.stop_requested()) return stopped();
        if (!image) {
          p.lacks = extent == 0 && peer_lacks_chunk(image.error(), id_);
          why_.push_back(p.lacks ? fmt::format("{}: holds no copy", p.addr.to_string())
                                 : fmt::format("{}: pull extent {}: {}", p.addr.to_string(), extent,
                                               image.error().message()));
          p.live = false;
          continue;
        }
        // The oldest its answers said (a peer whose copy changes meanwhile may say less later).
        if (!p.said_since) {
          p.data_since = since;
          p.said_since = true;
        } else if (!since || !p.data_since) {
          p.data_since.reset();
        } else {
          p.data_since = std::min(*p.data_since, *since);
        }
        if (image->gen_number != 0 || image->flush_number != 0 || !image->blocks.empty()) history_seen_ = true;
        if (!best || standing_of(*best) < standing_of(*image)) best = std::move(*image);
      }
      if (!best) break;  // no peer left in this pass
      if (auto failed = take(extent, std::move(*best))) return failed;
    }
    size_t lacking = 0;
    for (const auto& p : asked) {
      if (p.live) {
        heard_.insert(p.addr.to_string());
        data_since_[p.addr.to_string()] = p.data_since;
      }
      lacking += p.lacks ? 1 : 0;
      if (p.lacks) lacked_.insert(p.addr.to_string());
    }
    if (heard_.size() >= needed()) return finish();
    // The peers it needs hold no copy, or one with nothing committed in it (a write that no flush
    // followed made it): no quorum ever flushed the chunk.
    if (!history_seen_ && heard_.size() + lacking >= needed() && holds_nothing()) {
      if (lost_here()) {
        // A copy this store held and lost is evidence that the chunk held data, which peers that
        // never held it cannot show was never flushed: it stays lost.
        why_.push_back(
            "this store held the chunk and lost its copy, and no peer heard holds one: a write flushed on this store "
            "and on replicas not heard may be gone; it waits for a peer that holds a copy, or an operator's accept");
        return std::nullopt;
      }
      every_peer_answered_ = heard_.size() + lacking >= peers_.peers.size() && peers_.peers.size() + 1 >= replicas();
      return nothing_to_restore();
    }
    if (peers_.peers.size() < needed()) {
      why_.push_back(fmt::format("the keep-set names {} peers, and {} must show their copies", peers_.peers.size(),
                                 needed()));
    }
    return std::nullopt;
  }

  // Takes the extent as the most advanced peer heard holds it, unless this copy is as advanced. An
  // extent that holds nothing only has its standing noted (its floor band, at the end), unless the
  // copy holds data there.
  std::optional<RestoreOutcome> take(uint32_t extent, kovra::stor::ExtentImage image) {
    const kovra::stor::ExtentVersion& mine = local_[extent];
    const Standing theirs = standing_of(image);
    const Standing ours = std::max(standing_of(mine), empty_at_[extent]);
    if (theirs < ours) return std::nullopt;
    if (theirs == ours && (mine.fingerprint != 0 || image.blocks.empty())) return std::nullopt;
    if (image.blocks.empty() && mine.fingerprint == 0) {
      empty_at_[extent] = theirs;
      return std::nullopt;
    }
    if (!handle_) {
      if (auto failed = make_chunk()) return failed;
    }
    const kovra::stor::ExtentVersion now{extent, image.gen_number, image.flush_number, image.blocks.empty() ? 0u : 1u,
                                         false};
    if (auto written = store_->write_repair(*handle_, extent, std::move(image)); !written)
      return failed_here(fmt::format("write_repair extent {}: {}", extent, written.error().message()));
    local_[extent] = now;
    empty_at_[extent] = {};
    return std::nullopt;
  }

  // Writes the standings noted for extents that hold nothing: the longest run from extent 0 of
  // extents at one generation as one band of the floor at the lowest standing among them (what a
  // source's stamp left is one band again), and each extent still below its noted standing on its
  // own.
  std::optional<RestoreOutcome> settle_empty_extents() {
    std::vector<Standing> target(kChunkExtents);
    bool any = false;
    for (uint32_t e = 0; e < kChunkExtents; ++e) {
      target[e] = std::max(standing_of(local_[e]), empty_at_[e]);
      any = any || empty_at_[e] > standing_of(local_[e]);
    }
    if (!any) return std::nullopt;
    if (!handle_) {
      if (auto failed = make_chunk()) return failed;
    }
    uint32_t limit = 0;
    Standing band = target[0];
    while (limit < kChunkExtents && target[limit].first == target[0].first && target[0] != Standing{}) {
      band = std::min(band, target[limit]);
      ++limit;
    }
    if (limit > 0 && band > Standing{}) {
      if (auto flushed = store_->flush_every_extent(*handle_, band.second, band.first, limit); !flushed)
        return failed_here(fmt::format("floor band below extent {}: {}", limit, flushed.error().message()));
      for (uint32_t e = 0; e < limit; ++e) {
        if (standing_of(local_[e]) < band) local_[e] = {e, band.first, band.second, local_[e].fingerprint, false};
      }
    }
    for (uint32_t e = 0; e < kChunkExtents; ++e) {
      if (!(standing_of(local_[e]) < empty_at_[e])) continue;
      kovra::stor::ExtentImage empty;
      empty.extent = e;
      empty.gen_number = empty_at_[e].first;
      empty.flush_number = empty_at_[e].second;
      if (auto written = store_->write_repair(*handle_, e, std::move(empty)); !written)
        return failed_here(fmt::format("write_repair extent {}: {}", e, written.error().message()));
      local_[e] = {e, empty_at_[e].first, empty_at_[e].second, 0, false};
    }
    empty_at_.fill({});
    return std::nullopt;
  }

  // The copy is whole: into the store, unless a session or a repair made the chunk meanwhile.
  std::optional<RestoreOutcome> finish() {
    if (auto failed = settle_empty_extents()) return failed;
    if (!handle_) {
      // Every peer heard holds the chunk with nothing in it: an empty copy is the chunk.
      if (auto failed = make_chunk()) return failed;
    }
    close();
    std::optional<uint64_t> data_since;
    bool known = true;
    for (const auto& [peer, since] : data_since_) {
      if (!heard_.contains(peer)) continue;
      if (!since) known = false;
      else data_since = data_since ? std::min(*data_since, *since) : *since;
    }
    if (!known) data_since.reset();
    auto turn = take_turn();
    // A claim works on the chunk's files (a rollback, a checkpoint, a reclaim): the copy waits.
    if (registry_ && registry_->is_claimed(id_)) {
      why_ = {"a claim of the control service holds the chunk"};
      return std::nullopt;
    }
    const fs::path live = store_dir_ / id_.to_string();
    std::error_code ec;
    if (fs::symlink_status(live, ec).type() != fs::file_type::not_found) {
      if (chunk_exists_on_disk(store_dir_, id_) || !only_markers(live))
        return yield("a session or a repair made the chunk meanwhile (its activation levels it)");
      fs::remove_all(live, ec);
      if (ec) return failed_here(fmt::format("remove the markers a failed repair left: {}", ec.message()));
    }
    if (auto history = registry_ ? registry_->history() : nullptr) {
      if (auto noted = history->note_held(id_, data_since); !noted) return failed_here(noted.error());
    }
    fs::rename(staging_ / id_.to_string(), live, ec);
    if (ec) return failed_here(fmt::format("move the copy into the store: {}", ec.message()));
    if (auto synced = kovra::sync_dir(store_dir_); !synced)
      return failed_here(fmt::format("sync the store directory: {}", synced.error().message()));
    (void)kovra::sync_dir(staging_);
    made_ = false;  // it is the store's chunk now
    std::vector<std::string> from(heard_.begin(), heard_.end());
    return RestoreOutcome{Kind::Restored, fmt::format("{}", fmt::join(from, ", "))};
  }

  bool lost_here() const {
    auto history = registry_ ? registry_->history() : nullptr;
    return history && history->absence(id_).kind == Absence::Kind::Lost;
  }
  bool holds_nothing() const {
    return std::ranges::all_of(local_, [](const auto& v) { return v.gen_number == 0 && v.flush_number == 0 && v.fingerprint == 0; }) &&
           std::ranges::all_of(empty_at_, [](const Standing& s) { return s == Standing{}; });
  }

  // Every peer it needs holds no such chunk: no quorum ever flushed it. What an earlier try made
  // of it goes.
  RestoreOutcome nothing_to_restore() {
    close();
    if (made_) {
      std::error_code ec;
      fs::remove_all(staging_ / id_.to_string(), ec);
      if (ec) {
        RestoreOutcome out{Kind::Failed, fmt::format("remove the empty copy: {}", ec.message()), Left::KeptMarked};
        out.disk = true;
        return out;
      }
      made_ = false;
    }
    return {Kind::Absent, {}};
  }

  // The chunk's turn: no replica request of any connection works on its files meanwhile.
  ChunkRegistry::Turns take_turn() { return registry_ ? registry_->take_turns({id_}) : ChunkRegistry::Turns(); }
  bool opened() const { return registry_ && registry_->is_open(id_); }

  std::optional<RestoreOutcome> open_chunk() {
    auto store = open_store_(staging_);
    if (!store) return failed_here(fmt::format("open the restore's store: {}", store.error().message()));
    store_ = std::move(*store);
    auto handle = store_->open(id_);
    if (!handle) return failed_here(fmt::format("open chunk: {}", handle.error().message()));
    handle_ = *handle;
    return std::nullopt;
  }

  // Makes the copy in the restore's own store.
  std::optional<RestoreOutcome> make_chunk() {
    made_ = true;
    std::error_code ec;
    fs::create_directories(staging_, ec);
    if (ec) return failed_here(fmt::format("make the restore's store: {}", ec.message()));
    auto store = open_store_(staging_);
    if (!store) return failed_here(fmt::format("open the restore's store: {}", store.error().message()));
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
    handle_.reset();
    store_.reset();
  }

  // Something else owns the chunk's content: what was copied goes.
  RestoreOutcome yield(std::string why) {
    close();
    std::error_code ec;
    fs::remove_all(staging_ / id_.to_string(), ec);
    made_ = false;
    return {Kind::Yielded, std::move(why)};
  }
  RestoreOutcome stopped() {
    close();
    return {Kind::Stopped, "the storage node is stopping", made_ ? Left::KeptMarked : Left::Nothing};
  }
  // A failure of this node's own disk operations: the partial copy goes, to be made anew.
  RestoreOutcome failed_here(std::string error) {
    close();
    RestoreOutcome out{Kind::Failed, std::move(error), made_ ? Left::RemovedPartial : Left::Nothing};
    out.disk = true;
    if (made_) {
      std::error_code ec;
      fs::remove_all(staging_ / id_.to_string(), ec);
      if (ec) out.left = Left::KeptMarked;
    }
    made_ = false;
    local_.assign(kChunkExtents, {});
    empty_at_.fill({});
    heard_.clear();
    lacked_.clear();
    data_since_.clear();
    history_seen_ = false;
    started_ = false;
    return out;
  }

  const fs::path store_dir_;
  const fs::path staging_;
  const ChunkId id_;
  RestorePeers peers_;
  std::shared_ptr<ChunkRegistry> registry_;
  StoreOpener open_store_;
  RepairLimits limits_;
  std::stop_token stop_;
  std::vector<kovra::stor::ExtentVersion> local_;  // the copy, extent by extent
  std::array<Standing, kChunkExtents> empty_at_{};  // extents that hold nothing: the standing to write
  std::set<std::string> heard_;                    // peers that showed every extent of their copy
  std::set<std::string> lacked_;                   // peers that showed they never held the chunk
  std::map<std::string, std::optional<uint64_t>> data_since_;  // what each peer heard said of its data
  bool every_peer_answered_ = false;
  bool accepted_empty_ = false;
  bool history_seen_ = false;                      // a peer showed a committed extent
  std::vector<std::string> why_;                   // the peers not heard from in the last pass, and why
  std::shared_ptr<kovra::stor::ChunkStore> store_;
  std::optional<kovra::stor::ChunkHandle> handle_;
  bool made_ = false;     // the restore's store holds its copy
  bool started_ = false;  // begin() ran
  std::chrono::system_clock::time_point waiting_since_;
};

void log_outcome(const ChunkId& id, const RestoreOutcome& outcome) {
  using Kind = RestoreOutcome::Kind;
  using Left = RestoreOutcome::Left;
  const std::string chunk = id.to_string();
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
                                  ? "cold restore failed — removing the partial copy to copy it anew"
                              : outcome.left == Left::KeptMarked
                                  ? "cold restore failed — its partial copy stays; the next try resumes it"
                                  : "cold restore failed — nothing was copied; it tries again";
      // A disk operation of this node that failed is an error; a peer that could not serve, a warning.
      kovra::tracing::event(outcome.disk ? kovra::tracing::Level::Error : kovra::tracing::Level::Warn, kTarget, what,
                            {{"chunk", chunk}, {"error", outcome.text}});
      break;
    }
    case Kind::Stopped:
      kovra::tracing::debug(kTarget, "cold restore stopped; it is resumed when the node starts again",
                            {{"chunk", chunk}});
      break;
    case Kind::Waiting:
      kovra::tracing::warn(kTarget, "cold restore waits: it has not heard from enough peers",
                           {{"chunk", chunk}, {"status", outcome.text}});
      break;
    case Kind::Absent:
      kovra::tracing::info(kTarget, "cold restore found that no peer it needs holds the chunk (never flushed on a "
                                    "quorum) — nothing to copy",
                           {{"chunk", chunk}});
      break;
  }
}

void log_waiting(const ChunkId& id, const std::string& status) {
  kovra::tracing::warn(kTarget,
                       "cold restore waits: it copies nothing it cannot show is the newest a quorum may have flushed; "
                       "the chunk counts for nothing here meanwhile",
                       {{"chunk", id.to_string()}, {"status", status}});
}

}  // namespace

RestoreOutcome restore_chunk(const fs::path& store_dir, const ChunkId& id, RestorePeers peers,
                             const std::shared_ptr<ChunkRegistry>& registry, const StoreOpener& open_store,
                             RepairLimits limits, std::stop_token stop) {
  auto wait = std::move(peers.wait);
  ColdRestore restore(store_dir, id, std::move(peers), registry, open_store, limits);
  for (;;) {
    if (auto done = restore.step(stop)) return *done;
    const std::string status = restore.status();
    if (!wait) return {RestoreOutcome::Kind::Waiting, status, restore.made_nothing() ? RestoreOutcome::Left::Nothing
                                                                                      : RestoreOutcome::Left::KeptMarked};
    RestorePeers next = restore.peers();
    if (!wait(status, next, stop)) {
      return {RestoreOutcome::Kind::Stopped, "the storage node is stopping",
              restore.made_nothing() ? RestoreOutcome::Left::Nothing : RestoreOutcome::Left::KeptMarked};
    }
    restore.renamed(std::move(next.peers), next.replicas, next.epoch);
  }
}

// The node's cold restores: each chunk's restore waits in the queue until it is due, and a few
// workers take them one try at a time, so that however many chunks a push names, at most
// kMaxRestoresAtOnce restores ask the peers at once (each holds one repair connection to each
// peer, well under a peer's 128). A restore that has to wait for peers is due again after its own
// backoff (1 s doubling to 30 s), or at the next keep-set push.
struct StorNodeControl::RestoreQueue {
  static constexpr size_t kMaxRestoresAtOnce = 4;
  struct Item {
    std::unique_ptr<ColdRestore> restore;
    std::chrono::steady_clock::time_point due;
    std::chrono::seconds wait = kFirstWait;
    bool running = false;
    bool cancelled = false;  // the keep-set no longer names the chunk
    std::string said;        // the status last logged
  };
  std::mutex mu;
  std::condition_variable_any changed;
  uint64_t version = 0;  // raised by every push, so that a worker waiting for a due item looks again
  std::map<ChunkId, Item> items;
  size_t workers = 0;
};

std::shared_ptr<StorNodeControl::RestoreQueue> StorNodeControl::new_restore_queue() {
  return std::make_shared<RestoreQueue>();
}

size_t StorNodeControl::restores_pending() const {
  std::lock_guard lock(restore_queue_->mu);
  return restore_queue_->items.size();
}

void StorNodeControl::start_restore_workers() {
  auto queue = restore_queue_;
  std::lock_guard lock(queue->mu);
  while (queue->workers < std::min(RestoreQueue::kMaxRestoresAtOnce, queue->items.size())) {
    ++queue->workers;
    auto started = restores_.spawn("kovra-stor-restore", [this, queue](std::stop_token stop) {
      run_restores(queue, std::move(stop));
    });
    if (!started) {
      --queue->workers;
      return;
    }
  }
}

void StorNodeControl::run_restores(const std::shared_ptr<RestoreQueue>& queue, std::stop_token stop) {
  using Kind = RestoreOutcome::Kind;
  std::unique_lock lock(queue->mu);
  for (;;) {
    // The item due first that no other worker has.
    auto next = queue->items.end();
    for (auto it = queue->items.begin(); it != queue->items.end(); ++it) {
      if (!it->second.running && (next == queue->items.end() || it->second.due < next->second.due)) next = it;
    }
    if (stop.stop_requested() || next == queue->items.end()) break;
    if (next->second.due > std::chrono::steady_clock::now()) {
      // Until it is due, a push brings it forward, or the node stops.
      const auto due = next->second.due;
      const uint64_t seen = queue->version;
      queue->changed.wait_until(lock, stop, due, [&] { return queue->version != seen; });
      continue;
    }
    const ChunkId id = next->first;
    RestoreQueue::Item& item = next->second;
    item.running = true;
    ColdRestore& restore = *item.restore;
    lock.unlock();
    std::optional<RestoreOutcome> outcome = restore.step(stop);
    std::string status = outcome ? std::string() : restore.status();
    const bool shown_absent = outcome && outcome->kind == Kind::Absent;
    const bool absent_everywhere = shown_absent && restore.every_peer_answered();
    const auto empty_since = restore.peers().empty_since;
    const uint64_t epoch = restore.peers().epoch;
    lock.lock();
    item.running = false;
    if (!outcome && item.cancelled) outcome = RestoreOutcome{Kind::Stopped, "the keep-set no longer names the chunk"};
    if (!outcome) {
      if (status != item.said) {
        log_waiting(id, status);
        item.said = status;
      }
      if (registry_) registry_->set_restore_status(id, status);
      item.due = std::chrono::steady_clock::now() + item.wait;
      item.wait = std::min(item.wait * 2, kLongestWait);
      continue;
    }
    if (outcome->kind == Kind::Stopped && stop.stop_requested()) {
      // Its copy stays in its own store; the node's next start resumes it.
      log_outcome(id, *outcome);
      continue;
    }
    queue->items.erase(id);
    lock.unlock();
    log_outcome(id, *outcome);
    if (shown_absent) {
      // No quorum ever flushed the chunk: a store that cannot show it never held it can from now
      // on, and one that can is not asked again at every push. One that never held it, and heard
      // every other replica of the placement show it never held it either, records that no flush
      // was made anywhere as of this epoch, as an activation that reached every replica does.
      if (auto history = registry_ ? registry_->history() : nullptr;
          history && (!empty_since || absent_everywhere)) {
        if (auto noted = history->note_shown_absent(id, epoch); !noted) {
          kovra::tracing::error(kTarget, "cannot record in the store's history that no peer holds the chunk",
                                {{"chunk", id.to_string()}, {"error", noted.error()}});
        }
      }
    }
    if (registry_) registry_->clear_restore_status(id);
    if (absent_everywhere) {
      // Asked again at the next push only while a peer was away (it may hold what the others lack).
      std::lock_guard ids(in_restore_->mu);
      in_restore_->shown_absent.insert(id);
    }
    lock.lock();
  }
  --queue->workers;
}

void StorNodeControl::stop_restores() {
  restores_.stop_and_join();
  // What waited in the queue is asked again at the next start; its copies stay for it.
  auto queue = restore_queue_;
  std::lock_guard lock(queue->mu);
  for (const auto& [id, item] : queue->items) {
    if (registry_) registry_->clear_restore_status(id);
  }
  queue->items.clear();
}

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
  // The store's history learns the placements this node is a member of (store_history.h).
  if (auto history = registry_ ? registry_->history() : nullptr) {
    std::vector<std::pair<ChunkId, uint64_t>> named;
    for (const auto& entry : req.chunks()) {
      if (auto id = ChunkId::parse(entry.chunk_id())) named.emplace_back(*id, entry.epoch());
    }
    auto noted = history->note_keep_set(named, [this](const ChunkId& id) { return chunk_exists_on_disk(store_dir_, id); });
    if (!noted) {
      kovra::tracing::error(kTarget,
                            "OwnChunks: cannot record the keep-set in the store's history; the chunks it names first "
                            "count for nothing until the next push records them",
                            {{"error", noted.error()}});
    }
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
  const auto history = registry_->history();
  std::unordered_set<ChunkId> on_disk(listed->begin(), listed->end());
  std::unordered_set<ChunkId> named;
  auto queue = restore_queue_;
  bool queued = false;
  for (const auto& entry : req.chunks()) {
    auto id = ChunkId::parse(entry.chunk_id());
    if (!id) continue;
    named.insert(*id);
    // A chunk that still carries an earlier release's cold-restore marker was left half-copied:
    // it counts as missing.
    if (on_disk.contains(*id) && !has_cold_restore_marker(store_dir_, *id)) continue;
    // A chunk a session or a claim holds is levelled by its coordinator (a copy its repair makes
    // counts only once levelled) or left to the claim; a later push restores what is still missing.
    if (registry_->is_open(*id)) continue;
    if (kovra::stor::gc::has_pending_restore(store_dir_, *id)) continue;
    std::vector<kovra::stor_wire::SocketAddr> peers;
    for (const auto& text : entry.repair_peers()) {
      if (auto addr = kovra::stor_wire::SocketAddr::parse(text)) peers.push_back(*addr);
    }
    if (peers.empty()) continue;
    // What the store can show of the chunk: one it never held is an empty replica, copied from
    // fewer peers, and not asked of them again once none held it.
    std::optional<uint64_t> empty_since;
    if (history && !on_disk.contains(*id)) {
      Absence absent = history->absence(*id);
      if (absent.kind == Absence::Kind::NeverHeld) empty_since = absent.member_since;
    }
    {
      std::lock_guard lock(in_restore_->mu);
      if (empty_since && in_restore_->shown_absent.contains(*id)) continue;
      if (!empty_since) in_restore_->shown_absent.erase(*id);
    }
    std::lock_guard lock(queue->mu);
    if (auto it = queue->items.find(*id); it != queue->items.end()) {
      // Waiting for peers: it takes these up at once.
      if (!it->second.running) {
        it->second.restore->renamed(peers, entry.replica_count(), entry.epoch());
        it->second.due = std::chrono::steady_clock::now();
      }
      it->second.cancelled = false;
      continue;
    }
    {
      std::lock_guard ids(in_restore_->mu);
      if (in_restore_->ids.contains(*id)) continue;  // a claim holds it; a later push restores it
    }
    RestorePeers who{std::move(peers), entry.replica_count(), empty_since, entry.epoch(), {}};
    RestoreQueue::Item item;
    item.restore = std::make_unique<ColdRestore>(store_dir_, *id, std::move(who), registry_, open_store_, repair_limits_);
    item.due = std::chrono::steady_clock::now();
    if (registry_) {
      std::vector<std::string> texts(entry.repair_peers().begin(), entry.repair_peers().end());
      registry_->set_restore_status(*id, fmt::format("it copies the chunk from its peers ({})", fmt::join(texts, ", ")));
    }
    queue->items.emplace(*id, std::move(item));
    queued = true;
  }
  {
    // Restores of chunks the keep-set no longer names end (their copies go with them).
    std::lock_guard lock(queue->mu);
    for (auto it = queue->items.begin(); it != queue->items.end();) {
      if (named.contains(it->first)) {
        ++it;
        continue;
      }
      if (it->second.running) {
        it->second.cancelled = true;
        ++it;
        continue;
      }
      const ChunkId id = it->first;
      it = queue->items.erase(it);
      std::error_code ec;
      fs::remove_all(restore_staging(store_dir_) / id.to_string(), ec);
      registry_->clear_restore_status(id);
    }
    ++queue->version;
  }
  queue->changed.notify_all();
  {
    std::lock_guard lock(in_restore_->mu);
    for (auto it = in_restore_->shown_absent.begin(); it != in_restore_->shown_absent.end();) {
      it = named.contains(*it) ? std::next(it) : in_restore_->shown_absent.erase(it);
    }
    ++in_restore_->pushes;
  }
  in_restore_->pushed.notify_all();
  if (queued) start_restore_workers();
}

void StorNodeControl::resume_restores() {
  kovra::storage::OwnChunksRequest saved;
  {
    std::lock_guard lock(keep_set_mu_);
    if (last_keep_set_) {
      for (const auto& entry : *last_keep_set_) *saved.add_chunks() = entry;
    }
  }
  // Copies that restores of chunks no keep-set names any more left behind go.
  std::unordered_set<ChunkId> named;
  for (const auto& entry : saved.chunks()) {
    if (auto id = ChunkId::parse(entry.chunk_id())) named.insert(*id);
  }
  auto staged = kovra::stor::gc::list_chunk_ids(restore_staging(store_dir_));
  if (staged) {
    for (const auto& id : *staged) {
      if (named.contains(id)) continue;
      std::error_code ec;
      fs::remove_all(restore_staging(store_dir_) / id.to_string(), ec);
      kovra::tracing::info(kTarget, "removed the partial copy of a cold restore whose chunk no keep-set names",
                           {{"chunk", id.to_string()}});
    }
  }
  if (saved.chunks_size() > 0) trigger_restores(saved);
}

grpc::Status StorNodeControl::accept_restore(grpc::ServerContext&, const kovra::storage::AcceptRestoreRequest& req,
                                             kovra::storage::AcceptRestoreResponse& resp) {
  auto id = ChunkId::parse(req.chunk_id());
  if (!id) return {grpc::StatusCode::INVALID_ARGUMENT, fmt::format("chunk id {:?} is no chunk id", req.chunk_id())};
  auto peer = kovra::stor_wire::SocketAddr::parse(req.peer());
  if (!peer) return {grpc::StatusCode::INVALID_ARGUMENT, fmt::format("peer {:?} is no socket address", req.peer())};
  auto queue = restore_queue_;
  std::unique_lock lock(queue->mu);
  auto it = queue->items.find(*id);
  if (it == queue->items.end()) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("no cold restore of chunk {} waits on this node (its keep-set must name the chunk, with its "
                        "repair peers)",
                        id->to_string())};
  }
  if (it->second.running) {
    return {grpc::StatusCode::UNAVAILABLE,
            fmt::format("the cold restore of chunk {} is asking its peers right now; ask again in a moment",
                        id->to_string())};
  }
  it->second.running = true;
  ColdRestore& restore = *it->second.restore;
  lock.unlock();
  auto accepted = restore.accept(peer->to_string());
  const std::vector<std::string> not_heard = restore.not_heard();
  const bool accepted_empty = restore.accepted_empty();
  const uint64_t epoch = restore.peers().epoch;
  lock.lock();
  it->second.running = false;
  if (!accepted) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("the cold restore of chunk {} is not accepted: {}", id->to_string(), accepted.error())};
  }
  if (!*accepted) {
    return {grpc::StatusCode::UNAVAILABLE,
            fmt::format("the cold restore of chunk {} waits for a claim of this node's control service to end; ask "
                        "again in a moment",
                        id->to_string())};
  }
  const RestoreOutcome outcome = **accepted;
  queue->items.erase(it);
  lock.unlock();
  if (registry_) registry_->clear_restore_status(*id);
  log_outcome(*id, outcome);
  if (outcome.kind == RestoreOutcome::Kind::Absent && accepted_empty) {
    // The store gives up its lost copy by the operator's word: it holds none from now on, as one
    // shown empty (an operator's accept, not a proof).
    if (auto history = registry_ ? registry_->history() : nullptr) {
      if (auto noted = history->note_given_up(*id, epoch); !noted) {
        return {grpc::StatusCode::INTERNAL,
                fmt::format("the cold restore of chunk {} was accepted, but the store's history could not record it: "
                            "{}",
                            id->to_string(), noted.error())};
      }
    }
    for (const auto& p : not_heard) resp.add_not_heard(p);
    return grpc::Status::OK;
  }
  if (outcome.kind != RestoreOutcome::Kind::Restored) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            fmt::format("the cold restore of chunk {} ended otherwise: {}", id->to_string(), outcome.text)};
  }
  std::string_view heard = outcome.text;
  while (!heard.empty()) {
    size_t comma = std::min(heard.find(", "), heard.size());
    resp.add_heard(std::string(heard.substr(0, comma)));
    heard.remove_prefix(std::min(comma + 2, heard.size()));
  }
  for (const auto& p : not_heard) resp.add_not_heard(p);
  return grpc::Status::OK;
}

}  // namespace kovra::stor_node
