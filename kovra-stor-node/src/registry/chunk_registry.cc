/*
 * Tracks in memory who is using each chunk and checkpoint, and which fence pair was last admitted.
 * Opening a session first counts it in uses_, where exclusive claims are kept too, then checks its
 * pair against fences_, and a refusal takes the count back. Turns at a chunk's store and holds on
 * checkpoints are handed out as objects that give them back on destruction, so these must not
 * outlive the registry. State is split over several mutexes, and no method here holds two at once.
 */
#include "kovra/stor_node/registry/chunk_registry.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "kovra/tracing/tracing.h"

namespace kovra::stor_node {

using kovra::stor_wire::FenceReason;

namespace {

constexpr std::string_view kTarget = "kovra_stor_node::registry";

// Generation first: a lower generation is stale whatever the epoch; otherwise a lower
// epoch is stale (also under a higher generation).
std::optional<FenceReason> stale(FencePair have, FencePair current) {
  // With a current generation of 5 and epoch of 7, generation 4 with epoch 9 is StaleGeneration, 6
  // with 6 is StaleEpoch, and 5 with 7 passes.
  if (have.generation < current.generation) return FenceReason::StaleGeneration;
  if (have.epoch < current.epoch) return FenceReason::StaleEpoch;
  return std::nullopt;
}

}  // namespace

std::optional<ChunkRegistry::Refused> ChunkRegistry::open_session(const kovra::ChunkId& chunk, FencePair pair) {
  {
    std::unique_lock lock(uses_mu_);
    ChunkUse& use = uses_[chunk];
    // A claimed entry existed before this call, so returning here leaves no idle entry behind.
    if (use.claimed) return Refused{.why = OpenRefusal::Claimed, .claim = use.claim};
    // Counted before the fence is checked, so no exclusive claim can slip in between:
    // try_claim_exclusive fails while open is above 0.
    use.open += 1;
  }
  std::optional<Refused> refusal;
  {
    std::unique_lock lock(fences_mu_);
    auto it = fences_.find(chunk);
    if (it != fences_.end()) {
      if (auto reason = stale(pair, it->second)) refusal = Refused{OpenRefusal::Fenced, *reason, it->second};
    }
    // Stored under the same lock as the check. Otherwise two opens could both pass against the old
    // pair, and the lower one could be stored last.
    if (!refusal) fences_[chunk] = pair;
  }
  // The two locks are never held together: the refusal undoes the count afterwards.
  if (refusal) release(chunk);
  return refusal;
}

// Only asks: a chunk without a stored pair passes, and the stored pair is not moved forward.
std::optional<ChunkRegistry::Refused> ChunkRegistry::check_fence(const kovra::ChunkId& chunk, FencePair pair) const {
  std::shared_lock lock(fences_mu_);
  auto it = fences_.find(chunk);
  if (it == fences_.end()) return std::nullopt;
  if (auto reason = stale(pair, it->second)) return Refused{OpenRefusal::Fenced, *reason, it->second};
  return std::nullopt;
}

void ChunkRegistry::release(const kovra::ChunkId& chunk) {
  std::unique_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  if (it == uses_.end()) return;
  // n is the count before this release: 2 leaves 1 and keeps the entry, 1 leaves 0 and erases it
  // unless a claim needs it. A count of 0 stays 0, so the unsigned value cannot wrap.
  uint64_t n = it->second.open;
  it->second.open = n > 0 ? n - 1 : 0;
  if (n <= 1 && !it->second.claimed) uses_.erase(it);
}

bool ChunkRegistry::try_claim_exclusive(const kovra::ChunkId& chunk, ClaimKind kind) {
  std::unique_lock lock(uses_mu_);
  ChunkUse& use = uses_[chunk];
  // An entry just created passes this test, so a refusal leaves no idle entry in the map.
  if (use.open != 0 || use.claimed) return false;
  use.claimed = true;
  use.claim = kind;
  return true;
}

// The caller is not checked against the claim, so only its holder may call this. The entry
// survives while sessions are still counted.
void ChunkRegistry::release_exclusive(const kovra::ChunkId& chunk) {
  std::unique_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  if (it == uses_.end()) return;
  it->second.claimed = false;
  if (it->second.open == 0) uses_.erase(it);
}

// A claim counts as open here, unlike in open_count, which gives sessions only.
bool ChunkRegistry::is_open(const kovra::ChunkId& chunk) const {
  std::shared_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  return it != uses_.end() && (it->second.open > 0 || it->second.claimed);
}

bool ChunkRegistry::is_claimed(const kovra::ChunkId& chunk) const {
  std::shared_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  return it != uses_.end() && it->second.claimed;
}

bool ChunkRegistry::is_claimed_for(const kovra::ChunkId& chunk, ClaimKind kind) const {
  std::shared_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  return it != uses_.end() && it->second.claimed && it->second.claim == kind;
}

// One rising sequence for all chunks, under the lock that also guards store_uses_; superseded and
// use_store compare its numbers.
uint64_t ChunkRegistry::next_serial() {
  std::lock_guard lock(store_mu_);
  return next_serial_++;
}

ChunkRegistry::Turns::Turns(ChunkRegistry* registry, std::vector<kovra::ChunkId> chunks)
    : registry_(registry), chunks_(std::move(chunks)) {}

// The source is left with a null registry_, so its destructor gives nothing back and the turns are
// returned once.
ChunkRegistry::Turns::Turns(Turns&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), chunks_(std::move(other.chunks_)) {}

ChunkRegistry::Turns& ChunkRegistry::Turns::operator=(Turns&& other) noexcept {
  if (this != &other) {
    // Turns already held go back before the new ones are taken over; otherwise their chunks would
    // stay busy for good.
    if (registry_) registry_->give_back(chunks_);
    registry_ = std::exchange(other.registry_, nullptr);
    chunks_ = std::move(other.chunks_);
  }
  return *this;
}

ChunkRegistry::Turns::~Turns() {
  if (registry_) registry_->give_back(chunks_);
}

ChunkRegistry::Turns ChunkRegistry::take_turns(std::vector<kovra::ChunkId> chunks, std::string_view who) {
  // The common order prevents deadlock: callers asking for A, B and B, A both wait for A first.
  // Duplicates have to go, since the second wait would be for a turn this same call holds.
  std::sort(chunks.begin(), chunks.end());
  chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  std::unique_lock lock(store_mu_);
  for (const auto& chunk : chunks) {
    const auto start = std::chrono::steady_clock::now();
    // False means the chunk is still busy after kSlowTurn. Waiting releases store_mu_, but turns
    // taken earlier in the loop stay busy. The predicate also creates the entry for a chunk not
    // seen before.
    if (!turn_free_.wait_until(lock, start + kSlowTurn, [&] { return !store_uses_[chunk].busy; })) {
      // Named once, outside the lock: a turn held this long holds up a client's request.
      const StoreUse& use = store_uses_[chunk];
      // Copied while the lock is held, as the entry may change hands once it is dropped.
      const std::string holder = use.holder.empty() ? std::string("?") : use.holder;
      const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - use.since).count();
      lock.unlock();
      kovra::tracing::warn(kTarget, "a request has waited long for its turn at a chunk",
                           {{"chunk", chunk.to_string()}, {"waiting", who.empty() ? std::string_view("?") : who},
                            {"held_by", holder}, {"held_for", fmt::format("{:.1f} s", held)}});
      lock.lock();
      // The turn may have come free during the logging. The predicate is tested before sleeping,
      // so that wakeup is not lost.
      turn_free_.wait(lock, [&] { return !store_uses_[chunk].busy; });
    }
    StoreUse& use = store_uses_[chunk];
    use.busy = true;
    use.holder.assign(who);
    use.since = std::chrono::steady_clock::now();
  }
  return Turns(this, std::move(chunks));
}

void ChunkRegistry::give_back(const std::vector<kovra::ChunkId>& chunks) {
  if (chunks.empty()) return;
  {
    std::lock_guard lock(store_mu_);
    // Only busy is cleared. The entry stays, because latest and uses have to outlast the turn.
    for (const auto& chunk : chunks) store_uses_[chunk].busy = false;
  }
  // Waiters for different chunks share this condition variable, so waking just one could pick a
  // waiter whose chunk is still busy.
  turn_free_.notify_all();
}

bool ChunkRegistry::superseded(const kovra::ChunkId& chunk, uint64_t serial) const {
  std::lock_guard lock(store_mu_);
  auto it = store_uses_.find(chunk);
  // Strictly greater, so a request is not superseded by its own serial; a chunk without an entry
  // gives false.
  return it != store_uses_.end() && it->second.latest > serial;
}

uint64_t ChunkRegistry::use_store(const kovra::ChunkId& chunk, uint64_t serial, bool read_only) {
  std::lock_guard lock(store_mu_);
  StoreUse& use = store_uses_[chunk];
  // Only writing uses change the entry, so the returned count differs between two calls only if a
  // writer came in. Writes with serials 5 and then 3 leave latest at 5 and uses at 2.
  if (!read_only) {
    use.latest = std::max(use.latest, serial);
    use.uses += 1;
  }
  return use.uses;
}

ChunkRegistry::CheckpointHold::CheckpointHold(ChunkRegistry* registry, std::vector<CheckpointRef> refs, bool removal)
    : registry_(registry), refs_(std::move(refs)), removal_(removal) {}

ChunkRegistry::CheckpointHold::CheckpointHold(CheckpointHold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), refs_(std::move(other.refs_)), removal_(other.removal_) {}

ChunkRegistry::CheckpointHold& ChunkRegistry::CheckpointHold::operator=(CheckpointHold&& other) noexcept {
  if (this != &other) {
    // Has to come before removal_ is overwritten, which still says what kind of hold refs_ is.
    if (registry_) registry_->give_back(refs_, removal_);
    registry_ = std::exchange(other.registry_, nullptr);
    refs_ = std::move(other.refs_);
    removal_ = other.removal_;
  }
  return *this;
}

ChunkRegistry::CheckpointHold::~CheckpointHold() {
  if (registry_) registry_->give_back(refs_, removal_);
}

std::expected<ChunkRegistry::CheckpointHold, ChunkRegistry::CheckpointRef> ChunkRegistry::hold_for_reading(
    std::vector<CheckpointRef> refs) {
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  std::lock_guard lock(checkpoints_mu_);
  // All or nothing: each ref is checked before the first count is raised, under one lock. A
  // refusal therefore leaves nothing to undo and names the first ref, in sorted order, that is
  // being removed.
  for (const auto& ref : refs) {
    auto it = checkpoint_uses_.find(ref);
    if (it != checkpoint_uses_.end() && it->second.removing) return std::unexpected(ref);
  }
  for (const auto& ref : refs) checkpoint_uses_[ref].readers += 1;
  return CheckpointHold(this, std::move(refs), false);
}

std::optional<ChunkRegistry::CheckpointHold> ChunkRegistry::hold_for_removal(const CheckpointRef& ref) {
  std::lock_guard lock(checkpoints_mu_);
  CheckpointUse& use = checkpoint_uses_[ref];
  // Removal needs the checkpoint to itself. A new entry passes, so a refusal means that the entry
  // was already in use.
  if (use.removing || use.readers > 0) return std::nullopt;
  use.removing = true;
  return CheckpointHold(this, {ref}, true);
}

void ChunkRegistry::give_back(const std::vector<CheckpointRef>& refs, bool removal) {
  std::lock_guard lock(checkpoints_mu_);
  for (const auto& ref : refs) {
    auto it = checkpoint_uses_.find(ref);
    if (it == checkpoint_uses_.end()) continue;
    if (removal) {
      it->second.removing = false;
    } else if (it->second.readers > 0) {
      it->second.readers -= 1;
    }
    // Whoever leaves last erases the entry, so the map keeps only checkpoints that are being read
    // or removed.
    if (!it->second.removing && it->second.readers == 0) checkpoint_uses_.erase(it);
  }
}

void ChunkRegistry::set_repair_peers(
    std::unordered_map<kovra::ChunkId, std::vector<kovra::stor_wire::SocketAddr>> peers) {
  // Addresses are reduced with host() here and again in is_repair_peer, so both sides compare in
  // one form. The new map replaces the old one whole: a chunk not in it loses its peers.
  for (auto& [chunk, addrs] : peers) {
    for (auto& addr : addrs) addr = addr.host();
  }
  std::lock_guard lock(peers_mu_);
  repair_peers_ = std::move(peers);
}

bool ChunkRegistry::is_repair_peer(const kovra::ChunkId& chunk, const kovra::stor_wire::SocketAddr& host) const {
  const auto wanted = host.host();
  std::lock_guard lock(peers_mu_);
  auto it = repair_peers_.find(chunk);
  return it != repair_peers_.end() && std::ranges::find(it->second, wanted) != it->second.end();
}

bool ChunkRegistry::named_by_keep_set(const kovra::ChunkId& chunk) const {
  std::lock_guard lock(peers_mu_);
  // Being a key is enough, so a chunk listed with no peers counts too.
  return repair_peers_.contains(chunk);
}

void ChunkRegistry::set_restore_status(const kovra::ChunkId& chunk, std::string status) {
  std::lock_guard lock(restores_mu_);
  restore_status_[chunk] = std::move(status);
}

void ChunkRegistry::clear_restore_status(const kovra::ChunkId& chunk) {
  std::lock_guard lock(restores_mu_);
  restore_status_.erase(chunk);
}

std::optional<std::string> ChunkRegistry::restore_status(const kovra::ChunkId& chunk) const {
  std::lock_guard lock(restores_mu_);
  auto it = restore_status_.find(chunk);
  if (it == restore_status_.end()) return std::nullopt;
  // Returned as a copy, which a later set or clear does not touch.
  return it->second;
}

uint64_t ChunkRegistry::open_count(const kovra::ChunkId& chunk) const {
  std::shared_lock lock(uses_mu_);
  auto it = uses_.find(chunk);
  return it == uses_.end() ? 0 : it->second.open;
}

std::optional<FencePair> ChunkRegistry::current_pair(const kovra::ChunkId& chunk) const {
  std::shared_lock lock(fences_mu_);
  auto it = fences_.find(chunk);
  if (it == fences_.end()) return std::nullopt;
  return it->second;
}

void ChunkRegistry::set_deleted_takes(std::shared_ptr<DeletedFlushTakes> takes) {
  std::lock_guard lock(deleted_takes_mu_);
  deleted_takes_ = std::move(takes);
}

std::shared_ptr<DeletedFlushTakes> ChunkRegistry::deleted_takes() const {
  std::lock_guard lock(deleted_takes_mu_);
  // The caller shares ownership, so an object replaced meanwhile lives until its last user lets
  // go. The lock covers the pointer, not what it points to.
  return deleted_takes_;
}

void ChunkRegistry::set_history(std::shared_ptr<StoreHistory> history) {
  // This mutex guards history_ as well as deleted_takes_.
  std::lock_guard lock(deleted_takes_mu_);
  history_ = std::move(history);
}

std::shared_ptr<StoreHistory> ChunkRegistry::history() const {
  std::lock_guard lock(deleted_takes_mu_);
  return history_;
}

}  // namespace kovra::stor_node
