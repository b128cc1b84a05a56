#include "kovra/stor_agent/data/netstore.h"

#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kovra/base/chunk_id.h"
#include "kovra/base/crc32c.h"
#include "kovra/stor_wire/block_ctx.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

using kovra::stor::BlockWithCtx;
using kovra::stor::ReadRun;
using kovra::stor::StorError;
using kovra::stor_wire::JobId;
using kovra::stor_wire::Message;
using kovra::stor_wire::SessionId;
using kovra::stor_wire::SocketAddr;
using kovra::stor_wire::WireError;

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::netstore";
constexpr uint32_t kMaxReadPasses = 1024;

std::unexpected<StorError> io_fail(std::string text) { return kovra::stor::fail(StorError::io(EIO, std::move(text))); }

std::unexpected<StorError> unsupported(const char* text) { return kovra::stor::fail(StorError::unsupported(text)); }

constexpr const char* kSnapshotLater = "snapshot over the network is a later milestone (M5)";
constexpr const char* kRepairSideChannel = "extent repair travels the node↔node repair side channel (M3)";

}  // namespace

namespace detail {

// A node that already holds a checkpoint under this id, frozen at another flush (or torn),
// refuses to take it again, after the flush itself has completed: the replica is as current as
// the others and needs no repair, only the checkpoint failed there. Both refusals say so in
// their text; any other error of a checkpoint is a failed flush like any other.
static bool refused_retake(const ClientError& e) {
  return e.kind == ClientErrorKind::Downstairs && e.wire && e.wire->kind == kovra::stor_wire::WireError::Kind::BadRequest &&
         e.wire->text.find("refusing to re-take") != std::string::npos;
}

using Mark = std::pair<kovra::stor::ChunkId, SocketAddr>;
using MarkLess = ChunkAddrLess;

// The (chunk, replica) pairs marked as needing repair; only ever grows. Of the marked pairs, those
// that returned corruption keep the extents to rewrite on them; `to_rewrite` holds the pairs
// taken over from the store this one replaces, unmarked until activation has rewritten them or
// failed to.
struct RepairMarks {
  mutable std::mutex mu;
  std::set<Mark, MarkLess> set;
  std::map<Mark, std::set<uint32_t>, MarkLess> corrupt;
  std::map<Mark, std::set<uint32_t>, MarkLess> to_rewrite;

  bool contains(const kovra::stor::ChunkId& chunk, const SocketAddr& addr) const {
    std::lock_guard lock(mu);
    return set.contains({chunk, addr});
  }
  void mark(const kovra::stor::ChunkId& chunk, const SocketAddr& addr) {
    std::lock_guard lock(mu);
    set.insert({chunk, addr});
  }
  // Marks the pair and remembers the extents of blocks [start, start + count) as corrupt on it.
  void mark_corrupt(const kovra::stor::ChunkId& chunk, const SocketAddr& addr, uint64_t start, uint64_t count) {
    std::lock_guard lock(mu);
    set.insert({chunk, addr});
    auto& extents = corrupt[{chunk, addr}];
    for (uint64_t e = start / kovra::stor_wire::kExtentSizeBlocks;
         e <= (start + std::max<uint64_t>(count, 1) - 1) / kovra::stor_wire::kExtentSizeBlocks; ++e) {
      extents.insert(static_cast<uint32_t>(e));
    }
  }
  // The extents still to rewrite on the pair, if it was taken over.
  std::vector<uint32_t> rewrite_of(const kovra::stor::ChunkId& chunk, const SocketAddr& addr) const {
    std::lock_guard lock(mu);
    auto it = to_rewrite.find({chunk, addr});
    return it == to_rewrite.end() ? std::vector<uint32_t>{} : std::vector<uint32_t>(it->second.begin(), it->second.end());
  }
  // After activation: a taken-over pair that ended up marked keeps its extents as corrupt; one
  // that did not was rewritten and read back. Answers whether the pair was rewritten.
  bool settle_rewrite(const kovra::stor::ChunkId& chunk, const SocketAddr& addr) {
    std::lock_guard lock(mu);
    auto it = to_rewrite.find({chunk, addr});
    if (it == to_rewrite.end()) return false;
    const bool rewritten = !set.contains({chunk, addr});
    if (!rewritten) corrupt[it->first].insert(it->second.begin(), it->second.end());
    to_rewrite.erase(it);
    return rewritten;
  }
};

// Per chunk, per write job, the replicas that were sent the write and have not answered.
struct Outstanding {
  std::mutex mu;
  std::map<kovra::stor::ChunkId, std::map<uint64_t, std::set<SocketAddr, AddrLess>>> jobs;

  void resolve(const kovra::stor::ChunkId& chunk, uint64_t job, const SocketAddr& addr) {
    std::lock_guard lock(mu);
    auto c = jobs.find(chunk);
    if (c == jobs.end()) return;
    auto j = c->second.find(job);
    if (j == c->second.end()) return;
    j->second.erase(addr);
    if (j->second.empty()) c->second.erase(j);
    if (c->second.empty()) jobs.erase(c);
  }
  void forget(const kovra::stor::ChunkId& chunk, uint64_t job) {
    std::lock_guard lock(mu);
    auto c = jobs.find(chunk);
    if (c == jobs.end()) return;
    c->second.erase(job);
    if (c->second.empty()) jobs.erase(c);
  }
  // Write jobs of the chunk that `addr` has not answered yet.
  std::vector<JobId> unanswered_by(const kovra::stor::ChunkId& chunk, const SocketAddr& addr) {
    std::lock_guard lock(mu);
    std::vector<JobId> out;
    if (auto c = jobs.find(chunk); c != jobs.end()) {
      for (const auto& [job, waiting] : c->second) {
        if (waiting.contains(addr)) out.push_back(JobId{job});
      }
    }
    return out;
  }
};

// The replies of one write or flush sent to several replicas. Until the caller has its
// majority, replies queue up for it; after that (detached) each late reply is accounted for
// as it arrives, on the thread that takes it: the write leaves `outstanding`, a failure marks the
// replica. The waiting caller is woken once the replies it has can decide something: as many
// as it still needs, any failure, or the last one; through `waiter` while it waits on the
// ring (where it may take the replies itself), otherwise through `cv`. A checkpoint's caller
// waits for every reply (see `checkpoint`).
struct QuorumCall {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Wakeup> waiter;
  std::deque<std::pair<SocketAddr, ClientResult<void>>> done;
  size_t pending = 0;  // replies not yet delivered
  size_t wake_after = 1;        // replies in `done` that let the caller decide
  bool failure_waiting = false;  // `done` holds a failure
  bool detached = false;
  bool discard = false;  // a fenced operation: late replies change nothing
  kovra::stor::ChunkId chunk;
  std::optional<uint64_t> job;  // writes only
  // A flush that also takes a checkpoint. Its caller takes every reply before it returns, not
  // only the majority's: once a checkpoint has succeeded, each replica has either taken it or
  // been marked, so whoever reads the checkpoint from one replica next (a backup) never meets
  // one still taking it.
  bool checkpoint = false;
  std::shared_ptr<Outstanding> outstanding;
  std::shared_ptr<RepairMarks> marks;

  void deliver(const SocketAddr& addr, ClientResult<void> result) {
    bool wake = false;
    std::shared_ptr<Wakeup> to_wake;
    {
      std::lock_guard lock(mu);
      --pending;
      if (!detached) {
        failure_waiting = failure_waiting || !result;
        done.emplace_back(addr, std::move(result));
        wake = ready();
        if (wake) to_wake = waiter;
      } else {
        if (!discard) drain_one(addr, result);
        wake = pending == 0;  // for wait_finished
      }
    }
    // Outside the lock: the woken thread takes it at once. A caller that took this reply
    // itself is awake already.
    if (to_wake && !to_wake->is_mine()) to_wake->notify();
    if (wake) cv.notify_all();
  }
  // Whether the caller, waiting with `done` empty, can go on (caller holds mu).
  bool ready() const { return pending == 0 || done.size() >= wake_after || failure_waiting; }
  // Late-reply accounting (caller holds mu).
  void drain_one(const SocketAddr& addr, const ClientResult<void>& result) {
    if (job) outstanding->resolve(chunk, *job, addr);
    if (!result && result.error().kind != ClientErrorKind::Fenced && result.error().kind != ClientErrorKind::DepGated &&
        !(checkpoint && refused_retake(result.error()))) {
      marks->mark(chunk, addr);
      kovra::tracing::warn(kTarget, "replica failed after the majority had answered (marked needs_repair)",
                          {{"addr", addr.to_string()}, {"chunk", chunk.to_string()}, {"error", result.error().to_string()}});
    }
  }
  bool finished() {
    std::lock_guard lock(mu);
    return pending == 0;
  }
  void wait_finished() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
};

}  // namespace detail

StorError map_client_err(const kovra::stor::ChunkId& chunk, const ClientError& error) {
  if (error.kind == ClientErrorKind::Fenced && error.wire && error.wire->kind == WireError::Kind::Fenced) {
    return StorError::fenced(chunk, error.wire->current_generation, error.wire->current_epoch);
  }
  if (error.kind == ClientErrorKind::Downstairs && error.wire && error.wire->kind == WireError::Kind::Corruption) {
    return StorError::io(EIO, fmt::format("downstairs reported corruption: {}", error.wire->text));
  }
  return StorError::io(EIO, error.to_string());
}

// ---- construction, lookups, health ------------------------------------------------------

kovra::stor::Result<std::shared_ptr<NetworkChunkStore>> NetworkChunkStore::from_placement(
    const kovra::Uuid& volume_id, uint64_t generation, std::vector<ChunkReplicas> chunks,
    std::chrono::milliseconds deadline, kovra::sync::TaskGroup& ring_owner) {
  std::vector<SocketAddr> distinct;
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    const auto& replicas = chunks[i].replicas;
    for (size_t a = 0; a < replicas.size(); ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (same_node(replicas[a], replicas[b])) {
          return kovra::stor::fail(StorError::invalid_argument(
              fmt::format("chunk {} names storage node {} twice ({} and {}): each replica must be a different node", i,
                          canonical(replicas[a]).to_string(), replicas[b].to_string(), replicas[a].to_string())));
        }
      }
      auto seen = [&](const SocketAddr& d) { return same_node(d, replicas[a]); };
      if (std::none_of(distinct.begin(), distinct.end(), seen)) distinct.push_back(replicas[a]);
    }
  }
  auto partial = DownstairsClient::connect_set_partial(distinct, volume_id, deadline, ring_owner);
  std::shared_ptr<NetworkChunkStore> store(new NetworkChunkStore());
  store->needs_repair_ = std::make_shared<detail::RepairMarks>();
  store->outstanding_ = std::make_shared<detail::Outstanding>();
  store->clients_ = std::move(partial.clients);
  auto failed = [&](const SocketAddr& a) {
    return std::any_of(partial.failed.begin(), partial.failed.end(), [&](const SocketAddr& f) { return same_node(f, a); });
  };
  for (uint32_t i = 0; i < chunks.size(); ++i) {
    size_t n = chunks[i].replicas.size();
    size_t reachable = 0;
    for (const auto& a : chunks[i].replicas) reachable += failed(a) ? 0 : 1;
    if (n == 0 || reachable <= n / 2) {
      return io_fail(fmt::format("chunk {}: {}/{} replicas reachable, need quorum {} — cannot serve", i, reachable, n,
                                 n / 2 + 1));
    }
    auto chunk = kovra::ChunkId::of(volume_id, i);
    for (const auto& a : chunks[i].replicas) {
      if (failed(a)) store->needs_repair_->mark(chunk, a);
    }
  }
  for (uint32_t i = 0; i < chunks.size(); ++i) store->chunk_index_[kovra::ChunkId::of(volume_id, i)] = i;
  store->chunks_ = std::move(chunks);
  store->volume_id_ = volume_id;
  store->generation_ = generation;
  return store;
}

NetworkChunkStore::~NetworkChunkStore() = default;

kovra::stor::Result<uint32_t> NetworkChunkStore::idx_of(const ChunkId& chunk) const {
  auto it = chunk_index_.find(chunk);
  if (it == chunk_index_.end()) {
    return kovra::stor::fail(StorError::invalid_argument(
        fmt::format("chunk {} is not part of volume {}", chunk.to_string(), volume_id_.to_string())));
  }
  return it->second;
}

kovra::stor::Result<SessionId> NetworkChunkStore::session_of(const ChunkId& chunk, const SocketAddr& addr) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find({chunk, addr});
  if (it == sessions_.end()) {
    return kovra::stor::fail(
        StorError::invalid_argument(fmt::format("chunk {} not open on {}", chunk.to_string(), addr.to_string())));
  }
  return it->second;
}

kovra::stor::Result<DownstairsClient*> NetworkChunkStore::client_of(const SocketAddr& addr) {
  for (auto& [a, client] : clients_) {
    if (same_node(a, addr)) return &client;
  }
  return kovra::stor::fail(StorError::invalid_argument(fmt::format("no pooled connection for {}", addr.to_string())));
}

bool NetworkChunkStore::is_marked(const ChunkId& chunk, const SocketAddr& addr) const {
  return needs_repair_->contains(chunk, addr);
}

void NetworkChunkStore::mark(const ChunkId& chunk, const SocketAddr& addr) { needs_repair_->mark(chunk, addr); }

bool NetworkChunkStore::has_write_quorum() const {
  std::lock_guard lock(needs_repair_->mu);
  for (uint32_t i = 0; i < chunks_.size(); ++i) {
    auto chunk = kovra::ChunkId::of(volume_id_, i);
    size_t n = chunks_[i].replicas.size();
    // Distinct nodes: one node's connection is one working replica, however often it is named.
    std::set<SocketAddr, AddrLess> healthy;
    for (const auto& a : chunks_[i].replicas) {
      if (needs_repair_->set.contains({chunk, a})) continue;
      for (const auto& [addr, client] : clients_) {
        if (same_node(addr, a) && client.ring()->alive(client.connection_index())) healthy.insert(a);
      }
    }
    if (n == 0 || healthy.size() <= n / 2) return false;
  }
  return true;
}

size_t NetworkChunkStore::needs_repair_count() const {
  std::lock_guard lock(needs_repair_->mu);
  return needs_repair_->set.size();
}

size_t NetworkChunkStore::expected_replicas() const {
  std::set<SocketAddr, AddrLess> distinct;
  for (const auto& c : chunks_) distinct.insert(c.replicas.begin(), c.replicas.end());
  return distinct.size();
}

size_t NetworkChunkStore::live_replicas() const {
  size_t live = 0;
  for (const auto& [addr, client] : clients_) {
    if (client.ring()->alive(client.connection_index())) ++live;
  }
  return live;
}

std::optional<kovra::stor::ReplicaHealth> NetworkChunkStore::replica_health() const {
  kovra::stor::ReplicaHealth h;
  h.reachable_replicas = static_cast<uint32_t>(live_replicas());
  // Every replica the placement names, connected or not: a node that was down when the store
  // was built is expected all the same.
  h.expected_replicas = static_cast<uint32_t>(expected_replicas());
  h.needs_repair = static_cast<uint32_t>(needs_repair_count());
  h.has_write_quorum = has_write_quorum();
  return h;
}

NetworkChunkStore::CorruptExtents NetworkChunkStore::corrupt_extents() const {
  std::lock_guard lock(needs_repair_->mu);
  CorruptExtents out(needs_repair_->corrupt.begin(), needs_repair_->corrupt.end());
  for (const auto& [pair, extents] : needs_repair_->to_rewrite) out[pair].insert(extents.begin(), extents.end());
  return out;
}

void NetworkChunkStore::inherit_corruption(const NetworkChunkStore& from) {
  CorruptExtents taken = from.corrupt_extents();
  std::lock_guard lock(needs_repair_->mu);
  for (auto& [pair, extents] : taken) {
    if (chunk_index_.contains(pair.first)) needs_repair_->to_rewrite[pair].insert(extents.begin(), extents.end());
  }
}

void NetworkChunkStore::quiesce_background() {
  for (;;) {
    std::vector<std::shared_ptr<detail::QuorumCall>> taken;
    {
      std::lock_guard lock(background_mu_);
      taken.swap(background_);
    }
    if (taken.empty()) return;
    for (auto& call : taken) call->wait_finished();
  }
}

// ---- open, close, activation --------------------------------------------------------------

kovra::stor::Result<void> NetworkChunkStore::create(const ChunkId& chunk, uint64_t) {
  // Storage nodes create a chunk when it is first written; only membership is checked here.
  if (auto idx = idx_of(chunk); !idx) return std::unexpected(idx.error());
  set_known(chunk, true);
  return {};
}

void NetworkChunkStore::set_known(const ChunkId& chunk, bool exists) {
  std::lock_guard lock(known_mu_);
  bool& known = known_[chunk];
  known = known || exists;
}

kovra::stor::Result<NetworkChunkStore::ChunkHandle> NetworkChunkStore::open(const ChunkId& chunk) {
  auto idx = idx_of(chunk);
  if (!idx) return std::unexpected(idx.error());
  auto handle = open_sessions(chunk, *idx);
  if (!handle) return handle;
  auto found = exists(chunk, *idx);
  if (!found) return std::unexpected(found.error());
  if (!*found) return kovra::stor::fail(StorError::chunk_not_found(chunk));
  return handle;
}

kovra::stor::Result<bool> NetworkChunkStore::exists(const ChunkId& chunk, uint32_t idx) {
  {
    std::lock_guard lock(known_mu_);
    if (auto it = known_.find(chunk); it != known_.end()) return it->second;
  }
  // Not activated: ask the replicas. A quorum that holds nothing committed means no flush of the
  // chunk was ever acknowledged, since that needed a majority.
  const auto& replicas = chunks_[idx].replicas;
  size_t n = replicas.size();
  size_t answered = 0, answered_lacking = 0;
  bool holds = false;
  // Replicas without a copy that can show they never held it since an epoch, and the earliest
  // epoch the data of those with a copy may be from (reconcile.h: such a replica counts when it
  // was a member for all of it).
  std::vector<uint64_t> empty_since;
  uint64_t reference = std::numeric_limits<uint64_t>::max();
  std::optional<uint64_t> shown;  // the latest epoch at which a replica was shown no flush anywhere
  bool lost = false;              // a replica lost its copy: evidence the chunk held data
  bool cannot_show = false;       // one without a copy cannot show it never held it
  for (const auto& addr : replicas) {
    if (is_marked(chunk, addr)) continue;
    auto session = session_of(chunk, addr);
    auto client = client_of(addr);
    if (!session || !client) continue;
    auto lists = (*client)->extent_versions(*session);
    if (!lists && lists.error().kind == ClientErrorKind::Fenced) return std::unexpected(map_client_err(chunk, lists.error()));
    if (!lists) {
      mark(chunk, addr);
      kovra::tracing::warn(kTarget, "replica extent versions failed (marked needs_repair)",
                           {{"addr", addr.to_string()}, {"chunk", chunk.to_string()}, {"error", lists.error().to_string()}});
      continue;
    }
    ++answered;
    if (lists->lacks) {
      ++answered_lacking;
      lost = lost || lists->lost.value_or(false);
      cannot_show = cannot_show || (lists->lost && !lists->member_since);
    }
    if (lists->lacks && lists->member_since) {
      empty_since.push_back(*lists->member_since);
      reference = std::min(reference, *lists->member_since);
      if (lists->shown_since) shown = std::max(shown.value_or(0), *lists->shown_since);
    } else if (!lists->lacks) {
      reference = std::min(reference, lists->data_since.value_or(0));
    }
    for (size_t e = 0; e < lists->gens.size(); ++e) {
      uint64_t fingerprint = e < lists->fingerprints.size() ? lists->fingerprints[e] : 0;
      holds = holds || lists->gens[e] != 0 || lists->flushes[e] != 0 || fingerprint != 0;
    }
  }
  // A replica without a copy shows nothing of what was flushed while another replica answered
  // with a copy and one did not answer: only the copies count then. With every replica answering
  // and nothing committed anywhere, no flush of the chunk was ever acknowledged.
  // Those that never held it count beside a copy, which says how old the chunk's data may be, or
  // where one of them was shown that no flush of it was made anywhere before some epoch: without
  // either, a replica that did not answer may hold data from before they were members.
  size_t counted = answered - answered_lacking;
  if (counted > 0) {
    for (uint64_t m : empty_since) counted += m <= reference ? 1 : 0;
  } else if (shown) {
    for (uint64_t m : empty_since) counted += m <= *shown ? 1 : 0;
  }
  // Not where one lost its copy, nor where one was shown empty and another cannot show it never
  // held the chunk since (as an activation counts, reconcile.cc).
  if (answered == n && !holds && !lost && !(shown && cannot_show)) counted = answered;
  if (!holds && counted <= n / 2) {
    return io_fail(fmt::format("chunk {}: {}/{} replicas answered, need quorum {}", chunk.to_string(), counted, n,
                               n / 2 + 1));
  }
  set_known(chunk, holds);
  std::lock_guard lock(known_mu_);
  return known_[chunk];
}

kovra::stor::Result<NetworkChunkStore::ChunkHandle> NetworkChunkStore::open_sessions(const ChunkId& chunk,
                                                                                    uint32_t idx) {
  ChunkReplicas placement = chunks_[idx];
  size_t n = placement.replicas.size();
  size_t opened = 0;
  for (const auto& addr : placement.replicas) {
    if (is_marked(chunk, addr)) continue;
    if (session_of(chunk, addr)) {
      ++opened;
      continue;
    }
    auto client = client_of(addr);
    if (!client) {
      mark(chunk, addr);
      continue;
    }
    auto r = (*client)->open_chunk(volume_id_, idx, generation_, placement.epoch, false);
    if (r) {
      std::lock_guard lock(sessions_mu_);
      sessions_[{chunk, addr}] = r->session;
      ++opened;
    } else if (r.error().kind == ClientErrorKind::Fenced) {
      return std::unexpected(map_client_err(chunk, r.error()));
    } else {
      mark(chunk, addr);
      kovra::tracing::warn(kTarget, "replica open failed (marked needs_repair)",
                           {{"addr", addr.to_string()}, {"chunk", chunk.to_string()}, {"error", r.error().to_string()}});
    }
  }
  if (opened > n / 2) return ChunkHandle{chunk, 0};
  return io_fail(fmt::format("chunk {}: {}/{} replicas opened, need quorum {}", chunk.to_string(), opened, n, n / 2 + 1));
}

kovra::stor::Result<void> NetworkChunkStore::close(const ChunkHandle& handle) {
  std::vector<std::pair<SocketAddr, SessionId>> removed;
  {
    std::lock_guard lock(sessions_mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->first.first == handle.chunk) {
        removed.emplace_back(it->first.second, it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [addr, session] : removed) {
    if (auto client = client_of(addr)) (void)(*client)->request(kovra::stor_wire::CloseChunk{session});
  }
  return {};
}

kovra::stor::Result<void> NetworkChunkStore::discard_unflushed() {
  std::set<ChunkId> open;
  {
    std::lock_guard lock(sessions_mu_);
    for (const auto& [key, session] : sessions_) open.insert(key.first);
  }
  std::optional<StorError> failed;
  for (const ChunkId& chunk : open) {
    auto idx = idx_of(chunk);
    if (!idx) continue;
    {
      std::lock_guard lock(unflushed_mu_);
      unflushed_jobs_.erase(chunk);
    }
    {
      // Late replies of those writes find nothing to resolve; reads depend on none of them.
      std::lock_guard lock(outstanding_->mu);
      outstanding_->jobs.erase(chunk);
    }
    (void)close(ChunkHandle{chunk, 0});
    if (auto opened = open_sessions(chunk, *idx); !opened && !failed) failed = opened.error();
  }
  if (failed) return std::unexpected(*failed);
  return {};
}

std::optional<SocketAddr> NetworkChunkStore::dialled_repair_addr(const SocketAddr& addr,
                                                                 const DownstairsClient& client) const {
  if (!client.repair_addr()) return std::nullopt;
  SocketAddr repair = *client.repair_addr();
  // A node whose repair listener is bound to the wildcard announces 0.0.0.0 or ::, which
  // means nothing to its peers: use the address we reached it at, with the announced port.
  if (repair.is_unspecified()) {
    uint16_t port = repair.port;
    repair = addr;
    repair.port = port;
  }
  return repair;
}

kovra::stor::Result<NetworkChunkStore::LevelledChunk> NetworkChunkStore::level_chunk(uint32_t i,
                                                                                    bool level_equal_by_stamp) {
  auto chunk = kovra::ChunkId::of(volume_id_, i);
  if (auto opened = open_sessions(chunk, i); !opened) return std::unexpected(opened.error());
  std::vector<ReconcileReplica> list;
  std::vector<SocketAddr> listed;
  for (const auto& addr : chunks_[i].replicas) {
    if (is_marked(chunk, addr)) continue;
    auto client = client_of(addr);
    auto session = session_of(chunk, addr);
    auto repair = client ? dialled_repair_addr(addr, **client) : std::nullopt;
    if (!client || !session || !repair) {
      // Not levelled, so it must not serve.
      mark(chunk, addr);
      continue;
    }
    list.push_back({*repair, *client, *session, addr, needs_repair_->rewrite_of(chunk, addr)});
    listed.push_back(addr);
  }
  auto r = reconcile(
      list, chunks_[i].replicas.size(),
      [&](const ReconcileReplica& replica, uint32_t extent) { return read_back(replica, extent); },
      [&](const ReconcileReplica& a, const ReconcileReplica& b, uint32_t extent) { return same_contents(a, b, extent); },
      level_equal_by_stamp);
  if (!r) {
    // The replicas it could not reach at all are named too: bringing one back is a way out.
    std::vector<std::string> unreached;
    const bool too_few =
        r.error().kind == ReconcileErrorKind::TooFewHolders || r.error().kind == ReconcileErrorKind::NoQuorum;
    for (const auto& addr : chunks_[i].replicas) {
      if (too_few && std::find(listed.begin(), listed.end(), addr) == listed.end()) unreached.push_back(addr.to_string());
    }
    return io_fail(fmt::format("activation reconcile chunk {}: {}{}", i, r.error().to_string(),
                               unreached.empty() ? std::string()
                                                 : fmt::format("; not reached: {}", fmt::join(unreached, ", "))));
  }
  std::vector<bool> left_out(listed.size(), false);
  // Kept, but no stamp makes the chunk on them (reconcile.h).
  for (size_t at : r->unstamped) left_out[at] = true;
  for (const auto& [at, reason] : r->dropped) {
    left_out[at] = true;
    mark(chunk, listed[at]);
    kovra::tracing::warn(kTarget, "replica left out of activation (marked needs_repair)",
                         {{"addr", listed[at].to_string()}, {"chunk", chunk.to_string()}, {"index", i},
                          {"error", reason}});
  }
  LevelledChunk out{std::move(*r), {}};
  for (size_t at = 0; at < listed.size(); ++at) {
    if (!left_out[at]) out.levelled.push_back(listed[at]);
  }
  for (const auto& addr : chunks_[i].replicas) {
    auto extents = needs_repair_->rewrite_of(chunk, addr);
    if (!needs_repair_->settle_rewrite(chunk, addr)) continue;
    kovra::tracing::info(kTarget, "replica's corrupt extents rewritten from a good replica and read back whole",
                         {{"addr", addr.to_string()}, {"chunk", chunk.to_string()},
                          {"extents", fmt::format("{}", fmt::join(extents, ","))}});
  }
  return out;
}

kovra::stor::Result<void> NetworkChunkStore::activate(const Stamping& stamping) {
  uint64_t seed = 0;
  uint64_t with_data = 0;
  // Chunks to stamp, with the replicas levelled and whether some of them are level only once
  // stamped (left_for_stamp).
  struct ToStamp {
    uint32_t index;
    std::vector<SocketAddr> levelled;
    bool unreached;       // the stamp must take on a quorum
    bool left_for_stamp;  // it also levels replicas behind only in their version
  };
  std::vector<ToStamp> to_stamp;
  const bool stamps = static_cast<bool>(stamping.number);
  for (uint32_t i = 0; i < chunks_.size(); ++i) {
    auto levelled = level_chunk(i, stamps);
    if (!levelled) return std::unexpected(levelled.error());
    const ReconcileOutcome& r = levelled->outcome;
    const bool unreached = levelled->levelled.size() < chunks_[i].replicas.size();
    // A replica that held no copy is stamped too: the stamp makes the chunk there, and a later
    // activation counts it for what it then holds.
    if (stamps && (unreached || r.left_for_stamp > 0 || r.lacking > 0)) {
      to_stamp.push_back({i, std::move(levelled->levelled), unreached, r.left_for_stamp > 0});
    }
    set_known(kovra::ChunkId::of(volume_id_, i), r.holds_data);
    seed = std::max(seed, r.max_flush);
    with_data += r.with_data;
  }
  // One number for every stamp, taken once every chunk's replicas have told their numbers.
  uint64_t stamped = 0;
  if (!to_stamp.empty()) {
    auto number = stamping.number(seed);
    if (!number) return std::unexpected(number.error());
    if (*number <= seed) {
      return io_fail(fmt::format("activation stamp: flush number {} is not above {}, the highest a replica holds",
                                 *number, seed));
    }
    seed = *number;
    for (const auto& c : to_stamp) {
      // The extents of the volume in this chunk: all of them when the size is not known.
      uint64_t extents = std::numeric_limits<uint32_t>::max();
      if (stamping.volume_bytes > 0) {
        const uint64_t start = uint64_t{c.index} * kChunkSizeBytes;
        const uint64_t bytes =
            stamping.volume_bytes > start ? std::min(stamping.volume_bytes - start, kChunkSizeBytes) : 0;
        constexpr uint64_t kExtentBytes = uint64_t{kovra::stor_wire::kExtentSizeBlocks} * kovra::stor::kBlockSize;
        extents = (bytes + kExtentBytes - 1) / kExtentBytes;
      }
      if (extents > 0) {
        if (auto r = stamp(c.index, c.levelled, seed, static_cast<uint32_t>(extents), c.unreached); !r) return r;
        ++stamped;
      }
      if (!c.left_for_stamp) continue;
      // A replica the stamp did not level (one that was not asked, or a storage node that takes
      // no stamps and so committed nothing) is levelled as before, by repair.
      auto again = level_chunk(c.index, false);
      if (!again) return std::unexpected(again.error());
      seed = std::max(seed, again->outcome.max_flush);
    }
    kovra::tracing::info(kTarget,
                         "activation stamped what it levelled: a replica was not reached and levelled, or was level "
                         "only in its contents",
                         {{"volume", volume_id_.to_string()}, {"chunks", stamped}, {"flush", seed}});
  }
  flush_seed_.store(seed);
  extents_with_data_.store(with_data);
  chunks_stamped_.store(stamped);
  return {};
}

kovra::stor::Result<void> NetworkChunkStore::stamp(uint32_t idx, const std::vector<SocketAddr>& levelled,
                                                   uint64_t flush_number, uint32_t extents, bool required) {
  const auto chunk = kovra::ChunkId::of(volume_id_, idx);
  const size_t n = chunks_[idx].replicas.size();
  std::vector<std::pair<DownstairsClient*, kovra::stor_wire::Message>> asks;
  std::vector<SocketAddr> asked;
  for (const auto& addr : levelled) {
    auto client = client_of(addr);
    auto session = session_of(chunk, addr);
    if (!client || !session) continue;
    kovra::stor_wire::Flush f;
    f.session = *session;
    f.job = JobId{next_job_.fetch_add(1)};
    f.flush_number = flush_number;
    f.generation = generation_;
    f.epoch = chunks_[idx].epoch;
    f.extent_limit = extents;
    asks.emplace_back(*client, std::move(f));
    asked.push_back(addr);
  }
  auto replies = ask_all(std::move(asks));
  size_t took = 0;
  for (size_t k = 0; k < replies.size(); ++k) {
    auto result = flush_ack(std::move(replies[k]));
    if (result) {
      ++took;
      continue;
    }
    if (result.error().kind == ClientErrorKind::Fenced) return std::unexpected(map_client_err(chunk, result.error()));
    const std::string why = fmt::format("stamp at flush {}: {}", flush_number, result.error().to_string());
    if (!required) {
      // Only levelling rode on it: what it left behind is repaired as before.
      kovra::tracing::info(kTarget, "replica did not take the stamp; levelled by repair instead",
                           {{"addr", asked[k].to_string()}, {"chunk", chunk.to_string()}, {"error", why}});
      continue;
    }
    mark(chunk, asked[k]);
    kovra::tracing::warn(kTarget, "replica left out of activation (marked needs_repair)",
                         {{"addr", asked[k].to_string()}, {"chunk", chunk.to_string()}, {"index", idx}, {"error", why}});
  }
  if (took > n / 2 || !required) return {};
  return io_fail(fmt::format("activation stamp chunk {}: {}/{} replicas took it at flush {}, need quorum {}", idx, took,
                             n, flush_number, n / 2 + 1));
}

// ---- writes, flushes, checkpoints ----------------------------------------------------------

std::pair<kovra::stor_wire::Bytes, std::vector<kovra::stor_wire::BlockCtx>> NetworkChunkStore::to_wire(
    const std::vector<BlockWithCtx>& blocks) {
  std::vector<uint8_t> data;
  data.reserve(blocks.size() * kovra::stor::kBlockSize);
  std::vector<kovra::stor_wire::BlockCtx> ctxs;
  ctxs.reserve(blocks.size());
  for (const auto& b : blocks) {
    data.insert(data.end(), b.data.begin(), b.data.end());
    ctxs.push_back(kovra::stor_wire::write_ctx(b));
  }
  return {kovra::stor_wire::Bytes::from_vector(std::move(data)), std::move(ctxs)};
}

kovra::stor::Result<void> NetworkChunkStore::quorum_ack(const std::shared_ptr<detail::QuorumCall>& call, const char* op,
                                                       size_t n) {
  size_t need = n / 2 + 1;
  size_t acked = 0;
  VolumeRing* ring = this->ring();
  std::unique_lock lock(call->mu);
  for (;;) {
    if (acked >= need && (!call->checkpoint || (call->pending == 0 && call->done.empty()))) break;
    if (acked + call->pending + call->done.size() < need) break;
    if (call->done.empty()) {
      if (call->pending == 0) break;
      call->wake_after = acked >= need ? 1 : need - acked;
      call->failure_waiting = false;
      if (ring) {
        // Wait on the connections, taking the replies off them when nobody else does.
        const std::shared_ptr<Wakeup>& me = Wakeup::mine();
        call->waiter = me;
        lock.unlock();
        ring->wait_until(
            [&] {
              std::lock_guard check(call->mu);
              return call->ready();
            },
            *me);
        lock.lock();
        call->waiter = nullptr;
      } else {
        call->cv.wait(lock, [&] { return call->ready(); });
      }
      continue;
    }
    auto [addr, result] = std::move(call->done.front());
    call->done.pop_front();
    lock.unlock();
    if (result) {
      if (call->job) outstanding_->resolve(call->chunk, *call->job, addr);
      ++acked;
    } else if (result.error().kind == ClientErrorKind::DepGated) {
      if (call->job) outstanding_->resolve(call->chunk, *call->job, addr);
      kovra::tracing::debug(kTarget,
                           fmt::format("replica {} dep-gated on a lagging replica — not a fault, retried by the level pass", op),
                           {{"addr", addr.to_string()}, {"chunk", call->chunk.to_string()}, {"job", result.error().job.value}});
    } else if (call->checkpoint && detail::refused_retake(result.error())) {
      kovra::tracing::warn(kTarget, "replica refused the checkpoint (its flush completed; not marked)",
                          {{"addr", addr.to_string()}, {"chunk", call->chunk.to_string()}, {"error", result.error().to_string()}});
    } else if (result.error().kind == ClientErrorKind::Fenced && acked >= need) {
      // Only a checkpoint waits past its majority: a fence answered then changes nothing and
      // marks nothing, as when the collector drains it.
      if (call->job) outstanding_->resolve(call->chunk, *call->job, addr);
    } else if (result.error().kind == ClientErrorKind::Fenced) {
      {
        std::lock_guard relock(call->mu);
        call->detached = true;
        call->discard = true;
        call->done.clear();
      }
      if (call->job) outstanding_->forget(call->chunk, *call->job);
      return std::unexpected(map_client_err(call->chunk, result.error()));
    } else {
      if (call->job) outstanding_->resolve(call->chunk, *call->job, addr);
      mark(call->chunk, addr);
      kovra::tracing::warn(kTarget, fmt::format("replica {} failed (marked needs_repair)", op),
                          {{"addr", addr.to_string()}, {"chunk", call->chunk.to_string()}, {"error", result.error().to_string()}});
    }
    lock.lock();
  }
  // Whatever has not been taken yet is accounted for by the collector from now on.
  call->detached = true;
  while (!call->done.empty()) {
    call->drain_one(call->done.front().first, call->done.front().second);
    call->done.pop_front();
  }
  bool late = call->pending > 0;
  lock.unlock();
  if (late) {
    std::lock_guard bg(background_mu_);
    std::erase_if(background_, [](const auto& c) { return c->finished(); });
    background_.push_back(call);
  }
  if (acked >= need) return {};
  return io_fail(fmt::format("{} quorum not met for chunk {}: {}/{} acked, need {}", op, call->chunk.to_string(), acked, n, need));
}

VolumeRing* NetworkChunkStore::ring() const {
  return clients_.empty() ? nullptr : clients_.front().second.ring().get();
}

void NetworkChunkStore::abort_io() {
  if (VolumeRing* r = ring()) r->abort();
}

kovra::stor::Result<void> NetworkChunkStore::write_path(const ChunkHandle& handle, uint64_t start_block,
                                                       kovra::stor_wire::Bytes data,
                                                       std::vector<kovra::stor_wire::BlockCtx> ctxs, bool unwritten) {
  VolumeRing::ReceiveScope scope(ring());  // the replies are this thread's from the sends on
  auto queued = queue_write(handle, start_block, std::move(data), std::move(ctxs), unwritten);
  if (!queued) return std::unexpected(queued.error());
  return quorum_ack(queued->call, "write", queued->replicas);
}

kovra::stor::Result<NetworkChunkStore::QueuedWrite> NetworkChunkStore::queue_write(
    const ChunkHandle& handle, uint64_t start_block, kovra::stor_wire::Bytes data,
    std::vector<kovra::stor_wire::BlockCtx> ctxs, bool unwritten) {
  const ChunkId& chunk = handle.chunk;
  auto idx = idx_of(chunk);
  if (!idx) return std::unexpected(idx.error());
  const auto& replicas = chunks_[*idx].replicas;
  uint64_t job = next_job_.fetch_add(1);
  auto call = std::make_shared<detail::QuorumCall>();
  call->chunk = chunk;
  call->job = job;
  call->outstanding = outstanding_;
  call->marks = needs_repair_;
  {
    std::lock_guard submit(submit_lock_);
    // Every lookup first: a write that fails one must not leave requests behind that a later
    // flush would wait on.
    struct Target {
      SocketAddr addr;
      DownstairsClient* client;
      SessionId session;
    };
    std::vector<Target> targets;
    for (const auto& addr : replicas) {
      if (is_marked(chunk, addr)) continue;
      auto client = client_of(addr);
      if (!client) return std::unexpected(client.error());
      auto session = session_of(chunk, addr);
      if (!session) return std::unexpected(session.error());
      targets.push_back({addr, *client, *session});
    }
    // Entered under the submit lock, so no flush can name this job before its requests are
    // queued ahead of that flush on every connection.
    {
      std::lock_guard lock(unflushed_mu_);
      unflushed_jobs_[chunk].push_back(job);
    }
    std::set<SocketAddr, AddrLess> queued;
    // The requests leave together once all are queued (one system call for every replica).
    std::optional<VolumeRing::SendBatch> batch;
    if (!clients_.empty()) batch.emplace(*clients_.front().second.ring());
    for (const auto& t : targets) {
      {
        std::lock_guard lock(call->mu);
        ++call->pending;
      }
      auto done = [call, addr = t.addr](ClientResult<void> r) { call->deliver(addr, std::move(r)); };
      ClientResult<void> q;
      if (unwritten) {
        q = t.client->submit_write_unwritten(
            kovra::stor_wire::WriteUnwritten{t.session, JobId{job}, {}, start_block, ctxs, data}, std::move(done));
      } else {
        q = t.client->submit_write(kovra::stor_wire::Write{t.session, JobId{job}, {}, start_block, ctxs, data},
                                   std::move(done));
      }
      if (!q) {
        {
          std::lock_guard lock(call->mu);
          --call->pending;
        }
        mark(chunk, t.addr);
        kovra::tracing::warn(kTarget, "replica write submit failed (marked needs_repair)",
                            {{"addr", t.addr.to_string()}, {"chunk", chunk.to_string()}, {"error", q.error().to_string()}});
      } else {
        queued.insert(t.addr);
      }
    }
    batch.reset();
    if (!queued.empty()) {
      std::lock_guard lock(outstanding_->mu);
      outstanding_->jobs[chunk][job] = std::move(queued);
    }
  }
  return QueuedWrite{call, replicas.size()};
}

kovra::stor::Result<void> NetworkChunkStore::flush_path(const ChunkHandle& handle, uint64_t flush_number,
                                                       uint64_t gen_number, std::optional<kovra::stor::SnapId> snap) {
  const ChunkId& chunk = handle.chunk;
  auto idx = idx_of(chunk);
  if (!idx) return std::unexpected(idx.error());
  const auto& placement = chunks_[*idx];
  const char* op = snap ? "checkpoint" : "flush";
  uint64_t job = next_job_.fetch_add(1);
  auto call = std::make_shared<detail::QuorumCall>();
  call->chunk = chunk;
  call->checkpoint = snap.has_value();
  call->outstanding = outstanding_;
  call->marks = needs_repair_;
  std::vector<uint64_t> deps;
  VolumeRing::ReceiveScope scope(ring());  // the replies are this thread's from the sends on
  {
    std::lock_guard submit(submit_lock_);
    {
      std::lock_guard lock(unflushed_mu_);
      if (auto it = unflushed_jobs_.find(chunk); it != unflushed_jobs_.end()) deps = it->second;
    }
    std::vector<JobId> dep_ids;
    for (uint64_t d : deps) dep_ids.push_back(JobId{d});
    std::vector<std::pair<SocketAddr, DownstairsClient*>> targets;
    for (const auto& addr : placement.replicas) {
      if (is_marked(chunk, addr)) continue;
      auto client = client_of(addr);
      if (!client) return std::unexpected(client.error());
      targets.emplace_back(addr, *client);
    }
    std::optional<VolumeRing::SendBatch> batch;  // as for writes
    if (!clients_.empty()) batch.emplace(*clients_.front().second.ring());
    for (const auto& [addr, client] : targets) {
      auto session = session_of(chunk, addr);
      if (!session) {
        mark(chunk, addr);
        continue;
      }
      {
        std::lock_guard lock(call->mu);
        ++call->pending;
      }
      kovra::stor_wire::Flush f;
      f.session = *session;
      f.job = JobId{job};
      f.deps = dep_ids;
      f.flush_number = flush_number;
      f.generation = gen_number;
      f.epoch = placement.epoch;
      if (snap) f.snapshot = snap->uuid();
      auto q = client->submit_flush(std::move(f), [call, addr](ClientResult<Message> reply) {
        call->deliver(addr, flush_ack(std::move(reply)));
      });
      if (!q) {
        {
          std::lock_guard lock(call->mu);
          --call->pending;
        }
        mark(chunk, addr);
        kovra::tracing::warn(kTarget, "replica flush submit failed (marked needs_repair)",
                            {{"addr", addr.to_string()}, {"chunk", chunk.to_string()}, {"op", op},
                             {"error", q.error().to_string()}});
      }
    }
  }
  auto result = quorum_ack(call, op, placement.replicas.size());
  if (result && !deps.empty()) {
    std::lock_guard lock(unflushed_mu_);
    if (auto it = unflushed_jobs_.find(chunk); it != unflushed_jobs_.end()) {
      std::set<uint64_t> covered(deps.begin(), deps.end());
      std::erase_if(it->second, [&](uint64_t j) { return covered.contains(j); });
      if (it->second.empty()) unflushed_jobs_.erase(it);
    }
  }
  return result;
}

kovra::stor::Result<void> NetworkChunkStore::write(const ChunkHandle& handle, uint64_t start_block,
                                                  const std::vector<BlockWithCtx>& blocks) {
  auto [data, ctxs] = to_wire(blocks);
  return write_path(handle, start_block, std::move(data), std::move(ctxs), false);
}

kovra::stor::Result<void> NetworkChunkStore::write_unwritten(const ChunkHandle& handle, uint64_t start_block,
                                                            const std::vector<BlockWithCtx>& blocks) {
  auto [data, ctxs] = to_wire(blocks);
  return write_path(handle, start_block, std::move(data), std::move(ctxs), true);
}

void NetworkChunkStore::write_batch(std::span<kovra::stor::BatchWrite> writes) {
  // Every write is queued to its replicas before the first majority is awaited: the writes of a
  // batch are in flight together, and their replies are this thread's from the sends on.
  VolumeRing::ReceiveScope scope(ring());
  std::vector<std::optional<QueuedWrite>> queued(writes.size());
  for (size_t k = 0; k < writes.size(); ++k) {
    kovra::stor::BatchWrite& w = writes[k];
    if (w.data.size() % kovra::stor::kBlockSize != 0) {
      w.result = kovra::stor::fail(StorError::invalid_argument("write block is not block-sized"));
      continue;
    }
    const size_t count = w.data.size() / kovra::stor::kBlockSize;
    std::vector<kovra::stor_wire::BlockCtx> ctxs(count);
    for (size_t i = 0; i < count; ++i) {
      ctxs[i].hash = i < w.crcs.size() ? w.crcs[i]
                                       : kovra::crc32c(w.data.data() + i * kovra::stor::kBlockSize, kovra::stor::kBlockSize);
    }
    // Without an owner the data may be gone once this returns, while slower replicas still send.
    auto data = w.owner ? kovra::stor_wire::Bytes(w.owner, w.data.data(), w.data.size())
                        : kovra::stor_wire::Bytes::copy_of(w.data);
    auto q = queue_write(w.handle, w.start_block, std::move(data), std::move(ctxs), w.unwritten);
    if (!q) {
      w.result = std::unexpected(q.error());
      continue;
    }
    queued[k] = std::move(*q);
  }
  for (size_t k = 0; k < writes.size(); ++k) {
    if (queued[k]) writes[k].result = quorum_ack(queued[k]->call, "write", queued[k]->replicas);
  }
}

kovra::stor::Result<void> NetworkChunkStore::flush(const ChunkHandle& handle, uint64_t flush_number,
                                                   uint64_t gen_number) {
  return flush_path(handle, flush_number, gen_number, std::nullopt);
}

kovra::stor::Result<void> NetworkChunkStore::checkpoint(const ChunkHandle& handle, uint64_t flush_number,
                                                       uint64_t gen_number, const kovra::stor::SnapId& snap) {
  return flush_path(handle, flush_number, gen_number, snap);
}

// ---- verified reads -----------------------------------------------------------------------

// What asking one replica gave a verified read.
struct NetworkChunkStore::ReplicaRead {
  enum class Kind {
    Served,      // `blocks` passed verification: the read is done
    Stop,        // `error` ends the read at once, whatever other replicas hold
    ReadAround,  // this replica failed (`error`); the next one is asked
    Gated,       // this replica has not applied a write the read depends on; the next one is asked
  };
  Kind kind = Kind::ReadAround;
  ReadRun blocks;
  std::optional<StorError> error;
  bool marked = false;  // ReadAround: the replica is now marked as needing repair

  static ReplicaRead served(ReadRun blocks) { return {Kind::Served, std::move(blocks), {}, false}; }
  static ReplicaRead stop(StorError e) { return {Kind::Stop, {}, std::move(e), false}; }
  static ReplicaRead around(StorError e, bool marked = false) { return {Kind::ReadAround, {}, std::move(e), marked}; }
  static ReplicaRead gated(StorError e) { return {Kind::Gated, {}, std::move(e), false}; }
};

// One pass over a chunk's replicas.
struct NetworkChunkStore::ReadPass {
  std::optional<Result<std::vector<ReadRun>>> decided;  // a replica served the read, or it stops
  bool gated = false;   // some replica was dep-gated, so a later pass may do better
  bool marked = false;  // some replica returned corrupt data and was marked
};

namespace {

// The error of a read whose replies failed verification.
StorError read_corruption(const kovra::stor::ChunkId& chunk, uint64_t start_block) {
  return StorError::corruption(chunk, static_cast<uint32_t>(start_block >> 14), start_block,
                               kovra::stor::CorruptionKind::ChecksumMismatch);
}

// A read at least twice this long is split over the chunk's replicas (read_spread).
constexpr uint32_t kSpreadMinBlocks = 32;

// Blocks per request when an extent is read back after its rewrite (4 MiB).
constexpr uint32_t kReadBackBlocks = 1024;

// What makes a successful read reply of `count` blocks unusable, if anything: a payload of another
// length, or another number of block contexts (a reply must describe every block it carries;
// nothing indexes past its contexts).
std::optional<std::string> shape_fault(const kovra::stor_wire::ReadAck& ack, uint32_t count) {
  constexpr size_t kBlock = kovra::stor::kBlockSize;
  if (ack.data.size() != uint64_t{count} * kBlock) {
    return fmt::format("read payload {} bytes != {} blocks of {} bytes", ack.data.size(), count, kBlock);
  }
  if (ack.result->size() != count) {
    return fmt::format("read reply carries {} block contexts for {} blocks", ack.result->size(), count);
  }
  return std::nullopt;
}

// The first block of a well-shaped read reply whose bytes fail their CRC-32C, if any; a Plain
// block with hash 0 is not checked.
std::optional<uint32_t> first_corrupt_block(const kovra::stor_wire::ReadAck& ack) {
  constexpr size_t kBlock = kovra::stor::kBlockSize;
  const auto& ctxs = *ack.result;
  for (uint32_t b = 0; b < ctxs.size(); ++b) {
    if (ctxs[b].kind == kovra::stor_wire::ReadCtx::Kind::Plain && ctxs[b].hash != 0 &&
        kovra::crc32c(ack.data.data() + size_t{b} * kBlock, kBlock) != ctxs[b].hash) {
      return b;
    }
  }
  return std::nullopt;
}

}  // namespace

kovra::stor::Result<std::vector<BlockWithCtx>> NetworkChunkStore::read(const ChunkHandle& handle, uint64_t start_block,
                                                                      uint32_t count) {
  auto runs = read_runs(handle, start_block, count);
  if (!runs) return std::unexpected(runs.error());
  return kovra::stor::blocks_of(*runs);
}

kovra::stor::Result<std::vector<ReadRun>> NetworkChunkStore::read_runs(const ChunkHandle& handle, uint64_t start_block,
                                                                      uint32_t count) {
  const ChunkId& chunk = handle.chunk;
  auto idx = idx_of(chunk);
  if (!idx) return std::unexpected(idx.error());
  const std::vector<SocketAddr>& replicas = chunks_[*idx].replicas;
  // Reads in flight on this store, this one included.
  struct InFlight {
    std::atomic<uint32_t>& n;
    uint32_t now = ++n;
    ~InFlight() { --n; }
  } in_flight{reads_in_flight_};
  bool spread_marked = false;  // a part of a spread read marked the replica it asked
  if (count >= 2 * kSpreadMinBlocks && in_flight.now <= replicas.size()) {
    if (auto spread = read_spread(chunk, replicas, start_block, count, spread_marked)) return std::move(*spread);
  }
  std::optional<StorError> last;  // why the replica asked last did not serve the read
  for (uint32_t attempt = 0; attempt < kMaxReadPasses; ++attempt) {
    ReadPass pass = read_pass(chunk, replicas, start_block, count, attempt, last);
    if (pass.decided) return std::move(*pass.decided);
    // A marked replica is repaired by a new store; until then the guest gets an error rather
    // than an answer from fewer copies than it was promised. A spread read counts as part of
    // the first pass.
    if (pass.marked || (attempt == 0 && spread_marked)) return std::unexpected(read_corruption(chunk, start_block));
    if (!pass.gated) break;
    std::this_thread::yield();
  }
  if (last) return std::unexpected(std::move(*last));
  return kovra::stor::fail(StorError::invalid_argument(fmt::format("chunk {} has no replicas", chunk.to_string())));
}

std::optional<kovra::stor::Result<std::vector<ReadRun>>> NetworkChunkStore::read_spread(
    const ChunkId& chunk, const std::vector<SocketAddr>& replicas, uint64_t start_block, uint32_t count,
    bool& marked) {
  using Answer = kovra::stor::Result<std::vector<ReadRun>>;
  std::vector<const SocketAddr*> usable;
  for (const SocketAddr& addr : replicas) {
    if (is_marked(chunk, addr) || !session_of(chunk, addr)) continue;
    // A replica whose connection has died would fail its part at once and leave the whole read
    // to the passes, read after read until a new store replaces this one: the others share it.
    auto client = client_of(addr);
    if (client && !(*client)->ring()->alive((*client)->connection_index())) continue;
    usable.push_back(&addr);
  }
  const size_t parts = std::min<size_t>(usable.size(), count / kSpreadMinBlocks);
  if (parts < 2) return std::nullopt;
  // Successive reads start at successive replicas, as single ones do.
  const size_t first = read_cursor_.fetch_add(1);
  struct Part {
    const SocketAddr* addr;
    uint64_t start;
    uint32_t count;
  };
  std::vector<Part> plan;
  std::vector<std::pair<DownstairsClient*, kovra::stor_wire::Message>> asks;
  uint64_t at = start_block;
  for (size_t p = 0; p < parts; ++p) {
    const auto n = static_cast<uint32_t>(count / parts + (p < count % parts ? 1 : 0));
    const SocketAddr& addr = *usable[(first + p) % usable.size()];
    auto session = session_of(chunk, addr);
    if (!session) return std::nullopt;  // nothing asked yet: the passes read it
    auto client = client_of(addr);
    if (!client) return Answer(std::unexpected(client.error()));
    // The replica must have applied every write it has not answered yet before it reads.
    kovra::stor_wire::Read req{*session, JobId{next_job_.fetch_add(1)}, outstanding_->unanswered_by(chunk, addr), at,
                               n};
    asks.emplace_back(*client, std::move(req));
    plan.push_back({&addr, at, n});
    at += n;
  }
  auto replies = ask_all(std::move(asks));
  std::vector<ReadRun> runs;
  bool all = true;
  for (size_t p = 0; p < parts; ++p) {
    ReplicaRead answer = read_answer(chunk, *plan[p].addr, plan[p].start, plan[p].count, std::move(replies[p]), 0);
    if (answer.kind == ReplicaRead::Kind::Stop) return Answer(std::unexpected(*answer.error));
    marked = marked || answer.marked;
    if (answer.kind != ReplicaRead::Kind::Served) all = false;
    else runs.push_back(std::move(answer.blocks));
  }
  if (!all) return std::nullopt;
  return Answer(std::move(runs));
}

NetworkChunkStore::ReadPass NetworkChunkStore::read_pass(const ChunkId& chunk, const std::vector<SocketAddr>& replicas,
                                                         uint64_t start_block, uint32_t count, uint32_t attempt,
                                                         std::optional<StorError>& last) {
  ReadPass pass;
  size_t n = replicas.size();
  // Successive reads start at successive replicas, spreading the load.
  size_t first = n == 0 ? 0 : read_cursor_.fetch_add(1) % n;
  for (size_t i = 0; i < n; ++i) {
    const SocketAddr& addr = replicas[(first + i) % n];
    if (is_marked(chunk, addr)) continue;
    ReplicaRead answer = read_from(chunk, addr, start_block, count, attempt);
    switch (answer.kind) {
      case ReplicaRead::Kind::Served:
        pass.decided.emplace();
        (*pass.decided)->push_back(std::move(answer.blocks));
        return pass;
      case ReplicaRead::Kind::Stop: pass.decided = std::unexpected(std::move(*answer.error)); return pass;
      case ReplicaRead::Kind::Gated: pass.gated = true; break;
      case ReplicaRead::Kind::ReadAround: pass.marked = pass.marked || answer.marked; break;
    }
    last = std::move(answer.error);
  }
  return pass;
}

NetworkChunkStore::ReplicaRead NetworkChunkStore::read_from(const ChunkId& chunk, const SocketAddr& addr,
                                                            uint64_t start_block, uint32_t count, uint32_t attempt) {
  auto session = session_of(chunk, addr);
  if (!session) return ReplicaRead::around(session.error());
  // The replica must have applied every write it has not answered yet before it reads.
  auto deps = outstanding_->unanswered_by(chunk, addr);
  auto client = client_of(addr);
  if (!client) return ReplicaRead::stop(client.error());
  kovra::stor_wire::Read req{*session, JobId{next_job_.fetch_add(1)}, std::move(deps), start_block, count};
  std::vector<std::pair<DownstairsClient*, kovra::stor_wire::Message>> one;
  one.emplace_back(*client, std::move(req));
  return read_answer(chunk, addr, start_block, count, std::move(ask_all(std::move(one)).front()), attempt);
}

NetworkChunkStore::ReplicaRead NetworkChunkStore::read_answer(const ChunkId& chunk, const SocketAddr& addr,
                                                              uint64_t start_block, uint32_t count,
                                                              ClientResult<kovra::stor_wire::Message> reply,
                                                              uint32_t attempt) {
  if (!reply) return read_failed(chunk, addr, start_block, count, reply.error(), attempt);
  auto* ack = reply->get_if<kovra::stor_wire::ReadAck>();
  if (!ack) return read_failed(chunk, addr, start_block, count, ClientError::unexpected(std::move(*reply)), attempt);
  if (!ack->result) {
    return read_failed(chunk, addr, start_block, count, ClientError::from_wire(ack->result.error()), attempt);
  }
  return check_read_reply(chunk, addr, start_block, count, *ack);
}

std::vector<ClientResult<kovra::stor_wire::Message>> NetworkChunkStore::ask_all(
    std::vector<std::pair<DownstairsClient*, kovra::stor_wire::Message>> asks) {
  struct Replies {
    std::mutex mu;
    std::vector<std::optional<ClientResult<kovra::stor_wire::Message>>> got;
    size_t left = 0;
    std::shared_ptr<Wakeup> waiter;
  };
  VolumeRing::ReceiveScope scope(ring());  // the replies are this thread's from the sends on
  auto replies = std::make_shared<Replies>();
  replies->got.resize(asks.size());
  replies->left = asks.size();
  replies->waiter = Wakeup::mine();
  VolumeRing* ring = nullptr;
  for (size_t i = 0; i < asks.size(); ++i) {
    auto& [client, message] = asks[i];
    ring = client->ring().get();
    auto queued = client->submit(message, [replies, i](ClientResult<kovra::stor_wire::Message> reply) {
      {
        std::lock_guard lock(replies->mu);
        replies->got[i] = std::move(reply);
        --replies->left;
      }
      if (!replies->waiter->is_mine()) replies->waiter->notify();
    });
    if (!queued) {
      std::lock_guard lock(replies->mu);
      replies->got[i] = std::unexpected(queued.error());
      --replies->left;
    }
  }
  // This thread takes the replies off the connections nobody else is receiving from: a reply
  // wakes the thread that waits for it, with no hand-off through the ring thread.
  if (ring != nullptr) {
    ring->wait_until(
        [&] {
          std::lock_guard lock(replies->mu);
          return replies->left == 0;
        },
        *replies->waiter);
  }
  std::lock_guard lock(replies->mu);
  std::vector<ClientResult<kovra::stor_wire::Message>> out;
  out.reserve(asks.size());
  for (auto& r : replies->got) out.push_back(std::move(*r));
  return out;
}

NetworkChunkStore::ReplicaRead NetworkChunkStore::check_read_reply(const ChunkId& chunk, const SocketAddr& addr,
                                                                   uint64_t start_block, uint32_t count,
                                                                   const kovra::stor_wire::ReadAck& ack) {
  const auto& ctxs = *ack.result;
  const auto& data = ack.data;
  constexpr size_t kBlock = kovra::stor::kBlockSize;
  if (auto misshapen = shape_fault(ack, count)) return ReplicaRead::stop(StorError::invalid_argument(*misshapen));
  if (auto bad = first_corrupt_block(ack)) {
    kovra::tracing::warn(kTarget, "read-repair: reply failed the end-to-end wire hash — reading around it",
                        {{"chunk", chunk.to_string()}, {"addr", addr.to_string()}});
    needs_repair_->mark_corrupt(chunk, addr, start_block + *bad, 1);
    return ReplicaRead::around(read_corruption(chunk, start_block), true);
  }
  using Kind = kovra::stor_wire::ReadCtx::Kind;
  static const std::array<uint8_t, kBlock> kZeros{};
  bool stray = false;  // an Empty block whose bytes in the tail are not zeros
  bool any_enc = false;
  for (uint32_t b = 0; b < count; ++b) {
    const uint8_t* bytes = data.data() + size_t{b} * kBlock;
    if (ctxs[b].kind == Kind::Empty && !stray) stray = std::memcmp(bytes, kZeros.data(), kBlock) != 0;
    any_enc = any_enc || ctxs[b].kind == Kind::Encrypted;
  }
  // The blocks stay where the reply's tail lies; an Empty block reads as zeros whatever came
  // with it, which takes a copy of its own only when something else came.
  ReadRun out;
  out.written.resize(count);
  if (any_enc) out.enc.resize(count);
  for (uint32_t b = 0; b < count; ++b) {
    out.written[b] = ctxs[b].kind != Kind::Empty;
    if (ctxs[b].kind == Kind::Encrypted) out.enc[b] = kovra::stor_wire::enc_from_wire(ctxs[b].enc);
  }
  if (stray) {
    auto copy = std::make_shared<std::vector<uint8_t>>(data.data(), data.data() + data.size());
    for (uint32_t b = 0; b < count; ++b)
      if (!out.written[b]) std::memset(copy->data() + size_t{b} * kBlock, 0, kBlock);
    out.data = *copy;
    out.owner = std::move(copy);
  } else {
    out.data = data.span();
    out.owner = std::make_shared<kovra::stor_wire::Bytes>(data);
  }
  return ReplicaRead::served(std::move(out));
}

NetworkChunkStore::ReplicaRead NetworkChunkStore::read_failed(const ChunkId& chunk, const SocketAddr& addr,
                                                              uint64_t start_block, uint32_t count,
                                                              const ClientError& error, uint32_t attempt) {
  switch (error.kind) {
    case ClientErrorKind::Fenced: return ReplicaRead::stop(map_client_err(chunk, error));
    case ClientErrorKind::DepGated:
      kovra::tracing::trace(kTarget, "read dep-gated on a lagging replica — reading around it",
                           {{"chunk", chunk.to_string()}, {"addr", addr.to_string()}, {"job", error.job.value}});
      return ReplicaRead::gated(StorError::io(EIO, fmt::format("read dep-gated on every replica (last: job {} on {}, attempt {})",
                                                               error.job.value, addr.to_string(), attempt)));
    default: break;
  }
  bool corrupt = error.kind == ClientErrorKind::Downstairs && error.wire && error.wire->kind == WireError::Kind::Corruption;
  if (corrupt) {
    kovra::tracing::warn(kTarget, "read-repair: replica returned corruption — reading around it (marked needs_repair)",
                        {{"chunk", chunk.to_string()}, {"addr", addr.to_string()}});
    // The node does not say which block: every extent the read covered is rewritten.
    needs_repair_->mark_corrupt(chunk, addr, start_block, count);
  }
  return ReplicaRead::around(map_client_err(chunk, error), corrupt);
}

std::expected<kovra::stor_wire::ReadAck, std::string> NetworkChunkStore::read_piece(const ReconcileReplica& replica,
                                                                                   uint64_t at, uint32_t count) {
  auto reply =
      replica.client->request(kovra::stor_wire::Read{replica.session, JobId{next_job_.fetch_add(1)}, {}, at, count});
  std::optional<std::string> fault;
  if (!reply) {
    fault = reply.error().to_string();
  } else if (auto* ack = reply->get_if<kovra::stor_wire::ReadAck>(); !ack) {
    fault = ClientError::unexpected(std::move(*reply)).to_string();
  } else if (!ack->result) {
    fault = ClientError::from_wire(ack->result.error()).to_string();
  } else if (auto misshapen = shape_fault(*ack, count)) {
    fault = std::move(misshapen);
  } else if (auto bad = first_corrupt_block(*ack)) {
    fault = fmt::format("block {} fails its CRC-32C", at + *bad);
  } else {
    return std::move(*ack);
  }
  return std::unexpected(std::move(*fault));
}

std::optional<std::string> NetworkChunkStore::read_back(const ReconcileReplica& replica, uint32_t extent) {
  const uint64_t first = uint64_t{extent} * kovra::stor_wire::kExtentSizeBlocks;
  for (uint64_t at = first; at < first + kovra::stor_wire::kExtentSizeBlocks; at += kReadBackBlocks) {
    auto piece = read_piece(replica, at, kReadBackBlocks);
    if (!piece) return fmt::format("reading blocks [{}, {}) back: {}", at, at + kReadBackBlocks, piece.error());
  }
  return std::nullopt;
}

std::expected<bool, std::string> NetworkChunkStore::same_contents(const ReconcileReplica& a, const ReconcileReplica& b,
                                                                  uint32_t extent) {
  constexpr size_t kBlock = kovra::stor::kBlockSize;
  const uint64_t first = uint64_t{extent} * kovra::stor_wire::kExtentSizeBlocks;
  for (uint64_t at = first; at < first + kovra::stor_wire::kExtentSizeBlocks; at += kReadBackBlocks) {
    auto x = read_piece(a, at, kReadBackBlocks);
    if (!x) {
      return std::unexpected(
          fmt::format("reading blocks [{}, {}) of {}: {}", at, at + kReadBackBlocks, a.addr.to_string(), x.error()));
    }
    auto y = read_piece(b, at, kReadBackBlocks);
    if (!y) {
      return std::unexpected(
          fmt::format("reading blocks [{}, {}) of {}: {}", at, at + kReadBackBlocks, b.addr.to_string(), y.error()));
    }
    for (size_t i = 0; i < kReadBackBlocks; ++i) {
      const auto& cx = (*x->result)[i];
      if (cx != (*y->result)[i]) return false;
      // An unwritten block's bytes mean nothing.
      if (cx.kind != kovra::stor_wire::ReadCtx::Kind::Empty &&
          std::memcmp(x->data.data() + i * kBlock, y->data.data() + i * kBlock, kBlock) != 0) {
        return false;
      }
    }
  }
  return true;
}

// ---- the other operations -----------------------------------------------------------------

kovra::stor::Result<std::vector<kovra::stor::ExtentVersion>> NetworkChunkStore::extent_versions(
    const ChunkHandle& handle) {
  auto idx = idx_of(handle.chunk);
  if (!idx) return std::unexpected(idx.error());
  const auto& replicas = chunks_[*idx].replicas;
  if (replicas.empty()) return kovra::stor::fail(StorError::invalid_argument("chunk has no replicas"));
  const SocketAddr& first = replicas.front();
  auto session = session_of(handle.chunk, first);
  if (!session) return std::unexpected(session.error());
  auto client = client_of(first);
  if (!client) return std::unexpected(client.error());
  auto lists = (*client)->extent_versions(*session);  // refuses replies with fewer flush numbers
  if (!lists) return std::unexpected(map_client_err(handle.chunk, lists.error()));
  std::vector<kovra::stor::ExtentVersion> out;
  for (size_t i = 0; i < lists->gens.size(); ++i) {
    out.push_back({static_cast<uint32_t>(i), lists->gens[i], lists->flushes[i],
                   i < lists->fingerprints.size() ? lists->fingerprints[i] : 0, false});
  }
  return out;
}

kovra::stor::Result<void> NetworkChunkStore::delete_chunk(const ChunkId&) {
  return unsupported("delete over the network is a later milestone (chunk reclaim is the node's job — M5/M6)");
}
kovra::stor::Result<void> NetworkChunkStore::discard(const ChunkHandle&, uint64_t, uint32_t) {
  return unsupported("discard/trim is not on the wire yet");
}
kovra::stor::Result<kovra::stor::ExtentImage> NetworkChunkStore::read_for_repair(const ChunkHandle&, uint32_t) {
  return unsupported(kRepairSideChannel);
}
kovra::stor::Result<void> NetworkChunkStore::write_repair(const ChunkHandle&, uint32_t, kovra::stor::ExtentImage) {
  return unsupported(kRepairSideChannel);
}
kovra::stor::Result<void> NetworkChunkStore::snapshot(const ChunkHandle&, const kovra::stor::SnapId&, uint64_t) {
  return unsupported(kSnapshotLater);
}
kovra::stor::Result<NetworkChunkStore::ChunkHandle> NetworkChunkStore::open_snapshot(const ChunkId&,
                                                                                    const kovra::stor::SnapId&) {
  return unsupported(kSnapshotLater);
}
kovra::stor::Result<void> NetworkChunkStore::delete_snapshot(const ChunkId&, const kovra::stor::SnapId&) {
  return unsupported(kSnapshotLater);
}
kovra::stor::Result<void> NetworkChunkStore::clone(const ChunkId&, const kovra::stor::SnapId&, const ChunkId&) {
  return unsupported("clone over the network is a later milestone (read-through clone — M5)");
}
kovra::stor::Result<std::vector<uint64_t>> NetworkChunkStore::extent_commit_seqs(const ChunkHandle&) {
  return unsupported("extent commit-seqs are a Downstairs-local backup query, not on the wire");
}
kovra::stor::Result<kovra::stor::Usage> NetworkChunkStore::usage(const ChunkHandle&) {
  return unsupported("usage over the network is a later milestone");
}
kovra::stor::Result<kovra::stor::ScrubReport> NetworkChunkStore::scrub(const ChunkHandle&) {
  return unsupported("scrub over the network is a later milestone");
}

}  // namespace kovra::stor_agent
