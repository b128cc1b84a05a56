// The driver's own checks and its work directory, apart from a whole run.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "checks.h"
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
  EXPECT_NE(note.find("ended 1 processes it left (kovra-leftover)"), std::string::npos) << note;
  int status = 0;
  EXPECT_EQ(::waitpid(left, &status, 0), left);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (mounted) {
    EXPECT_NE(note.find("unmounted " + (dir.path() / "tmp" / "mnt").string()), std::string::npos) << note;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
}

}  // namespace
}  // namespace kovra::e2e
