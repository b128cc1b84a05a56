// Journald following: the parsing of journal lines, and followers running the fake
// journalctl (a real child process) with short delays.
#include "kovra/node_agent/journald/journald.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kovra/base/fs.h"
#include "kovra/testing/eventually.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Kind = sync::broadcast::Received<LogEvent>::Kind;

TEST(JournalUnits, ListsFromTheEnvironment) {
  // Pieces are trimmed of Unicode blanks too (U+3000 here) and empty ones dropped, while order and
  // duplicates are kept.
  EXPECT_EQ(parse_units(" kovra-vmm , ,sshd,\tkovra-vmm\u3000,"),
            (std::vector<std::string>{"kovra-vmm", "sshd", "kovra-vmm"}));
  ::setenv("KOVRA_JOURNALD_UNITS", "", 1);
  // A variable set to nothing means no units at all, unlike an unset or unreadable one, which
  // gives the default list.
  EXPECT_TRUE(journald_units().empty());
  ::setenv("KOVRA_JOURNALD_UNITS", "\xff", 1);  // not UTF-8: the default list
  EXPECT_EQ(journald_units().size(), 4u);
  ::unsetenv("KOVRA_JOURNALD_UNITS");
  EXPECT_EQ(journald_units(),
            (std::vector<std::string>{"kovra-vmm", "kovra-ebpf", "kovra-node", "kovra-stor-agentd"}));

  EXPECT_EQ(short_unit_name("kovra-vmm"), "vmm");
  EXPECT_EQ(short_unit_name("kovra-stor-agentd"), "stor-agentd");
  EXPECT_EQ(short_unit_name("sshd"), "sshd");
  // The prefix includes the dash: "kovra-" is cut down to nothing, while "kovra" does not match
  // and stays whole.
  EXPECT_EQ(short_unit_name("kovra-"), "");
  EXPECT_EQ(short_unit_name("kovra"), "kovra");
  EXPECT_EQ(cursor_path("/state", "kovra-vmm"), fs::path("/state/kovra-vmm.cursor"));
}

TEST(JournalLines, ParseTable) {
  struct Case {
    std::string name;
    json line;
    std::optional<std::string> message;  // none: skipped
    std::string level = "info";
    int64_t realtime = 0;
  };
  // A log line as a daemon prints it, wrapped as text inside MESSAGE, so the parser has to decode
  // JSON a second time.
  const std::string daemon =
      R"({"timestamp":"t","level":"INFO","target":"kovra_node::reconcile","fields":{"message":"reconcile done","vm_id":"x","count":3}})";
  // Some rows need working out. In the byte array 104 and 105 give "hi", the entries -1, 1.5 and
  // "x" are dropped, and 289 keeps its low eight bits, 33, which is "!". For a daemon line its own
  // level beats PRIORITY, so INFO wins over 3, and the remaining fields follow the text sorted by
  // name. Realtime is read in microseconds and kept in nanoseconds, so -5 becomes -5000.
  const Case cases[] = {
      {"plain", {{"MESSAGE", "hello"}, {"__CURSOR", "c1"}}, "hello"},
      {"bytes as an array", {{"MESSAGE", {104, 105, -1, 1.5, "x", 256 + 33}}, {"__CURSOR", "c"}}, "hi!"},
      {"array that is not UTF-8", {{"MESSAGE", {255, 254}}, {"__CURSOR", "c"}}, std::nullopt},
      {"no MESSAGE", {{"__CURSOR", "c"}}, std::nullopt},
      {"MESSAGE of another type", {{"MESSAGE", 5}, {"__CURSOR", "c"}}, std::nullopt},
      {"no cursor", {{"MESSAGE", "m"}}, std::nullopt},
      {"cursor not a string", {{"MESSAGE", "m"}, {"__CURSOR", 1}}, std::nullopt},
      {"priority 3", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"PRIORITY", "3"}}, "m", "error"},
      {"priority +4", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"PRIORITY", "+4"}}, "m", "warn"},
      {"priority 7", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"PRIORITY", "7"}}, "m", "debug"},
      {"priority 256", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"PRIORITY", "256"}}, "m", "info"},
      {"priority as a number", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"PRIORITY", 3}}, "m", "info"},
      {"daemon line", {{"MESSAGE", daemon}, {"__CURSOR", "c"}, {"PRIORITY", "3"}},
       "kovra_node::reconcile: reconcile done count=3 vm_id=x", "info"},
      {"daemon level outside the five", {{"MESSAGE", R"({"level":"warning","fields":{"message":"w"}})"}, {"__CURSOR", "c"}, {"PRIORITY", "4"}},
       "w", "warn"},
      {"level but no fields", {{"MESSAGE", R"({"level":"ERROR"})"}, {"__CURSOR", "c"}, {"PRIORITY", "6"}},
       R"({"level":"ERROR"})", "info"},
      {"daemon TRACE, no target, no text", {{"MESSAGE", R"({"level":"trace","fields":{"b":[1,2],"a":"q"}})"}, {"__CURSOR", "c"}},
       " a=q b=[1,2]", "debug"},
      {"colours stripped", {{"MESSAGE", "\x1b[31mred\x1b[0m \x1b(B\x1b[1"}, {"__CURSOR", "c"}}, "red \x1b(B"},
      {"realtime", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"__REALTIME_TIMESTAMP", "1700000000000001"}}, "m", "info",
       1700000000000001000},
      {"negative realtime", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"__REALTIME_TIMESTAMP", "-5"}}, "m", "info", -5000},
      {"realtime saturates", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"__REALTIME_TIMESTAMP", "9223372036854775807"}}, "m",
       "info", INT64_MAX},
      {"realtime unreadable", {{"MESSAGE", "m"}, {"__CURSOR", "c"}, {"__REALTIME_TIMESTAMP", "12x"}}, "m", "info", 0},
  };
  for (const auto& c : cases) {
    auto entry = parse_journal_line(c.line.dump());
    // This has to be an ASSERT: it ends the test when the two disagree, so below it a present
    // entry means that c.message holds a value to dereference.
    ASSERT_EQ(entry.has_value(), c.message.has_value()) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->message, *c.message) << c.name;
    EXPECT_EQ(level_str(*entry), c.level) << c.name;
    EXPECT_EQ(entry->realtime, c.realtime) << c.name;
  }
  // These inputs are written by hand because dump() cannot make them: broken JSON, a value that is
  // not an object, and a string with a byte that is not UTF-8.
  EXPECT_FALSE(parse_journal_line("{\"MESSAGE\": oops"));
  EXPECT_FALSE(parse_journal_line("[1,2]"));
  EXPECT_FALSE(parse_journal_line("{\"MESSAGE\":\"bad \xff\",\"__CURSOR\":\"c\"}"));

  JournalEntry e{"m", "c", std::nullopt, -5000, 6};
  EXPECT_EQ(journal_event(e, "vmm").ts_ns(), 0u);  // a negative time is sent as 0
  EXPECT_EQ(journal_event(e, "vmm").unit(), "vmm");
  EXPECT_EQ(journal_event(e, "vmm").kind(), "");
}

TEST(JournalLines, StripAnsi) {
  EXPECT_EQ(strip_ansi("\x1b[1;32mword\x1b[0m"), "word");
  EXPECT_EQ(strip_ansi("a\x1bxb"), "a\x1bxb");
  // The first escape is not followed by "[" and is kept; the second opens a sequence and is
  // removed up to its final letter. The expected literal is split because "\x1bb" would be read as
  // one longer hex escape.
  EXPECT_EQ(strip_ansi("a\x1b\x1b[2Kb"), "a\x1b" "b");
  // A sequence cut off by the end of the text is dropped with its parameters, but a lone escape at
  // the end stays.
  EXPECT_EQ(strip_ansi("tail\x1b[12;3"), "tail");
  EXPECT_EQ(strip_ansi("end\x1b"), "end\x1b");
  EXPECT_EQ(strip_ansi("é\x1b[mü"), "éü");
}

// Processes whose parent is this test and that are zombies.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // Entries of /proc that are not processes, such as "self", convert to 0 and are passed over.
    if (pid <= 0) continue;
    // A process that ends meanwhile reads as nothing.
    std::string stat = kovra::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last ")". In "42 (a b) Z 7" the state is found two characters
    // after it, and the parent pid follows.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z') {
      out.push_back(pid);
    }
  }
  ::closedir(d);
  return out;
}

// The descriptor opened by the iteration itself is counted too, so a result is meaningful only
// when compared with another call of this function.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A zombie counts as not alive, and so does a pid without a stat file: the missing ")" ends the
// condition before the index is used.
bool alive(pid_t pid) {
  // A process that ends meanwhile reads as nothing.
  std::string stat = kovra::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat[close + 2] != 'Z';
}

template <typename P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  return kovra::testing::eventually(pred, limit, std::chrono::milliseconds(5));
}

// Followers of units whose journal the fake journalctl prints, with a Report stream
// (a receiver) open.
class Follower : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep runs that share the temporary directory apart.
    dir_ = fs::path(::testing::TempDir()) /
           fmt::format("journald-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "state");
    fs::create_directories(dir_ / "journal");
    ::setenv("FAKE_JOURNAL_DIR", (dir_ / "journal").c_str(), 1);
    settings_.program = KOVRA_FAKE_JOURNALCTL_BIN;
    // Short delays let tests go through many restarts and waits for room quickly; a test that
    // needs other values sets them before start().
    settings_.restart_delay = std::chrono::milliseconds(50);
    settings_.room_poll = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    // The followers must be gone before their directory is removed, since they still use the state
    // and journal files in it. A failed test leaves the directory for inspection.
    tasks_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Text, cursor and time all derive from i, so a received event tells which entry it was: entry 1
  // has cursor "c-1" and 1001 microseconds.
  static std::string entry(int i, int priority = 6) {
    return json{{"MESSAGE", fmt::format("entry {}", i)},
                {"__CURSOR", fmt::format("c-{}", i)},
                {"PRIORITY", std::to_string(priority)},
                {"__REALTIME_TIMESTAMP", std::to_string(1000 + i)}}
        .dump();
  }
  void record(const std::string& unit, int from, int to) {
    std::ofstream out(dir_ / "journal" / (unit + ".journal"), std::ios::app);
    for (int i = from; i <= to; ++i) out << entry(i) << "\n";
  }
  void mode(const std::string& unit, const std::string& words) { std::ofstream(dir_ / "journal" / (unit + ".mode")) << words; }
  std::vector<std::string> calls(const std::string& unit) {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "journal" / (unit + ".calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<pid_t> pids(const std::string& unit) {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "journal" / (unit + ".pids"));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  std::string cursor(const std::string& unit) { return kovra::read_file(dir_ / "state" / (unit + ".cursor")).value_or(""); }

  // The new group replaces any earlier one. A test that starts followers twice resets tasks_
  // first, so that it can change the mode files and settings between the runs.
  void start(const std::vector<std::string>& units) {
    tasks_ = std::make_unique<sync::TaskGroup>();
    spawn_followers(dir_ / "state", events_, *tasks_, units, settings_);
  }

  // Waits for `n` events and returns them all.
  std::vector<LogEvent> receive(size_t n) {
    std::vector<LogEvent> out;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (out.size() < n) {
      auto r = report_.recv_until(deadline);
      // Empty means the deadline has passed, and the caller then gets fewer than n events; this is
      // why tests assert the size before indexing.
      if (r.kind == Kind::Empty) break;
      if (r.kind == Kind::Value) out.push_back(std::move(*r.value));
    }
    return out;
  }

  fs::path dir_;
  JournaldSettings settings_;
  // The member order matters: report_ subscribes through events_ while it is being initialized,
  // and tasks_, declared last, is destroyed first, while the sender is still there.
  sync::broadcast::Sender<LogEvent> events_ = sync::broadcast::channel<LogEvent>(kEventCapacity).first;
  sync::broadcast::Receiver<LogEvent> report_ = events_.subscribe();
  std::unique_ptr<sync::TaskGroup> tasks_;
};

TEST_F(Follower, CursorEveryHundredEntriesAndARestartGoesOnAfterIt) {
  // Of 250 entries the 100th and the 200th store a cursor; the last 50 fall short of the next
  // hundred, so they are the ones a restart repeats.
  record("kovra-vmm", 1, 250);
  mode("kovra-vmm", "exit");
  start({"kovra-vmm"});
  auto first = receive(250);
  ASSERT_EQ(first.size(), 250u);
  EXPECT_EQ(first[0].message(), "entry 1");
  EXPECT_EQ(first[0].unit(), "vmm");
  EXPECT_EQ(first[0].level(), "info");
  // Entry 1 carries 1001 microseconds, which makes 1001000 nanoseconds.
  EXPECT_EQ(first[0].ts_ns(), 1001000u);
  EXPECT_EQ(first[249].message(), "entry 250");

  // The run ended; the next one resumes after the 200th entry and ships 201 to 250 again.
  auto again = receive(50);
  ASSERT_EQ(again.size(), 50u);
  EXPECT_EQ(again[0].message(), "entry 201");
  EXPECT_EQ(cursor("kovra-vmm"), "c-200");
  auto runs = calls("kovra-vmm");
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[0], "--output=json -u kovra-vmm --follow");
  EXPECT_EQ(runs[1], "--output=json -u kovra-vmm --follow --after-cursor=c-200");
}

TEST_F(Follower, ACorruptCursorIsDroppedAndFollowingStartsOver) {
  record("kovra-node", 1, 3);
  // The blanks and the newline around the stored cursor must be trimmed: the first call below
  // carries it without them.
  std::ofstream(dir_ / "state" / "kovra-node.cursor") << "  s=garbage;i=zz\n";
  start({"kovra-node"});
  auto ev = receive(3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].message(), "entry 1");
  auto runs = calls("kovra-node");
  // Exactly two runs: the first is refused because of the cursor, and the second, without one,
  // prints the three entries and goes on following.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], "--output=json -u kovra-node --follow --after-cursor=s=garbage;i=zz");
  EXPECT_EQ(runs[1], "--output=json -u kovra-node --follow");
  EXPECT_FALSE(fs::exists(dir_ / "state" / "kovra-node.cursor"));
}

TEST_F(Follower, BadLinesAreSkippedWithoutARestart) {
  record("kovra-stor-agentd", 1, 2);
  mode("kovra-stor-agentd", "invalid-json non-utf8 big-line");
  start({"kovra-stor-agentd"});
  auto ev = receive(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].message(), "entry 1");
  EXPECT_EQ(ev[0].unit(), "stor-agentd");
  EXPECT_EQ(calls("kovra-stor-agentd").size(), 1u);  // still the first run, following

  // A line under the bound is shipped whole.
  settings_.max_line_bytes = 4 * 1024 * 1024;
  // The old follower is joined before its mode file is replaced, and a fresh receiver then starts
  // with no events left from the first half.
  tasks_.reset();
  report_ = events_.subscribe();
  fs::remove(dir_ / "journal" / "kovra-stor-agentd.mode");
  mode("kovra-stor-agentd", "big-line exit");
  start({"kovra-stor-agentd"});
  auto big = receive(1);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].message().size(), 1024u * 1024u);
}

TEST_F(Follower, TwoHundredRestartsLeaveNoZombieAndNoFd) {
  settings_.restart_delay = std::chrono::milliseconds(1);
  mode("kovra-ebpf", "exit-now");
  // Counted before start(), so that pipes leaked by any of the 200 runs would show in the
  // comparison at the end.
  const size_t fds_before = open_fds();
  start({"kovra-ebpf"});
  ASSERT_TRUE(eventually([&] { return calls("kovra-ebpf").size() >= 200; }, std::chrono::seconds(120)));
  // While it goes on restarting, the run that has just ended may not be reaped yet; none before it.
  EXPECT_LE(zombie_children().size(), 1u);
  tasks_.reset();  // stops and joins the follower
  // From here no run may be waiting to be reaped, because the reset has joined the follower; hence
  // no polling.
  EXPECT_TRUE(zombie_children().empty());
  EXPECT_EQ(open_fds(), fds_before);
  for (pid_t p : pids("kovra-ebpf")) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(Follower, StoppingKillsAndReapsAHangingJournalctl) {
  mode("kovra-vmm", "hang");
  mode("sshd", "hang");
  // The name with a slash stands between two good ones: it must be refused, as it would lead to
  // paths in a subdirectory, without keeping "sshd" behind it from starting.
  start({"kovra-vmm", "bad/unit", "sshd"});
  ASSERT_TRUE(eventually([&] { return pids("kovra-vmm").size() == 1 && pids("sshd").size() == 1; }));
  EXPECT_TRUE(calls("bad/unit").empty());
  EXPECT_FALSE(fs::exists(dir_ / "journal" / "bad"));
  // The pids are taken while the processes run, to check the same ones after the stop.
  const pid_t vmm = pids("kovra-vmm")[0], sshd = pids("sshd")[0];
  EXPECT_TRUE(alive(vmm));
  tasks_.reset();
  // Checked at once, without waiting: stopping has to kill and reap the child before it returns,
  // even though this child would not end by itself.
  EXPECT_FALSE(alive(vmm));
  EXPECT_FALSE(alive(sshd));
  EXPECT_TRUE(zombie_children().empty());
}

TEST_F(Follower, AFullBroadcastHoldsTheFollowerBack) {
  record("kovra-vmm", 1, 1000);
  start({"kovra-vmm"});
  ASSERT_TRUE(eventually([&] { return events_.len() >= kJournalRoomLimit; }));
  // The pause gives a follower that ignored the limit time to overshoot it, which the exact
  // comparison would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_.len(), kJournalRoomLimit);  // it waits; nothing is lost
  // Receiving frees room, which the waiting follower notices by polling every 5 ms, so all 1000
  // entries arrive in order.
  auto ev = receive(1000);
  ASSERT_EQ(ev.size(), 1000u);
  EXPECT_EQ(ev[999].message(), "entry 1000");
}

}  // namespace
}  // namespace kovra::node_agent
