/*
 * Has the storage daemon serve a volume, and reports events to the workload that uses it.
 * serve_disk asks clone_source_for what the disk is to be filled from, then sends a single
 * ensure_volume request. An empty Served means the disk was refused, while an error means the call
 * itself failed, and callers have to tell the two apart. owner_of and narrate_owner form a pair:
 * the first finds the VM or pod that names a volume, the second addresses an event to it.
 */
#include "kovra/node_agent/reconcile/disks.h"

#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

constexpr std::string_view kTarget = "kovra_node::reconcile";

}  // namespace

// The two RepositoryRef types are separate messages, so the copy goes field by field; a field
// added to both has to be added here as well.
void copy_repository(const kovra::node::RepositoryRef& from, kovra::storage::RepositoryRef& to) {
  to.set_endpoint(from.endpoint());
  to.set_region(from.region());
  to.set_bucket(from.bucket());
  to.set_scope(from.scope());
  to.set_access_key(from.access_key());
  to.set_secret_key(from.secret_key());
}

// A restore point is looked at first and wins over a template. Refuse comes only from a restore
// without a repository; a template that is not in the table leaves the choice at its defaults.
CloneChoice clone_source_for(const kovra::node::NodeVolume& volume, const TemplatesById& templates) {
  CloneChoice choice;
  if (volume.has_restore_from()) {
    const auto& restore = volume.restore_from();
    if (!restore.has_repository()) {
      kovra::tracing::error(kTarget,
                           "restore source carries no repository reference; refusing to serve this disk (a restore "
                           "cannot be materialized without one, and serving it blank would silently discard the data "
                           "the restore was asked to recover)",
                           {{"volume_id", volume.volume_id()},
                            {"backup_id", restore.backup_id()},
                            {"manifest_key", restore.manifest_key()}});
      choice.kind = CloneChoice::Kind::Refuse;
      return choice;
    }
    choice.kind = CloneChoice::Kind::Source;
    // Restores and clones share one source message, so the backup id goes into the template id
    // field and the generation is fixed at 0. The manifest key is set only for a restore.
    choice.source.set_template_id(restore.backup_id());
    choice.source.set_generation(0);
    choice.source.set_size_bytes(restore.logical_size());
    copy_repository(restore.repository(), *choice.source.mutable_repository());
    choice.source.set_manifest_key(restore.manifest_key());
    choice.source.set_background(restore.background());
    return choice;
  }
  if (volume.has_clone_of()) {
    auto it = templates.find(volume.clone_of());
    if (it == templates.end()) {
      kovra::tracing::warn(kTarget, "clone parent template not in slice.templates; serving without a clone source",
                          {{"volume_id", volume.volume_id()}, {"template_id", volume.clone_of()}});
      return choice;
    }
    const kovra::node::NodeTemplate& t = *it->second;
    choice.kind = CloneChoice::Kind::Source;
    choice.source.set_template_id(t.template_id());
    choice.source.set_generation(t.generation());
    choice.source.set_size_bytes(t.size_bytes());
    // Unlike a restore, a template may lack a repository; the field then stays unset.
    if (t.has_repository()) copy_repository(t.repository(), *choice.source.mutable_repository());
    choice.source.set_background(volume.clone_background());
  }
  return choice;
}

// Stops at the first VM and the first pod, in slice order, that name the volume. The pointers in
// the result point into the slice, which must outlive it.
DiskOwner owner_of(const kovra::node::NodeAssignment& slice, std::string_view volume_id) {
  const kovra::node::VmSpec* vm = nullptr;
  for (const auto& spec : slice.vms()) {
    for (const auto& disk : spec.disks()) {
      if (disk.volume_id() == volume_id) {
        vm = &spec;
        break;
      }
    }
    if (vm) break;
  }
  const kovra::node::PodSpec* pod = nullptr;
  for (const auto& spec : slice.pods()) {
    for (const auto& v : spec.volumes()) {
      // An empty_dir entry never makes a pod the owner, whatever volume id it carries.
      if (!v.empty_dir() && v.volume_id() == volume_id) {
        pod = &spec;
        break;
      }
    }
    if (pod) break;
  }
  if (vm && pod) return {DiskOwner::Kind::Contested, vm, nullptr};
  if (vm) return {DiskOwner::Kind::OwnedByVm, vm, nullptr};
  if (pod) return {DiskOwner::Kind::OwnedByPod, nullptr, pod};
  return {};
}

void narrate_owner(EventSink& events, const DiskOwner& owner, std::string_view level, std::string_view reason,
                   std::string message) {
  std::string_view kind, id;
  switch (owner.kind) {
    case DiskOwner::Kind::OwnedByVm:
      kind = "vm";
      id = owner.vm->id();
      break;
    case DiskOwner::Kind::OwnedByPod:
      kind = "pod";
      id = owner.pod->id();
      break;
    case DiskOwner::Kind::Contested:
    case DiskOwner::Kind::Unowned:
      return;
  }
  // An empty reason sends the event each time. With a reason, the sink drops a repeat of the same
  // message, which suits conditions found again on every pass.
  if (reason.empty()) {
    events.resource(kind, level, id, std::move(message));
  } else {
    events.resource_deduped(kind, level, id, reason, std::move(message));
  }
}

std::expected<Served, NodeError> serve_disk(const Pass& pass, const kovra::node::NodeVolume& volume) {
  if (volume.has_restore_from() && volume.has_clone_of()) {
    kovra::tracing::warn(kTarget, "volume carries BOTH restore_from and clone_of; materializing from the restore point",
                        {{"volume_id", volume.volume_id()}});
  }
  CloneChoice clone = clone_source_for(volume, pass.tables.templates_by_id);
  if (clone.kind == CloneChoice::Kind::Refuse) return Served();
  // Tested after the clone choice and regardless of it: even a volume with a usable restore source
  // is refused while it has no placed chunks.
  if (volume.chunks().empty()) {
    kovra::tracing::error(kTarget,
                         "disk has no placed chunk-set; refusing to serve it (an archived disk's bytes live only in "
                         "the repository — serving it would hand the guest a BLANK disk, and a boot off it would "
                         "overwrite the state the archive is holding)",
                         {{"volume_id", volume.volume_id()},
                          {"restore_from", volume.has_restore_from()},
                          {"clone_of", volume.has_clone_of()}});
    return Served();
  }

  kovra::storage::EnsureVolumeRequest req;
  req.set_volume_id(volume.volume_id());
  req.set_size_bytes(volume.size_bytes());
  req.set_generation(volume.generation());
  for (const auto& placement : volume.chunks()) {
    auto* c = req.add_chunks();
    *c->mutable_replicas() = placement.replicas();
    c->set_epoch(placement.epoch());
  }
  // A foreground copy from the repository answers only once the volume is filled: no
  // deadline for it.
  bool copies_first = false;
  if (clone.kind == CloneChoice::Kind::Source) {
    // Read before the move below takes the source away. A source with background false makes
    // copies_first true and turns the deadline off; a volume without a source keeps the deadline.
    copies_first = !clone.source.background();
    *req.mutable_clone_source() = std::move(clone.source);
  }
  auto call = pass.call(!copies_first);
  auto handle = pass.in.daemons.storage.ensure_volume(req, call.get());
  if (!handle) return std::unexpected(NodeError::rpc(handle.error()));
  return Served(std::move(*handle));
}

}  // namespace kovra::node_agent
