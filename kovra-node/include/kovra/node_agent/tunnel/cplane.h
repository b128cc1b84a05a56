// "control-plane.json": the control-plane replicas the control plane announced in its
// last assignment, kept in the state directory so that the tunnel can dial any of them
// after a restart or when the configured endpoint is gone.
//
// `receive` runs for every kept assignment (ApplyAssignment's effects) and rewrites the
// file only when the announced list differs from what the file holds; the file is
// replaced atomically, so a concurrent `load` (the dial loop, before every attempt)
// reads the old list or the new one. Neither operation fails: problems are logged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/node.pb.h"

namespace kovra::node_agent::cplane {

inline constexpr std::string_view kFileName = "control-plane.json";

struct ControlPlaneEndpoint {
  std::string node_id;
  std::string addr;  // host name or IP address, possibly in square brackets
  std::string hostname;
  uint32_t tunnel_port = 0;
  uint32_t routereflector_port = 0;

  friend bool operator==(const ControlPlaneEndpoint&, const ControlPlaneEndpoint&) = default;
};

ControlPlaneEndpoint from_node(const kovra::node::ControlPlaneNode& node);

// Pretty-printed JSON array (two-space indent, keys in declaration order, no final
// newline; "[]" when empty). Fails on text that is not UTF-8.
std::expected<std::string, std::string> serialize(const std::vector<ControlPlaneEndpoint>& endpoints);
// All five keys required in every object, other keys ignored; a repeated key, a port
// that is negative, fractional or above 2^32-1, or anything after the array refused.
std::expected<std::vector<ControlPlaneEndpoint>, std::string> parse(std::string_view text);
// `[ControlPlaneEndpoint { node_id: "...", ... }, ...]`, for the log.
std::string debug_list(const std::vector<ControlPlaneEndpoint>& endpoints);

// Logs the announced set and, with a state directory, stores it unless the file holds
// exactly this list already.
void receive(const std::optional<std::filesystem::path>& state_dir, const std::vector<ControlPlaneEndpoint>& endpoints);
void receive(const std::optional<std::filesystem::path>& state_dir,
             const google::protobuf::RepeatedPtrField<kovra::node::ControlPlaneNode>& nodes);

// The stored list in file order; empty without a directory or file (silently) or when
// the file does not parse (with a warning).
std::vector<ControlPlaneEndpoint> load(const std::optional<std::filesystem::path>& state_dir);

}  // namespace kovra::node_agent::cplane
