// The fault campaign: three storage nodes, a writer process holding several volumes, and one
// randomly chosen fault per cycle while the writer keeps writing and flushing. After every cycle
// the volumes are levelled again and every block the writer ever touched is read back, through
// the volume and from each node alone, and checked against the writer's model (model.h); no
// storage node or writer process may be left over and no process may gain descriptors. A flipped
// byte is found by reading its block through the volume and repaired by rebuilding the volume's
// replica set, before the checks: the flipped node alone must then serve the block whole.
//
// The cycle plans come from a generator seeded by `seed` alone, so a run with the same seed
// replays the same faults with the same targets and timings (what the writes meet in between
// depends on timing).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plan.h"

namespace kovra::testing::soak {

struct CampaignOptions {
  uint64_t cycles = 30;
  uint64_t seed = 0;
  std::string noded;      // the storage node daemon
  std::string self;       // this program (started again as the writer)
  bool keep_run_dir = false;
  std::vector<Fault> faults;  // the kinds drawn from (empty: all)
  // Every cycle attaches the volumes again at a higher generation (as when the volume moves),
  // which fences whatever the previous attachment still has queued on a node.
  bool new_generation = false;
};

// Runs the campaign, printing every cycle and a summary; 0 when nothing was lost and every
// check held, 1 otherwise, 130 when SIGINT, SIGTERM or SIGHUP ended it early (after the cycle
// under way, which is checked like any other). Every way out stops the storage nodes and the
// writer and unmounts their file systems.
int run_campaign(const CampaignOptions& options);

}  // namespace kovra::testing::soak
