/*
 * Turns a campaign seed and a cycle number into one repeatable guest cycle and renders it as a
 * line of text. plan_guest_cycle builds a weighted list of the permitted faults, picks one, then
 * draws the node and the timings from the same generator. The name functions and is_agent_fault
 * serve both the drawing and describe().
 */
#include "guest_plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "model.h"

namespace kovra::testing::soak {

const char* name_of(GuestFault f) {
  switch (f) {
    case GuestFault::AgentStop: return "agent-stop";
    case GuestFault::AgentTerm: return "agent-term";
    case GuestFault::AgentKill: return "agent-kill";
    case GuestFault::AgentKillIdle: return "agent-kill-idle";
    case GuestFault::NodeKill: return "node-kill";
    case GuestFault::NodeStop: return "node-stop";
    case GuestFault::NodeFull: return "node-full";
  }
  return "?";
}

std::optional<GuestFault> guest_fault_named(std::string_view name) {
  for (GuestFault f : kGuestFaults) {
    if (name == name_of(f)) return f;
  }
  return std::nullopt;
}

bool is_agent_fault(GuestFault f) {
  return f == GuestFault::AgentStop || f == GuestFault::AgentTerm || f == GuestFault::AgentKill ||
         f == GuestFault::AgentKillIdle;
}

GuestPlan plan_guest_cycle(uint64_t seed, uint64_t cycle, bool can_fill, const std::vector<GuestFault>& only) {
  // A generator per cycle lets one cycle be replayed without its predecessors. Within it the order
  // of draws is part of the plan: moving one changes what a seed yields.
  Rng rng(derive_seed(seed, cycle, 0x9e57));
  // The agent's crashes are what the soak is about: they come three times as often.
  std::vector<GuestFault> draw;
  for (GuestFault f : kGuestFaults) {
    const bool chosen = only.empty() || std::find(only.begin(), only.end(), f) != only.end();
    if (!chosen || (f == GuestFault::NodeFull && !can_fill)) continue;
    // With all seven kinds permitted the list has 2+3+3+2+1+1+1 = 13 entries, so agent-term comes
    // up 3 times in 13.
    const int weight = f == GuestFault::AgentTerm || f == GuestFault::AgentKill ? 3 : is_agent_fault(f) ? 2 : 1;
    for (int i = 0; i < weight; ++i) draw.push_back(f);
  }
  // Reached when the only kind asked for is node-full and it cannot be filled; below(0) would
  // divide by zero.
  if (draw.empty()) draw.push_back(GuestFault::AgentTerm);
  GuestPlan p;
  p.fault = draw[rng.below(draw.size())];
  p.node = rng.below(3);
  p.write_ms = rng.between(1000, 9000);
  p.hold_ms = is_agent_fault(p.fault) ? (rng.chance(50) ? 0 : rng.between(100, 2000)) : rng.between(500, 4000);
  p.after_ms = rng.between(1500, 5000);
  p.clean_end = rng.chance(20);
  return p;
}

std::string GuestPlan::describe() const {
  const std::string target = is_agent_fault(fault) ? std::string() : fmt::format(" (node {})", node);
  return fmt::format("{}{}: writes {} ms, fault, {} {} ms, writes {} ms, {}", name_of(fault), target, write_ms,
                     is_agent_fault(fault) ? "down" : "hold", hold_ms, after_ms,
                     clean_end ? "unmounted and powered off" : "QEMU killed");
}

}  // namespace kovra::testing::soak
