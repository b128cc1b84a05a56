// Steps of the pass that act on the host as a whole: the system update step and garbage
// collection of VMs, pods and vNICs.
//
// Placeholder: of VMs and pods nothing is collected yet.
#include "kovra/node_agent/reconcile/nics.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/reconcile/system_step.h"

namespace kovra::node_agent {

void run_system_step(Pass& pass) {
  const auto& slice = pass.in.slice;
  pass.observed.system = system_step(*pass.in.state_dir, slice.has_system() ? &slice.system() : nullptr,
                                     slice.has_system_action() ? &slice.system_action() : nullptr, pass.in.stop);
}
std::expected<void, NodeError> collect_garbage(Pass& pass) {
  // VMs, then pods (placeholders), then vNICs; the first error ends the step.
  return gc_nics(pass);
}

}  // namespace kovra::node_agent
