// The pod step of the pass.
//
// Placeholder: pods are not levelled yet and the pod list stays empty.
#include "kovra/node_agent/reconcile/steps.h"

namespace kovra::node_agent {

void level_pods(Pass&) {}

}  // namespace kovra::node_agent
