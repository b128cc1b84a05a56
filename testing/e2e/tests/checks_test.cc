// The driver's own checks and its work directory, apart from a whole run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>

#include <fmt/format.h>

#include "checks.h"
#include "console_wait.h"
#include "processes.h"
#include "work_dir.h"

namespace kovra::e2e {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/e2e-checks-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    ::umount2((path_ / "tmp" / "mnt").c_str(), MNT_DETACH);
    fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A listening Unix socket at `path`, closed again (the file stays, as a killed server's does).
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

// The volume socket check looks where the storage agent really puts the sockets (the path it
// reported), so it fails while one is left, whatever it is named.
TEST(SocketCheck, FailsWhileAServedSocketOrAnyOtherIsLeft) {
  TempDir dir;
  const std::string id = "0f8e3a1c-6b7d-4e2f-9a10-b2c3d4e5f607";
  const fs::path simple = dir.path() / "0f8e3a1c6b7d4e2f9a10b2c3d4e5f607.sock";
  EXPECT_EQ(served_socket("vhost-user:" + simple.string()), simple);
  EXPECT_EQ(served_socket(simple.string()), fs::path());
  const std::vector<fs::path> served{simple};

  EXPECT_TRUE(sockets_left(dir.path(), served).empty());
  make_socket(simple);
  EXPECT_EQ(sockets_left(dir.path(), served), served) << "the volume's socket, named as the agent names it";
  fs::remove(simple);
  make_socket(dir.path() / (id + ".sock"));
  EXPECT_EQ(sockets_left(dir.path(), served), std::vector<fs::path>{dir.path() / (id + ".sock")});
  fs::remove(dir.path() / (id + ".sock"));
  std::ofstream(dir.path() / "notes.txt") << "not a socket";
  EXPECT_TRUE(sockets_left(dir.path(), served).empty());
}

TEST(WorkDir, NeverEmptiesADirectoryItDidNotMake) {
  TempDir dir;
  std::ofstream(dir.path() / "precious.txt") << "mine";
  auto claimed = claim_work_dir(dir.path());
  ASSERT_FALSE(claimed);
  EXPECT_NE(claimed.error().find("holds files that no earlier run of kovra-e2e made"), std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "precious.txt"), "mine");

  // New and empty directories are taken; one an earlier run finished with is emptied.
  fs::remove(dir.path() / "precious.txt");
  ASSERT_TRUE(claim_work_dir(dir.path()));
  EXPECT_TRUE(slurp(dir.path() / kWorkDirMarker).starts_with(fmt::format("running {} ", ::getpid())));
  auto again = claim_work_dir(dir.path());
  ASSERT_FALSE(again) << "this very run still uses it";
  EXPECT_NE(again.error().find("in use by a run that is still going"), std::string::npos);
  mark_finished(dir.path());
  std::ofstream(dir.path() / "old.log") << "x";
  ASSERT_TRUE(claim_work_dir(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "old.log"));
  ASSERT_TRUE(claim_work_dir(dir.path() / "new" / "deeper"));
  EXPECT_TRUE(fs::exists(dir.path() / "new" / "deeper" / kWorkDirMarker));
}

// A run that was killed left a process naming its directory and a mount below it: the next run
// ends the one, unmounts the other, says so, and empties the directory.
TEST(WorkDir, CleansUpAfterARunThatDidNotFinish) {
  TempDir dir;
  // The dead run: a process that has ended, whose id the marker names.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(dir.path() / kWorkDirMarker) << "running " << dead << " 12345\n";
  pid_t left = ::fork();
  if (left == 0) {
    // Named after the directory in its environment, as the run's processes are (TMPDIR).
    ::setenv("TMPDIR", (dir.path() / "tmp").c_str(), 1);
    ::execlp("sleep", "kovra-leftover", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 100 && slurp(fmt::format("/proc/{}/cmdline", left)).find("kovra-leftover") == std::string::npos; ++i)
    ::usleep(10000);
  bool mounted = false;
  if (::geteuid() == 0) {
    fs::create_directories(dir.path() / "tmp" / "mnt");
    mounted = ::mount("none", (dir.path() / "tmp" / "mnt").c_str(), "tmpfs", 0, nullptr) == 0;
  }

  auto claimed = claim_work_dir(dir.path());
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(claimed->size(), 1u);
  const std::string& note = claimed->front();
  EXPECT_NE(note.find(fmt::format("left by a run that did not finish (pid {})", dead)), std::string::npos) << note;
  EXPECT_NE(note.find("ended 1 process it left (kovra-leftover)"), std::string::npos) << note;
  int status = 0;
  EXPECT_EQ(::waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (mounted) {
    EXPECT_NE(note.find("unmounted " + (dir.path() / "tmp" / "mnt").string()), std::string::npos) << note;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
}

using std::chrono::milliseconds;

TEST(ConsoleLines, OnlyLinesThatHaveEnded) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(whole_lines(""), V{});
  EXPECT_EQ(whole_lines("half"), V{});
  EXPECT_EQ(whole_lines("a\r\nb\nhalf"), (V{"a", "b"}));
  EXPECT_EQ(whole_lines("\r\n\n"), (V{"", ""}));
  EXPECT_EQ(whole_line_with("boot\r\nKOVRA-GUEST verdict ve", "KOVRA-GUEST verdict"), std::nullopt);
  EXPECT_EQ(whole_line_with("[ 1.0] x KOVRA-GUEST verdict written seed=1\r\nKOVRA-GUEST verdict fail\r\n",
                            "KOVRA-GUEST verdict"),
            "KOVRA-GUEST verdict written seed=1");
}

// A console peer that answers from a script, one answer per call, then the last one again.
struct ScriptedConsole {
  std::deque<ConsoleAnswer> answers;
  int calls = 0;
  std::vector<milliseconds> slices;
  ConsoleWaitHooks hooks(std::function<std::optional<std::string>()> gone = {}) {
    ConsoleWaitHooks h;
    h.call = [this](milliseconds slice) {
      ++calls;
      slices.push_back(slice);
      ConsoleAnswer a = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return a;
    };
    h.vm_gone = std::move(gone);
    return h;
  }
};

constexpr int kUnavailable = 14, kDeadlineExceeded = 4;
constexpr const char* kVerdict = "KOVRA-GUEST verdict";

// While the guest has printed nothing, the node's relay can end a cut-short call UNAVAILABLE
// before its deadline does: the wait goes on. The replay then stops in the middle of the line:
// a half line is no verdict. Only the whole line is.
TEST(ConsoleWait, GoesOnAfterACallEndedUnavailableAndTakesOnlyAWholeLine) {
  ScriptedConsole console;
  console.answers = {
      {"", kUnavailable, "vmm console: Cancelled"},
      {"boot\r\n", kDeadlineExceeded, "Deadline Exceeded"},
      {"boot\r\nKOVRA-GUEST verdict ve", kUnavailable, "vmm console: Cancelled"},
      {"boot\r\nKOVRA-GUEST verdict verified seed=7 span=4096\r\nKOVRA-GUEST cou", kDeadlineExceeded, ""},
  };
  auto w = wait_for_console_line(kVerdict, milliseconds(60000), milliseconds(50), milliseconds(1), console.hooks());
  ASSERT_TRUE(w.line) << "the wait ended after " << w.calls << " calls with status " << w.last.code << " "
                      << w.last.message;
  EXPECT_EQ(*w.line, "KOVRA-GUEST verdict verified seed=7 span=4096");
  EXPECT_EQ(w.calls, 4);
  EXPECT_LT(w.waited, milliseconds(30000));
}

// Without a whole line the wait lasts its limit, whatever each call ends with, and says how long
// it waited; each call is cut at the slice, the last at what is left of the limit.
TEST(ConsoleWait, LastsItsLimitWhenNoWholeLineComes) {
  ScriptedConsole console;
  console.answers = {{"KOVRA-GUEST verdict wr", kUnavailable, "vmm console: Cancelled"},
                     {"", -1, "no session"},
                     {"KOVRA-GUEST verdict written", kDeadlineExceeded, ""}};
  const auto started = std::chrono::steady_clock::now();
  auto w = wait_for_console_line(kVerdict, milliseconds(400), milliseconds(100), milliseconds(20), console.hooks());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(w.line);
  EXPECT_FALSE(w.gone);
  EXPECT_GE(w.waited, milliseconds(400));
  EXPECT_GE(took, milliseconds(400));
  EXPECT_GT(w.calls, 3);
  EXPECT_EQ(w.last.output, "KOVRA-GUEST verdict written");
  for (auto slice : console.slices) EXPECT_LE(slice, milliseconds(100));
}

// The VM's end ends the wait at once, with the reason.
TEST(ConsoleWait, EndsWhenTheVmIsGone) {
  ScriptedConsole console;
  console.answers = {{"", kUnavailable, "vmm console: VM vm-1 is not running"}};
  int asked = 0;
  auto w = wait_for_console_line(kVerdict, milliseconds(60000), milliseconds(50), milliseconds(1),
                                 console.hooks([&]() -> std::optional<std::string> {
                                   if (++asked < 3) return std::nullopt;
                                   return std::string("kovra-vmm reports it stopped");
                                 }));
  EXPECT_FALSE(w.line);
  EXPECT_EQ(w.gone, "kovra-vmm reports it stopped");
  EXPECT_EQ(w.calls, 3);
  EXPECT_LT(w.waited, milliseconds(30000));
}

}  // namespace
}  // namespace kovra::e2e
