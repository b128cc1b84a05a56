// The direct slice mode (--slice): reconcile passes over a slice read once from a file,
// with no control plane. Each pass gets a fresh event sink that delivers nothing, a
// fresh liveness map and a fresh rollback memory, no state directory and no shared
// observed state; what it observed is logged as "converged" lines.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>

#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/reconcile/pass.h"

namespace kovra::node_agent {

struct DirectOptions {
  std::filesystem::path slice;
  bool once = false;
  uint64_t interval_secs = 30;
  bool gc = true;
  CallLimits limits;
};

// Loads the slice (an error ends the mode under "loading slice from <path>" before any
// pass), then runs passes: one with `once`, else one every `interval_secs` until stop
// is requested. A failed pass is logged ("reconcile failed"); it does not end the loop, but
// with `once` the mode ends with the error "reconcile failed" caused by the pass's error,
// so that a one-shot run that did not converge exits 1.
std::expected<void, ErrorChain> run_direct(Daemons daemons, const DirectOptions& options, std::stop_token stop,
                                           const PassFn& pass = reconcile_with_events);

// The "converged" line and the lines of each observed volume, vNIC and VM.
void log_converged(const ObservedState& observed);

}  // namespace kovra::node_agent
