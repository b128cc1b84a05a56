// StorNodeControl: the storage node's control service (kovra.storage.StorNodeService), served to
// the local node agent. It reports the node's addresses and capacity, keeps the own-chunks
// keep-set, and grants exclusive claims that keep replica sessions and cold restores away from
// chunks while a checkpoint operation works on their files directly.
//
// What it keeps across restarts, in the store directory: the last keep-set ("<store>/.keep-set",
// so the repair peers it names are known from start-up on) and the checkpoint drops its peers
// have not done yet ("<store>/.checkpoint-drops", asked again by `run_drop_retries`). The owner
// loads both with `load_saved_state` before the node serves, and removes what interrupted saves
// left with `remove_stale_saves` once it holds the store.
//
// DeleteCheckpoint answers OK only when no copy of the checkpoint is left that this node can
// account for: its own, and those of the other replicas that the last keep-set names for each
// chunk it names. Otherwise FAILED_PRECONDITION, whose text (a few kilobytes at most, whatever
// the number of chunks) counts the copies that stay by holder and reason and names the first few.
// A chunk this node holds whose other replicas it cannot name (no keep-set pushed yet, a
// keep-set that does not name the chunk, names no repair peer of it, or fewer than its
// `replica_count` says it has) or names in a form it cannot reach: never OK for it (a sole
// replica, `replica_count` 1, has none to name), and its own copy stays too, so that its caller still sees the
// checkpoint and deletes it again once a keep-set names the peers. A chunk this node holds
// nothing of is not this node's to account for: the node agent names every chunk of a volume,
// and the nodes that hold a chunk account for its copies.
#pragma once

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_node/registry/chunk_registry.h"
#include "kovra/stor_node/registry/cold_restore_marker.h"
#include "kovra/stor_node/backup/local_store.h"
#include "kovra/stor_node/control/checkpoint_drops.h"
#include "kovra/stor_node/repair/repair.h"

namespace kovra::stor_node {

// Chunks this node works on outside any replica session (cold restores and claims).
struct InRestore {
  std::mutex mu;
  std::unordered_set<kovra::ChunkId> ids;
  // Chunks the node never held whose restore found no peer holding them since this process began
  // (or since the keep-set last named them anew): not asked of the peers again at every push.
  std::unordered_set<kovra::ChunkId> shown_absent;
  uint64_t pushes = 0;
  std::condition_variable_any pushed;
};

// Holds chunks exclusively until destroyed: while it lives each id is in `in_restore` and, with a
// registry, holds the registry's exclusive claim, so no replica session can open it.
class ChunkClaim {
 public:
  ChunkClaim(std::shared_ptr<InRestore> in_restore, std::shared_ptr<ChunkRegistry> registry)
      : in_restore_(std::move(in_restore)), registry_(std::move(registry)) {}
  ~ChunkClaim() { release(); }
  ChunkClaim(ChunkClaim&& other) noexcept
      : ids_(std::move(other.ids_)), in_restore_(std::move(other.in_restore_)), registry_(std::move(other.registry_)) {
    other.ids_.clear();
  }
  ChunkClaim& operator=(ChunkClaim&&) = delete;
  ChunkClaim(const ChunkClaim&) = delete;

  const std::vector<kovra::ChunkId>& ids() const { return ids_; }

 private:
  friend class StorNodeControl;
  void release();

  std::vector<kovra::ChunkId> ids_;
  std::shared_ptr<InRestore> in_restore_;
  std::shared_ptr<ChunkRegistry> registry_;
};

// True when "<store>/<32 hex digits>/super" is a regular file (links followed); errors are false.
bool chunk_exists_on_disk(const std::filesystem::path& store_dir, const kovra::ChunkId& id);

// The ids of the checkpoint directories under "<store>/<chunk>/.snap" whose names parse as UUIDs,
// as 32 lowercase hex digits, in listing order; empty when the directory cannot be read.
std::vector<std::string> snapshot_ids_on_disk(const std::filesystem::path& store_dir, const kovra::ChunkId& id);


// How one cold restore ended.
struct RestoreOutcome {
  // Absent: every peer it needed holds no such chunk (it was never flushed on a quorum); nothing
  // was made.
  // Stopped: `stop` was raised; what was copied stays in the restore's own store, to be resumed.
  // Waiting: it has not heard from enough peers to show the newest flush a quorum may hold (the
  // text names them); what was copied stays in the restore's own store. Only when no `wait` was
  // given.
  enum class Kind { Restored, Yielded, Failed, Stopped, Absent, Waiting };
  // What a failed restore leaves on this node.
  enum class Left {
    Nothing,         // it had made nothing yet
    RemovedPartial,  // it removed the partial copy it had made
    KeptMarked,      // its partial copy stays, to be resumed
  };
  Kind kind = Kind::Restored;
  std::string text;  // the reason (Yielded, Stopped) or the error (Failed)
  Left left = Left::Nothing;
  bool disk = false;  // Failed: one of this node's own disk operations failed
};

// Who a cold restore asks, and how it waits for peers that are away.
struct RestorePeers {
  std::vector<kovra::stor_wire::SocketAddr> peers;  // the chunk's other replicas' repair addresses
  uint32_t replicas = 0;                            // the placement's replica count; 0: peers + 1
  // This node never held the chunk since its keep-set named it at this epoch (the store's history
  // shows it): an empty replica, whose copy is whole once heard from n - q peers whose data is
  // no older than that epoch. None: a lost copy, or one that cannot be shown never held.
  std::optional<uint64_t> empty_since;
  // The placement epoch the keep-set gives the chunk now.
  uint64_t epoch = 0;
  // Waits before the next try while peers it needs are away, after publishing `status` (which
  // peers, since when); false ends the restore as stopped. It may give newer peers. Without it, a
  // restore that has not heard from enough peers ends Waiting.
  std::function<bool(const std::string& status, RestorePeers& next, std::stop_token stop)> wait;
};

// Brings back, extent by extent over the repair side channel, the newest copy that a quorum may
// have acknowledged. Each extent is pulled from every peer not yet heard from and taken from the
// most advanced (its generation and flush number, which carry the floor's standing). The copy is
// made in the restore's own store (registry/cold_restore_marker.h, kRestoreStaging) and renamed
// into this store only once whole: once it has heard every extent from n - q + 1 peers (n
// replicas, write quorum q = n/2 + 1: one of them took every flush a quorum acknowledged), or,
// for a chunk this node never held (`empty_since`), from n - q peers whose data is no older than
// the epoch since which it never held it (every flush acknowledged without this node is on a
// quorum of the others, so on one of them). Extents that hold nothing and stand at one version
// are written as one band of the chunk's floor, as their source keeps them. A peer that holds no
// such chunk, or is restoring it itself, is not heard from; when every peer it needs holds none,
// the chunk was never flushed on a quorum and nothing is made (a chunk that cannot be shown never
// held is then recorded in the store's history as never held from the keep-set's epoch). Should
// a session or a repair make the chunk meanwhile, the restore yields: what it copied goes. A copy
// it made is kept for the next try when it waits or is stopped; resumed, an extent is replaced
// only by a more advanced copy. Stops between extents, or cuts a pull short, once `stop` is
// raised.
RestoreOutcome restore_chunk(const std::filesystem::path& store_dir, const kovra::ChunkId& id, RestorePeers peers,
                             const std::shared_ptr<ChunkRegistry>& registry, const StoreOpener& open_store,
                             RepairLimits limits = {}, std::stop_token stop = {});

class StorNodeControl : public kovra::storage::stor_node_service_server::StorNodeService {
 public:
  // `data_addr` and `repair_addr` are the listen arguments exactly as given; `registry` may be null.
  static std::shared_ptr<StorNodeControl> with_registry(std::filesystem::path store_dir, std::string data_addr,
                                                        std::string repair_addr,
                                                        std::shared_ptr<ChunkRegistry> registry);

  grpc::Status info(grpc::ServerContext& ctx, const kovra::storage::InfoRequest& req,
                    kovra::storage::StorNodeInfo& resp) override;
  grpc::Status own_chunks(grpc::ServerContext& ctx, const kovra::storage::OwnChunksRequest& req,
                          kovra::storage::OwnChunksResponse& resp) override;
  grpc::Status backup_volume(grpc::ServerContext& ctx, const kovra::storage::BackupVolumeRequest& req,
                             kovra::storage::BackupVolumeResponse& resp) override;
  grpc::Status take_checkpoint(grpc::ServerContext& ctx, const kovra::storage::TakeCheckpointRequest& req,
                               kovra::storage::TakeCheckpointResponse& resp) override;
  grpc::Status list_checkpoints(grpc::ServerContext& ctx, const kovra::storage::ListCheckpointsRequest& req,
                                kovra::storage::ListCheckpointsResponse& resp) override;
  grpc::Status delete_checkpoint(grpc::ServerContext& ctx, const kovra::storage::DeleteCheckpointRequest& req,
                                 kovra::storage::DeleteCheckpointResponse& resp) override;
  grpc::Status restore_checkpoint(grpc::ServerContext& ctx, const kovra::storage::RestoreCheckpointRequest& req,
                                  kovra::storage::RestoreCheckpointResponse& resp) override;
  // Completes the waiting cold restore of a chunk from the peers it has heard, when it heard the
  // named peer for every extent (an operator's decision, logged at WARN with what may be lost):
  // FAILED_PRECONDITION when no restore of the chunk waits or it has not heard that peer whole.
  grpc::Status accept_restore(grpc::ServerContext& ctx, const kovra::storage::AcceptRestoreRequest& req,
                              kovra::storage::AcceptRestoreResponse& resp) override;

  // Claims every chunk of `ids` (duplicates once) or none: FAILED_PRECONDITION when one is being
  // restored or claimed already, or has a live replica session. A replica session refused
  // meanwhile is told what the claim is for (`kind`).
  std::expected<ChunkClaim, grpc::Status> claim_quiescent(const std::vector<kovra::ChunkId>& ids,
                                                          ClaimKind kind = ClaimKind::Rollback);

  // The two steps of OwnChunks. Each cold restore runs on a task "kovra-stor-restore" of
  // the service.
  void reclaim_surplus(const std::unordered_set<kovra::ChunkId>& keep);
  void trigger_restores(const kovra::storage::OwnChunksRequest& req);
  // Stops the cold restores and waits for them (destruction does the same); later pushes
  // start none. A stopped restore leaves its partial copy in its own store, resumed at the next
  // start.
  void stop_restores();
  // How many cold restores are queued or running.
  size_t restores_pending() const;

  // For a chunk this node holds nothing of: nothing when a majority of its replicas (this node
  // and the repair peers the last keep-set names for it) holds nothing of it either and no
  // replica holds data, every peer asked over the repair side channel; otherwise why that
  // cannot be said (the chunk is not in the keep-set, a replica holds data of it, too few
  // replicas answered).
  std::optional<std::string> written_elsewhere(const kovra::ChunkId& id);

  // The repair peers the last keep-set names for a chunk (each once) and its replica count (0: not
  // sent); none when no keep-set has ever reached this node; an error when the last one does not
  // name the chunk.
  struct KeepSetPeers {
    std::vector<std::string> peers;
    uint32_t replica_count = 0;
  };
  std::expected<std::optional<KeepSetPeers>, std::string> keep_set_peers(const kovra::ChunkId& id);
  // The repair connections of one call to the chunks' other replicas, one per peer, and the
  // peers that could not be reached in it (asked no more in that call).
  struct PeerConns {
    std::map<std::string, RepairConn> open;
    std::map<std::string, std::string> failed;
  };
  // For a chunk this node holds at `own` (its extent versions): nothing when enough of its other
  // replicas, the repair peers the last keep-set names, answered with their versions and none
  // stands above this node at any extent; otherwise why that cannot be said (the keep-set does
  // not name the chunk or its peers, a peer is ahead, too few peers answered). Every flush a
  // replica missed reached a majority of the others, so among R replicas (the keep-set's count,
  // else its peers and this node) R - (R / 2 + 1) peers that hold the chunk suffice; a peer that
  // holds nothing of it does not count, unless every other replica answered. Every peer is asked
  // all the same, and one that is ahead is never overruled. A node that no keep-set has reached
  // yet (one no node agent manages) knows no peers and takes its copy as the newest.
  std::optional<std::string> behind_peers(const kovra::ChunkId& id, std::span<const kovra::stor::ExtentVersion> own,
                                          PeerConns& conns);

  // What the chunk's other replicas hold: the highest (generation, flush number) at which any
  // extent of it stands there, and the newest flush at which one froze its copy of `checkpoint`.
  struct Elsewhere {
    RepairConn::Version version;
    std::optional<uint64_t> newest_copy;
  };
  // Every repair peer the last keep-set names for the chunk is asked, and each must answer (one
  // that holds nothing of it counts for nothing; one in the middle of a rollback is asked again
  // until it has ended, for up to a minute). Why that cannot be said otherwise: the keep-set does
  // not name the chunk or all of its other replicas, or a peer did not answer. No keep-set ever
  // pushed: nothing elsewhere, the chunk taken as this node's alone.
  std::expected<Elsewhere, std::string> highest_elsewhere(const kovra::ChunkId& id, const kovra::Uuid& checkpoint,
                                                          PeerConns& conns);

  // Loads the keep-set and the checkpoint drops saved in the store directory (the registry
  // learns the saved repair peers). Nothing saved: nothing changes. Call before serving. An
  // error (naming the file and what to do) when a saved file cannot be read safely: a symbolic
  // link, anything but a regular file, larger than such a file ever is, unreadable. A regular
  // keep-set file that holds no keep-set is ignored with a warning (the next push replaces it).
  std::expected<void, std::string> load_saved_state();
  // Removes the temporary files that saves interrupted by a crash left in the store directory.
  // Call once this process holds the store.
  void remove_stale_saves();
  // Starts again the cold restores that a stop or a crash interrupted (chunks that carry the
  // marker) and those of chunks the saved keep-set names and this node lacks, as a push of that
  // keep-set would. Call once this process holds the store.
  void resume_restores();
  // Asks the peers again for the checkpoint drops they have not done, until `stop` is raised.
  void run_drop_retries(std::stop_token stop) {
    auto drops = drops_;
    drops->run(std::move(stop));
  }
  CheckpointDrops& drops() { return *drops_; }

  // Replaces how handlers open their chunk stores (tests inject faults through it).
  void set_store_opener(StoreOpener opener) { open_store_ = std::move(opener); }
  // Time limits of the cold restores' and the checkpoint drops' repair connections; set before
  // the node serves (checkpoint drops not yet done are forgotten).
  void set_repair_limits(RepairLimits limits, CheckpointDrops::Retry retry = {});

  const std::filesystem::path& store_dir() const { return store_dir_; }
  const std::shared_ptr<InRestore>& in_restore() const { return in_restore_; }
  const std::shared_ptr<ChunkRegistry>& registry() const { return registry_; }

 private:
  StorNodeControl(std::filesystem::path store_dir, std::string data_addr, std::string repair_addr,
                  std::shared_ptr<ChunkRegistry> registry)
      : store_dir_(std::move(store_dir)),
        data_addr_(std::move(data_addr)),
        repair_addr_(std::move(repair_addr)),
        in_restore_(std::make_shared<InRestore>()),
        registry_(std::move(registry)),
        open_store_(xfs_store_opener()),
        drops_(std::make_shared<CheckpointDrops>(store_dir_, repair_source(), repair_limits_, CheckpointDrops::Retry{},
                                                 registry_)),
        restore_queue_(new_restore_queue()) {}

  // The host this node's drop connections leave from: the repair address's, unless it is the
  // wildcard address.
  std::optional<kovra::stor_wire::SocketAddr> repair_source() const;

  // Tells the registry and the checkpoint drops the repair peers `keep` names. Holds keep_set_mu_.
  void learn_repair_peers(const kovra::storage::OwnChunksRequest& keep);

  // The other replicas of the chunks a delete names: the drops to ask of those the last
  // keep-set names, and why the copies of the others cannot be accounted for.
  struct Replicas {
    struct Unaccounted {
      kovra::ChunkId chunk;
      std::optional<std::string> replica;  // the keep-set's text for one it names; none: not known
      std::string why;
    };
    std::vector<CheckpointDrops::Drop> drops;
    std::vector<Unaccounted> unaccounted;
  };
  // `own_takes`: the takes of this node's own copies that a peer's copy may be too (a flush's, and
  // those the copy refused).
  Replicas other_replicas(const std::vector<kovra::ChunkId>& ids, const kovra::Uuid& checkpoint,
                          const std::unordered_map<kovra::ChunkId, std::vector<TakeId>>& own_takes);

  // Steps of the checkpoint handlers.
  grpc::Status freeze_quiescent_chunk(kovra::stor::ChunkStore& store, const kovra::stor::ChunkHandle& handle,
                                      const kovra::ChunkId& id, const kovra::Uuid& checkpoint);
  grpc::Status finish_pending_rollback(const kovra::ChunkId& id);

  std::filesystem::path store_dir_;
  std::string data_addr_;
  std::string repair_addr_;
  std::mutex keep_set_mu_;
  std::optional<std::vector<kovra::storage::OwnedChunk>> last_keep_set_;  // none before the first push
  std::string saved_keep_set_;  // the saved keep-set's bytes (keep_set_bytes), under keep_set_mu_
  std::shared_ptr<InRestore> in_restore_;
  std::shared_ptr<ChunkRegistry> registry_;
  StoreOpener open_store_;
  RepairLimits repair_limits_;
  std::shared_ptr<CheckpointDrops> drops_;
  // The cold restores waiting or running (own_chunks.cc), a few at a time.
  struct RestoreQueue;
  static std::shared_ptr<RestoreQueue> new_restore_queue();
  std::shared_ptr<RestoreQueue> restore_queue_;
  // Starts workers for the queued restores, up to how many may run at once.
  void start_restore_workers();
  // A worker: takes the queued restores one try at a time, as each is due, until none is left or
  // `stop` is raised.
  void run_restores(const std::shared_ptr<RestoreQueue>& queue, std::stop_token stop);
  kovra::sync::TaskGroup restores_;  // declared last: the restores end before the rest goes
};

}  // namespace kovra::stor_node
