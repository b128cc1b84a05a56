/*
 * Writes and reads the JSON manifest that lists a backup's chunks, and builds the object keys for
 * manifests and blobs. Reading takes two passes: a SAX builder makes a tree while refusing certain
 * repeated members, then typed readers copy the tree into a Manifest and stop at the first
 * problem. Those readers report plain text, which from_json wraps as a protocol error before it
 * checks version and chunk size. Digest form and chunk lengths against the chunk size are not
 * checked here. Writing is done by hand, so member order and layout are fixed.
 */
#include "kovra/repo/manifest.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "kovra/base/uuid.h"
#include "kovra/base/text.h"

namespace kovra::repo {

namespace {

using nlohmann::json;

// ---- writer ----

// ---- reader ----

// Builds a JSON tree through the SAX interface so that a member given twice in
// the manifest object or in a chunk entry is caught (a tree parser keeps the
// last one silently). Members nested inside unknown members are not checked:
// unknown members are ignored whole.
class StrictBuilder {
 public:
  json root;
  // Holds the first failure; from_json falls back to a general text when it is empty.
  std::string error;

  // Each event handler returns false to stop the parser, which makes sax_parse return false too.
  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    // Only the outermost object and objects directly inside the top-level chunks array are
    // checked. So `{"chunks":[{"idx":1,"idx":2}]}` is refused, while `{"x":{"a":1,"a":2}}` passes
    // and keeps the 2.
    bool check = stack_.empty() || (stack_.back().chunks_array);
    json* node = place(json::object());
    if (node == nullptr) return false;
    stack_.push_back(Frame{node, check, false, {}});
    return true;
  }
  // The member is created only when its value arrives, so the key waits in pending_key. A member
  // whose value was null exists in the tree as well and counts as given.
  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    if (f.check_duplicates && f.node->contains(k)) return fail(fmt::format("duplicate field `{}`", k));
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    // The size test limits this to a member of the outermost object; a deeper array named "chunks"
    // gets no special treatment.
    bool chunks = stack_.size() == 1 && stack_.back().node->is_object() && stack_.back().pending_key == "chunks";
    json* node = place(json::array());
    if (node == nullptr) return false;
    stack_.push_back(Frame{node, false, chunks, {}});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string_view what = ex.what();
    if (std::size_t close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

 private:
  struct Frame {
    // Points into the tree under root. It stays valid while the frame is open, because new values
    // go only into the innermost open container, so no enclosing array grows and moves its
    // elements meanwhile.
    json* node;
    bool check_duplicates;
    bool chunks_array;
    std::string pending_key;
  };

  bool fail(std::string text) {
    // Keeps the earliest text, so a later report cannot hide the original cause.
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Stores a value where the parser currently stands: as the root, at the end of an array, or
  // under the pending key of an object. The returned address lets start_object and start_array
  // open a frame on the stored node rather than on a copy.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(value));
      return &f.node->back();
    }
    json& slot = (*f.node)[f.pending_key];
    slot = std::move(value);
    return &slot;
  }

  bool add(json value) { return place(std::move(value)) != nullptr; }

  std::vector<Frame> stack_;
};

std::string describe_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string: return fmt::format("string {}", kovra::text::quoted(v.get_ref<const std::string&>()));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Each reader returns the value or the parser-style message of why not.
using Field = std::expected<const json*, std::string>;

// The pointer leads into obj and is valid only as long as that tree is.
Field member(const json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  return &*it;
}

// Accepts whole numbers that fit T and never converts other types. For u32, 4294967295 is read,
// 4294967296 and -1 are invalid values, and 1.0 or "1" is an invalid type.
template <typename T>
std::expected<T, std::string> read_uint(const json& obj, std::string_view name, std::string_view type_name) {
  Field f = member(obj, name);
  if (!f) return std::unexpected(f.error());
  const json& v = **f;
  uint64_t value;
  // Unsigned is tested first because is_number_integer is true for unsigned values too, and one
  // above the int64_t range would be misread by the signed branch.
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
    value = static_cast<uint64_t>(i);
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_value(v), type_name));
  }
  if (value > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", value, type_name));
  }
  return static_cast<T>(value);
}

std::expected<std::string, std::string> read_string(const json& obj, std::string_view name) {
  Field f = member(obj, name);
  if (!f) return std::unexpected(f.error());
  if (!(*f)->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(**f)));
  return (*f)->get<std::string>();
}

std::expected<Codec, std::string> read_codec(const json& obj) {
  Field f = member(obj, "codec");
  if (!f) return std::unexpected(f.error());
  const json& v = **f;
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a codec", describe_value(v)));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "zstd") return Codec::Zstd;
  if (s == "raw") return Codec::Raw;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `zstd` or `raw`", kovra::text::utf8_lossy(s)));
}

// Members are read in a fixed order, so an entry with several faults reports the first in that
// order. Members not asked for are ignored.
std::expected<ChunkEntry, std::string> read_entry(const json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a chunk entry", describe_value(v)));
  ChunkEntry e;
  auto idx = read_uint<uint64_t>(v, "idx", "u64");
  if (!idx) return std::unexpected(idx.error());
  auto digest = read_string(v, "digest");
  if (!digest) return std::unexpected(digest.error());
  auto raw_len = read_uint<uint32_t>(v, "raw_len", "u32");
  if (!raw_len) return std::unexpected(raw_len.error());
  auto stored_len = read_uint<uint32_t>(v, "stored_len", "u32");
  if (!stored_len) return std::unexpected(stored_len.error());
  auto codec = read_codec(v);
  if (!codec) return std::unexpected(codec.error());
  e.idx = *idx;
  e.digest = std::move(*digest);
  e.raw_len = *raw_len;
  e.stored_len = *stored_len;
  e.codec = *codec;
  return e;
}

std::expected<Manifest, std::string> read_manifest(const json& root) {
  if (!root.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a manifest", describe_value(root)));
  Manifest m;
  auto version = read_uint<uint32_t>(root, "version", "u32");
  if (!version) return std::unexpected(version.error());
  auto chunk_size = read_uint<uint64_t>(root, "chunk_size", "u64");
  if (!chunk_size) return std::unexpected(chunk_size.error());
  auto logical_size = read_uint<uint64_t>(root, "logical_size", "u64");
  if (!logical_size) return std::unexpected(logical_size.error());
  auto created_at = read_string(root, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  // An absent source and an explicit null both leave the field unset; any other value that is not
  // a string is an error. to_json leaves the member out when it is unset, so both forms are
  // written back the same way.
  if (auto it = root.find("source"); it != root.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(*it)));
    m.source = it->get<std::string>();
  }
  Field chunks = member(root, "chunks");
  if (!chunks) return std::unexpected(chunks.error());
  if (!(*chunks)->is_array()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe_value(**chunks)));
  }
  m.chunks.reserve((*chunks)->size());
  for (const json& v : **chunks) {
    auto e = read_entry(v);
    if (!e) return std::unexpected(e.error());
    m.chunks.push_back(std::move(*e));
  }
  m.version = *version;
  m.chunk_size = *chunk_size;
  m.logical_size = *logical_size;
  m.created_at = std::move(*created_at);
  return m;
}

RepoError not_json(std::string_view why) { return RepoError::protocol(fmt::format("manifest is not valid JSON: {}", why)); }

}  // namespace

std::string_view codec_name(Codec codec) { return codec == Codec::Zstd ? "zstd" : "raw"; }

// Indents by two spaces and ends without a newline. The free texts go through JSON escaping;
// numbers and codec names need none.
std::string Manifest::to_json() const {
  std::string out = "{\n";
  out += fmt::format("  \"version\": {},\n", version);
  out += fmt::format("  \"chunk_size\": {},\n", chunk_size);
  out += fmt::format("  \"logical_size\": {},\n", logical_size);
  out += "  \"created_at\": ";
  kovra::text::append_json_string(out, created_at);
  out += ",\n";
  if (source) {
    out += "  \"source\": ";
    kovra::text::append_json_string(out, *source);
    out += ",\n";
  }
  if (chunks.empty()) {
    out += "  \"chunks\": []\n}";
    return out;
  }
  out += "  \"chunks\": [\n";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkEntry& e = chunks[i];
    out += "    {\n";
    out += fmt::format("      \"idx\": {},\n", e.idx);
    out += "      \"digest\": ";
    kovra::text::append_json_string(out, e.digest);
    out += ",\n";
    out += fmt::format("      \"raw_len\": {},\n", e.raw_len);
    out += fmt::format("      \"stored_len\": {},\n", e.stored_len);
    out += fmt::format("      \"codec\": \"{}\"\n", codec_name(e.codec));
    // Only the last entry goes without a comma, as JSON allows no trailing one.
    out += i + 1 < chunks.size() ? "    },\n" : "    }\n";
  }
  out += "  ]\n}";
  return out;
}

// The final argument makes the parser strict, so anything but whitespace after the document is an
// error. The version is compared after all fields have been read, so a missing field is reported
// ahead of an unsupported version.
RepoResult<Manifest> Manifest::from_json(std::span<const uint8_t> bytes) {
  StrictBuilder builder;
  bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true);
  if (!ok) return std::unexpected(not_json(builder.error.empty() ? "unreadable document" : builder.error));
  auto m = read_manifest(builder.root);
  if (!m) return std::unexpected(not_json(m.error()));
  if (m->version != kVersion) {
    return std::unexpected(RepoError::protocol(
        fmt::format("manifest version {} is not supported (this build reads version {})", m->version, kVersion)));
  }
  // Chunk positions are found by dividing by chunk_size, so zero must not get through.
  if (m->chunk_size == 0) return std::unexpected(RepoError::protocol("manifest declares chunk_size 0"));
  return std::move(*m);
}

RepoResult<Manifest> Manifest::from_json(std::string_view text) {
  return from_json(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The key builders below join texts without a separator, so a scope needs its slash beforehand.
// "team" becomes "team/", "team/" stays as it is, and an empty scope becomes "/".
std::string normalise_scope(std::string_view scope) {
  std::string out(scope);
  if (!out.ends_with('/')) out += '/';
  return out;
}

std::string manifest_key(std::string_view scope, std::string_view backup_id) {
  return fmt::format("{}manifests/{}.json", scope, backup_id);
}

// The key depends only on scope and digest, so equal content within one scope shares one object.
std::string blob_key(std::string_view scope, std::string_view digest) { return fmt::format("{}chunks/{}", scope, digest); }

// Text that parses as a UUID is accepted at once. Otherwise it must be non-empty and made of ASCII
// letters, digits, dot, underscore and hyphen; "a/b" is refused because the slash would add a
// level to the key.
bool backup_id_is_key_safe(std::string_view backup_id) {
  if (kovra::Uuid::parse(backup_id)) return true;
  if (backup_id.empty()) return false;
  for (char c : backup_id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kovra::repo
