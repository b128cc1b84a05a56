/*
 * Answers the storage agent's RPCs: a handler registers itself as a running call, checks and
 * converts the request, hands the work to manager_ and turns the result or error into a reply.
 * Parsing is finished before the manager is asked to change anything, so a malformed request has
 * no effect. The running calls sit in calls_ under calls_mu_, where a Call object adds and removes
 * its own entry, and wait_calls_ended() blocks on that table until it is empty or a deadline
 * passes.
 */
#include "kovra/stor_agent/control/service.h"

#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/stor_wire/socket_addr.h"

namespace kovra::stor_agent {

namespace {

using kovra::storage::HydrationProgress;

grpc::Status invalid(std::string text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text)); }

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Without a status the hydration message stays unset, which a client can tell from progress of
// zero; mutable_hydration() is what marks it present.
void fill_progress(const std::optional<HydrationStatus>& status, kovra::storage::VolumeHandle& out) {
  if (!status) return;
  HydrationProgress* p = out.mutable_hydration();
  p->set_hydrating(status->hydrating);
  p->set_hydrated_chunks(status->hydrated_chunks);
  p->set_total_chunks(status->total_chunks);
  p->set_error(status->error);
}

std::expected<CloneFrom, grpc::Status> parse_clone_source(const kovra::storage::CloneSource& src) {
  if (!src.has_repository()) {
    return std::unexpected(invalid("clone_source carries no repository reference — there is nothing to materialize from"));
  }
  const auto& repo = src.repository();
  if (blank(repo.endpoint()) || blank(repo.bucket())) {
    return std::unexpected(invalid("repository ref needs an endpoint and a bucket"));
  }
  if (blank(repo.scope())) return std::unexpected(invalid("repository ref needs a scope"));
  // Absent and blank differ here: absent falls back to the template manifest, so a blank key is
  // refused rather than taken for absence.
  if (src.has_manifest_key() && blank(src.manifest_key())) {
    return std::unexpected(
        invalid("manifest_key is present but empty — omit it to mean the scope's template manifest"));
  }
  CloneFrom clone;
  // Passed on as received, untrimmed; the scope moves out of the target into the prefix.
  clone.scope.target = {repo.endpoint(), repo.region(), repo.bucket(), "", repo.access_key(), repo.secret_key()};
  // The prefix ends in a slash either way: `a/b` and `a/b/` both become `a/b/`.
  clone.scope.prefix = repo.scope().ends_with('/') ? repo.scope() : repo.scope() + "/";
  if (src.has_manifest_key()) clone.scope.manifest_key = src.manifest_key();
  clone.scope.background = src.background();
  return clone;
}

}  // namespace

grpc::Status to_status(const AgentError& error) {
  return grpc::Status(static_cast<grpc::StatusCode>(error.status_code()), error.message());
}

std::expected<kovra::Uuid, grpc::Status> parse_id(std::string_view field, const std::string& text) {
  auto id = kovra::Uuid::parse(text);
  if (!id) return std::unexpected(invalid(fmt::format("{}: {}", field, id.error().message())));
  return *id;
}

// Stops at the first fault with INVALID_ARGUMENT. Chunks and their replicas keep the order of the
// request; size and generation are passed on without a check here.
std::expected<EnsureRequest, grpc::Status> parse_ensure_request(const kovra::storage::EnsureVolumeRequest& req) {
  EnsureRequest out;
  auto id = parse_id("volume_id", req.volume_id());
  if (!id) return std::unexpected(id.error());
  out.volume_id = *id;
  out.size_bytes = req.size_bytes();
  out.generation = req.generation();
  for (const auto& chunk : req.chunks()) {
    ChunkReplicas replicas;
    replicas.epoch = chunk.epoch();
    for (const auto& text : chunk.replicas()) {
      auto addr = kovra::stor_wire::SocketAddr::parse(text);
      if (!addr) return std::unexpected(invalid(fmt::format("replica addr '{}': invalid socket address syntax", text)));
      // Port 0 parses as part of an address but cannot be connected to, so it is refused here
      // instead of failing on first use.
      if (addr->port == 0) {
        return std::unexpected(invalid(fmt::format("replica addr '{}': port 0 names no listener of a storage node", text)));
      }
      replicas.replicas.push_back(*addr);
    }
    out.chunks.push_back(std::move(replicas));
  }
  if (req.has_clone_source()) {
    auto clone = parse_clone_source(req.clone_source());
    if (!clone) return std::unexpected(clone.error());
    out.clone_source = std::move(*clone);
  }
  return out;
}

// Marks a call as running for as long as the object lives, whichever way the handler returns. The
// id, not the text, is the key, so two calls with the same description stay apart.
StorAgentServiceImpl::Call::Call(StorAgentServiceImpl& service, std::string what) : service_(service) {
  std::lock_guard lock(service_.calls_mu_);
  id_ = service_.next_call_++;
  service_.calls_.emplace(id_, std::move(what));
}

StorAgentServiceImpl::Call::~Call() {
  {
    std::lock_guard lock(service_.calls_mu_);
    service_.calls_.erase(id_);
  }
  service_.calls_cv_.notify_all();
}

std::vector<std::string> StorAgentServiceImpl::calls_in_progress() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(calls_mu_);
    for (const auto& [id, what] : calls_) {
      // Must match the text ensure_volume() registers; otherwise such a call could be listed
      // twice, here and through the manager.
      if (what != "EnsureVolume") out.push_back(what);
    }
  }
  // An EnsureVolume is named with the step it is at.
  for (auto& step : manager_->ensures_in_progress()) out.push_back("EnsureVolume of " + step);
  return out;
}

StorAgentServiceImpl::Drained StorAgentServiceImpl::wait_calls_ended(
    std::chrono::steady_clock::time_point deadline, const std::function<void(const std::vector<std::string>&)>& waiting) {
  // The result tells whether the calls ended and whether there was a call at all, at the start or
  // during the wait. New calls are not held off here: one that begins meanwhile can prolong the
  // wait.
  auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  uint64_t first_call;
  bool busy;
  {
    std::lock_guard lock(calls_mu_);
    first_call = next_call_;
    busy = !calls_.empty();
  }
  for (;;) {
    {
      std::unique_lock lock(calls_mu_);
      const bool ended = calls_cv_.wait_until(lock, std::min(deadline, next_report), [&] { return calls_.empty(); });
      // A call that came and went between two looks leaves calls_ empty, but next_call_ has moved:
      // 7 at the start and 8 now means one such call.
      busy = busy || next_call_ != first_call || !calls_.empty();
      if (ended) return {true, busy};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {false, true};
    if (std::chrono::steady_clock::now() >= next_report) {
      // Runs with calls_mu_ released, since calls_in_progress() takes it itself.
      if (waiting) waiting(calls_in_progress());
      // Counts on from the planned time, not from now, so the reports keep a one-second beat.
      next_report += std::chrono::seconds(1);
    }
  }
}

// Two equal readings mean that no call began between them; a single reading says nothing about
// calls still running.
uint64_t StorAgentServiceImpl::calls_begun() {
  std::lock_guard lock(calls_mu_);
  return next_call_;
}

namespace {

// The answer to a call that comes once the stop has begun.
grpc::Status stopping_status() {
  return to_status(AgentError::unavailable("the storage agent is stopping; ask again once it has started again"));
}

}  // namespace

grpc::Status StorAgentServiceImpl::ensure_volume(grpc::ServerContext&, const kovra::storage::EnsureVolumeRequest& req,
                                                 kovra::storage::VolumeHandle& resp) {
  Call call(*this, "EnsureVolume");
  auto request = parse_ensure_request(req);
  if (!request) return request.error();
  // The parsed request is given away here, so the reply below takes the id from req, in the
  // caller's own spelling.
  auto ensured = manager_->ensure_volume(std::move(*request));
  if (!ensured) return to_status(ensured.error());
  resp.set_volume_id(req.volume_id());
  resp.set_path("vhost-user:" + ensured->socket_path.string());
  resp.set_ready(ensured->ready);
  resp.set_reachable_replicas(1);
  resp.set_expected_replicas(1);
  resp.set_needs_repair(0);
  resp.set_has_write_quorum(true);
  fill_progress(ensured->hydration, resp);
  return grpc::Status::OK;
}

grpc::Status StorAgentServiceImpl::remove_volume(grpc::ServerContext&, const kovra::storage::RemoveVolumeRequest& req,
                                                 kovra::storage::RemoveVolumeResponse&) {
  // Registered before stopping() is asked: a call that still gets past that check is already in
  // calls_, so a wait begun after the stop sees it. The id is not parsed yet, hence the cut to 64
  // characters.
  Call call(*this, fmt::format("RemoveVolume of volume {}", kovra::text::first_chars(req.volume_id(), 64)));
  if (manager_->stopping()) return stopping_status();
  auto id = parse_id("volume_id", req.volume_id());
  if (!id) return id.error();
  if (auto removed = manager_->remove_volume(*id); !removed) return to_status(removed.error());
  return grpc::Status::OK;
}

grpc::Status StorAgentServiceImpl::report_volumes(grpc::ServerContext&, const kovra::storage::ReportVolumesRequest&,
                                                  kovra::storage::ReportVolumesResponse& resp) {
  Call call(*this, "ReportVolumes");
  if (manager_->stopping()) return stopping_status();
  for (const auto& entry : manager_->report_served()) {
    auto* h = resp.add_volumes();
    h->set_volume_id(entry.volume_id.to_string());
    h->set_path("vhost-user:" + entry.socket_path.string());
    h->set_ready(true);
    // An entry without health figures is reported as one replica of one, with nothing to repair
    // and a write quorum.
    kovra::stor::ReplicaHealth health = entry.health.value_or(kovra::stor::ReplicaHealth{1, 1, 0, true});
    h->set_reachable_replicas(health.reachable_replicas);
    h->set_expected_replicas(health.expected_replicas);
    h->set_needs_repair(health.needs_repair);
    h->set_has_write_quorum(health.has_write_quorum);
    fill_progress(entry.hydration, *h);
    if (entry.guest_cache_lost) {
      h->set_guest_cache_lost(
          "the guest's volatile cache was lost with an earlier serving of the volume: its reads and writes go on, "
          "but every flush fails and nothing it writes is made durable until it has started over (power the VM off "
          "and on, or reboot it under a hypervisor that connects its devices anew)");
    }
  }
  return grpc::Status::OK;
}

grpc::Status StorAgentServiceImpl::checkpoint_volume(grpc::ServerContext&,
                                                     const kovra::storage::CheckpointVolumeRequest& req,
                                                     kovra::storage::CheckpointVolumeResponse& resp) {
  Call call(*this, fmt::format("CheckpointVolume of volume {}", kovra::text::first_chars(req.volume_id(), 64)));
  if (manager_->stopping()) return stopping_status();
  auto id = parse_id("volume_id", req.volume_id());
  if (!id) return id.error();
  // Both ids are parsed before the checkpoint is asked for, so a bad checkpoint_id leaves the
  // volume alone.
  auto checkpoint = parse_id("checkpoint_id", req.checkpoint_id());
  if (!checkpoint) return checkpoint.error();
  auto flush_number = manager_->checkpoint_volume(*id, *checkpoint);
  if (!flush_number) return to_status(flush_number.error());
  resp.set_flush_number(*flush_number);
  return grpc::Status::OK;
}

}  // namespace kovra::stor_agent
