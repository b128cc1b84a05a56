/*
 * Parses JSON with the nlohmann parser, but refuses an object that repeats a key. Syntax errors
 * and duplicates both come back as a message instead of an exception.
 */
#include "kovra/node_agent/strict_json.h"

#include <set>
#include <vector>

namespace kovra::node_agent {
namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
  // One set per object still open, innermost last: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  auto watch_keys = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        // Only an exception stops the parse from here; returning false would just discard the
        // element and carry on.
        if (!open_objects.empty() && !open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), watch_keys);
  } catch (const DuplicateKey& dup) {
    return std::unexpected("duplicate key \"" + dup.key + "\"");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace kovra::node_agent
