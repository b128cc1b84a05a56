// The four files through which the long-running agent and its one-shot system update
// run (kovra-node --system-update) hand over the NixOS system work, in the state
// directory:
//
//   "system-update.json"         UpdateRequest  written by the agent's system step
//   "system-update-status.json"  UpdateStatus   written by the one-shot run
//   "system-action.json"         ActionRequest  written by the agent's system step
//   "system-action-done.json"    ActionDone     the action ledger, written by the one-shot run
//
// Each file holds one pretty-printed JSON object (two-space indentation, keys in the
// record's order, "files" in ascending byte order of the names, no final newline).
// Readers are strict (a missing or repeated key, a wrong type, an unknown phase or
// trailing text make the file absent) and never fail or log. Writers replace a file
// atomically through its "tmp" sibling (system-update.json through system-update.tmp),
// so a reader in the other process sees the old or the new record; each file has one
// writing process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::node_agent::systemupdate {

inline constexpr std::string_view kRequestFile = "system-update.json";
inline constexpr std::string_view kStatusFile = "system-update-status.json";
inline constexpr std::string_view kActionFile = "system-action.json";
inline constexpr std::string_view kActionDoneFile = "system-action-done.json";
inline constexpr std::string_view kWorkDir = "system-update-work";

enum class Phase { Idle = 0, Downloading = 1, Building = 2, Staged = 3, Failed = 4 };
std::string_view phase_name(Phase phase);

struct UpdateRequest {
  std::string version;
  std::string artifact_url;
  std::string sha256;
  std::map<std::string, std::string> files;  // relative name -> content
  std::string host_name;
  friend bool operator==(const UpdateRequest&, const UpdateRequest&) = default;
};

struct UpdateStatus {
  std::string version;
  Phase phase = Phase::Idle;
  std::string error;
  std::string generation;
  int64_t attempted_at = 0;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct ActionRequest {
  std::string id;
  std::string kind;  // "activate" or "rollback"
  std::string generation;
  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

struct ActionDone {
  std::string id;
  int64_t at = 0;
  std::string error;
  friend bool operator==(const ActionDone&, const ActionDone&) = default;
};

// Serialised records; an error for text that is not UTF-8.
std::expected<std::string, std::string> to_json(const UpdateRequest& r);
std::expected<std::string, std::string> to_json(const UpdateStatus& s);
std::expected<std::string, std::string> to_json(const ActionRequest& a);
std::expected<std::string, std::string> to_json(const ActionDone& d);

std::optional<UpdateRequest> parse_request(std::string_view text);
std::optional<UpdateStatus> parse_status(std::string_view text);
std::optional<ActionRequest> parse_action(std::string_view text);
std::optional<ActionDone> parse_action_done(std::string_view text);

std::optional<UpdateRequest> read_request(const std::filesystem::path& state_dir);
std::optional<UpdateStatus> read_status(const std::filesystem::path& state_dir);
std::optional<ActionRequest> read_action(const std::filesystem::path& state_dir);
std::optional<ActionDone> read_action_done(const std::filesystem::path& state_dir);

// Replaces `target` with `bytes` through the target's "tmp" sibling (synced, renamed).
std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// True when written; false when the file already holds an equal request.
std::expected<bool, std::string> write_request(const std::filesystem::path& state_dir, const UpdateRequest& request);
std::expected<void, std::string> write_status(const std::filesystem::path& state_dir, const UpdateStatus& status);
// True when written; false when the ledger names this action's id (it was handled
// already, whatever its kind) or the file already holds an equal action.
std::expected<bool, std::string> write_action(const std::filesystem::path& state_dir, const ActionRequest& action);
std::expected<void, std::string> write_action_done(const std::filesystem::path& state_dir, const ActionDone& done);

// The text of the default boot entry's link (the staged system) and of the running
// system's link, as the links store them (not resolved; bytes that are not UTF-8
// replaced); none when the link cannot be read. Paths from host_settings.h.
std::optional<std::string> booted_default();
std::optional<std::string> current_system();

// Seconds since the Unix epoch; 0 before it.
int64_t now_secs();

// When a file was last modified; none when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const std::filesystem::path& path);

}  // namespace kovra::node_agent::systemupdate
