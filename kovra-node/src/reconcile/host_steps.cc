// Steps of the pass that act on the host as a whole: the system update step and garbage
// collection of VMs, pods and vNICs.
//
// Placeholders: no system update is handed on, and of VMs and pods nothing is collected.
#include "kovra/node_agent/reconcile/nics.h"
#include "kovra/node_agent/reconcile/steps.h"

namespace kovra::node_agent {

void run_system_step(Pass&) {}
std::expected<void, NodeError> collect_garbage(Pass& pass) {
  // VMs, then pods (placeholders), then vNICs; the first error ends the step.
  return gc_nics(pass);
}

}  // namespace kovra::node_agent
