// The system update step of the reconcile pass: hands the slice's system spec and
// system action to the one-shot system update run (kovra-node --system-update) through
// the files of systemupdate/files.h and the unit "kovra-system-update.service", and
// reports what that run recorded.
//
// The unit is started when the action or the request was written (it changed), when a
// failed staging of the requested version is 600 s old, or when the request or the
// action on disk is still unanswered 60 s after it was written (no status written since
// the request, no ledger entry for the action): a start that the unit merged into a run
// already going, or a request left for a later run by an action, is never lost. A start
// of a unit that is running is harmless.
//
// Threading: runs on the pass's thread; blocks for the file work and one systemctl call
// (at most 30 s; a stop request kills it).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "kovra/node.pb.h"
#include "kovra/node_agent/agent/observe.h"

namespace kovra::node_agent {

inline constexpr std::string_view kSystemUpdateUnit = "kovra-system-update.service";

struct SystemStepClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The step. Never fails: every failure is a warning and the step goes on.
std::optional<SystemObserved> system_step(const std::filesystem::path& state_dir, const kovra::node::SystemSpec* system,
                                          const kovra::node::SystemAction* action, std::stop_token stop = {},
                                          SystemStepClock clock = {});

}  // namespace kovra::node_agent
