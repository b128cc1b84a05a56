// The storage node's and storage agent's steps of the pass besides disk serving: the
// own-chunks keep-set, in-place rollbacks, serving health, checkpoints and backups.
//
// Placeholders: none of them calls its daemon yet; the volume, checkpoint, backup and
// rollback lists stay empty.
#include "kovra/node_agent/reconcile/steps.h"

namespace kovra::node_agent {

void push_own_chunks(Pass&) {}
void roll_back_in_place(Pass&) {}
void observe_serving_health(Pass&) {}
void level_checkpoints(Pass&) {}
void run_backups(Pass&) {}

}  // namespace kovra::node_agent
