// Garbage collection of the VMs, pods and vNICs the slice no longer names. A listed VM
// or pod is kept only when its id equals a desired id exactly.
#include <set>

#include "kovra/node_agent/reconcile/nics.h"
#include "kovra/node_agent/reconcile/steps.h"

namespace kovra::node_agent {
namespace {

using VmStub = kovra::VmService::Stub;
using PodStub = kovra::PodService::Stub;

template <typename Spec>
std::set<std::string> ids_of(const google::protobuf::RepeatedPtrField<Spec>& specs) {
  std::set<std::string> out;
  for (const auto& s : specs) out.insert(s.id());
  return out;
}

}  // namespace

std::expected<void, NodeError> gc_vms(Pass& pass) {
  // If the slice names no VMs this set is empty, and every VM the manager lists is deleted.
  const std::set<std::string> desired = ids_of(pass.in.slice.vms());
  auto listed = stub_call(pass, *pass.in.daemons.vmm, &VmStub::ListVms, kovra::ListVmsRequest());
  if (!listed) return std::unexpected(NodeError::rpc(listed.error()));
  for (const auto& vm : listed->vms()) {
    if (desired.contains(vm.id())) continue;
    if (vm.state() == kovra::VM_STATE_RUNNING) {
      // The result of the stop is dropped on purpose: a failed stop must not prevent the delete,
      // whose status alone decides.
      kovra::StopVmRequest stop;
      stop.set_id(vm.id());
      stop.set_timeout_seconds(0);
      (void)stub_call(pass, *pass.in.daemons.vmm, &VmStub::StopVm, stop);
    }
    kovra::DeleteVmRequest del;
    del.set_id(vm.id());
    // A failed delete ends the sweep. VMs already deleted stay deleted, and the rest of the list
    // waits for a later pass.
    if (auto deleted = stub_call(pass, *pass.in.daemons.vmm, &VmStub::DeleteVm, del); !deleted) {
      return std::unexpected(NodeError::rpc(deleted.error()));
    }
  }
  return {};
}

std::expected<void, NodeError> gc_pods(Pass& pass) {
  const std::set<std::string> desired = ids_of(pass.in.slice.pods());
  auto listed = stub_call(pass, *pass.in.daemons.pods, &PodStub::ListPods, kovra::ListPodsRequest());
  if (!listed) return std::unexpected(NodeError::rpc(listed.error()));
  for (const auto& pod : listed->pods()) {
    if (desired.contains(pod.id())) continue;
    // Unlike gc_vms, this sends the stop without looking at the state, and again ignores its
    // result. The delete that follows is forced.
    kovra::StopPodRequest stop;
    stop.set_id(pod.id());
    stop.set_timeout_seconds(0);
    (void)stub_call(pass, *pass.in.daemons.pods, &PodStub::StopPod, stop);
    kovra::DeletePodRequest del;
    del.set_id(pod.id());
    del.set_force(true);
    if (auto deleted = stub_call(pass, *pass.in.daemons.pods, &PodStub::DeletePod, del); !deleted) {
      return std::unexpected(NodeError::rpc(deleted.error()));
    }
  }
  return {};
}

std::expected<void, NodeError> collect_garbage(Pass& pass) {
  // VMs, then pods, then vNICs; the first error ends the step.
  if (auto vms = gc_vms(pass); !vms) return vms;
  if (auto pods = gc_pods(pass); !pods) return pods;
  // Reached only once all unwanted VMs and pods are deleted, so vNICs are not collected while a
  // failed delete may have left their user behind.
  return gc_nics(pass);
}

}  // namespace kovra::node_agent
