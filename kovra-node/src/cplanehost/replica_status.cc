// The reader of "replica-status.json".
#include <limits>

#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/strict_json.h"

namespace kovra::node_agent {
namespace {

// Matching is exact and case-sensitive. A name outside these four, "active" for instance, gives
// nullopt, which makes the whole status unreadable.
std::optional<ReplicaState> state_named(const std::string& name) {
  if (name == "Active") return ReplicaState::Active;
  if (name == "Unadopted") return ReplicaState::Unadopted;
  if (name == "Parked") return ReplicaState::Parked;
  if (name == "Inactive") return ReplicaState::Inactive;
  return std::nullopt;
}

}  // namespace

// Returns a status only when every required key is there with its expected type, so a caller never
// sees a half-filled one. Keys not looked up here are ignored.
std::optional<ReplicaStatus> parse_replica_status(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& o = *doc;
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  };
  const auto* state = field("state");
  const auto* raft_id = field("raftId");
  const auto* applied = field("appliedIndex");
  const auto* version = field("version");
  const auto* leader = field("isLeader");
  const auto* rest = field("restUrl");
  // These checks must come before the get calls below, which rely on them. An index written as -1
  // or 3.0 is not an unsigned number and is refused. "restUrl" may be absent, but when present it
  // must be a string, so an explicit null fails.
  if (state == nullptr || !state->is_string() || raft_id == nullptr || !raft_id->is_number_unsigned() ||
      applied == nullptr || !applied->is_number_unsigned() || version == nullptr || !version->is_string() ||
      leader == nullptr || !leader->is_boolean() || (rest != nullptr && !rest->is_string())) {
    return std::nullopt;
  }
  auto named = state_named(state->get<std::string>());
  if (!named) return std::nullopt;
  ReplicaStatus s;
  s.state = *named;
  s.raft_id = raft_id->get<uint64_t>();
  s.applied_index = applied->get<uint64_t>();
  s.version = version->get<std::string>();
  s.is_leader = leader->get<bool>();
  if (rest != nullptr) s.rest_url = rest->get<std::string>();
  return s;
}

}  // namespace kovra::node_agent
