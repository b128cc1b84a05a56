/*
 * Turns the JSON text of a slice into a NodeAssignment message. The text is first parsed into a
 * Value tree; Fields then wraps one object of it together with its path, and one converter per
 * section copies the keys it knows into protobuf messages. The first problem stops the conversion,
 * with a message that names the path and the source position. Keys that no converter asks for are
 * ignored, and ids that refer to other sections are not checked here. Fields only refers to the
 * tree, so the tree must outlive it.
 */
#include "kovra/node_agent/slice/slice.h"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/slice/json_reader.h"

namespace kovra::node_agent {
namespace {

using json_reader::Value;
using Type = Value::Type;

// Conversion of one object with the path of its fields for messages ("vms[1].vcpus").
class Fields {
 public:
  // Keeps a reference to the object but owns the path. An empty path stands for the document root
  // and adds no prefix to messages.
  Fields(const Value& object, std::string path) : obj_(object), path_(std::move(path)) {}

  // The object itself must be a JSON object.
  std::optional<std::string> check_object(std::string_view expected) const {
    if (obj_.type == Type::Object) return std::nullopt;
    return fmt::format("{}invalid type: {}, expected {}{}", prefix(path_), json_reader::describe(obj_), expected,
                       json_reader::where(obj_.at));
  }

  // When an optional key is absent, out keeps its old value. An explicit null is a type error
  // here, unlike in optional_string.
  std::optional<std::string> string(std::string_view key, bool required, std::string* out) const {
    const Value* v = obj_.find(key);
    if (v == nullptr) return missing(key, required);
    if (v->type != Type::String) return wrong_type(key, *v, "a string");
    *out = v->text;
    return std::nullopt;
  }

  // A string that may be absent or null.
  std::optional<std::string> optional_string(std::string_view key, std::optional<std::string>* out) const {
    const Value* v = obj_.find(key);
    if (v == nullptr || v->type == Type::Null) return std::nullopt;
    if (v->type != Type::String) return wrong_type(key, *v, "a string");
    *out = v->text;
    return std::nullopt;
  }

  // An absent key leaves out alone, so the caller sets the default beforehand. Null and the
  // numbers 0 and 1 are refused.
  std::optional<std::string> boolean(std::string_view key, bool* out) const {
    const Value* v = obj_.find(key);
    if (v == nullptr) return std::nullopt;
    if (v->type != Type::Bool) return wrong_type(key, *v, "a boolean");
    *out = v->boolean;
    return std::nullopt;
  }

  // Accepts whole numbers from 0 to max; name is the type as it appears in messages.
  std::optional<std::string> unsigned_int(std::string_view key, bool required, uint64_t max, std::string_view name,
                                          uint64_t* out) const {
    const Value* v = obj_.find(key);
    if (v == nullptr) return missing(key, required);
    // A fraction or exponent makes it a type error even if the value is whole, so 4.0 is refused
    // for a count.
    if (v->type != Type::Number || v->text.find_first_of(".eE") != std::string::npos) {
      return wrong_type(key, *v, name);
    }
    uint64_t n = 0;
    const char* first = v->text.data();
    const char* last = first + v->text.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    // A minus sign is refused even for -0. Numbers beyond 64 bits fail through ec, and smaller
    // ones that exceed the target through max: 4294967296 fits n but is one more than kU32 allows.
    if (v->text.starts_with('-') || ec != std::errc() || ptr != last || n > max) {
      return fmt::format("{}invalid value: integer `{}`, expected {}{}", prefix(field(key)), v->text, name,
                         json_reader::where(v->at));
    }
    *out = n;
    return std::nullopt;
  }

  // An array of strings.
  std::optional<std::string> strings(std::string_view key, google::protobuf::RepeatedPtrField<std::string>* out) const {
    const Value* v = obj_.find(key);
    if (v == nullptr) return std::nullopt;
    if (v->type != Type::Array) return wrong_type(key, *v, "a sequence");
    for (size_t i = 0; i < v->items.size(); ++i) {
      const Value& item = v->items[i];
      if (item.type != Type::String) {
        // The index is part of the path, as in "vms[0].vnics[2]". Elements before the bad one have
        // already been added to out.
        return fmt::format("{}invalid type: {}, expected a string{}", prefix(fmt::format("{}[{}]", field(key), i)),
                           json_reader::describe(item), json_reader::where(item.at));
      }
      out->Add(std::string(item.text));
    }
    return std::nullopt;
  }

  // The elements of an array of objects, each with its path; an absent key gives none.
  std::expected<std::vector<Fields>, std::string> objects(std::string_view key) const {
    std::vector<Fields> out;
    const Value* v = obj_.find(key);
    if (v == nullptr) return out;
    if (v->type != Type::Array) return std::unexpected(*wrong_type(key, *v, "a sequence"));
    // Elements are not checked for being objects here; each converter does that through
    // check_object.
    for (size_t i = 0; i < v->items.size(); ++i) out.emplace_back(v->items[i], fmt::format("{}[{}]", field(key), i));
    return out;
  }

 private:
  static std::string prefix(const std::string& path) { return path.empty() ? "" : path + ": "; }
  // Joins path and key: "vms[1]" and "vcpus" give "vms[1].vcpus", and at the root the key stands
  // alone.
  std::string field(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  std::optional<std::string> missing(std::string_view key, bool required) const {
    if (!required) return std::nullopt;
    // Known only at the end of the object: the position of its closing brace.
    return fmt::format("{}missing field `{}`{}", prefix(path_), key, json_reader::where(obj_.end));
  }
  std::optional<std::string> wrong_type(std::string_view key, const Value& v, std::string_view expected) const {
    return fmt::format("{}invalid type: {}, expected {}{}", prefix(field(key)), json_reader::describe(v), expected,
                       json_reader::where(v.at));
  }

  const Value& obj_;
  std::string path_;
};

constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64 = std::numeric_limits<uint64_t>::max();

// Evaluates a reader call and, if it returned a message, leaves the enclosing function with it. It
// fits only functions whose error type is std::string.
#define KOVRA_TRY(expr)                         \
  if (auto failure = (expr)) {                  \
    return std::unexpected(std::move(*failure)); \
  }

std::expected<void, std::string> network(const Fields& f, kovra::node::NetworkSpec& n) {
  KOVRA_TRY(f.check_object("a network object"));
  KOVRA_TRY(f.string("id", true, n.mutable_id()));
  KOVRA_TRY(f.string("name", true, n.mutable_name()));
  bool b = false;
  KOVRA_TRY(f.boolean("ipv4_enabled", &b));
  n.set_ipv4_enabled(b);
  KOVRA_TRY(f.string("ipv4_subnet", false, n.mutable_ipv4_subnet()));
  // Reset because boolean() leaves b alone when the key is absent; otherwise ipv6_enabled would
  // inherit the value of ipv4_enabled.
  b = false;
  KOVRA_TRY(f.boolean("ipv6_enabled", &b));
  n.set_ipv6_enabled(b);
  KOVRA_TRY(f.string("ipv6_prefix", false, n.mutable_ipv6_prefix()));
  KOVRA_TRY(f.strings("dns_servers", n.mutable_dns_servers()));
  return {};
}

std::expected<void, std::string> volume(const Fields& f, kovra::node::NodeVolume& v) {
  KOVRA_TRY(f.check_object("a volume object"));
  KOVRA_TRY(f.string("id", true, v.mutable_volume_id()));
  std::string name;  // required, but not carried into the assignment
  KOVRA_TRY(f.string("name", true, &name));
  uint64_t size = 0;
  KOVRA_TRY(f.unsigned_int("size_bytes", false, kU64, "u64", &size));
  v.set_size_bytes(size);
  std::optional<std::string> from_template;
  KOVRA_TRY(f.optional_string("from_template", &from_template));
  // Absent and null both leave clone_of unset.
  if (from_template) v.set_clone_of(*from_template);
  return {};
}

std::expected<void, std::string> vnic(const Fields& f, kovra::node::VnicSpec& n) {
  KOVRA_TRY(f.check_object("a vnic object"));
  KOVRA_TRY(f.string("id", true, n.mutable_id()));
  KOVRA_TRY(f.string("name", true, n.mutable_name()));
  KOVRA_TRY(f.string("network_id", true, n.mutable_network_id()));
  KOVRA_TRY(f.string("mac_address", false, n.mutable_mac_address()));
  return {};
}

std::expected<void, std::string> vm(const Fields& f, kovra::node::VmSpec& v) {
  KOVRA_TRY(f.check_object("a vm object"));
  KOVRA_TRY(f.string("id", true, v.mutable_id()));
  KOVRA_TRY(f.string("name", true, v.mutable_name()));
  uint64_t n = 0;
  KOVRA_TRY(f.unsigned_int("vcpus", true, kU32, "u32", &n));
  // The cast loses nothing, because unsigned_int has already limited n to kU32.
  v.set_vcpus(static_cast<uint32_t>(n));
  // No reset of n is needed, since memory_mb is required and either overwrites it or fails.
  KOVRA_TRY(f.unsigned_int("memory_mb", true, kU64, "u64", &n));
  v.set_memory_mb(n);
  std::string boot_volume;
  KOVRA_TRY(f.string("boot_volume", false, &boot_volume));
  // The boot volume is the only disk a VM can get from a slice file: writable, at index 0. Without
  // one, or with an empty id, the VM has no disks.
  if (!boot_volume.empty()) {
    auto* d = v.add_disks();
    d->set_volume_id(boot_volume);
    d->set_device_index(0);
    d->set_boot(true);
    d->set_readonly(false);
  }
  KOVRA_TRY(f.strings("vnics", v.mutable_vnics()));
  bool running = false;
  KOVRA_TRY(f.boolean("running", &running));
  v.set_running(running);
  return {};
}

template <typename Msg, typename Convert>
std::expected<void, std::string> each(const Fields& doc, std::string_view key, google::protobuf::RepeatedPtrField<Msg>* out,
                                      Convert convert) {
  auto items = doc.objects(key);
  if (!items) return std::unexpected(items.error());
  for (const auto& item : *items) {
    // The message is added before it is filled, so a failed conversion leaves a partial entry in
    // out. parse_slice then returns only the error and discards the assignment.
    if (auto done = convert(item, *out->Add()); !done) return done;
  }
  return {};
}

#undef KOVRA_TRY

}  // namespace

std::expected<kovra::node::NodeAssignment, std::string> parse_slice(std::string_view text) {
  auto parsed = json_reader::read(text);
  if (!parsed) return std::unexpected(parsed.error());
  // References parsed, which therefore has to stay alive until all sections are converted.
  Fields doc(*parsed, "");
  if (auto bad = doc.check_object("a slice object")) return std::unexpected(*bad);

  kovra::node::NodeAssignment a;
  uint64_t n = 0;
  if (auto bad = doc.unsigned_int("generation", false, kU64, "u64", &n)) return std::unexpected(*bad);
  a.set_generation(n);
  // Without this reset an absent leader_term would take over the generation.
  n = 0;
  if (auto bad = doc.unsigned_int("leader_term", false, kU64, "u64", &n)) return std::unexpected(*bad);
  a.set_leader_term(n);
  a.set_full(true);
  // Sections are converted in this fixed order, so with several mistakes the one in the earlier
  // section is reported, wherever it stands in the file. An absent section stays empty.
  if (auto done = each(doc, "networks", a.mutable_networks(), network); !done) return std::unexpected(done.error());
  if (auto done = each(doc, "volumes", a.mutable_volumes(), volume); !done) return std::unexpected(done.error());
  if (auto done = each(doc, "vnics", a.mutable_vnics(), vnic); !done) return std::unexpected(done.error());
  if (auto done = each(doc, "vms", a.mutable_vms(), vm); !done) return std::unexpected(done.error());
  return a;
}

std::expected<kovra::node::NodeAssignment, std::string> load_slice(const std::filesystem::path& path) {
  auto text = kovra::read_file(path);
  // The message does not name the file; run_direct adds the path when it wraps the error.
  if (!text) return std::unexpected(text.error().message());
  // Checked over the whole text before parsing, so bad bytes give this message without a line and
  // column.
  if (!kovra::text::valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_slice(*text);
}

}  // namespace kovra::node_agent
