// JSON reading for the node agent's files and peers' answers: the text must be one JSON
// value with nothing but white space after it, valid UTF-8, and no object may repeat a
// key (the library alone would keep the last one).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kovra::node_agent {

// The parsed value, or the parser's message ("duplicate key \"addr\"" for a repeated key).
std::expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace kovra::node_agent
