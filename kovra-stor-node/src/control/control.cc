/*
 * Answers capacity and backup calls and takes the claims that keep checkpoint work off chunks in
 * use. A claim passes two gates in a fixed order: the in-restore set, under its own mutex, then
 * the registry's exclusive claim when there is a registry. The reclaim of surplus chunks goes
 * through the same two gates, so the two exclude each other.
 */
#include "kovra/stor_node/control/control.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

#include <fmt/format.h>

#include "kovra/stor_node/backup/backup.h"

namespace kovra::stor_node {

using kovra::ChunkId;

// Clearing ids_ at the end makes a second call do nothing. The mutex is held for one erase at a
// time and never across the registry call.
void ChunkClaim::release() {
  for (const ChunkId& id : ids_) {
    {
      std::lock_guard lock(in_restore_->mu);
      in_restore_->ids.erase(id);
    }
    if (registry_) registry_->release_exclusive(id);
  }
  ids_.clear();
}

// A chunk counts as present only when its "super" is a regular file, so a directory holding
// nothing but markers is absent. A failed stat also reads as absent, whatever the cause.
bool chunk_exists_on_disk(const std::filesystem::path& store_dir, const ChunkId& id) {
  auto super = store_dir / id.to_string() / "super";
  struct stat st {};
  return ::stat(super.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::shared_ptr<StorNodeControl> StorNodeControl::with_registry(std::filesystem::path store_dir, std::string data_addr,
                                                                std::string repair_addr,
                                                                std::shared_ptr<ChunkRegistry> registry) {
  auto control = std::shared_ptr<StorNodeControl>(
      new StorNodeControl(std::move(store_dir), std::move(data_addr), std::move(repair_addr), std::move(registry)));
  return control;
}

std::optional<kovra::stor_wire::SocketAddr> StorNodeControl::repair_source() const {
  auto addr = kovra::stor_wire::SocketAddr::parse(repair_addr_);
  if (!addr || addr->is_unspecified()) return std::nullopt;
  return addr;
}

// Call this before load_saved_state(), which loads drops_ and gives it its peers: the object made
// here is handed nothing from the one it replaces.
void StorNodeControl::set_repair_limits(RepairLimits limits, CheckpointDrops::Retry retry) {
  repair_limits_ = limits;
  drops_ = std::make_shared<CheckpointDrops>(store_dir_, repair_source(), limits, retry, registry_);
}

grpc::Status StorNodeControl::info(grpc::ServerContext&, const kovra::storage::InfoRequest&,
                                   kovra::storage::StorNodeInfo& resp) {
  uint64_t capacity = 0, free = 0;
  struct statvfs vfs {};
  const std::string& path = store_dir_.native();
  // c_str() would end at an embedded NUL and measure some other path. On failure both sizes stay 0
  // and the call still returns OK.
  if (path.find('\0') == std::string::npos && ::statvfs(path.c_str(), &vfs) == 0) {
    // Widened before multiplying, then cut down to whole MiB: 1,000,000 blocks of 4096 bytes give
    // 3906.
    capacity = (static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize) >> 20;
    // f_bavail leaves out the blocks reserved for privileged users, so free can be less than
    // f_bfree would show.
    free = (static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize) >> 20;
  }
  resp.set_data_addr(data_addr_);
  resp.set_repair_addr(repair_addr_);
  resp.set_capacity_mib(capacity);
  resp.set_free_mib(free);
  return grpc::Status::OK;
}

grpc::Status StorNodeControl::backup_volume(grpc::ServerContext& ctx, const kovra::storage::BackupVolumeRequest& req,
                                            kovra::storage::BackupVolumeResponse& resp) {
  // Qualified because the method's own name hides the free function. The callbacks borrow this and
  // ctx, so they must not outlive the call.
  auto done = kovra::stor_node::backup_volume(
      store_dir_, open_store_, req,
      BackupContext{.elsewhere = [this](const ChunkId& id) { return written_elsewhere(id); },
                    .registry = registry_.get(),
                    .cancelled = [&ctx] { return ctx.IsCancelled(); }});
  if (!done) return done.error();
  resp = std::move(*done);
  return grpc::Status::OK;
}

std::expected<ChunkClaim, grpc::Status> StorNodeControl::claim_quiescent(const std::vector<ChunkId>& ids,
                                                                         ClaimKind kind) {
  ChunkClaim claim(in_restore_, registry_);
  for (const ChunkId& id : ids) {
    // A repeated id would fail its own insert below and refuse the whole call; [A, B, A] claims A
    // and B once each.
    if (std::ranges::find(claim.ids_, id) != claim.ids_.end()) continue;
    bool inserted;
    {
      std::lock_guard lock(in_restore_->mu);
      inserted = in_restore_->ids.insert(id).second;
    }
    if (!inserted) {
      return std::unexpected(grpc::Status(
          grpc::StatusCode::FAILED_PRECONDITION,
          fmt::format("chunk {} is being cold-restored (ADR-0020 hydrate) or is already held by another checkpoint "
                      "operation on this node — refusing a Downstairs-direct checkpoint operation on a chunk "
                      "something else is rebuilding.",
                      id.to_string())));
    }
    // The id is not in claim.ids_ yet, so release() would not undo its set entry; it is erased by
    // hand here.
    if (registry_ && !registry_->try_claim_exclusive(id, kind)) {
      {
        std::lock_guard lock(in_restore_->mu);
        in_restore_->ids.erase(id);
      }
      return std::unexpected(grpc::Status(
          grpc::StatusCode::FAILED_PRECONDITION,
          fmt::format("chunk {} has a live serving session — refusing a Downstairs-direct checkpoint operation. It "
                      "is safe only on an unserved chunk, where the last durable flush IS the boundary; on a served "
                      "disk a take belongs on the serving path (CheckpointVolume), and a rollback belongs after the "
                      "owner is stopped.",
                      id.to_string())));
    }
    // Added only after both gates, so ids_ lists exactly what release() has to give back.
    claim.ids_.push_back(id);
  }
  return claim;
}

}  // namespace kovra::stor_node
