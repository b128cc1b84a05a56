// The system update step of the pass.
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/node_agent/reconcile/system_step.h"

namespace kovra::node_agent {

void run_system_step(Pass& pass) {
  const auto& slice = pass.in.slice;
  pass.observed.system = system_step(*pass.in.state_dir, slice.has_system() ? &slice.system() : nullptr,
                                     slice.has_system_action() ? &slice.system_action() : nullptr, pass.in.stop);
}

}  // namespace kovra::node_agent
