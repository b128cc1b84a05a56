// Disks of the desired state: from what a volume is filled when it is first served
// (`clone_source_for`), which guest owns a volume (`owner_of`, `narrate_owner`), and the
// one place that asks the storage agent to serve a volume (`serve_disk`).
//
// `serve_disk` refuses, without calling the storage agent, the two cases in which
// serving would hand a guest a blank disk: a volume without placed chunks, and a restore
// point without a repository.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/node.pb.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/events.h"
#include "kovra/node_agent/reconcile/pass.h"
#include "kovra/storage.pb.h"

namespace kovra::node_agent {

using TemplatesById = std::map<std::string, const kovra::node::NodeTemplate*>;

struct CloneChoice {
  enum class Kind { NoSource, Source, Refuse };
  Kind kind = Kind::NoSource;
  kovra::storage::CloneSource source;  // with Source
};

// The control plane's repository reference in the storage daemons' form, credentials
// included (they travel only inside requests to the storage daemons).
void copy_repository(const kovra::node::RepositoryRef& from, kovra::storage::RepositoryRef& to);

// A restore point wins over a template; a restore point without a repository is
// refused (ERROR); a template missing from the slice gives no source (WARN).
CloneChoice clone_source_for(const kovra::node::NodeVolume& volume, const TemplatesById& templates);

struct DiskOwner {
  enum class Kind { OwnedByVm, OwnedByPod, Contested, Unowned };
  Kind kind = Kind::Unowned;
  const kovra::node::VmSpec* vm = nullptr;    // OwnedByVm and Contested
  const kovra::node::PodSpec* pod = nullptr;  // OwnedByPod
};

// The first VM whose disks name the volume and the first pod whose non-scratch volumes
// name it, in slice order.
DiskOwner owner_of(const kovra::node::NodeAssignment& slice, std::string_view volume_id);

// A resource event about a disk on its owner: nothing for a contested or unowned disk;
// deduplicated under `reason` when one is given.
void narrate_owner(EventSink& events, const DiskOwner& owner, std::string_view level, std::string_view reason,
                   std::string message);

// What `serve_disk` did: the storage agent's handle, or nothing when the disk was
// refused here and no request was sent.
using Served = std::optional<kovra::storage::VolumeHandle>;

// Serves one volume with EnsureVolume; a failed call is an Rpc error. The handle is
// returned as answered: a handle that is not ready still counts as served.
std::expected<Served, NodeError> serve_disk(const Pass& pass, const kovra::node::NodeVolume& volume);

}  // namespace kovra::node_agent
