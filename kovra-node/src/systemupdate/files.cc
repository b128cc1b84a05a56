/*
 * Keeps the update request, its status, a requested action and the record of the action last done
 * as JSON files in one state directory, and reads a few facts about the host. Writing goes through
 * to_json and write_atomic; reading goes through the strict parser and then Fields, which checks
 * types. A reader gives nullopt alike for a missing, unreadable or malformed record, so
 * write_request and write_action treat a damaged file as absent and replace it. Those two first
 * compare with what is stored and report whether they wrote anything.
 */
#include "kovra/node_agent/systemupdate/files.h"

#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/host_settings.h"
#include "kovra/node_agent/strict_json.h"

namespace kovra::node_agent::systemupdate {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// The library throws on strings that are not valid UTF-8. Caught here, that becomes an error
// before the target file is touched.
std::expected<std::string, std::string> dump(const ordered& doc) {
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialise: {}", e.what()));
  }
}

// The fields of one object, read by key with their types; any mismatch marks it bad.
class Fields {
 public:
  // Holds a reference, so the JSON object must outlive this reader. Callers read the fields they
  // need and then test bad() once, since a failed read still returns an empty or zero value.
  explicit Fields(const json& o) : o_(o) {}
  // An absent optional key gives an empty string, but a present one of another type, null
  // included, is bad even when optional.
  std::string text(const char* key, bool required = true) {
    auto it = o_.find(key);
    if (it == o_.end()) {
      bad_ = bad_ || required;
      return {};
    }
    if (!it->is_string()) {
      bad_ = true;
      return {};
    }
    return it->get<std::string>();
  }
  int64_t integer(const char* key, bool required) {
    auto it = o_.find(key);
    if (it == o_.end()) {
      bad_ = bad_ || required;
      return 0;
    }
    // The parser stores non-negative integers as unsigned, so 5 is handled here and -5 below. A
    // value above the int64_t maximum marks the object bad, and a fraction such as 5.0 fails the
    // integer test below.
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bad_ = true;
      return static_cast<int64_t>(it->get<uint64_t>());
    }
    if (!it->is_number_integer()) {
      bad_ = true;
      return 0;
    }
    return it->get<int64_t>();
  }
  // The pointer leads into the document given to the constructor and is valid only as long as that
  // is.
  const json* object(const char* key) {
    auto it = o_.find(key);
    if (it == o_.end() || !it->is_object()) {
      bad_ = true;
      return nullptr;
    }
    return &*it;
  }
  bool bad() const { return bad_; }

 private:
  const json& o_;
  bool bad_ = false;
};

// A repeated key makes the whole document unusable here, because the strict parser refuses it.
std::optional<json> object_of(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Finds the phase by comparing with phase_name, so the spellings live in one place. A new phase
// must also join this list, or status files that carry it will not parse.
std::optional<Phase> phase_named(const std::string& name) {
  for (Phase p : {Phase::Idle, Phase::Downloading, Phase::Building, Phase::Staged, Phase::Failed}) {
    if (phase_name(p) == name) return p;
  }
  return std::nullopt;
}

// Record is named by the caller because it appears only in the return type and cannot be deduced.
template <typename Record, typename Parse>
std::optional<Record> read_record(const std::filesystem::path& path, Parse parse) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

// The record's type picks the to_json overload. If serialising fails, nothing is written and the
// old file stays.
template <typename Record>
std::expected<void, std::string> write_record(const std::filesystem::path& path, const Record& record) {
  auto text = to_json(record);
  if (!text) return std::unexpected(text.error());
  return write_atomic(path, *text);
}

void create_state_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a failure shows in the write that follows
}

// Reads the text of the link itself and does not follow it further. A missing path or one that is
// not a link gives nullopt.
std::optional<std::string> link_text(const std::filesystem::path& link) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return text::utf8_lossy(target.native());
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Downloading: return "downloading";
    case Phase::Building: return "building";
    case Phase::Staged: return "staged";
    case Phase::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which is then shown as idle.
  return "idle";
}

std::expected<std::string, std::string> to_json(const UpdateRequest& r) {
  // Starts as an object so that an empty map is written as {}. A default value would be written as
  // null, which parse_request rejects.
  ordered files = ordered::object();
  for (const auto& [name, content] : r.files) files[name] = content;  // the map's order: ascending bytes
  ordered doc;
  doc["version"] = r.version;
  doc["artifact_url"] = r.artifact_url;
  doc["sha256"] = r.sha256;
  doc["files"] = std::move(files);
  doc["host_name"] = r.host_name;
  return dump(doc);
}

std::expected<std::string, std::string> to_json(const UpdateStatus& s) {
  ordered doc;
  doc["version"] = s.version;
  doc["phase"] = phase_name(s.phase);
  doc["error"] = s.error;
  doc["generation"] = s.generation;
  doc["attempted_at"] = s.attempted_at;
  return dump(doc);
}

std::expected<std::string, std::string> to_json(const ActionRequest& a) {
  ordered doc;
  doc["id"] = a.id;
  doc["kind"] = a.kind;
  doc["generation"] = a.generation;
  return dump(doc);
}

std::expected<std::string, std::string> to_json(const ActionDone& d) {
  ordered doc;
  doc["id"] = d.id;
  doc["at"] = d.at;
  doc["error"] = d.error;
  return dump(doc);
}

// Every field must be present, though strings may be empty; stage in run.cc refuses an empty hash
// or host name. Unknown keys are ignored.
std::optional<UpdateRequest> parse_request(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  Fields f(*doc);
  UpdateRequest r;
  r.version = f.text("version");
  r.artifact_url = f.text("artifact_url");
  r.sha256 = f.text("sha256");
  r.host_name = f.text("host_name");
  if (const json* files = f.object("files")) {
    for (const auto& [name, content] : files->items()) {
      if (!content.is_string()) return std::nullopt;
      r.files.emplace(name, content.get<std::string>());
    }
  }
  if (f.bad()) return std::nullopt;
  return r;
}

// Version and phase are required. An absent error or generation reads as empty and an absent
// attempted_at as 0.
std::optional<UpdateStatus> parse_status(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  Fields f(*doc);
  UpdateStatus s;
  s.version = f.text("version");
  auto phase = phase_named(f.text("phase"));
  s.error = f.text("error", false);
  s.generation = f.text("generation", false);
  s.attempted_at = f.integer("attempted_at", false);
  // An unknown phase name is a string and so does not mark the fields bad; it needs its own test.
  if (f.bad() || !phase) return std::nullopt;
  s.phase = *phase;
  return s;
}

std::optional<ActionRequest> parse_action(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  Fields f(*doc);
  ActionRequest a;
  a.id = f.text("id");
  a.kind = f.text("kind");
  a.generation = f.text("generation", false);
  if (f.bad()) return std::nullopt;
  return a;
}

std::optional<ActionDone> parse_action_done(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  Fields f(*doc);
  ActionDone d;
  d.id = f.text("id");
  d.at = f.integer("at", true);
  d.error = f.text("error", false);
  if (f.bad()) return std::nullopt;
  return d;
}

std::optional<UpdateRequest> read_request(const std::filesystem::path& dir) {
  return read_record<UpdateRequest>(dir / kRequestFile, parse_request);
}
std::optional<UpdateStatus> read_status(const std::filesystem::path& dir) {
  return read_record<UpdateStatus>(dir / kStatusFile, parse_status);
}
std::optional<ActionRequest> read_action(const std::filesystem::path& dir) {
  return read_record<ActionRequest>(dir / kActionFile, parse_action);
}
std::optional<ActionDone> read_action_done(const std::filesystem::path& dir) {
  return read_record<ActionDone>(dir / kActionDoneFile, parse_action_done);
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The temporary file sits beside the target with its extension replaced: a.json goes by way of
  // a.tmp. Two targets that differ only in extension would share it.
  auto tmp = target;
  tmp.replace_extension("tmp");
  if (auto written = atomic_replace(target, bytes, {.mode = 0644, .tmp_path = tmp}); !written) {
    return std::unexpected(fmt::format("write {}: {}", target.string(), written.error().message()));
  }
  return {};
}

// Gives true when the file was written and false when an equal request was already there, in which
// case the file and its modification time stay as they were.
std::expected<bool, std::string> write_request(const std::filesystem::path& dir, const UpdateRequest& request) {
  if (auto held = read_request(dir); held && *held == request) return false;
  create_state_dir(dir);
  if (auto written = write_record(dir / kRequestFile, request); !written) return std::unexpected(written.error());
  return true;
}

// Unlike write_request, this does not create the directory, which must already exist.
std::expected<void, std::string> write_status(const std::filesystem::path& dir, const UpdateStatus& status) {
  return write_record(dir / kStatusFile, status);
}

std::expected<bool, std::string> write_action(const std::filesystem::path& dir, const ActionRequest& action) {
  // The ledger is checked first and by id alone: an action whose id is recorded as done is not
  // written again, even if its other fields differ.
  if (auto done = read_action_done(dir); done && done->id == action.id) return false;
  if (auto held = read_action(dir); held && *held == action) return false;
  create_state_dir(dir);
  if (auto written = write_record(dir / kActionFile, action); !written) return std::unexpected(written.error());
  return true;
}

std::expected<void, std::string> write_action_done(const std::filesystem::path& dir, const ActionDone& done) {
  return write_record(dir / kActionDoneFile, done);
}

std::optional<std::string> booted_default() { return link_text(system_profile_link()); }
std::optional<std::string> current_system() { return link_text(current_system_link()); }

// A clock set before 1970 gives 0 rather than a negative time.
int64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

// Follows links, as stat does, and keeps the part below a second as far as the clock's tick
// allows.
std::optional<std::chrono::system_clock::time_point> modified_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace kovra::node_agent::systemupdate
