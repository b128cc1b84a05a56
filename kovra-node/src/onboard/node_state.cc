/*
 * Stores and reads the node's onboarding record, a small TOML file of three strings and an
 * integer. Writing formats the record and replaces the file; reading checks the encoding, parses
 * the text and requires all four fields. The formatter and parser must agree on key names and
 * types, or a node could not read back its own state.
 */
#include "kovra/node_agent/onboard/node_state.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include "kovra/node_agent/interval.h"
#include "kovra/base/fs.h"

namespace kovra::node_agent {
namespace {

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte would be negative and pass the test for control
    // characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string format_node_state(const NodeState& state) {
  return fmt::format("node_id = {}\ncluster = {}\ntunnel_endpoint = {}\ncert_not_after = {}\n",
                     toml_basic_string(state.node_id), toml_basic_string(state.cluster),
                     toml_basic_string(state.tunnel_endpoint), state.cert_not_after);
}

// Unknown keys are ignored. Syntax errors carry their line and column, other errors the field's
// name.
std::expected<NodeState, std::string> parse_node_state(std::string_view text) {
  toml::table table;
  try {
    // The file name given here only labels the source; nothing is opened.
    table = toml::parse(text, std::string_view("state.toml"));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(), where.line, where.column));
  }
  NodeState state;
  auto text_key = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    const auto* value = node->as_string();
    if (value == nullptr) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
    out = value->get();
    return {};
  };
  if (auto r = text_key("node_id", state.node_id); !r) return std::unexpected(r.error());
  if (auto r = text_key("cluster", state.cluster); !r) return std::unexpected(r.error());
  if (auto r = text_key("tunnel_endpoint", state.tunnel_endpoint); !r) return std::unexpected(r.error());
  const toml::node* expiry = table.get("cert_not_after");
  if (expiry == nullptr) return std::unexpected(std::string("missing field `cert_not_after`"));
  // There is no conversion: a quoted number or a float such as 1.0 is refused.
  const auto* integer = expiry->as_integer();
  if (integer == nullptr) return std::unexpected(std::string("invalid type for `cert_not_after`: expected an integer"));
  state.cert_not_after = integer->get();
  return state;
}

std::expected<NodeState, ErrorChain> read_node_state(const std::filesystem::path& dir) {
  auto text = kovra::read_file(dir / kStateFileName);
  if (!text) return std::unexpected(ErrorChain("reading state.toml", {text.error().message()}));
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a syntax
  // error.
  if (!valid_utf8(*text)) return std::unexpected(ErrorChain("reading state.toml", {"stream did not contain valid UTF-8"}));
  auto state = parse_node_state(*text);
  if (!state) return std::unexpected(ErrorChain("parsing state.toml", {state.error()}));
  return *state;
}

std::expected<void, ErrorChain> write_node_state(const std::filesystem::path& dir, const NodeState& state) {
  auto path = dir / kStateFileName;
  auto written = kovra::atomic_replace(path, format_node_state(state));
  if (!written) return std::unexpected(ErrorChain(fmt::format("writing {}", path.string()), {written.error().message()}));
  return {};
}

// Tests only that the file exists, so a damaged one still counts as onboarded and fails later,
// when it is read. With the error code overload, a failed lookup gives false instead of throwing.
bool is_onboarded(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / kStateFileName, ec);
}

}  // namespace kovra::node_agent
