// Journald following: the journal of the host's own daemons, shipped as LogEvents.
//
// For each followed unit one follower keeps a journalctl child running that prints the
// unit's journal as JSON lines and follows new entries; each entry becomes a LogEvent
// on the node's event broadcast (never into the history) once a Report stream is
// subscribed to take it. A daemon of this system that
// logs JSON lines gets each line re-rendered as a short readable message with its own
// level.
//
// Cursors: where a follower stopped is kept in "<unit>.cursor" in the state directory,
// replaced atomically after every 100th entry of a run, so a restarted journalctl or
// node agent goes on after the last saved entry (and ships again up to 99 entries). A
// cursor that journalctl rejects is dropped with a warning; the next run starts without
// it.
//
// Failures: a journalctl that cannot be started, whose output ends or whose output
// cannot be read is started again after the restart delay (5 s), forever. A line that
// is no journal entry (not JSON, not UTF-8, longer than the line bound, no MESSAGE or
// no cursor) is skipped. A unit name holding "/" is refused with a warning.
//
// Processes: every journalctl is a child of its follower's thread and is killed and
// reaped when the follower stops; the kernel also kills it when that thread ends, so
// none outlives the agent, not even an agent killed outright.
//
// Room: a follower hands an entry over only to a subscribed Report stream, and only
// while fewer than 896 events are queued in the broadcast (polling every 50 ms
// otherwise). With no stream open (before the first one, during a tunnel outage) it
// waits with the entry in hand and reads nothing more from journalctl, which waits on
// the full pipe: memory stays bounded and the cursor never passes an entry that no
// stream took. (Entries a stream took but had not sent when it closed are not sent
// again by this run.)
//
// Threading: one task per unit, each writing only its own cursor file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/node_agent/agent/agent.h"

namespace kovra::node_agent {

// Entries of a run between two cursor writes.
inline constexpr size_t kJournalCursorEvery = 100;
// Queued events at which a follower waits.
inline constexpr size_t kJournalRoomLimit = 896;

struct JournaldSettings {
  std::string program = "journalctl";               // found through the search path
  std::chrono::milliseconds restart_delay{5000};    // after a run ends or fails
  std::chrono::milliseconds room_poll{50};          // while the broadcast is full
  size_t max_line_bytes = 1024 * 1024;              // longer journal lines are skipped

  // The program from KOVRA_JOURNALCTL when it is set and not empty; the rest at their
  // defaults.
  static JournaldSettings from_env();
};

// The followed units from a KOVRA_JOURNALD_UNITS value: split at ",", white space
// trimmed, empty pieces dropped, order and duplicates kept.
std::vector<std::string> parse_units(std::string_view value);
// The followed units: KOVRA_JOURNALD_UNITS when set and valid UTF-8 (possibly none),
// else kovra-vmm, kovra-ebpf, kovra-node, kovra-stor-agentd.
std::vector<std::string> journald_units();

// The unit without a leading "kovra-" (the whole name when it has none).
std::string short_unit_name(std::string_view unit);
// "<unit>.cursor" in the state directory.
std::filesystem::path cursor_path(const std::filesystem::path& state_dir, std::string_view unit);
// The saved cursor, white space trimmed; none when the file is missing, unreadable or
// blank.
std::optional<std::string> load_cursor(const std::filesystem::path& path);

struct JournalEntry {
  std::string message;
  std::string cursor;
  std::optional<std::string> level;  // of a daemon's own JSON log line
  int64_t realtime = 0;              // Unix nanoseconds; 0 when absent or unreadable
  uint8_t priority = 6;              // syslog priority; 6 when absent or unreadable
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// One line of journalctl's JSON output as an entry; none when it is to be skipped.
std::optional<JournalEntry> parse_journal_line(std::string_view line);
// The text without terminal control sequences (escape "[" ... first ASCII letter).
std::string strip_ansi(std::string_view text);
// "error", "warn", "info" or "debug": the daemon's level when it names one of
// WARN, INFO, ERROR, DEBUG, TRACE (any case), else by priority.
std::string_view level_str(const JournalEntry& entry);
// The LogEvent of an entry read from `unit_short`.
LogEvent journal_event(const JournalEntry& entry, std::string_view unit_short);

// What one journalctl run did.
struct JournalRun {
  size_t lines = 0;             // lines read from journalctl
  size_t entries = 0;           // entries handed to a Report stream
  bool cursor_rejected = false;  // the cursor was refused and dropped
};

// One journalctl run for `unit`, resumed after the saved cursor: reads until its output
// ends (then reaps it) or stop is requested (then kills and reaps it). An error when it
// cannot be started or its output cannot be read (it is killed and reaped too).
std::expected<JournalRun, std::string> run_journalctl(const std::string& unit, const std::filesystem::path& cursor_file,
                                                      const std::string& unit_short,
                                                      const sync::broadcast::Sender<LogEvent>& events,
                                                      const JournaldSettings& settings, std::stop_token stop);

// The follower of one unit: runs journalctl again and again, the restart delay apart,
// until stop.
void follow_unit(const std::string& unit, const std::filesystem::path& state_dir,
                 const sync::broadcast::Sender<LogEvent>& events, const JournaldSettings& settings,
                 std::stop_token stop);

// Starts one follower task per unit in `tasks`, in order, refusing (with a warning)
// every unit name that holds "/"; returns at once.
void spawn_followers(const std::filesystem::path& state_dir, const sync::broadcast::Sender<LogEvent>& events,
                     sync::TaskGroup& tasks, const std::vector<std::string>& units, const JournaldSettings& settings);
// The same with the units and settings from the environment, read now.
void spawn_followers(JournalContext ctx, sync::TaskGroup& tasks);

}  // namespace kovra::node_agent
