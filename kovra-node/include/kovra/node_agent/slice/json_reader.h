// A strict JSON reader that remembers where every value starts, so that a document
// read from a file can be refused with a message naming the line and column of the
// offending key or value (the general-purpose library forgets positions once parsed).
//
// Strict: one value with only white space after it, no key repeated in one object,
// strings valid UTF-8 with JSON escapes only, nesting at most 128 deep. Numbers are kept
// as their literal text; the caller decides which range it accepts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::node_agent::json_reader {

// 1-based line and column (in characters) of a token's first character.
struct Position {
  size_t line = 1;
  size_t column = 1;
};

// " at line L column C".
std::string where(Position at);

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  Position at;   // first character of the value
  Position end;  // closing bracket of an array or object; `at` otherwise
  bool boolean = false;
  std::string text;  // a string's contents, or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Position> key_positions;  // parallel to `members`

  // The member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // Position of the key of member `key` (the object's start when absent).
  Position key_at(std::string_view key) const;
};

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "array", "map": how a value is named in a type error.
std::string describe(const Value& v);

// The parsed document, or a message ending with where it went wrong.
std::expected<Value, std::string> read(std::string_view text);

}  // namespace kovra::node_agent::json_reader
