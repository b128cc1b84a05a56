// VolumeManager::ensure_volume, step by step: size checks, the already-served answer, connect and
// activate the replica set, the block-0 warm-up read, the materialization decision, then serving.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/control/repair_loop.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";

bool any_nonzero(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

// What makes a placement unable to serve the volume, if anything: a chunk of the volume that no
// placement entry covers (a guest would get I/O errors past the last placed chunk), a chunk
// without replicas, or a chunk that names one storage node more than once, in any spelling of its
// address (its "majority" would be one node, and every flush would miss its quorum).
std::optional<std::string> placement_fault(const EnsureRequest& request) {
  const uint64_t needed = request.size_bytes / kChunkSizeBytes + (request.size_bytes % kChunkSizeBytes != 0 ? 1 : 0);
  if (request.chunks.empty()) {
    return fmt::format("the placement names no chunks; a volume of {} bytes needs {} (chunk 0 is not placed)",
                       request.size_bytes, needed);
  }
  if (request.chunks.size() < needed) {
    return fmt::format("the placement covers {} of the {} chunks of {} bytes a volume of {} bytes needs: chunk {} is "
                       "not placed",
                       request.chunks.size(), needed, kChunkSizeBytes, request.size_bytes, request.chunks.size());
  }
  for (size_t i = 0; i < request.chunks.size(); ++i) {
    const auto& replicas = request.chunks[i].replicas;
    if (replicas.empty()) {
      return fmt::format("chunk {} names no replicas: each chunk needs the storage nodes that hold it", i);
    }
    for (size_t a = 0; a < replicas.size(); ++a) {
      for (size_t b = 0; b < a; ++b) {
        if (!same_node(replicas[a], replicas[b])) continue;
        const std::string also = replicas[a] == replicas[b] ? "" : fmt::format(" (also as {})", replicas[a].to_string());
        return fmt::format("chunk {} names replica {} twice{}: each replica of a chunk must be a different storage "
                           "node",
                           i, replicas[b].to_string(), also);
      }
    }
  }
  return std::nullopt;
}

// The answer to an EnsureVolume that the stop refused or ended.
AgentError stopping_error(const kovra::Uuid& volume_id) {
  return AgentError::unavailable(fmt::format(
      "the storage agent is stopping: volume {} is not served; ask again once the agent has started again",
      volume_id.to_string()));
}

// The storage nodes a placement names, each once, for the log.
std::string storage_nodes(const EnsureRequest& request) {
  std::vector<std::string> seen;
  for (const auto& chunk : request.chunks) {
    for (const auto& addr : chunk.replicas) {
      std::string text = addr.to_string();
      if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.push_back(std::move(text));
    }
  }
  std::string out;
  for (const auto& s : seen) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string repository_of(const RepoScope& scope) {
  return fmt::format("{} (bucket {})", scope.target.endpoint, scope.target.bucket);
}

}  // namespace

std::optional<HydrationStatus> hydrating_status(const std::shared_ptr<Hydration>& hydration) {
  if (!hydration) return std::nullopt;
  HydrationStatus status = hydration->status();
  if (!status.hydrating) return std::nullopt;
  return status;
}

AgentResult<EnsuredVolume> VolumeManager::ensure_volume(EnsureRequest request) {
  if (request.size_bytes == 0) return std::unexpected(AgentError::invalid_argument("size_bytes must be > 0"));
  if (request.size_bytes % kVolumeBlockSize != 0) {
    return std::unexpected(AgentError::invalid_argument(
        fmt::format("size_bytes {} must be a multiple of {}", request.size_bytes, kVolumeBlockSize)));
  }
  if (auto fault = placement_fault(request)) return std::unexpected(AgentError::invalid_argument(*fault));
  // Nothing is begun during the stop.
  if (stopping_.load()) return std::unexpected(stopping_error(request.volume_id));
  {
    std::lock_guard lock(steps_mu_);
    ensure_steps_[std::this_thread::get_id()] = {request.volume_id, "starting"};
  }
  struct Forget {
    VolumeManager& m;
    ~Forget() {
      std::lock_guard lock(m.steps_mu_);
      m.ensure_steps_.erase(std::this_thread::get_id());
    }
  } forget{*this};
  auto ensured = ensure_steps(request);
  // Ended by the stop (its storage or repository requests cut at the deadline): the replicas and
  // the repository are not to blame. A refusal of the request itself stands.
  const auto cut = [](AgentErrorKind kind) {
    return kind == AgentErrorKind::Io || kind == AgentErrorKind::Engine || kind == AgentErrorKind::Repository;
  };
  if (!ensured && io_ended_.load() && cut(ensured.error().kind())) {
    kovra::tracing::info(kTarget, "stor-agent: an EnsureVolume under way was ended by the stop",
                         {{"volume", request.volume_id.to_string()}, {"error", ensured.error().message()}});
    return std::unexpected(stopping_error(request.volume_id));
  }
  return ensured;
}

void VolumeManager::note_step(std::string what) {
  std::lock_guard lock(steps_mu_);
  if (auto it = ensure_steps_.find(std::this_thread::get_id()); it != ensure_steps_.end()) it->second.second = std::move(what);
}

std::vector<std::string> VolumeManager::ensures_in_progress() {
  std::lock_guard lock(steps_mu_);
  std::vector<std::string> out;
  for (const auto& [thread, step] : ensure_steps_) out.push_back(fmt::format("volume {}: {}", step.first.to_string(), step.second));
  return out;
}

kovra::repo::Cancelled VolumeManager::cancelled_by_stop() const {
  return [stop = calls_stop_.get_token()] { return stop.stop_requested(); };
}

AgentResult<EnsuredVolume> VolumeManager::ensure_steps(const EnsureRequest& request) {
  std::optional<Serving> ending;
  {
    // Served already: answered at once, whatever the request says of generation, placement,
    // size or source.
    std::lock_guard lock(mu_);
    auto it = serving_.find(request.volume_id);
    if (it != serving_.end()) {
      if (!it->second.exited->load() && !it->second.handle.ending()) {
        return EnsuredVolume{socket_path(request.volume_id), hydrating_status(it->second.hydration), true};
      }
      // Its guest has left and its socket is about to go: it is served anew, once it has
      // finished its teardown flush (new replica sessions would cut that flush short).
      ending.emplace(std::move(serving_.extract(it).mapped()));
    }
  }
  if (ending) {
    ending->handle.stop_and_join();
    ending.reset();
  }
  // A reservation that cannot be read refuses the volume before anything is connected.
  if (auto numbers = flush_numbers(request.volume_id); !numbers) return std::unexpected(numbers.error());
  note_step(fmt::format("connecting and activating its replicas on the storage nodes {}", storage_nodes(request)));
  auto store = connect_network_store(request);
  if (!store) return std::unexpected(store.error());
  bool ready = warm_read_block0(*store, request);

  std::optional<std::string> token;
  if (request.clone_source) token = request.clone_source->source_token();
  std::optional<VolumeRecord> record;
  {
    std::lock_guard lock(mu_);
    if (const VolumeRecord* r = registry_.find(request.volume_id)) record = *r;
  }
  bool data = false;
  if (token && !record) {
    auto probed = holds_data(*store, request);
    if (!probed) return std::unexpected(probed.error());
    data = *probed;
  }
  const bool background = request.clone_source && request.clone_source->scope.background;
  auto decision = decide_hydration(token, background, record, data);
  if (decision.kind == HydrationDecisionKind::Materialize && data) {
    kovra::tracing::info(kTarget,
                         "the volume holds data and this agent has no record of its background fill (it may have moved "
                         "here mid-sweep): resuming the fill for the blocks never written, which no guest wrote",
                         {{"volume", request.volume_id.to_string()}, {"source", *token}});
  }
  std::shared_ptr<Hydration> hydration;
  auto flushed_at = act_on_decision(decision, request, token, record, *store, hydration);
  // A fill found over data (here, or recorded begun by an earlier such call) whose source is gone
  // cannot be resumed, and whether it had finished cannot be told without it.
  const bool resumed = data || (record && record->background && record->hydrated_from == token &&
                                record->effective_copy_state() != CopyState::Complete);
  if (!flushed_at && background && resumed && flushed_at.error().kind() == AgentErrorKind::NotFound) {
    return std::unexpected(AgentError::failed_precondition(fmt::format(
        "volume {} has a background fill from {} that may not have finished and cannot be resumed: the source is "
        "gone ({}). Make the source readable again, or, if the fill is known to have finished, ensure the volume "
        "without a clone source.",
        request.volume_id.to_string(), *token, flushed_at.error().message())));
  }
  if (!flushed_at) return std::unexpected(flushed_at.error());
  return serve(*store, request, ready, *flushed_at, std::move(hydration), token);
}

AgentResult<std::shared_ptr<NetworkChunkStore>> VolumeManager::connect_network_store(const EnsureRequest& request) {
  auto numbers = flush_numbers(request.volume_id);
  if (!numbers) return std::unexpected(numbers.error());
  // A stamp starts the volume's numbering like a serving does: above the replicas, the clock and
  // this host's reservation, and reserved, so no flush of the volume uses its number again.
  auto stamp_number = [numbers = *numbers](uint64_t above) { return numbers->next(std::max(above, flush_number_floor())); };
  auto store = activate_placement({request.volume_id, request.size_bytes, request.generation, request.chunks}, rings_,
                                  std::move(stamp_number));
  if (store) return std::move(*store);
  const AttachError& e = store.error();
  // The connect step fails only on a chunk without a reachable majority: the replica client's
  // I/O error, shown as "io: {}" inside the agent's own "io: {}".
  if (e.step == AttachStep::Connect) return std::unexpected(AgentError::io("io: " + e.error.text()));
  return std::unexpected(AgentError::engine(e.error));
}

bool VolumeManager::warm_read_block0(const std::shared_ptr<NetworkChunkStore>& store, const EnsureRequest& request) {
  std::string id = request.volume_id.to_string();
  auto volume = Volume::open(request.volume_id, request.size_bytes, store);
  if (!volume) {
    kovra::tracing::warn(kTarget, "volume open for warm-up read failed; not ready",
                        {{"volume", id}, {"error", volume.error().message()}});
    return false;
  }
  if (auto read = (*volume)->read(0, 1); !read) {
    kovra::tracing::warn(kTarget, "block-0 warm-up read failed; volume not ready yet",
                        {{"volume", id}, {"error", read.error().message()}});
    return false;
  }
  return true;
}

// Whether a volume the registry does not know already holds data: a non-zero byte in block 0,
// or any extent whose replicas held committed blocks at activation (a guest's data need not
// start at block 0, and a copy must never overwrite it).
AgentResult<bool> VolumeManager::holds_data(const std::shared_ptr<NetworkChunkStore>& store, const EnsureRequest& request) {
  if (store->extents_with_data() > 0) return true;
  auto volume = Volume::open(request.volume_id, request.size_bytes, store);
  if (!volume) return std::unexpected(AgentError::engine(volume.error()));
  auto block = (*volume)->read(0, 1);
  if (!block) return std::unexpected(AgentError::engine(block.error()));
  return any_nonzero(block->front().data);
}

AgentResult<uint64_t> VolumeManager::act_on_decision(const HydrationDecision& decision, const EnsureRequest& request,
                                                     const std::optional<std::string>& token,
                                                     const std::optional<VolumeRecord>& record,
                                                     const std::shared_ptr<NetworkChunkStore>& store,
                                                     std::shared_ptr<Hydration>& hydration) {
  std::string id = request.volume_id.to_string();
  switch (decision.kind) {
    case HydrationDecisionKind::ServeAsIs:
      return 0;
    case HydrationDecisionKind::Materialize:
      return materialize(request, *token, record, store, hydration);
    case HydrationDecisionKind::Skip: {
      std::string reason = !record || record->hydrated_from
                               ? "the volume already holds data of unknown provenance to this agent"
                               : "this agent already served this volume with no materialization source, so its content "
                                 "may be the guest's own";
      if (request.clone_source->scope.manifest_key) {
        kovra::tracing::warn(kTarget, "restore NOT applied — serving the existing content instead of overwriting it",
                            {{"volume", id}, {"source", *token}, {"reason", reason}});
      } else {
        kovra::tracing::debug(kTarget, "materialization skipped", {{"volume", id}, {"source", *token}, {"reason", reason}});
      }
      return 0;
    }
    case HydrationDecisionKind::DropBegun: {
      if (auto cleared = clear_materialization(request.volume_id); !cleared) return std::unexpected(cleared.error());
      kovra::tracing::warn(kTarget,
                          "a materialization from this source began here and never made a byte durable, and no source "
                          "is asserted any more — serving the empty disk and dropping the record",
                          {{"volume", id}, {"never_materialized", decision.recorded}});
      return 0;
    }
    case HydrationDecisionKind::Refuse: {
      std::string clause =
          token ? fmt::format("materializing {} over it would leave the two images mixed — a chunk absent from a "
                              "manifest is not written, so the unfinished copy's blocks show through its holes",
                              *token)
                : std::string("no materialization source is asserted for this volume any more, so nothing in this "
                              "pass can finish it");
      kovra::tracing::error(kTarget, "refusing to serve a volume whose materialization never completed",
                           {{"volume", id}, {"torn_from", decision.recorded}});
      return std::unexpected(AgentError::failed_precondition(fmt::format(
          "volume {0} holds an unfinished materialization from {1}: the copy reached its durability barrier on this "
          "agent and never recorded completion, so the volume may hold any prefix of that image and no read can tell "
          "how much of it is there. Serving it would hand the guest a possibly half-written disk, and {2}. Re-assert "
          "{1} to finish the copy, or delete and recreate the disk.",
          id, decision.recorded, clause)));
    }
  }
  return 0;
}

// Materialize: a background hydration that has not finished stays one. The foreground copy
// records "begun" first (nothing durable yet), "writing" just before its flush barrier, and
// "complete" once every replica's late acknowledgements are in. A background one records
// "begun", then "writing" once its hydration is built, and "complete" when its sweep ends.
AgentResult<uint64_t> VolumeManager::materialize(const EnsureRequest& request, const std::string& token,
                                                 const std::optional<VolumeRecord>& record,
                                                 const std::shared_ptr<NetworkChunkStore>& store,
                                                 std::shared_ptr<Hydration>& hydration) {
  const RepoScope& scope = request.clone_source->scope;
  bool background = scope.background;
  if (record && record->background && record->hydrated_from) {
    CopyState state = *record->effective_copy_state();
    background = background || state == CopyState::Begun || state == CopyState::Writing;
  }
  if (background) {
    auto built = start_hydration(request, token);
    if (!built) return std::unexpected(built.error());
    hydration = std::move(*built);
    return 0;
  }
  const kovra::Uuid& id = request.volume_id;
  if (auto begun = record_materialization(id, request.size_bytes, token, CopyState::Begun, false); !begun) {
    return std::unexpected(begun.error());
  }
  auto numbers = flush_numbers(id);
  if (!numbers) return std::unexpected(numbers.error());
  note_step(fmt::format("copying the image of {} from the repository {} onto its replicas",
                        scope.manifest_object_key(), repository_of(scope)));
  // The copy starts the volume's numbering: above the replicas and the clock (flush_numbers.h).
  auto flushed_at = copy_repository_manifest(
      id, request.size_bytes, store, std::max(store->flush_seed(), flush_number_floor()), store->generation(), scope,
      [&] { return record_materialization(id, request.size_bytes, token, CopyState::Writing, false); },
      std::move(*numbers), cancelled_by_stop());
  if (!flushed_at) return flushed_at;
  store->quiesce_background();
  if (auto complete = record_materialization(id, request.size_bytes, token, CopyState::Complete, false); !complete) {
    return std::unexpected(complete.error());
  }
  return flushed_at;
}

AgentResult<std::shared_ptr<Hydration>> VolumeManager::start_hydration(const EnsureRequest& request,
                                                                       const std::string& token) {
  const kovra::Uuid& id = request.volume_id;
  if (auto begun = record_materialization(id, request.size_bytes, token, CopyState::Begun, true); !begun) {
    return std::unexpected(begun.error());
  }
  note_step(fmt::format("reading the manifest {} from the repository {}",
                        request.clone_source->scope.manifest_object_key(), repository_of(request.clone_source->scope)));
  auto loaded = load_manifest(request.clone_source->scope, request.size_bytes, cancelled_by_stop());
  if (!loaded) return std::unexpected(loaded.error());
  auto hydration = Hydration::with_rate(id, std::move(loaded->client), loaded->manifest, kHydrationRate);
  if (auto writing = record_materialization(id, request.size_bytes, token, CopyState::Writing, true); !writing) {
    return std::unexpected(writing.error());
  }
  kovra::tracing::info(kTarget,
                       "serving a background-hydrated volume — unhydrated blocks read through from the repository while "
                       "a throttled sweep fills the rest (ADR-0058 D6)",
                       {{"volume", id.to_string()},
                        {"source", token},
                        {"chunks", uint64_t{hydration->status().total_chunks}}});
  return hydration;
}

void VolumeManager::record_hydrated(const kovra::Uuid& volume_id, const std::string& token) {
  std::lock_guard lock(mu_);
  if (VolumeRecord* record = registry_.find(volume_id)) {
    record->hydrated_from = token;
    record->copy_state = CopyState::Complete;
    record->hydrated = true;
  }
  if (auto saved = save_locked(); !saved) {
    kovra::tracing::warn(kTarget, "could not record hydration completion",
                        {{"volume", volume_id.to_string()}, {"error", saved.error().message()}});
  }
}

AgentResult<EnsuredVolume> VolumeManager::serve(const std::shared_ptr<NetworkChunkStore>& store,
                                                const EnsureRequest& request, bool ready, uint64_t flushed_at,
                                                std::shared_ptr<Hydration> hydration,
                                                const std::optional<std::string>& token) {
  const kovra::Uuid& id = request.volume_id;
  // Released after the mutex: the last reference to an old serving's hydration waits for its
  // downloads still running.
  std::optional<Serving> retired, undone;
  note_step("starting its serving");
  std::lock_guard lock(mu_);
  // An earlier serving that has ended but not yet been reaped, or one a concurrent ensure of the
  // same volume put in meanwhile: this call wins.
  if (auto it = serving_.find(id); it != serving_.end()) {
    retired.emplace(std::move(serving_.extract(it).mapped()));
    ServeHandle::shutdown(std::move(retired->handle));
  }
  auto serving = start_serving_with(store, id, request.size_bytes, flushed_at, hydration);
  if (!serving) return std::unexpected(serving.error());
  // Taken before the sweep starts: the answer shows the hydration as ensure set it up.
  std::optional<HydrationStatus> progress;
  if (hydration) progress = hydration->status();
  if (hydration) {
    SweepStop stop{serving->exited, {}};
    std::weak_ptr<Volume> volume = serving->volume;
    std::function<void()> on_complete = [this, id, token = token.value_or(std::string())] { record_hydrated(id, token); };
    auto swept = tasks_.spawn("kovra-stor-sweep", [hydration, volume, stop, on_complete](std::stop_token token) mutable {
      stop.token = token;
      run_sweep(std::move(hydration), std::move(volume), std::move(stop), std::move(on_complete));
    });
    if (!swept) {
      ServeHandle::shutdown(std::move(serving->handle));
      // Its tasks are stopped: the stop, not the machine, refuses the thread.
      if (stopping_.load()) return std::unexpected(stopping_error(id));
      return std::unexpected(AgentError::io(fmt::format("hydration thread: {}", swept.error().message())));
    }
  }
  RepairTarget repair{{id, request.size_bytes, request.generation, request.chunks}, serving->volume, store,
                      serving->exited};
  auto spawned = repair_loops_.add(std::move(repair));
  if (!spawned) {
    // Only while the manager is shutting down (or out of threads): nothing is served.
    ServeHandle::shutdown(std::move(serving->handle));
    if (stopping_.load()) return std::unexpected(stopping_error(id));
    return std::unexpected(AgentError::io(fmt::format("repair thread: {}", spawned.error().message())));
  }
  if (!registry_.find(id)) {
    registry_.volumes.push_back(VolumeRecord::fresh(id, request.size_bytes));
    if (auto saved = save_locked(); !saved) {
      // A failed ensure leaves nothing behind: neither the record nor the serving (whose repair
      // loop and sweep end with it).
      registry_.remove(id);
      undone.emplace(std::move(*serving));
      undone->handle.stop_and_join();
      return std::unexpected(saved.error());
    }
  }
  serving->where = fmt::format("storage nodes {}", storage_nodes(request));
  if (request.clone_source && hydration) serving->where += ", repository " + repository_of(request.clone_source->scope);
  serving_.emplace(id, std::move(*serving));
  return EnsuredVolume{socket_path(id), std::move(progress), ready};
}

}  // namespace kovra::stor_agent
