// The soak's cycle plans: which fault a cycle injects, where, and for how long, drawn from a
// generator seeded by the campaign's seed and the cycle number alone, so that a seed always
// replays the same fault sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::testing::soak {

inline constexpr size_t kNodes = 3;

enum class Fault { KillNode, KillTwoNodes, StopNode, KillWriter, RestartNode, FullFs, FlipByte };
inline constexpr Fault kFaults[] = {Fault::KillNode,    Fault::KillTwoNodes, Fault::StopNode, Fault::KillWriter,
                                    Fault::RestartNode, Fault::FullFs,       Fault::FlipByte};

// "kill-node", "kill-two-nodes", "stop-node", "kill-writer", "restart-node", "full-fs",
// "flip-byte".
const char* name_of(Fault f);

struct Plan {
  Fault fault = Fault::KillNode;
  size_t a = 0, b = 1;  // target node; b: the second node of kill-two-nodes (never a)
  uint64_t pre_ms = 0;  // load before the fault
  uint64_t hold_ms = 0; // the fault lasts (restart-node: load after the restart)
  uint64_t post_ms = 0; // load after the heal
  uint64_t pick = 0;    // flip-byte: which volume, block and byte
  // "kill-two-nodes (nodes 1,0): load 161 ms, fault, hold 497 ms, heal, load 135 ms"
  std::string describe() const;
};

// The fault named `name`, if any.
std::optional<Fault> fault_named(std::string_view name);

// Cycle `cycle` (from 1) of the campaign seeded `seed`, drawing among `kinds` (empty: all);
// full-fs only when `can_fill`.
Plan plan_cycle(uint64_t seed, uint64_t cycle, bool can_fill, const std::vector<Fault>& kinds = {});

}  // namespace kovra::testing::soak
