#include "kovra/stor_agent/control/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "kovra/base/error.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/tracing/tracing.h"

namespace kovra::stor_agent {

namespace {

constexpr std::string_view kTarget = "kovra_stor_agent::manager";
// How long a shutdown lets storage I/O wait, in all, before it ends it.
constexpr std::chrono::milliseconds kShutdownWait{5000};

}  // namespace

AgentResult<std::shared_ptr<VolumeManager>> VolumeManager::open(std::filesystem::path registry_path,
                                                                std::filesystem::path sock_dir) {
  std::error_code ec;
  std::filesystem::create_directories(sock_dir, ec);
  if (ec) return std::unexpected(AgentError::io(fmt::format("{}: {}", sock_dir.string(), ec.message())));
  int rc;
  while ((rc = ::chmod(sock_dir.c_str(), 0700)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return std::unexpected(AgentError::io(fmt::format("{}: {}", sock_dir.string(), kovra::errno_text(errno))));
  auto registry = Registry::load(registry_path);
  if (!registry) return std::unexpected(AgentError::io(registry.error().message));
  std::shared_ptr<VolumeManager> manager(
      new VolumeManager(std::move(registry_path), std::move(sock_dir), std::move(*registry)));
  auto [tx, rx] = kovra::sync::mpsc::channel<kovra::Uuid>(std::numeric_limits<size_t>::max());
  manager->reaper_tx_ = std::move(tx);
  VolumeManager* self = manager.get();
  manager->on_task_failure_.emplace(manager->tasks_.stop_token(), std::function<void()>([self] {
    if (self->stopping_.load()) return;
    // The task group has written which task failed and why.
    std::fputs("Error: a background task of the volume manager failed; stopping\n", stderr);
    std::_Exit(1);
  }));
  auto spawned = manager->tasks_.spawn("kovra-stor-reaper", [self, rx = std::move(rx)](std::stop_token stop) mutable {
    self->reaper_loop(stop, std::move(rx));
  });
  if (!spawned) return std::unexpected(AgentError::io(fmt::format("reaper thread: {}", spawned.error().message())));
  return manager;
}

VolumeManager::VolumeManager(std::filesystem::path registry_path, std::filesystem::path sock_dir, Registry registry)
    : registry_path_(std::move(registry_path)),
      sock_dir_(std::move(sock_dir)),
      registry_(std::move(registry)),
      flush_reservations_(registry_path_.parent_path() / "flush-numbers") {}

VolumeManager::~VolumeManager() { shutdown(); }

std::filesystem::path VolumeManager::socket_path(const kovra::Uuid& volume_id) const {
  return sock_dir_ / (volume_id.to_simple() + ".sock");
}

Registry VolumeManager::registry_snapshot() {
  std::lock_guard lock(mu_);
  return registry_;
}

AgentResult<void> VolumeManager::save_locked() {
  if (auto saved = registry_.save(registry_path_); !saved) return std::unexpected(AgentError::io(saved.error().message));
  return {};
}

AgentResult<std::shared_ptr<ReservedFlushNumbers>> VolumeManager::flush_numbers(const kovra::Uuid& volume_id) {
  auto numbers = flush_reservations_.of(volume_id);
  // The file and the cause, under the one category of the refusal.
  if (!numbers) return std::unexpected(AgentError::failed_precondition(detail_of(numbers.error())));
  return std::move(*numbers);
}

// ---- serving ------------------------------------------------------------------------------------

AgentResult<VolumeManager::Serving> VolumeManager::start_serving_with(const std::shared_ptr<NetworkChunkStore>& store,
                                                                     const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                                     uint64_t flushed_at,
                                                                     std::shared_ptr<Hydration> hydration) {
  auto volume = Volume::open(volume_id, size_bytes, store);
  if (!volume) return std::unexpected(AgentError::engine(volume.error()));
  auto numbers = flush_numbers(volume_id);
  if (!numbers) return std::unexpected(numbers.error());
  (*volume)->set_flush_numbers(std::move(*numbers));
  if (auto kept = keep_cache_record(volume_id, **volume); !kept) return std::unexpected(kept.error());
  // Above every flush the replicas held at activation, above a copy's barrier since, above the
  // clock (so above every number an agent that served the volume before may have sent to a
  // replica this activation did not reach) and, through the reservation, above every number this
  // agent may have sent before: a flush number used twice for different contents would make
  // replicas that missed one of them look divergent at the next activation (flush_numbers.h).
  (*volume)->seed_flush_state(std::max({store->flush_seed(), flushed_at, flush_number_floor()}), store->generation());
  if (hydration) (*volume)->set_source_fill(hydration);
  auto dev = std::make_shared<BlockDev>(*volume);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  // Runs on the serve thread when its loop has ended, possibly after this manager is gone: it
  // owns what it touches (the flag and a sender of the reaper channel).
  auto on_exit = [exited, tx = reaper_tx_, volume_id] {
    exited->store(true);
    tx.send(volume_id);
  };
  auto handle = serve_volume(std::move(dev), socket_path(volume_id), true, std::move(on_exit));
  if (!handle) return std::unexpected(AgentError::io(handle.error().message()));
  return Serving{std::move(*handle), std::move(exited), std::move(*volume), std::move(hydration)};
}

AgentResult<void> VolumeManager::keep_cache_record(const kovra::Uuid& volume_id, Volume& volume) {
  const auto path = CacheRecord::path_beside(socket_path(volume_id));
  auto record = CacheRecord::open(path);
  if (!record && record.error().io_error() == std::errc::invalid_argument) {
    // Something that is no record of ours stands in its place (a directory, a link, another user's
    // file): it goes, and the record is made anew, so that later servings have one to trust.
    kovra::tracing::warn(kTarget, "stor-agent: removing what stands at the volume's cache record path; it is no record",
                         {{"volume", volume_id.to_string()}, {"record", path.string()},
                          {"why", record.error().message()}});
    if (auto removed = CacheRecord::remove(path); !removed) {
      return std::unexpected(AgentError::io(fmt::format(
          "the volume's cache record path holds something that is no record and cannot be removed ({}): remove it",
          removed.error().message())));
    }
    record = CacheRecord::open(path);
  }
  if (record && *record) {
    switch ((*record)->previous()) {
      case CacheRecord::Previous::SaidLost:
        kovra::tracing::info(kTarget,
                             "stor-agent: the volume's previous serving may have lost completed writes; a guest that "
                             "resumes its rings reads back what it wrote, but every flush fails until the guest has "
                             "started over (power the VM off and on, or reboot it under a hypervisor that connects "
                             "its devices anew)",
                             {{"volume", volume_id.to_string()}});
        break;
      case CacheRecord::Previous::Unreadable:
        kovra::tracing::warn(kTarget,
                             "stor-agent: the volume's cache record was not a whole record; a guest that resumes its "
                             "rings has every flush fail until it has started over (power the VM off and on)",
                             {{"volume", volume_id.to_string()}, {"record", path.string()}});
        break;
      case CacheRecord::Previous::None:
      case CacheRecord::Previous::Kept:
        break;
    }
    volume.keep_cache_in(std::move(*record));
    return {};
  }
  // Without the record this serving's guest cache state lives in memory only: no older record may
  // speak for it after this process, and a resuming guest's cache counts as lost.
  kovra::tracing::warn(kTarget, "stor-agent: serving without the volume's cache record; a guest that resumes its rings "
                                "after this serving has every flush fail until it has started over (power the VM off "
                                "and on)",
                       {{"volume", volume_id.to_string()},
                        {"record", path.string()},
                        {"why", record ? std::string("an earlier serving of the volume still holds it")
                                       : record.error().message()}});
  if (auto removed = CacheRecord::remove(path); !removed) {
    return std::unexpected(AgentError::io(
        fmt::format("the volume's cache record can neither be kept nor removed: {}", removed.error().message())));
  }
  volume.mark_cache_lost();
  return {};
}

void VolumeManager::reaper_loop(std::stop_token stop, kovra::sync::mpsc::Receiver<kovra::Uuid> rx) {
  while (auto id = rx.recv(stop)) {
    std::optional<Serving> gone;
    {
      std::lock_guard lock(mu_);
      auto it = serving_.find(*id);
      // An entry whose flag is clear belongs to a newer serving of the same volume.
      if (it != serving_.end() && it->second.exited->load()) {
        gone.emplace(std::move(serving_.extract(it).mapped()));
      }
    }
    if (!gone) continue;
    kovra::tracing::info(kTarget, "stor-agent: guest disconnected — tore down volume serving + reactor",
                        {{"volume", id->to_string()}});
    // The thread has ended or is about to: this returns at once and removes nothing newer.
    gone->handle.stop_and_join();
  }
}

std::vector<ReportEntry> VolumeManager::report_served() {
  std::lock_guard lock(mu_);
  std::vector<ReportEntry> out;
  out.reserve(serving_.size());
  for (const auto& [id, s] : serving_) {
    out.push_back({id, socket_path(id), s.volume->store()->replica_health(), hydrating_status(s.hydration),
                   s.volume->guest_cannot_flush()});
  }
  return out;
}

AgentResult<void> VolumeManager::remove_volume(const kovra::Uuid& volume_id) {
  std::optional<Serving> gone;
  {
    std::lock_guard lock(mu_);
    registry_.remove(volume_id);
    // Saved even when nothing was removed. On failure the records stay removed in memory and
    // the volume stays served.
    if (auto saved = save_locked(); !saved) return saved;
    if (auto it = serving_.find(volume_id); it != serving_.end()) gone.emplace(std::move(serving_.extract(it).mapped()));
  }
  if (gone) ServeHandle::shutdown(std::move(gone->handle));
  // What a front end had in flight on it goes with the volume.
  if (auto removed = remove_inflight_record(socket_path(volume_id)); !removed)
    kovra::tracing::warn(kTarget, "stor-agent: the removed volume's in-flight record stays behind",
                         {{"volume", volume_id.to_string()}, {"error", removed.error().message()}});
  if (auto removed = CacheRecord::remove(CacheRecord::path_beside(socket_path(volume_id))); !removed)
    kovra::tracing::warn(kTarget, "stor-agent: the removed volume's cache record stays behind",
                         {{"volume", volume_id.to_string()}, {"error", removed.error().message()}});
  return {};
}

AgentResult<uint64_t> VolumeManager::checkpoint_volume(const kovra::Uuid& volume_id, const kovra::Uuid& checkpoint_id) {
  std::shared_ptr<Volume> volume;
  {
    std::lock_guard lock(mu_);
    auto it = serving_.find(volume_id);
    if (it == serving_.end()) return std::unexpected(AgentError::not_found("served volume " + volume_id.to_string()));
    volume = it->second.volume;
  }
  auto flush_number = volume->checkpoint(checkpoint_id);
  if (!flush_number && volume->holds_writes_since_loss()) {
    // Not an engine fault: a precondition that clears once the guest has started over.
    return std::unexpected(AgentError::failed_precondition(
        "the guest's volatile cache counts as lost (an earlier serving of the volume ended with completed writes "
        "unflushed), and nothing it wrote since may be made durable: the checkpoint can be taken once the guest has "
        "started over (power the VM off and on, or reboot it under a hypervisor that connects its devices anew)"));
  }
  if (!flush_number) return std::unexpected(AgentError::engine(flush_number.error()));
  return *flush_number;
}

void VolumeManager::begin_shutdown(std::chrono::steady_clock::time_point deadline) {
  std::call_once(begun_, [this, deadline] {
    deadline_ = deadline;
    stopping_.store(true);
    tasks_.request_stop();
    {
      std::lock_guard lock(mu_);
      stopping_servings_.swap(serving_);
    }
    kovra::tracing::info(kTarget, "stor-agent: stopping every served volume",
                         {{"volumes", static_cast<uint64_t>(stopping_servings_.size())}});
    // Every serving at once: its queue takes no further chain, its requests in flight end, its
    // front end is let go, and its thread runs the teardown flush and ends.
    for (auto& [id, s] : stopping_servings_) s.handle.request_stop();
    watchdog_ = std::jthread([this, deadline](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, deadline, [] { return false; });
      if (stop.stop_requested()) return;
      kovra::tracing::warn(kTarget, "stor-agent: storage I/O still waits at the shutdown deadline; ending it");
      // Calls still under way fail from here on because of the stop, not of their peers.
      io_ended_.store(true);
      calls_stop_.request_stop();
      rings_.request_stop();
    });
  });
}

void VolumeManager::shutdown() {
  std::call_once(shut_down_, [this] {
    begin_shutdown(std::chrono::steady_clock::now() + kShutdownWait);
    const auto deadline = deadline_;  // the one the stop began with
    // The servings begin_shutdown took, and those that calls under way at the stop started since:
    // all of them are stopped together.
    std::vector<std::pair<kovra::Uuid, Serving>> stopping;
    {
      std::lock_guard lock(mu_);
      for (auto* from : {&stopping_servings_, &serving_}) {
        while (!from->empty()) {
          auto node = from->extract(from->begin());
          stopping.emplace_back(node.key(), std::move(node.mapped()));
        }
      }
    }
    std::vector<ServeHandle*> handles;
    for (auto& [id, s] : stopping) handles.push_back(&s.handle);
    // Where the time goes: the servings not yet ended, named every second.
    const auto waiting = [&](const std::vector<size_t>& running) {
      for (size_t i : running) {
        kovra::tracing::info(kTarget, "stor-agent: the stop waits for a volume's serving to end",
                             {{"volume", stopping[i].first.to_string()},
                              {"socket", handles[i]->socket_path().string()},
                              {"on", stopping[i].second.where}});
      }
    };
    const auto ended = ServeHandle::stop_all(handles, std::max(deadline, std::chrono::steady_clock::now()), waiting);
    // And every volume flushed once more, together (a volume without a front end had no teardown
    // flush). A volume whose serving did not end in time has its storage I/O ended: nothing to
    // flush it with.
    {
      kovra::sync::TaskGroup flushes;
      for (size_t i = 0; i < stopping.size(); ++i) {
        if (!ended[i]) continue;
        auto flush = [id = stopping[i].first, volume = stopping[i].second.volume] {
          // Nothing the guest wrote is committed while its cache counts as lost (volume.h).
          if (auto flushed = volume->flush(); !flushed && !volume->cache_lost()) {
            kovra::tracing::warn(kTarget, "stor-agent: shutdown flush failed; writes since the last guest FLUSH may be lost",
                                 {{"volume", id.to_string()}, {"error", flushed.error().message()}});
          }
        };
        if (!flushes.spawn("kovra-stor-flush", [flush](std::stop_token) { flush(); })) flush();
      }
      flushes.stop_and_join();
    }
    stopping.clear();
    tasks_.stop_and_join();
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
  });
}

// ---- materialization record ---------------------------------------------------------------------

AgentResult<void> VolumeManager::record_materialization(const kovra::Uuid& volume_id, uint64_t size_bytes,
                                                        const std::string& token, CopyState state, bool background) {
  std::lock_guard lock(mu_);
  VolumeRecord* record = registry_.find(volume_id);
  if (!record) {
    registry_.volumes.push_back(VolumeRecord::fresh(volume_id, size_bytes));
    record = &registry_.volumes.back();
  } else if (record->hydrated_from == token) {
    // For the same source the state only moves forward.
    CopyState effective = *record->effective_copy_state();
    CopyState next = std::max(effective, state);
    if (next == effective && record->background == background) return {};
    state = next;
  }
  record->hydrated_from = token;
  record->copy_state = state;
  record->hydrated = state == CopyState::Complete;
  record->background = background;
  return save_locked();
}

AgentResult<void> VolumeManager::clear_materialization(const kovra::Uuid& volume_id) {
  std::lock_guard lock(mu_);
  VolumeRecord* record = registry_.find(volume_id);
  if (!record || (!record->hydrated_from && !record->hydrated)) return {};
  record->hydrated_from.reset();
  record->copy_state.reset();
  record->hydrated = false;
  return save_locked();
}

}  // namespace kovra::stor_agent
