// The pod step of the pass.
#include "kovra/node_agent/reconcile/pods.h"
#include "kovra/node_agent/reconcile/steps.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {

// Levels the pods one after another in slice order. A pod that fails is left out of the observed
// list for this pass, so that list can be shorter than the slice's.
void level_pods(Pass& pass) {
  for (const auto& spec : pass.in.slice.pods()) {
    auto observed = ensure_pod(pass, spec);
    if (!observed) {
      kovra::tracing::warn("kovra_node::reconcile", "pod reconcile failed; continuing (siblings unaffected)",
                          {{"pod_id", spec.id()}, {"error", observed.error().message()}});
      continue;
    }
    pass.observed.pods.push_back(std::move(*observed));
  }
}

}  // namespace kovra::node_agent
