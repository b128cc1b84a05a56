// The node record "state.toml" that onboarding leaves in the state directory.
//
// Its presence means the node is onboarded, so it is only ever replaced atomically
// (temporary sibling, fsync, rename, directory fsync): a reader sees the whole old
// record or the whole new one, never a torn file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kovra/node_agent/error.h"

namespace kovra::node_agent {

inline constexpr std::string_view kStateFileName = "state.toml";

struct NodeState {
  std::string node_id;
  std::string cluster;
  std::string tunnel_endpoint;  // host:port, an IPv6 host in square brackets
  int64_t cert_not_after = 0;

  friend bool operator==(const NodeState&, const NodeState&) = default;
};

// The four keys in order, one "key = value" line each, texts as TOML basic strings.
std::string format_node_state(const NodeState& state);

// Parses the text of "state.toml": all four keys with their types, other keys ignored,
// a repeated key refused. The error text names the offending key.
std::expected<NodeState, std::string> parse_node_state(std::string_view text);

// Reads <dir>/state.toml: "reading state.toml" or "parsing state.toml" with the cause.
std::expected<NodeState, ErrorChain> read_node_state(const std::filesystem::path& dir);

// Atomically replaces <dir>/state.toml with the record.
std::expected<void, ErrorChain> write_node_state(const std::filesystem::path& dir, const NodeState& state);

// Whether <dir>/state.toml exists (the node is onboarded).
bool is_onboarded(const std::filesystem::path& dir);

}  // namespace kovra::node_agent
