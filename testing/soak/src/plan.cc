/*
 * Draws the fault, target nodes and timings of one cycle and puts the result into words.
 * plan_cycle builds its own generator from the seed and the cycle number, so a cycle can be
 * planned alone or in any order. The draws share one stream: adding, dropping or reordering one
 * changes what old seeds replay.
 */
#include "plan.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "model.h"

namespace kovra::testing::soak {

const char* name_of(Fault f) {
  switch (f) {
    case Fault::KillNode: return "kill-node";
    case Fault::KillTwoNodes: return "kill-two-nodes";
    case Fault::StopNode: return "stop-node";
    case Fault::KillWriter: return "kill-writer";
    case Fault::RestartNode: return "restart-node";
    case Fault::FullFs: return "full-fs";
    case Fault::FlipByte: return "flip-byte";
  }
  return "?";
}

std::optional<Fault> fault_named(std::string_view name) {
  for (Fault f : kFaults) {
    if (name == name_of(f)) return f;
  }
  return std::nullopt;
}

Plan plan_cycle(uint64_t seed, uint64_t cycle, bool can_fill, const std::vector<Fault>& only) {
  Rng rng(derive_seed(seed, cycle));
  std::vector<Fault> kinds;
  for (Fault f : kFaults) {
    bool chosen = only.empty() || std::find(only.begin(), only.end(), f) != only.end();
    if (chosen && (f != Fault::FullFs || can_fill)) kinds.push_back(f);
  }
  // Asking for full-fs alone when can_fill is false leaves nothing, so a kill-node is planned
  // instead and below() gets at least 1.
  if (kinds.empty()) kinds.push_back(Fault::KillNode);
  Plan p;
  p.fault = kinds[rng.below(kinds.size())];
  p.a = rng.below(kNodes);
  // The offset from a runs from 1 to kNodes - 1, so b never equals a: with a = 2 and a draw of 1,
  // b = (2 + 1 + 1) % 3 = 1.
  p.b = (p.a + 1 + rng.below(kNodes - 1)) % kNodes;
  p.pre_ms = rng.between(50, 250);
  p.hold_ms = p.fault == Fault::StopNode ? rng.between(1000, 3000) : rng.between(200, 1000);
  p.post_ms = rng.between(50, 250);
  p.pick = rng.next();
  return p;
}

std::string Plan::describe() const {
  std::string target = fault == Fault::KillTwoNodes ? fmt::format("nodes {},{}", a, b)
                       : fault == Fault::KillWriter ? std::string("writer")
                       : fault == Fault::FlipByte   ? fmt::format("node {}, pick {:#x}", a, pick)
                                                    : fmt::format("node {}", a);
  return fmt::format("{} ({}): load {} ms, fault, hold {} ms, heal, load {} ms", name_of(fault), target, pre_ms, hold_ms,
                     post_ms);
}

}  // namespace kovra::testing::soak
