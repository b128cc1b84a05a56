/*
 * Keeps volume and template records as one JSON document, turning a Registry into text and back.
 * Loading passes the file's text to decode_registry, where the read functions describe a record as
 * a list of FieldSpec entries and read_record runs a Reader over them; the first failure ends the
 * read and comes back with its position. Saving goes the other way: encode_registry prints the
 * records through Writer, and atomic_replace puts the text at the path. The two sides spell out
 * the keys separately, so a new field has to be added to both.
 */
#include "kovra/stor_agent/control/registry.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"

namespace kovra::stor_agent {

namespace {

// Indexed by the numeric value of CopyState: copy_state_text looks a state up here and
// read_copy_state casts the matching index back. The order must follow the enumerators, and
// changing a word makes registries already on disk fail with "unknown variant".
constexpr std::string_view kCopyStates[] = {"begun", "writing", "complete"};

std::error_code invalid_data() { return std::make_error_code(std::errc::invalid_argument); }

// ---- reading ----------------------------------------------------------------------------------

// A strict reader of one JSON document that knows where it is: every failure names the fault and
// the line and column (1-based line; column = bytes of the line read so far) at which it was seen.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  struct Failure {
    std::string message;
  };
  template <typename T>
  using Parsed = std::expected<T, Failure>;

  // Reports where the reader stands now, so callers that reject a single byte bump() past it
  // first: a stray `x` at the very start of the text is then reported at column 1, not 0.
  std::unexpected<Failure> fail(std::string_view what) const {
    return std::unexpected(Failure{fmt::format("{} at line {} column {}", what, line_, column_)});
  }

  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      bump();
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false, as does bump(): neither checks the bound.
  char peek() const { return text_[pos_]; }
  // The one place that moves pos_, which keeps line_ and column_ in step with it. A failure right
  // after a newline is therefore at column 0 of the next line.
  void bump() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }

  // Something other than white space after the document.
  Parsed<void> end() {
    skip_ws();
    if (!at_end()) {
      bump();
      return fail("trailing characters");
    }
    return {};
  }

  // An object: `member(key)` reads each member's value; a key seen twice fails with
  // "duplicate field `{}`" when `known(key)` (unknown keys are skipped, duplicated or not).
  Parsed<void> object(std::string_view expected, const std::function<bool(std::string_view)>& known,
                      const std::function<Parsed<void>(const std::string&)>& member) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '{') return invalid_type(expected);
    bump();
    std::set<std::string> seen;
    skip_ws();
    // The empty object is settled here because the loop insists on a key; a `}` after a comma
    // therefore fails as "key must be a string".
    if (!at_end() && peek() == '}') {
      bump();
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        bump();
        return fail("key must be a string");
      }
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        bump();
        return fail("expected `:`");
      }
      bump();
      if (known(*key)) {
        // Checked before the value is read, so a second value is never stored over the first, and
        // the failure points just behind the colon.
        if (!seen.insert(*key).second) return fail(fmt::format("duplicate field `{}`", *key));
        if (auto r = member(*key); !r) return r;
      } else if (auto r = skip_value(); !r) {
        return r;
      }
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      char c = peek();
      bump();
      if (c == '}') return {};
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  // An array whose elements `element()` reads.
  Parsed<void> array(std::string_view expected, const std::function<Parsed<void>()>& element) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '[') return invalid_type(expected);
    bump();
    skip_ws();
    if (!at_end() && peek() == ']') {
      bump();
      return {};
    }
    for (;;) {
      if (auto r = element(); !r) return r;
      skip_ws();
      if (at_end()) return fail("EOF while parsing a list");
      char c = peek();
      bump();
      if (c == ']') return {};
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  Parsed<std::string> text_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != '"') return invalid_type("a string");
    return string();
  }

  Parsed<uint64_t> u64_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    if (c != '-' && (c < '0' || c > '9')) return invalid_type("u64");
    auto n = number();
    if (!n) return std::unexpected(n.error());
    // Goes by spelling, not by value: `1.0` and `1e3` are refused too.
    if (!n->integral) return fail(fmt::format("invalid type: floating point `{}`, expected u64", n->text));
    if (n->text.front() == '-') {
      // `-0` is a valid JSON integer equal to zero, but from_chars takes no sign for an unsigned
      // type, so it is answered here.
      if (n->text == "-0") return 0;
      return fail(fmt::format("invalid value: integer `{}`, expected u64", n->text));
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), v);
    if (ec != std::errc() || p != n->text.data() + n->text.size()) return fail("number out of range");
    return v;
  }

  Parsed<bool> bool_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == 't' || peek() == 'f') {
      bool v = peek() == 't';
      if (auto r = literal(v ? "true" : "false"); !r) return std::unexpected(r.error());
      return v;
    }
    return invalid_type("a boolean");
  }

  // True (and consumed) when the next value is null.
  Parsed<bool> null_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() != 'n') return false;
    if (auto r = literal("null"); !r) return std::unexpected(r.error());
    return true;
  }

  Parsed<kovra::Uuid> uuid_value() {
    auto s = text_value();
    if (!s) return std::unexpected(s.error());
    auto u = kovra::Uuid::parse(*s);
    if (!u) return fail(fmt::format("UUID parsing failed: {}", u.error().message()));
    return *u;
  }

 private:
  // A number as it was spelled. Conversion is left to u64_value(), since skip_value() and
  // invalid_type() need the text at most; `integral` turns false at a decimal point or an
  // exponent.
  struct Number {
    std::string text;
    bool integral = true;
  };

  // Matches byte by byte and stops behind the word without looking further: in `nullx` the `x` is
  // left for the enclosing container, which fails on it for want of a comma or bracket.
  Parsed<void> literal(std::string_view word) {
    for (char w : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != w) {
        bump();
        return fail("expected ident");
      }
      bump();
    }
    return {};
  }

  // Follows the JSON grammar: optional minus, integer part, optional fraction, optional exponent.
  // The caller has seen a digit or a minus sign, so the first peek() is in bounds.
  Parsed<Number> number() {
    Number n;
    auto digits = [&]() -> size_t {
      size_t count = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        n.text += peek();
        bump();
        ++count;
      }
      return count;
    };
    if (peek() == '-') {
      n.text += '-';
      bump();
    }
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '0') {
      n.text += '0';
      bump();
      // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        bump();
        return fail("invalid number");
      }
    } else if (digits() == 0) {
      if (!at_end()) bump();
      return fail("invalid number");
    }
    if (!at_end() && peek() == '.') {
      n.integral = false;
      n.text += '.';
      bump();
      if (digits() == 0) {
        if (!at_end()) bump();
        return fail("invalid number");
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      n.integral = false;
      n.text += peek();
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        n.text += peek();
        bump();
      }
      if (digits() == 0) {
        if (!at_end()) bump();
        return fail("invalid number");
      }
    }
    return n;
  }

  Parsed<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      bump();
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }


  // A string; the reader stands on its opening quote.
  Parsed<std::string> string() {
    bump();
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      bump();
      if (c == '"') break;
      // Raw control bytes are refused, so a line break inside a string has to be written as an
      // escape. The cast matters where char is signed: bytes of 0x80 and up would otherwise
      // compare as negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      char e = peek();
      bump();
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
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || peek() != '\\') return fail("unexpected end of hex escape");
            bump();
            if (at_end() || peek() != 'u') return fail("unexpected end of hex escape");
            bump();
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
    // Bytes of 0x80 and up were copied unchecked above, so the finished string is checked as a
    // whole.
    if (!kovra::text::valid_utf8(out)) return fail("invalid unicode code point");
    return out;
  }

  // Reads past one value of whatever shape while still checking its syntax, recursing through
  // objects and arrays. Unknown keys of a record end up here, so a malformed value fails the
  // document even where its key is ignored.
  Parsed<void> skip_value() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    if (c == '{') return object("a map", [](std::string_view) { return false; }, [](const std::string&) -> Parsed<void> { return {}; });
    if (c == '[') return array("a sequence", [&] { return skip_value(); });
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    bump();
    return fail("expected value");
  }

  // Reads the value that stands where `expected` was wanted, to name it in the failure.
  std::unexpected<Failure> invalid_type(std::string_view expected) {
    char c = peek();
    std::string found;
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      found = fmt::format("string {}", kovra::text::quoted(*s));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      found = n->integral ? fmt::format("integer `{}`", n->text) : fmt::format("floating point `{}`", n->text);
    } else if (c == 't' || c == 'f') {
      bool v = c == 't';
      if (auto r = literal(v ? "true" : "false"); !r) return std::unexpected(r.error());
      found = fmt::format("boolean `{}`", v);
    } else if (c == 'n') {
      if (auto r = literal("null"); !r) return std::unexpected(r.error());
      found = "null";
    } else if (c == '{') {
      if (auto r = skip_value(); !r) return std::unexpected(r.error());
      found = "map";
    } else if (c == '[') {
      if (auto r = skip_value(); !r) return std::unexpected(r.error());
      found = "sequence";
    } else {
      bump();
      return fail("expected value");
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
};

using Failure = Reader::Failure;
template <typename T>
using Parsed = Reader::Parsed<T>;

// Reads one record object: `fields` lists the keys in file order with their readers and whether
// the key is required; a required key that never came fails with "missing field `{}`" at the
// closing brace.
struct FieldSpec {
  std::string_view key;
  bool required;
  std::function<Parsed<void>()> read;
};

// Lets Reader::object() drive: `known` tells it which keys to hand over, and `member` finds the
// matching entry and runs its reader. Members may come in whatever order, and of several missing
// keys the first in `fields` is named.
Parsed<void> read_record(Reader& r, std::string_view expected, const std::vector<FieldSpec>& fields) {
  std::set<std::string_view> got;
  auto known = [&](std::string_view key) {
    return std::any_of(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.key == key; });
  };
  auto member = [&](const std::string& key) -> Parsed<void> {
    for (const auto& f : fields) {
      if (f.key == key) {
        // Stores f.key rather than key: `got` holds views, and the string behind key is gone once
        // object() moves on to the next member.
        got.insert(f.key);
        return f.read();
      }
    }
    return {};
  };
  if (auto ok = r.object(expected, known, member); !ok) return ok;
  for (const auto& f : fields) {
    if (f.required && !got.contains(f.key)) return r.fail(fmt::format("missing field `{}`", f.key));
  }
  return {};
}

// Binds one of Reader's value functions to the place its result goes. Reader and target are held
// by reference, so both must outlive the returned function; on failure `out` keeps its old value.
template <typename T>
std::function<Parsed<void>()> into(Reader& r, T& out, Parsed<T> (Reader::*read)()) {
  return [&r, &out, read]() -> Parsed<void> {
    auto v = (r.*read)();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

// An optional value: null leaves it empty.
template <typename T>
std::function<Parsed<void>()> into_optional(Reader& r, std::optional<T>& out, Parsed<T> (Reader::*read)()) {
  // null_value() is asked first because it consumes nothing but white space when the value is
  // something else, which leaves `read` to judge that value and name a wrong type.
  return [&r, &out, read]() -> Parsed<void> {
    auto null = r.null_value();
    if (!null) return std::unexpected(null.error());
    if (*null) {
      out.reset();
      return {};
    }
    auto v = (r.*read)();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
}

Parsed<void> read_copy_state(Reader& r, std::optional<CopyState>& out) {
  auto null = r.null_value();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  auto text = r.text_value();
  if (!text) return std::unexpected(text.error());
  for (size_t i = 0; i < std::size(kCopyStates); ++i) {
    if (*text == kCopyStates[i]) {
      out = static_cast<CopyState>(i);
      return {};
    }
  }
  return r.fail(fmt::format("unknown variant `{}`, expected one of `begun`, `writing`, `complete`", *text));
}

Parsed<SnapshotRecord> read_snapshot(Reader& r) {
  SnapshotRecord s;
  auto ok = read_record(r, "struct SnapshotRecord",
                        {{"id", true, into(r, s.id, &Reader::uuid_value)},
                         {"name", true, into(r, s.name, &Reader::text_value)},
                         {"snap", true, into(r, s.snap, &Reader::uuid_value)},
                         {"at_flush", true, into(r, s.at_flush, &Reader::u64_value)},
                         {"created_at", true, into(r, s.created_at, &Reader::text_value)}});
  if (!ok) return std::unexpected(ok.error());
  return s;
}

// Only the first four keys are required. A registry without the others still loads, each missing
// one keeping the value VolumeRecord starts with. Null is taken for `origin_template_id`,
// `hydrated_from` and `copy_state`, and refused for `hydrated`, `background` and `snapshots`.
Parsed<VolumeRecord> read_volume(Reader& r) {
  VolumeRecord v;
  auto snapshots = [&]() -> Parsed<void> {
    v.snapshots.clear();
    return r.array("a sequence", [&]() -> Parsed<void> {
      auto s = read_snapshot(r);
      if (!s) return std::unexpected(s.error());
      v.snapshots.push_back(std::move(*s));
      return {};
    });
  };
  auto ok = read_record(r, "struct VolumeRecord",
                        {{"id", true, into(r, v.id, &Reader::uuid_value)},
                         {"name", true, into(r, v.name, &Reader::text_value)},
                         {"size_bytes", true, into(r, v.size_bytes, &Reader::u64_value)},
                         {"created_at", true, into(r, v.created_at, &Reader::text_value)},
                         {"origin_template_id", false, into_optional(r, v.origin_template_id, &Reader::uuid_value)},
                         {"hydrated", false, into(r, v.hydrated, &Reader::bool_value)},
                         {"hydrated_from", false, into_optional(r, v.hydrated_from, &Reader::text_value)},
                         {"copy_state", false, [&] { return read_copy_state(r, v.copy_state); }},
                         {"background", false, into(r, v.background, &Reader::bool_value)},
                         {"snapshots", false, snapshots}});
  if (!ok) return std::unexpected(ok.error());
  return v;
}

Parsed<TemplateRecord> read_template(Reader& r) {
  TemplateRecord t;
  auto ok = read_record(r, "struct TemplateRecord",
                        {{"id", true, into(r, t.id, &Reader::uuid_value)},
                         {"name", true, into(r, t.name, &Reader::text_value)},
                         {"src_volume_id", true, into(r, t.src_volume_id, &Reader::uuid_value)},
                         {"snap", true, into(r, t.snap, &Reader::uuid_value)},
                         {"size_bytes", true, into(r, t.size_bytes, &Reader::u64_value)},
                         {"created_at", true, into(r, t.created_at, &Reader::text_value)},
                         {"dedicated", false, into(r, t.dedicated, &Reader::bool_value)}});
  if (!ok) return std::unexpected(ok.error());
  return t;
}

// ---- writing ----------------------------------------------------------------------------------

// Pretty printer: every member and element on its own line, two spaces per level.
class Writer {
 public:
  std::string out;

  // Opens a container with no items yet. The outer first_ need not be kept, because a nested
  // container is itself an item and close() sets the flag to false again.
  void open(char bracket) {
    out += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    if (!first_) {
      out += '\n';
      indent();
    }
    out += bracket;
    first_ = false;
  }
  // Starts a member ("key": ) or, with no key, an array element.
  void item(std::string_view key = {}) {
    // The comma is written ahead of the next item, so none is left dangling after the last.
    if (!first_) out += ',';
    out += '\n';
    indent();
    first_ = false;
    if (!key.empty()) {
      kovra::text::append_json_string(out, key);
      out += ": ";
    }
  }
  // After a scalar, the next item is not the first of its container.
  void text(std::string_view key, std::string_view v) {
    item(key);
    kovra::text::append_json_string(out, v);
  }
  void opt_text(std::string_view key, const std::optional<std::string>& v) {
    if (v) {
      text(key, *v);
    } else {
      raw(key, "null");
    }
  }
  // Puts v in unescaped, so it must already be valid JSON, such as a number, `true` or `null`.
  void raw(std::string_view key, std::string_view v) {
    item(key);
    out += v;
  }
  void u64(std::string_view key, uint64_t v) { raw(key, fmt::format("{}", v)); }
  void boolean(std::string_view key, bool v) { raw(key, v ? "true" : "false"); }
  void uuid(std::string_view key, const kovra::Uuid& v) { text(key, v.to_string()); }

  // A member whose value is an array of `items`, each written by `each`.
  template <typename T, typename F>
  void list(std::string_view key, const std::vector<T>& items, F each) {
    item(key);
    open('[');
    for (const auto& x : items) {
      item();
      open('{');
      each(x);
      close('}');
    }
    close(']');
  }

 private:
  void indent() { out.append(static_cast<size_t>(depth_) * 2, ' '); }

  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

// ---- records ----------------------------------------------------------------------------------

std::string_view copy_state_text(CopyState state) { return kCopyStates[static_cast<size_t>(state)]; }

// A record for a new volume, named after its id and stamped with the current time; the remaining
// fields keep their defaults. It is not added to a registry here.
VolumeRecord VolumeRecord::fresh(const kovra::Uuid& id, uint64_t size_bytes) {
  VolumeRecord r;
  r.id = id;
  r.name = "vol-" + id.to_string();
  r.size_bytes = size_bytes;
  r.created_at = rfc3339_now();
  return r;
}

// Without hydrated_from the answer is empty, even if copy_state is set. A recorded state wins;
// where none is recorded, `hydrated` stands in for it: true gives Complete, false gives Writing.
std::optional<CopyState> VolumeRecord::effective_copy_state() const {
  if (!hydrated_from) return std::nullopt;
  if (copy_state) return copy_state;
  return hydrated ? CopyState::Complete : CopyState::Writing;
}

// The pointer leads into the `volumes` vector, so adding or removing volumes may invalidate it.
// Null when no record has the id.
VolumeRecord* Registry::find(const kovra::Uuid& id) {
  auto it = std::find_if(volumes.begin(), volumes.end(), [&](const VolumeRecord& v) { return v.id == id; });
  return it == volumes.end() ? nullptr : &*it;
}

const VolumeRecord* Registry::find(const kovra::Uuid& id) const {
  return const_cast<Registry*>(this)->find(id);
}

// Returns how many records went, 0 for an unknown id; a volume's snapshot records go with it.
// Nothing reaches the disk until save().
size_t Registry::remove(const kovra::Uuid& id) {
  return std::erase_if(volumes, [&](const VolumeRecord& v) { return v.id == id; });
}

// Empty optionals are written as null, not left out, and no newline ends the text. The keys must
// match those in read_volume(), read_snapshot() and read_template(): decoding skips a key it does
// not know, so a misspelt one that is not required would be lost without an error.
std::string encode_registry(const Registry& registry) {
  Writer w;
  w.out.reserve(128);
  w.open('{');
  w.list("volumes", registry.volumes, [&](const VolumeRecord& v) {
    w.uuid("id", v.id);
    w.text("name", v.name);
    w.u64("size_bytes", v.size_bytes);
    w.text("created_at", v.created_at);
    if (v.origin_template_id) {
      w.uuid("origin_template_id", *v.origin_template_id);
    } else {
      w.raw("origin_template_id", "null");
    }
    w.boolean("hydrated", v.hydrated);
    w.opt_text("hydrated_from", v.hydrated_from);
    if (v.copy_state) {
      w.text("copy_state", copy_state_text(*v.copy_state));
    } else {
      w.raw("copy_state", "null");
    }
    w.boolean("background", v.background);
    w.list("snapshots", v.snapshots, [&](const SnapshotRecord& s) {
      w.uuid("id", s.id);
      w.text("name", s.name);
      w.uuid("snap", s.snap);
      w.u64("at_flush", s.at_flush);
      w.text("created_at", s.created_at);
    });
  });
  w.list("templates", registry.templates, [&](const TemplateRecord& t) {
    w.uuid("id", t.id);
    w.text("name", t.name);
    w.uuid("src_volume_id", t.src_volume_id);
    w.uuid("snap", t.snap);
    w.u64("size_bytes", t.size_bytes);
    w.text("created_at", t.created_at);
    w.boolean("dedicated", t.dedicated);
  });
  w.close('}');
  // A member of a local is not moved from implicitly, so without std::move the whole text would be
  // copied.
  return std::move(w.out);
}

// Both lists may be absent, so `{}` gives an empty registry, while empty text fails with an EOF
// error. Unknown keys are skipped and not kept, which means a load followed by a save drops them.
std::expected<Registry, RegistryError> decode_registry(std::string_view text) {
  Reader r(text);
  Registry reg;
  auto records = [&]<typename T>(std::vector<T>& out, Parsed<T> (*read)(Reader&)) -> Parsed<void> {
    out.clear();
    return r.array("a sequence", [&]() -> Parsed<void> {
      auto rec = read(r);
      if (!rec) return std::unexpected(rec.error());
      out.push_back(std::move(*rec));
      return {};
    });
  };
  auto ok = read_record(r, "struct Registry",
                        {{"volumes", false, [&] { return records(reg.volumes, &read_volume); }},
                         {"templates", false, [&] { return records(reg.templates, &read_template); }}});
  // Content behind the closing brace is an error as well; end() runs only after a good read, so
  // the first failure is the one reported.
  if (ok) ok = r.end();
  if (!ok) return std::unexpected(RegistryError{invalid_data(), "registry parse: " + ok.error().message});
  return reg;
}

std::expected<Registry, RegistryError> Registry::load(const std::filesystem::path& path) {
  auto text = kovra::read_file(path);
  if (!text) {
    // A missing file gives an empty registry. Other read errors are passed on, since taking them
    // for an empty registry would let the next save overwrite the records.
    if (text.error() == std::errc::no_such_file_or_directory) return Registry{};
    return std::unexpected(RegistryError{text.error(), text.error().message()});
  }
  return decode_registry(*text);
}

std::expected<void, RegistryError> Registry::save(const std::filesystem::path& path) const {
  std::string text = encode_registry(*this);
  std::string name = path.filename().string();
  // Affects the temporary name alone, not the target; a path that ends in a slash has no file
  // name.
  if (name.empty() || !kovra::text::valid_utf8(name)) name = "registry.json";
  kovra::ReplaceOptions options;
  // Beside the target, because a rename cannot cross file systems: for `registry.json` the
  // temporary is `.registry.json.tmp`.
  options.tmp_path = path.parent_path() / fmt::format(".{}.tmp", name);
  options.best_effort_dir_sync = true;
  auto written = kovra::atomic_replace(path, text, options);
  if (!written) return std::unexpected(RegistryError{written.error(), written.error().message()});
  return {};
}

// ---- time -------------------------------------------------------------------------------------

std::string rfc3339(int64_t seconds, uint32_t nanos) {
  // The result is in UTC: 0 seconds and 0 nanos give `1970-01-01T00:00:00+00:00`. nanos must be
  // below 1000000000 for the fraction to keep its width.
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  ::gmtime_r(&t, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives `.500`, 1500000 gives
  // `.001500`, 1500 gives `.000001500`, and 0 gives no fraction at all.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

std::string rfc3339_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

}  // namespace kovra::stor_agent
