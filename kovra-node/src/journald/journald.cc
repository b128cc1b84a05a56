/*
 * Follows systemd units through journalctl child processes and hands their entries on as
 * LogEvents. Each accepted unit gets its own task, which starts a child, splits its JSON output
 * into lines, parses them, and starts another child after a delay when one ends. An entry blocks
 * the reader until a stream is subscribed and the broadcast has room. The cursor file carries the
 * position from one run to the next; it is written once per batch of entries handed over, so a
 * restart can repeat the last few entries. A stop request wakes the waits and ends the task.
 */
#include "kovra/node_agent/journald/journald.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/base/sync/stop_event.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/interval.h"
#include "kovra/node_agent/journald/child.h"
#include "kovra/node_agent/space.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "kovra_node::journald";
// Standard error kept from one run, for the warning about a rejected cursor.
constexpr size_t kStderrKept = 4096;

// An unsigned decimal with an optional "+" of at most 255.
std::optional<uint8_t> parse_priority(std::string_view s) {
  auto value = parse_interval_secs(s);  // the same digits rule
  // 256 would become 0 in a uint8_t, which level_str reports as an error, so it is refused here
  // and parse_journal_line falls back to 6.
  if (!value || *value > 255) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

// A signed decimal with an optional sign that fits in 64 bits.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses empty text and a bare sign; without this check "-" would skip the loop and come back
  // as 0.
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the magnitude of INT64_MIN.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests for overflow before it can happen. Division truncates toward zero, which gives the
    // smallest value that still has room for this digit: after 922337203685477580, a digit 8
    // reaches INT64_MIN exactly and passes, while 9 gives a bound of -922337203685477579 and is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // An unsigned-looking 9223372036854775808 accumulates to INT64_MIN, whose negation would
    // overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Saturates instead of overflowing: 9223372036854775 is the largest input that is multiplied, and
// one more returns INT64_MAX.
int64_t micros_to_nanos(int64_t us) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (us > kMax / 1000) return kMax;
  if (us < kMin / 1000) return kMin;
  return us * 1000;
}

// A daemon's JSON log line as "target: text k=v ...", with its level; none when the
// message is not such a line.
std::optional<std::pair<std::string, std::string>> render_daemon_line(const std::string& message) {
  // With exceptions off, plain text gives a discarded value instead of a throw. As an example,
  // {"level":"INFO","target":"a","fields":{"message":"up","n":3}} becomes level "INFO" with text
  // "a: up n=3".
  json doc = json::parse(message, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto level = doc.find("level");
  auto fields = doc.find("fields");
  if (level == doc.end() || !level->is_string() || fields == doc.end() || !fields->is_object()) return std::nullopt;
  std::string out;
  if (auto target = doc.find("target"); target != doc.end() && target->is_string() && !target->get_ref<const std::string&>().empty()) {
    out = target->get<std::string>() + ": ";
  }
  if (auto text = fields->find("message"); text != fields->end() && text->is_string()) out += text->get<std::string>();
  // The object's members come in ascending byte order of their names.
  for (const auto& [name, value] : fields->items()) {
    if (name == "message") continue;
    out += ' ';
    out += name;
    out += '=';
    // Strings go in bare, without JSON quotes; numbers, arrays and objects go in as compact JSON.
    out += value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return std::pair{level->get<std::string>(), std::move(out)};
}

bool contains_word_ci(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    // The casts matter: tolower on a negative char is undefined. The search matches inside longer
    // words too, so "cursor" is found in "cursors".
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// Hands `event` to the open Report streams: waits for one to be subscribed and for room
// in the broadcast, and again when the last stream left just before the send. False
// only on stop.
bool hand_over(const sync::broadcast::Sender<LogEvent>& events, const LogEvent& event,
               const JournaldSettings& settings, std::stop_token stop) {
  for (;;) {
    if (!events.wait_for_receiver(stop)) return false;
    if (events.len() >= kJournalRoomLimit) {
      if (!sleep_for(settings.room_poll, stop)) return false;
      // Start over rather than send, since the streams may have closed during the sleep.
      continue;
    }
    if (events.send(event) > 0) return true;
  }
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Keeps a read from blocking when poll reported data that is not there, which would hold up a
// stop. It also lets the last drain of standard error in run_journalctl end with EAGAIN if another
// process still holds the pipe open. The other descriptor flags are kept.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

JournaldSettings JournaldSettings::from_env() {
  JournaldSettings s;
  // An empty variable counts as unset, so the default program stays in place.
  if (auto program = env_text("KOVRA_JOURNALCTL"); program && !program->empty()) s.program = *program;
  return s;
}

// Blank pieces are dropped, so " a, ,b," gives "a" and "b", and a blank value gives an empty list.
// Order and duplicates are kept.
std::vector<std::string> parse_units(std::string_view value) {
  std::vector<std::string> units;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = trim_space(value.substr(0, comma));
    if (!piece.empty()) units.emplace_back(piece);
    if (comma == std::string_view::npos) return units;
    value.remove_prefix(comma + 1);
  }
}

std::vector<std::string> journald_units() {
  // The built-in list applies when env_text returns no value. A variable that holds just commas
  // replaces it with an empty list, and then no unit is followed.
  if (auto value = env_text("KOVRA_JOURNALD_UNITS")) return parse_units(*value);
  return {"kovra-vmm", "kovra-ebpf", "kovra-node", "kovra-stor-agentd"};
}

std::string short_unit_name(std::string_view unit) {
  // Drops the six characters of "kovra-": "kovra-vmm" becomes "vmm", and a name without the prefix
  // is unchanged.
  if (unit.starts_with("kovra-")) unit.remove_prefix(6);
  return std::string(unit);
}

// Takes the full unit name, not the short one, so that "kovra-x" and "x" keep separate files.
std::filesystem::path cursor_path(const std::filesystem::path& state_dir, std::string_view unit) {
  return state_dir / fmt::format("{}.cursor", unit);
}

// An unreadable file, invalid UTF-8 and blank content all give none, and the run then starts
// without a cursor.
std::optional<std::string> load_cursor(const std::filesystem::path& path) {
  auto text = kovra::read_file(path);
  if (!text || !kovra::text::valid_utf8(*text)) return std::nullopt;
  std::string_view cursor = trim_space(*text);
  if (cursor.empty()) return std::nullopt;
  return std::string(cursor);
}

// Removes sequences that start with ESC and "[" and run to the next ASCII letter, so
// "\x1b[31mred\x1b[0m" becomes "red". A sequence cut off by the end of the text is dropped; an ESC
// not followed by "[" is kept.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !ascii_letter(text[i])) ++i;
      if (i < text.size()) ++i;  // the final letter
      continue;
    }
    out += text[i++];
  }
  return out;
}

// MESSAGE and __CURSOR are required, and without either the caller skips the line. Priority and
// timestamp are optional: when absent or not strings, the entry keeps its initial values.
std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  json doc = json::parse(line, nullptr, false);  // invalid UTF-8 fails the parse too
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  JournalEntry entry;
  auto message = doc.find("MESSAGE");
  if (message == doc.end()) return std::nullopt;
  if (message->is_string()) {
    entry.message = strip_ansi(message->get_ref<const std::string&>());
  } else if (message->is_array()) {
    // journalctl writes a message that is not plain text as an array of byte values: [104,105] is
    // "hi". Elements that are not unsigned numbers are passed over, and bytes that do not form
    // valid UTF-8 drop the entry.
    std::string bytes;
    for (const auto& element : *message) {
      if (element.is_number_unsigned()) bytes += static_cast<char>(element.get<uint64_t>() & 0xFF);
    }
    if (!kovra::text::valid_utf8(bytes)) return std::nullopt;
    entry.message = strip_ansi(bytes);
  } else {
    return std::nullopt;
  }

  auto cursor = doc.find("__CURSOR");
  if (cursor == doc.end() || !cursor->is_string()) return std::nullopt;
  entry.cursor = cursor->get<std::string>();

  if (auto p = doc.find("PRIORITY"); p != doc.end() && p->is_string()) {
    // A priority that does not parse becomes 6, which level_str maps to info.
    entry.priority = parse_priority(p->get_ref<const std::string&>()).value_or(6);
  }
  if (auto t = doc.find("__REALTIME_TIMESTAMP"); t != doc.end() && t->is_string()) {
    if (auto us = parse_i64(t->get_ref<const std::string&>())) entry.realtime = micros_to_nanos(*us);
  }
  // Runs after the escape sequences are gone, because a raw ESC byte inside a string makes the
  // JSON parse fail. When the message is not a daemon line, the level stays unset and the priority
  // decides.
  if (auto rendered = render_daemon_line(entry.message)) {
    entry.level = std::move(rendered->first);
    entry.message = std::move(rendered->second);
  }
  return entry;
}

// The level a daemon wrote itself wins over the journal priority, in any letter case. An unknown
// word such as "FATAL" falls through to the priority. The results are literals, so the view stays
// valid after `upper` is gone.
std::string_view level_str(const JournalEntry& entry) {
  if (entry.level) {
    std::string upper = *entry.level;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "WARN") return "warn";
    if (upper == "INFO") return "info";
    if (upper == "ERROR") return "error";
    if (upper == "DEBUG" || upper == "TRACE") return "debug";
  }
  if (entry.priority <= 3) return "error";
  // Lower syslog numbers are more severe: 4 (warning) and 5 (notice) both become warn, and
  // anything above 6 becomes debug.
  if (entry.priority <= 5) return "warn";
  if (entry.priority == 6) return "info";
  return "debug";
}

LogEvent journal_event(const JournalEntry& entry, std::string_view unit_short) {
  LogEvent ev;
  ev.set_level(std::string(level_str(entry)));
  ev.set_message(entry.message);
  // A time before 1970 is sent as 0; casting -1 would give 18446744073709551615, far in the
  // future.
  ev.set_ts_ns(entry.realtime < 0 ? 0 : static_cast<uint64_t>(entry.realtime));
  ev.set_unit(std::string(unit_short));
  return ev;
}

// Runs one child from start to end. A stop, the end of output and a rejected cursor all return a
// JournalRun with the counts so far; the error string is for a child that could not be started,
// polled or read.
std::expected<JournalRun, std::string> run_journalctl(const std::string& unit, const std::filesystem::path& cursor_file,
                                                      const std::string& unit_short,
                                                      const sync::broadcast::Sender<LogEvent>& events,
                                                      const JournaldSettings& settings, std::stop_token stop) {
  // Kept for the whole run, since a failure can be blamed on the cursor only if one was passed.
  const auto cursor = load_cursor(cursor_file);
  std::vector<std::string> argv{settings.program, "--output=json", "-u", unit, "--follow"};
  // journalctl starts behind the named entry, so the one whose cursor was saved is not sent again.
  if (cursor) argv.push_back(fmt::format("--after-cursor={}", *cursor));
  // Gives poll a descriptor that wakes it on stop; poll has no timeout and would otherwise sleep
  // until the child writes. It is created before the child, so a failure here leaves no process to
  // clean up.
  auto stop_event = sync::StopEvent::create(stop);
  if (!stop_event) return std::unexpected(stop_event.error().message());
  auto child = PipedChild::spawn(argv);
  if (!child) return std::unexpected(child.error());
  set_nonblocking(child->stdout_fd());
  set_nonblocking(child->stderr_fd());

  JournalRun run;
  std::string line, err_text;
  bool skipping = false;  // inside a line over the bound: dropped up to its newline

  // One complete line; false when stop came while waiting for room.
  auto take_line = [&]() -> bool {
    // Counts lines that are too long or do not parse as well, because the cursor check at the end
    // asks whether the child printed anything.
    ++run.lines;
    if (skipping) {
      kovra::tracing::debug(kTarget, "journal line over the length bound skipped",
                            {{"unit", unit}, {"limit", settings.max_line_bytes}});
      return true;
    }
    auto entry = parse_journal_line(line);
    if (!entry) return true;
    if (!hand_over(events, journal_event(*entry, unit_short), settings, stop)) return false;
    // Only entries a stream took count, so the cursor never passes one that was not.
    if (++run.entries % kJournalCursorEvery == 0) {
      if (auto saved = kovra::atomic_replace(cursor_file, entry->cursor); !saved) {
        kovra::tracing::debug(kTarget, "journald cursor not saved",
                              {{"unit", unit}, {"path", cursor_file.string()}, {"error", saved.error().message()}});
      }
    }
    return true;
  };
  auto keep_stderr = [&](const char* data, size_t n) {
    // Keeps the first kStderrKept bytes: with 4000 held and 200 read, 96 more are taken. The inner
    // min stops the unsigned subtraction from wrapping. The rest is still read, so the child does
    // not block on a full pipe.
    err_text.append(data, std::min(n, kStderrKept - std::min(kStderrKept, err_text.size())));
  };
  auto read_stderr = [&](int fd) -> bool {  // false at its end
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    keep_stderr(chunk, static_cast<size_t>(n));
    return true;
  };

  // Once standard error has ended, its slot gets descriptor -1, which poll ignores; a closed pipe
  // would otherwise wake the loop again and again.
  bool err_open = true;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    pollfd fds[3] = {{child->stdout_fd(), POLLIN, 0},
                     {err_open ? child->stderr_fd() : -1, POLLIN, 0},
                     {stop_event->fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("poll: {}", std::strerror(errno)));  // the child is killed and reaped
    }
    if (fds[2].revents != 0) return run;  // stopped: the child is killed and reaped
    if (fds[1].revents != 0) err_open = read_stderr(child->stderr_fd());
    // Any bit counts, not just POLLIN: a closed pipe can report POLLHUP alone, and the read below
    // then returns 0 and ends the loop.
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(fmt::format("reading journalctl output: {}", std::strerror(errno)));
    }
    if (n == 0) break;  // output ended
    std::string_view data(buf.data(), static_cast<size_t>(n));
    // `line` carries an unfinished line from one read to the next. Reading "ab" and then "c\nd"
    // passes on "abc" and leaves "d" waiting.
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so `line` does not grow past the bound; a line of exactly
        // max_line_bytes passes, and the newline is not counted.
        if (line.size() + piece.size() > settings.max_line_bytes) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!take_line()) return run;
      // Reset after take_line, which needs both the text and the skipping flag.
      line.clear();
      skipping = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without its newline still counts.
  if ((!line.empty() || skipping) && !take_line()) return run;

  int status = child->wait(stop);
  // After a stop the exit status says nothing about the cursor, so it is not judged.
  if (stop.stop_requested()) return run;
  // What is left on standard error (the child is gone: no wait).
  for (char tail[4096]; err_open;) {
    ssize_t n = ::read(child->stderr_fd(), tail, sizeof tail);
    if (n <= 0) break;
    keep_stderr(tail, static_cast<size_t>(n));
  }

  // Death by a signal counts as failure too, not just a nonzero exit code.
  bool failed = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Every condition is needed to blame the cursor: one was passed, nothing was printed, the child
  // failed, and its message mentions a cursor. Other failures keep the file, so the next run
  // resumes from the same place.
  if (cursor && run.lines == 0 && failed && contains_word_ci(err_text, "cursor")) {
    // A cursor journalctl cannot seek to never becomes good: follow from the start.
    kovra::tracing::warn(kTarget, "journalctl rejected the saved cursor; following the unit from its start",
                         {{"unit", unit},
                          {"path", cursor_file.string()},
                          {"error", trim_space(kovra::text::utf8_lossy(err_text))}});
    std::error_code ec;
    // The error_code form does not throw. If the file stays, the next run tries the same cursor
    // again.
    std::filesystem::remove(cursor_file, ec);
    run.cursor_rejected = true;
  }
  return run;
}

void follow_unit(const std::string& unit, const std::filesystem::path& state_dir,
                 const sync::broadcast::Sender<LogEvent>& events, const JournaldSettings& settings,
                 std::stop_token stop) {
  const std::string unit_short = short_unit_name(unit);
  const auto cursor_file = cursor_path(state_dir, unit);
  while (!stop.stop_requested()) {
    auto run = run_journalctl(unit, cursor_file, unit_short, events, settings, stop);
    if (!run) {
      kovra::tracing::debug(kTarget, "journald follower stopped; retrying", {{"unit", unit}, {"error", run.error()}});
    }
    // Waits after a normal end as well as an error, so a program that exits at once is not started
    // in a tight loop.
    if (!sleep_for(settings.restart_delay, stop)) return;
  }
}

void spawn_followers(const std::filesystem::path& state_dir, const sync::broadcast::Sender<LogEvent>& events,
                     sync::TaskGroup& tasks, const std::vector<std::string>& units, const JournaldSettings& settings) {
  for (const auto& unit : units) {
    if (unit.find('/') != std::string::npos) {
      // Its cursor file would land outside the state directory.
      kovra::tracing::warn(kTarget, "journald unit name holds \"/\"; not following it", {{"unit", unit}});
      continue;
    }
    // Captures copies, because the task runs on after this call has returned and its arguments may
    // be gone.
    auto started = tasks.spawn("journald", [unit, state_dir, events, settings](std::stop_token stop) {
      follow_unit(unit, state_dir, events, settings, stop);
    });
    // A unit that fails to start is logged, and the loop goes on with the others.
    if (!started) {
      kovra::tracing::warn(kTarget, "journald follower not started",
                           {{"unit", unit}, {"error", started.error().message()}});
    }
  }
}

void spawn_followers(JournalContext ctx, sync::TaskGroup& tasks) {
  spawn_followers(ctx.state_dir, ctx.events, tasks, journald_units(), JournaldSettings::from_env());
}

}  // namespace kovra::node_agent
