// Registry: the storage agent's one persistent file, "agent-registry.json" in its store
// directory. It remembers which volumes this agent made (id, display name, size as first
// ensured, creation time) and where their content came from when it was copied in from the
// object repository (source token, copy state, background flag). It never decides what a volume
// holds: the data lives on the storage nodes.
//
// File: one pretty-printed JSON object {"volumes": [...], "templates": [...]}, every field of
// every record written (null and false included) in a fixed order, two spaces per level, no
// newline after the closing brace. Loading is strict: a duplicated key, a missing required key,
// an unknown copy state, a value of the wrong type, a malformed UUID or anything but white space
// after the object fails with "registry parse: {}" naming the fault and its line and column;
// keys the format does not know are skipped (and dropped by the next save). A missing file loads
// as an empty registry.
//
// Crash guarantee: save writes a temporary sibling (".agent-registry.json.tmp"), syncs it,
// renames it over the file and syncs the directory, so the file always holds the whole old or
// the whole new registry. A failure to sync the directory after the rename is ignored.
//
// Threading: none of its own; the volume manager keeps the registry under its mutex and saves it
// with the mutex held.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kovra/base/uuid.h"

namespace kovra::stor_agent {

// Progress of a copy from a materialization source, ordered begun < writing < complete.
enum class CopyState : uint8_t {
  Begun = 0,     // recorded before the copy's first write
  Writing = 1,   // some write of the copy may be durable
  Complete = 2,  // the copied content is wholly in place
};
// "begun", "writing", "complete".
std::string_view copy_state_text(CopyState state);

struct SnapshotRecord {
  kovra::Uuid id;
  std::string name;
  kovra::Uuid snap;
  uint64_t at_flush = 0;
  std::string created_at;

  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

struct VolumeRecord {
  kovra::Uuid id;
  std::string name;
  uint64_t size_bytes = 0;
  std::string created_at;
  std::optional<kovra::Uuid> origin_template_id;
  bool hydrated = false;                      // in step with copy_state == Complete
  std::optional<std::string> hydrated_from;   // the materialization source token
  std::optional<CopyState> copy_state;
  bool background = false;                    // filled by background hydration
  std::vector<SnapshotRecord> snapshots;

  // A record as this agent makes one: name "vol-" and the hyphenated id, created now, no
  // origin, no materialization, no snapshots.
  static VolumeRecord fresh(const kovra::Uuid& id, uint64_t size_bytes);

  // With a recorded source: its copy_state, or when that is absent, Complete if `hydrated` and
  // Writing otherwise. Without a recorded source: nothing.
  std::optional<CopyState> effective_copy_state() const;

  friend bool operator==(const VolumeRecord&, const VolumeRecord&) = default;
};

struct TemplateRecord {
  kovra::Uuid id;
  std::string name;
  kovra::Uuid src_volume_id;
  kovra::Uuid snap;
  uint64_t size_bytes = 0;
  std::string created_at;
  bool dedicated = false;

  friend bool operator==(const TemplateRecord&, const TemplateRecord&) = default;
};

// A failed load or save: the system error (invalid data for a parse or encode failure) and the
// text to show.
struct RegistryError {
  std::error_code code;
  std::string message;
};

struct Registry {
  std::vector<VolumeRecord> volumes;      // new records are appended
  std::vector<TemplateRecord> templates;  // kept as loaded

  // The first record with this id.
  VolumeRecord* find(const kovra::Uuid& id);
  const VolumeRecord* find(const kovra::Uuid& id) const;
  // Removes every record with this id; the others keep their order. Returns how many went.
  size_t remove(const kovra::Uuid& id);

  static std::expected<Registry, RegistryError> load(const std::filesystem::path& path);
  std::expected<void, RegistryError> save(const std::filesystem::path& path) const;

  friend bool operator==(const Registry&, const Registry&) = default;
};

// The file's text for a registry (what save writes).
std::string encode_registry(const Registry& registry);
// Parses the file's text; the error text is "registry parse: " and the fault with its position.
std::expected<Registry, RegistryError> decode_registry(std::string_view text);

// The current UTC time in RFC 3339: "2024-05-01T12:00:00+00:00", with a fraction of a second
// only when it is non-zero (3, 6 or 9 digits, the fewest that show it exactly).
std::string rfc3339_now();
// The same for a given time since the epoch.
std::string rfc3339(int64_t seconds, uint32_t nanos);

}  // namespace kovra::stor_agent
