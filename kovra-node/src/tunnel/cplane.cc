/*
 * Keeps the control-plane endpoints last received as a JSON file, so that load can give them back
 * later. A received set is converted from protobuf, logged, compared with the stored one and
 * written only if it differs. Without a state directory nothing is stored and load returns an
 * empty list. Storing is best effort: failures are logged as warnings and not passed to the
 * caller.
 */
#include "kovra/node_agent/tunnel/cplane.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/strict_json.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent::cplane {
namespace {

constexpr std::string_view kTarget = "kovra_node::cplane";

std::string show(std::string_view s) { return kovra::text::quoted(s); }

}  // namespace

// The values are matched to the members by position, so this order must follow the declaration of
// ControlPlaneEndpoint.
ControlPlaneEndpoint from_node(const kovra::node::ControlPlaneNode& node) {
  return {node.node_id(), node.addr(), node.hostname(), node.tunnel_port(), node.routereflector_port()};
}

// The keys must match those that parse asks for, or the node could not read its own file. The
// library throws on text that is not valid UTF-8, which is returned as an error.
std::expected<std::string, std::string> serialize(const std::vector<ControlPlaneEndpoint>& endpoints) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : endpoints) {
    nlohmann::ordered_json o;
    o["node_id"] = e.node_id;
    o["addr"] = e.addr;
    o["hostname"] = e.hostname;
    o["tunnel_port"] = e.tunnel_port;
    o["routereflector_port"] = e.routereflector_port;
    list.push_back(std::move(o));
  }
  try {
    return list.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// All or nothing: the first bad entry rejects the whole list, and its zero-based index goes into
// the message. Every field is required, unknown keys are ignored, and [] is a valid empty list.
std::expected<std::vector<ControlPlaneEndpoint>, std::string> parse(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_array()) return std::unexpected(std::string("expected a JSON array of control-plane endpoints"));
  std::vector<ControlPlaneEndpoint> out;
  for (size_t i = 0; i < doc->size(); ++i) {
    const auto& o = (*doc)[i];
    if (!o.is_object()) return std::unexpected(fmt::format("entry {}: expected an object", i));
    ControlPlaneEndpoint e;
    auto text_key = [&](const char* key, std::string& value) -> std::expected<void, std::string> {
      auto it = o.find(key);
      if (it == o.end()) return std::unexpected(fmt::format("entry {}: missing field `{}`", i, key));
      if (!it->is_string()) return std::unexpected(fmt::format("entry {}: `{}` must be a string", i, key));
      value = it->get<std::string>();
      return {};
    };
    auto port_key = [&](const char* key, uint32_t& value) -> std::expected<void, std::string> {
      auto it = o.find(key);
      if (it == o.end()) return std::unexpected(fmt::format("entry {}: missing field `{}`", i, key));
      // Negative numbers, fractions and strings fail the first test. The value is read as 64 bits
      // before the bound is checked, so 4294967296 is refused instead of wrapping to 0 in the cast
      // below.
      if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(fmt::format("entry {}: `{}` must be an integer from 0 to 4294967295", i, key));
      }
      value = static_cast<uint32_t>(it->get<uint64_t>());
      return {};
    };
    if (auto r = text_key("node_id", e.node_id); !r) return std::unexpected(r.error());
    if (auto r = text_key("addr", e.addr); !r) return std::unexpected(r.error());
    if (auto r = text_key("hostname", e.hostname); !r) return std::unexpected(r.error());
    if (auto r = port_key("tunnel_port", e.tunnel_port); !r) return std::unexpected(r.error());
    if (auto r = port_key("routereflector_port", e.routereflector_port); !r) return std::unexpected(r.error());
    out.push_back(std::move(e));
  }
  return out;
}

std::string debug_list(const std::vector<ControlPlaneEndpoint>& endpoints) {
  std::string out = "[";
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const auto& e = endpoints[i];
    if (i > 0) out += ", ";
    // Doubled braces are how fmt prints a literal brace. The strings are quoted by show; the ports
    // are printed bare.
    out += fmt::format(
        "ControlPlaneEndpoint {{ node_id: {}, addr: {}, hostname: {}, tunnel_port: {}, routereflector_port: {} }}",
        show(e.node_id), show(e.addr), show(e.hostname), e.tunnel_port, e.routereflector_port);
  }
  return out + "]";
}

// Logs every set it is given, even one that is already stored or cannot be stored.
void receive(const std::optional<std::filesystem::path>& state_dir, const std::vector<ControlPlaneEndpoint>& endpoints) {
  kovra::tracing::info(kTarget, "received control-plane endpoint set",
                      {{"count", endpoints.size()}, {"endpoints", debug_list(endpoints)}});
  if (!state_dir) return;
  auto path = *state_dir / kFileName;
  if (auto held = kovra::read_file(path)) {
    // The comparison includes order, so the same endpoints in another sequence are written again.
    // A stored file that does not parse falls through and is replaced.
    if (auto list = parse(*held); list && *list == endpoints) return;
  }
  auto text = serialize(endpoints);
  if (!text) {
    kovra::tracing::warn(kTarget, "serializing control-plane set failed", {{"error", text.error()}});
    return;
  }
  if (auto written = kovra::atomic_replace(path, *text); !written) {
    kovra::tracing::warn(kTarget, "persisting control-plane set failed",
                        {{"error", written.error().message()}, {"path", path.string()}});
  }
}

// Converts the protobuf nodes in their given order and hands over to the overload above.
void receive(const std::optional<std::filesystem::path>& state_dir,
             const google::protobuf::RepeatedPtrField<kovra::node::ControlPlaneNode>& nodes) {
  std::vector<ControlPlaneEndpoint> endpoints;
  endpoints.reserve(nodes.size());
  for (const auto& n : nodes) endpoints.push_back(from_node(n));
  receive(state_dir, endpoints);
}

// An empty result may mean no state directory, no readable file, a file that does not parse or a
// stored empty list, and the caller cannot tell which. Only the file that does not parse is
// logged.
std::vector<ControlPlaneEndpoint> load(const std::optional<std::filesystem::path>& state_dir) {
  if (!state_dir) return {};
  auto text = kovra::read_file(*state_dir / kFileName);
  if (!text) return {};
  auto list = parse(*text);
  if (!list) {
    kovra::tracing::warn(kTarget, "control-plane endpoint set is unreadable — falling back to the configured endpoint",
                        {{"error", list.error()}});
    return {};
  }
  return *list;
}

}  // namespace kovra::node_agent::cplane
