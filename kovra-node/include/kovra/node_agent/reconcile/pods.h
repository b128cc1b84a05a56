// Pods: the conversions between the control plane's pod records and the VM manager's
// (`to_vmm_container`, `pod_observed`, ...), and `ensure_pod`, which levels one desired
// pod onto the VM manager: read it, serve its data volumes, then create and start,
// start, stop or re-sync it so that it runs exactly when the slice says so.
//
// A pod is created or started only once every data volume it names is served and ready
// and every vNIC it names is attached; while an in-place rollback request stands on one
// of its volumes nothing is served for it and it is not started. A running pod is
// stopped only because the slice no longer wants it running.
//
// The conversions are pure and cannot fail. Threading: the pass's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "kovra/node.pb.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/pass.h"
#include "kovra/vmm.pb.h"

namespace kovra::node_agent {

kovra::ContainerSpec to_vmm_container(const kovra::node::ContainerSpec& spec);
google::protobuf::RepeatedPtrField<kovra::ContainerSpec> to_vmm_containers(
    const google::protobuf::RepeatedPtrField<kovra::node::ContainerSpec>& specs);

// The VM manager's pod as the control plane is told of it (pod states 3 -> 3, 5 -> 4,
// 6 -> 5, any other -> 1).
kovra::node::PodObserved pod_observed(const kovra::Pod& pod);
// Container states 3 -> 2, 4 -> 3 and 5 -> 4 (both with the exit code), other -> 1.
kovra::node::ContainerObserved container_observed(const kovra::Container& container);
// Only the id and the state code.
kovra::node::PodObserved coarse_pod(const std::string& id, int32_t state);

// Levels one pod; the pod's observation, or the error of the call that failed.
std::expected<kovra::node::PodObserved, NodeError> ensure_pod(const Pass& pass, const kovra::node::PodSpec& spec);

}  // namespace kovra::node_agent
