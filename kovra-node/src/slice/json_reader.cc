/*
 * Parses JSON text into a tree of Value nodes that remember their line and column, so that later
 * conversion errors can point into the source. Parser is a recursive descent over one string view:
 * value() looks at the next byte and hands over to the routine for that kind, and arrays and
 * objects call it again one level deeper. Routines return false on failure and leave the message
 * in error_, which document() returns. The first error ends the parse, and no partial tree is
 * handed out.
 */
#include "kovra/node_agent/slice/json_reader.h"

#include <fmt/format.h>

#include <set>

#include "kovra/base/text.h"

namespace kovra::node_agent::json_reader {
namespace {

// The outermost container has depth 0, so 128 nested containers are accepted and the 129th is
// refused. The limit bounds the recursion of value(), array() and object().
constexpr size_t kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> document() {
    skip_ws();
    Value v;
    // A false result means failed() has already stored the message in error_.
    if (!value(v, 0)) return std::unexpected(error_);
    skip_ws();
    // Only whitespace may follow the single top-level value, so "1 2" is an error at the 2.
    if (i_ < text_.size()) return fail("trailing characters", here());
    return v;
  }

 private:
  Position here() const { return pos_; }

  std::unexpected<std::string> fail(std::string_view what, Position at) {
    error_ = std::string(what) + where(at);
    return std::unexpected(error_);
  }
  bool failed(std::string_view what, Position at) {
    fail(what, at);
    return false;
  }

  bool at_end() const { return i_ >= text_.size(); }
  // Needs a prior at_end() check, since it indexes without a bound.
  char peek() const { return text_[i_]; }

  // Advances over one byte, counting lines and characters (continuation bytes of a
  // UTF-8 sequence do not start a new column).
  void advance() {
    // Input is consumed only through here, which keeps i_ and pos_ in step. Changing i_ directly
    // would make later error positions wrong.
    unsigned char c = static_cast<unsigned char>(text_[i_++]);
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++pos_.column;
    }
  }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
  }

  bool literal(std::string_view word, Value& v) {
    Position start = here();
    if (text_.substr(i_, word.size()) != word) return failed("expected value", start);
    for (size_t k = 0; k < word.size(); ++k) advance();
    // For scalars, end stays equal to the start; only arrays and objects move it, to their closing
    // bracket.
    v.at = v.end = start;
    return true;
  }

  bool value(Value& v, size_t depth) {
    if (at_end()) return failed("EOF while parsing a value", here());
    // Set before the dispatch, so every kind of value has a start position; array() and object()
    // overwrite end later.
    v.at = v.end = here();
    switch (peek()) {
      case 'n':
        v.type = Value::Type::Null;
        return literal("null", v);
      case 't':
        v.type = Value::Type::Bool;
        v.boolean = true;
        return literal("true", v);
      case 'f':
        v.type = Value::Type::Bool;
        return literal("false", v);
      case '"':
        v.type = Value::Type::String;
        return string(v.text);
      case '[':
        return array(v, depth);
      case '{':
        return object(v, depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(v);
        return failed("expected value", here());
    }
  }

  bool digits() {
    size_t start = i_;
    while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    // Reports whether at least one digit was consumed, which is how number() refuses "1." and
    // "1e".
    return i_ > start;
  }

  // Checks the JSON number grammar but converts nothing. The source text is kept, so a large
  // 64-bit integer loses no precision and its reader can still tell 1 from 1.0.
  bool number(Value& v) {
    v.type = Value::Type::Number;
    Position start = here();
    size_t from = i_;
    if (peek() == '-') advance();
    if (at_end() || !(peek() >= '0' && peek() <= '9')) return failed("invalid number", start);
    if (peek() == '0') {
      advance();
      // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
      if (!at_end() && peek() >= '0' && peek() <= '9') return failed("invalid number", start);
    } else {
      // The result can be ignored because the first digit has already been seen.
      digits();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digits()) return failed("invalid number", start);
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digits()) return failed("invalid number", start);
    }
    v.text = std::string(text_.substr(from, i_ - from));
    return true;
  }


  // Reads exactly four hex digits, most significant first: 00e9 gives 0xE9.
  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return failed("EOF while parsing a string", here());
      char c = peek();
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return failed("invalid escape", here());
      }
      out = out * 16 + d;
      advance();
    }
    return true;
  }

  // Expects the opening quote as the next byte. The decoded text goes to out, which holds a
  // partial string if the parse fails.
  bool string(std::string& out) {
    advance();  // the opening quote
    out.clear();
    for (;;) {
      if (at_end()) return failed("EOF while parsing a string", here());
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return true;
      }
      if (c < 0x20) return failed("control character (\\u0000-\\u001F) found while parsing a string", here());
      if (c == '\\') {
        // Errors about an escape point at its backslash, so the position is taken before moving
        // on.
        Position esc = here();
        advance();
        if (at_end()) return failed("EOF while parsing a string", here());
        char e = peek();
        advance();
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp;
            if (!hex4(cp)) return false;
            // A low surrogate is valid only as the second half of a pair, and the branch below
            // consumes it there.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone trailing surrogate in hex escape", esc);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low;
              if (text_.substr(i_, 2) != "\\u") return failed("unexpected end of hex escape", esc);
              advance();
              advance();
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return failed("lone leading surrogate in hex escape", esc);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return failed("invalid escape", esc);
        }
        continue;
      }
      // A whole sequence is checked and copied at once, then advanced byte by byte so that it
      // counts as one column.
      size_t len = kovra::text::utf8_sequence_length(text_, i_);
      if (len == 0) return failed("invalid unicode code point", here());
      out.append(text_.substr(i_, len));
      for (size_t k = 0; k < len; ++k) advance();
    }
  }

  bool array(Value& v, size_t depth) {
    v.type = Value::Type::Array;
    if (depth >= kMaxDepth) return failed("recursion limit exceeded", here());
    advance();
    skip_ws();
    if (!at_end() && peek() == ']') {
      v.end = here();
      advance();
      return true;
    }
    for (;;) {
      skip_ws();
      Value item;
      // After a comma a value must follow, so the trailing comma in [1,] fails here with "expected
      // value".
      if (!value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return failed("EOF while parsing a list", here());
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        v.end = here();
        advance();
        return true;
      }
      return failed("expected `,` or `]`", here());
    }
  }

  bool object(Value& v, size_t depth) {
    v.type = Value::Type::Object;
    if (depth >= kMaxDepth) return failed("recursion limit exceeded", here());
    advance();
    std::set<std::string> seen;
    skip_ws();
    if (!at_end() && peek() == '}') {
      v.end = here();
      advance();
      return true;
    }
    for (;;) {
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object", here());
      // This also refuses a trailing comma, as in {"a":1,}, where the closing brace stands in
      // place of a key.
      if (peek() != '"') return failed("key must be a string", here());
      Position key_at = here();
      std::string key;
      if (!string(key)) return false;
      if (!seen.insert(key).second) return failed(fmt::format("duplicate field `{}`", key), key_at);
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object", here());
      if (peek() != ':') return failed("expected `:`", here());
      advance();
      skip_ws();
      Value member;
      if (!value(member, depth + 1)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      // Must grow together with members: key_at() uses the same index for both.
      v.key_positions.push_back(key_at);
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object", here());
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        v.end = here();
        advance();
        return true;
      }
      return failed("expected `,` or `}`", here());
    }
  }

  std::string_view text_;
  size_t i_ = 0;
  Position pos_;
  std::string error_;
};

}  // namespace

std::string where(Position at) { return fmt::format(" at line {} column {}", at.line, at.column); }

// Linear search in source order. The pointer refers into this Value and is valid only while its
// members stay unchanged; null means the key is absent, whereas a JSON null gives a Value of type
// Null.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Position Value::key_at(std::string_view key) const {
  for (size_t k = 0; k < members.size(); ++k) {
    if (members[k].first == key) return key_positions[k];
  }
  // For an absent key the position falls back to the start of the value itself.
  return at;
}

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Type::Number:
      // The spelling decides, not the value: 1e3 and 2.0 are called floating point although both
      // are whole numbers.
      if (v.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", v.text);
      return fmt::format("integer `{}`", v.text);
    case Value::Type::String: return "string " + kovra::text::quoted(v.text);
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

std::expected<Value, std::string> read(std::string_view text) { return Parser(text).document(); }

}  // namespace kovra::node_agent::json_reader
