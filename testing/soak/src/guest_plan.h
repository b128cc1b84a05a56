// The guest soak's cycle plans: which fault a cycle injects while the guest writes files, where,
// and when, drawn from a generator seeded by the campaign's seed and the cycle number alone, so
// that a seed always replays the same fault sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::testing::soak {

enum class GuestFault {
  AgentStop,      // SIGINT, the agent's clean stop, then started again
  AgentTerm,      // SIGTERM, which ends the agent at once, then started again at once
  AgentKill,      // SIGKILL while the guest writes, then started again
  AgentKillIdle,  // SIGKILL while the guest has nothing in flight, then started again
  NodeKill,       // SIGKILL of one storage node, started again after a while
  NodeStop,       // SIGSTOP of one storage node for a while, then SIGCONT
  NodeFull,       // one storage node's file system filled for a while, then freed
};
inline constexpr GuestFault kGuestFaults[] = {GuestFault::AgentStop, GuestFault::AgentTerm, GuestFault::AgentKill,
                                              GuestFault::AgentKillIdle, GuestFault::NodeKill, GuestFault::NodeStop,
                                              GuestFault::NodeFull};

// "agent-stop", "agent-term", "agent-kill", "agent-kill-idle", "node-kill", "node-stop",
// "node-full".
const char* name_of(GuestFault f);
std::optional<GuestFault> guest_fault_named(std::string_view name);
bool is_agent_fault(GuestFault f);

struct GuestPlan {
  GuestFault fault = GuestFault::AgentTerm;
  size_t node = 0;          // the storage node of a node fault
  uint64_t write_ms = 0;    // the guest writes this long before the fault
  uint64_t hold_ms = 0;     // a node fault lasts; an agent fault: the agent is down (0: started at once)
  uint64_t after_ms = 0;    // the guest goes on this long after the heal
  bool clean_end = false;   // the boot ends with the file system unmounted, else with QEMU killed
  // "agent-term: writes 3120 ms, fault, down 0 ms, writes 2400 ms, QEMU killed"
  std::string describe() const;
};

// Cycle `cycle` (from 1) of the campaign seeded `seed`, drawing among `kinds` (empty: all; the
// agent's faults more often than the nodes'); node-full only when `can_fill`.
GuestPlan plan_guest_cycle(uint64_t seed, uint64_t cycle, bool can_fill, const std::vector<GuestFault>& kinds = {});

}  // namespace kovra::testing::soak
