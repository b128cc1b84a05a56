// VolumeManager: the storage agent's single owner of volume state. It keeps the volume registry
// (registry.h) and the map of served volumes under one mutex, and is the one core that changes
// them; the StorAgentService handlers (service.h) only check requests and convert answers.
//
//   ensure_volume      connects the volume's replica set (a majority of every chunk), activates
//                      it (lagging replicas levelled), reads block 0 once (the reply's `ready`),
//                      decides from the registry whether a clone source may be materialized and
//                      if so copies the image onto the volume before anything serves it (the
//                      record goes begun -> writing just before the copy's one flush ->
//                      complete), serves the volume on "<sock_dir>/<id as 32 hex digits>.sock" to
//                      exactly one guest connection, starts its repair loop and makes sure it
//                      has a registry record. A volume already served is answered at once,
//                      comparing nothing of the request. A source asked for in the background
//                      (or an unfinished background fill of the same source) is served at once
//                      instead: never-written blocks a guest reads are filled from the image on
//                      demand and a throttled sweep (hydrate.h, one thread per volume in the
//                      TaskGroup) lands the rest; the record goes begun -> writing before
//                      serving -> complete when the sweep has landed every image chunk.
//   remove_volume      forgets the volume's records (the registry is saved even when there were
//                      none), stops its serving (waits up to about 3 s for the serve thread) and
//                      removes its in-flight and cache records beside the socket.
//   report_served      one entry per served volume with its replica health.
//   checkpoint_volume  a checkpoint of every chunk holding data of a served volume, at the next
//                      flush number.
//   begin_shutdown     asks every serving to stop at once (each stops taking chains, lets its
//                      requests in flight end, lets its front end go, runs its teardown flush)
//                      and stops the background tasks (a hydration sweep ends without waiting for
//                      a download); an EnsureVolume that comes from then on is refused UNAVAILABLE
//                      "unavailable: the storage agent is stopping: ...", while one under way may
//                      finish (its volume is then served and stopped with the others). At
//                      `deadline` it ends every storage I/O and repository read of the manager
//                      that still waits (replica connections, connects included, of every store
//                      it made: servings, ensures and repairs under way; an ensure's manifest and
//                      copy downloads), so that nothing waits on storage nodes or repositories
//                      that do not answer past it; an EnsureVolume so ended is answered with the
//                      same text, not with what its replicas or repository seemed to do. Returns
//                      at once.
//   stopping           whether the stop has begun.
//   shutdown           begin_shutdown (5 s from now, unless begun), then joins every serving as
//                      soon as it has ended (at the deadline what a serving still waits on is
//                      ended: storage nodes, its repository, its front end's connection;
//                      serve.h), flushes every volume whose serving ended in time, the volumes
//                      together, and joins the background tasks: done as soon as that work is,
//                      shortly after the deadline at the latest. While it waits it logs every
//                      second which volume it waits for, with its storage nodes and repository.
//                      A request that failed because its I/O was ended is left for the next
//                      serving (serve.h); a volume whose teardown flush failed so counts its guest
//                      cache as lost there. Runs once; the destructor runs it too.
//   ensures_in_progress  what each EnsureVolume under way is doing ("volume {id}: {step}"), for
//                      the stop's log.
//
// A background task that fails (an exception leaves it) is fatal: its failure is written to
// standard error and the process ends at once, rather than go on without its reaper or a repair
// loop.
//
// A serving serves one guest connection: when the guest leaves, the serve thread sets the
// serving's `exited` flag and sends the volume id to the reaper task, which drops the serving
// (the record stays). A serving whose flag is set, or whose guest has left (ServeHandle::ending),
// counts as not served: ensure lets such a serving finish its teardown flush before it connects
// the volume anew, and never answers with its socket.
//
// The guest's volatile cache across servings (volume.h): a serving whose guest resumes its rings
// may follow one whose completed writes were lost. Each serving keeps its volume's cache state in a
// record beside the socket ("<id as 32 hex digits>.cache", data/cache_record.h) that survives the
// process, and takes it over from the previous serving, in this process or the last one: when
// that one may have left a completed write unflushed (killed, or its teardown flush failed), or
// the record is missing or unreadable, the volume starts with its cache lost, and a guest that
// resumes its rings has every flush fail until it has started over (Volume::front_end_started:
// fresh rings of a new front end; its reads and writes go on). After a clean stop (SIGINT,
// whose shutdown flush settles every completed write) nothing is lost and the guest sees nothing.
// RemoveVolume removes the record.
//
// Flush numbers (flush_numbers.h): every volume this manager flushes (a serving, its teardown
// flush, a repository copy, a checkpoint) starts its numbering above what the replicas hold and
// above the clock, and takes its numbers from the volume's reservation in "<registry's
// directory>/flush-numbers/", shared by all of them in this process, so that no number is sent
// twice for different contents: not within this process, not after a restart, and not by an agent
// that served the volume before on another host, whichever replicas the next activation reaches. A
// reservation that cannot be read, or made (a full disk), fails the ensure (FailedPrecondition,
// naming the file and the cause) before anything is connected.
//
// Crash guarantee: every registry change is saved (atomically) before the mutex is released; a
// failed save is reported as Io and the change stays in memory for the next save. A flush number
// is reserved durably before a flush with it is sent.
//
// Threading: every public member may be called from any thread (the gRPC server's handler
// threads). The mutex is never held across network I/O except where the serving map must not
// change meanwhile: ensure's final step (it may wait up to 3 s for an earlier serving of the same
// volume to stop) and the registry saves. Lock order: the manager's mutex, then a volume's locks.
// Threads: the reaper, the repair loops of all served volumes (one thread, plus one for a cycle
// that rebuilds a degraded store; repair_loop.h) and one sweep per background-hydrated volume run
// in the manager's TaskGroup and are joined by shutdown; the ring thread of every store the
// manager makes (one per store: a serving's, an ensure's, a repair's) is a task of its ring group,
// joined by the destructor; the shutdown deadline's watchdog is the manager's own, joined by
// shutdown; every served volume also has its serve thread (owned by its ServeHandle), and a
// hydrated one its hydration's download workers (owned by the Hydration).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/sync/mpsc.h"
#include "kovra/base/sync/task_group.h"
#include "kovra/base/uuid.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"
#include "kovra/stor_agent/control/agent_error.h"
#include "kovra/stor_agent/control/flush_numbers.h"
#include "kovra/stor_agent/control/repair_loop.h"
#include "kovra/stor_agent/restore/hydrate.h"
#include "kovra/stor_agent/restore/materialize.h"
#include "kovra/stor_agent/data/netstore.h"
#include "kovra/stor_agent/control/registry.h"
#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/data/volume.h"

namespace kovra::stor_agent {

// An EnsureVolume request after the handler's checks.
struct EnsureRequest {
  kovra::Uuid volume_id;
  uint64_t size_bytes = 0;
  uint64_t generation = 0;
  std::vector<ChunkReplicas> chunks;  // position = chunk index
  std::optional<CloneFrom> clone_source;
};

struct EnsuredVolume {
  std::filesystem::path socket_path;
  std::optional<HydrationStatus> hydration;
  bool ready = false;  // false only when the block-0 warm-up read failed
};

struct ReportEntry {
  kovra::Uuid volume_id;
  std::filesystem::path socket_path;
  std::optional<kovra::stor::ReplicaHealth> health;
  std::optional<HydrationStatus> hydration;  // only while hydrating
  bool guest_cache_lost = false;             // Volume::guest_cannot_flush
};

// A materialization source's manifest, read and vetted for one volume.
struct LoadedManifest {
  kovra::repo::S3Client client;  // serves every download of this materialization
  kovra::repo::Manifest manifest;
  std::string key;
};

// A hydration's progress while it hydrates; nothing without one or once it is done.
std::optional<HydrationStatus> hydrating_status(const std::shared_ptr<Hydration>& hydration);

// Runs between a copy's last write and its flush barrier; its error ends the copy.
using BeforeBarrier = std::function<AgentResult<void>()>;

class VolumeManager {
 public:
  // Creates the socket directory (mode 0700), loads the registry and starts the reaper.
  static AgentResult<std::shared_ptr<VolumeManager>> open(std::filesystem::path registry_path,
                                                          std::filesystem::path sock_dir);
  ~VolumeManager();
  VolumeManager(const VolumeManager&) = delete;
  VolumeManager& operator=(const VolumeManager&) = delete;

  AgentResult<EnsuredVolume> ensure_volume(EnsureRequest request);
  AgentResult<void> remove_volume(const kovra::Uuid& volume_id);
  std::vector<ReportEntry> report_served();
  AgentResult<uint64_t> checkpoint_volume(const kovra::Uuid& volume_id, const kovra::Uuid& checkpoint_id);
  void begin_shutdown(std::chrono::steady_clock::time_point deadline);
  void shutdown();
  bool stopping() const { return stopping_.load(); }
  std::vector<std::string> ensures_in_progress();

  // The materialization record of a volume (created with the defaults when it has none). For
  // the same source the copy state only moves forward; a change is saved at once.
  AgentResult<void> record_materialization(const kovra::Uuid& volume_id, uint64_t size_bytes, const std::string& token,
                                           CopyState state, bool background);
  // Forgets a volume's materialization source and state (background is kept).
  AgentResult<void> clear_materialization(const kovra::Uuid& volume_id);

  // Reads the source's manifest ("<prefix>manifest.json" unless the scope names a key) with one
  // signed GET and vets it for a volume of `size_bytes`. The client it returns reads chunks at
  // the top of the bucket for a template (no manifest key) and under the scope's prefix for a
  // backup (a manifest key), where a backup keeps them. Errors: NotFound "repository manifest
  // {key}" for a 404; Repository for a client that cannot be built, a failed GET, a document
  // that does not parse or values a reader cannot use (kovra::repo::check_readable);
  // InvalidArgument for an image larger than the volume or a chunk_size that is not a multiple
  // of 4096. With `cancelled`, its GET and every request of the client it returns end as soon as
  // it says so (Repository, Transport "cancelled by the caller"), whatever the repository does.
  static AgentResult<LoadedManifest> load_manifest(const RepoScope& scope, uint64_t size_bytes,
                                                   kovra::repo::Cancelled cancelled = {});

  // The foreground copy: writes every chunk the source's manifest lists onto the volume over
  // `store`, in manifest order, each in pieces of at most 4 MiB sent from the chunk's buffer, while
  // the next chunk downloads (on a thread of the copy's own, "kovra-stor-fetch"; the chunk after
  // it only once it has arrived whole), runs `before_barrier` when any byte was written,
  // and makes everything durable with one flush. Chunks the manifest does not list are not
  // written. The copy's volume starts its flush numbers above `flush_seed` with `generation`,
  // and takes them from `numbers` when given (the volume's reservation);
  // the result is the flush number of the barrier, which a later volume over the same replicas
  // must start above. Errors: load_manifest's; Repository for a download; Engine for the
  // volume, a range check ("byte range [{}, {}) exceeds capacity {}"), a write or the flush;
  // before_barrier's own. Nothing is retried and nothing written is undone. Its repository
  // requests end once `cancelled` says so (load_manifest).
  static AgentResult<uint64_t> copy_repository_manifest(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                        std::shared_ptr<kovra::stor::ChunkStore> store,
                                                        uint64_t flush_seed, uint64_t generation,
                                                        const RepoScope& scope, const BeforeBarrier& before_barrier,
                                                        std::shared_ptr<FlushNumberSource> numbers = nullptr,
                                                        kovra::repo::Cancelled cancelled = {});

  // "<sock_dir>/<id as 32 lower-case hex digits>.sock".
  std::filesystem::path socket_path(const kovra::Uuid& volume_id) const;
  const std::filesystem::path& registry_path() const { return registry_path_; }
  const std::filesystem::path& sock_dir() const { return sock_dir_; }
  // A copy of the in-memory registry.
  Registry registry_snapshot();

 private:
  struct Serving {
    ServeHandle handle;
    std::shared_ptr<std::atomic<bool>> exited;  // set by the serve thread when its loop ends
    std::shared_ptr<Volume> volume;
    std::shared_ptr<Hydration> hydration;  // a background-hydrated volume's
    std::string where;  // its storage nodes (and repository), for the stop's log
  };

  VolumeManager(std::filesystem::path registry_path, std::filesystem::path sock_dir, Registry registry);

  // Ensure's steps (manager_ensure.cc).
  AgentResult<EnsuredVolume> ensure_steps(const EnsureRequest& request);
  // What this thread's EnsureVolume is doing now (ensures_in_progress).
  void note_step(std::string what);
  // Requests of a call's repository client end once the stop has begun.
  kovra::repo::Cancelled cancelled_by_stop() const;
  AgentResult<std::shared_ptr<NetworkChunkStore>> connect_network_store(const EnsureRequest& request);
  bool warm_read_block0(const std::shared_ptr<NetworkChunkStore>& store, const EnsureRequest& request);
  AgentResult<bool> holds_data(const std::shared_ptr<NetworkChunkStore>& store, const EnsureRequest& request);
  // Acts on the decision; the result is the flush number a materialization's barrier used (0
  // without one), above which the served volume's flushes must start.
  // A background materialization sets `hydration`.
  AgentResult<uint64_t> act_on_decision(const HydrationDecision& decision, const EnsureRequest& request,
                                        const std::optional<std::string>& token,
                                        const std::optional<VolumeRecord>& record,
                                        const std::shared_ptr<NetworkChunkStore>& store,
                                        std::shared_ptr<Hydration>& hydration);
  AgentResult<uint64_t> materialize(const EnsureRequest& request, const std::string& token,
                                    const std::optional<VolumeRecord>& record,
                                    const std::shared_ptr<NetworkChunkStore>& store,
                                    std::shared_ptr<Hydration>& hydration);
  AgentResult<std::shared_ptr<Hydration>> start_hydration(const EnsureRequest& request, const std::string& token);
  AgentResult<EnsuredVolume> serve(const std::shared_ptr<NetworkChunkStore>& store, const EnsureRequest& request,
                                   bool ready, uint64_t flushed_at, std::shared_ptr<Hydration> hydration,
                                   const std::optional<std::string>& token);
  AgentResult<Serving> start_serving_with(const std::shared_ptr<NetworkChunkStore>& store, const kovra::Uuid& volume_id,
                                          uint64_t size_bytes, uint64_t flushed_at,
                                          std::shared_ptr<Hydration> hydration);
  // Hands `volume` the volume's guest cache record (data/cache_record.h), or, when it cannot be
  // had, removes any older one and counts the volume's cache as lost; fails (Io) only when a stale
  // record can be neither kept nor removed.
  AgentResult<void> keep_cache_record(const kovra::Uuid& volume_id, Volume& volume);
  // The volume's flush-number reservation, made when it has none (FailedPrecondition when its file
  // cannot be read or made).
  AgentResult<std::shared_ptr<ReservedFlushNumbers>> flush_numbers(const kovra::Uuid& volume_id);
  // Records a background hydration's completion (logged, not returned, when the save fails).
  void record_hydrated(const kovra::Uuid& volume_id, const std::string& token);

  void reaper_loop(std::stop_token stop, kovra::sync::mpsc::Receiver<kovra::Uuid> rx);
  // Saves the registry; the caller holds mu_.
  AgentResult<void> save_locked();

  const std::filesystem::path registry_path_;
  const std::filesystem::path sock_dir_;

  // mu_ guards registry_ and serving_; it is taken before any lock of a served volume.
  std::mutex mu_;
  Registry registry_;
  std::map<kovra::Uuid, Serving> serving_;
  // Has its own locks: taken under mu_ and under a volume's flush lock, never the other way.
  FlushReservations flush_reservations_;

  kovra::sync::mpsc::Sender<kovra::Uuid> reaper_tx_;
  std::once_flag shut_down_, begun_;
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point deadline_;  // the stop's, set by begin_shutdown
  std::map<kovra::Uuid, Serving> stopping_servings_;  // taken out of serving_ by begin_shutdown
  // Raised at the stop's deadline: the repository requests of calls in progress end, and what
  // fails from then on fails because of the stop (io_ended_).
  std::stop_source calls_stop_;
  std::atomic<bool> io_ended_{false};
  // The step of every EnsureVolume in progress, by the thread that runs it.
  std::mutex steps_mu_;
  std::map<std::thread::id, std::pair<kovra::Uuid, std::string>> ensure_steps_;
  // Ends every storage I/O of the manager at the shutdown deadline (stops rings_).
  std::jthread watchdog_;
  RepairLoops repair_loops_{tasks_, rings_};  // its threads are tasks of tasks_, which go first
  // The ring threads of every store the manager makes; stopping it ends their I/O at once.
  kovra::sync::TaskGroup rings_;
  // Declared last: stopped and joined before the state its tasks use goes away.
  kovra::sync::TaskGroup tasks_;
  // Ends the process when the tasks are stopped by a failure rather than by shutdown.
  std::optional<std::stop_callback<std::function<void()>>> on_task_failure_;
};

}  // namespace kovra::stor_agent
