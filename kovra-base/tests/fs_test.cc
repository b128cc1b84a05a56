#include "kovra/base/fs.h"
#include "kovra/base/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovra {
namespace {

namespace fs = std::filesystem;

class AtomicReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicReplace, CreatesAndReplacesLeavingNoTemporaries) {
  auto target = dir_ / "state.json";
  ASSERT_TRUE(atomic_replace(target, "one").has_value());
  ASSERT_TRUE(atomic_replace(target, "two, longer").has_value());
  EXPECT_EQ(read_file(target).value(), "two, longer");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicReplace, SecretsGetExactMode) {
  auto target = dir_ / "key.pem";
  ASSERT_TRUE(atomic_replace(target, "secret", {.mode = 0600}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AtomicReplace, NeverFollowsALinkAtTheTemporaryName) {
  auto target = dir_ / "system-update.json";
  auto tmp = dir_ / "system-update.tmp";
  auto victim = dir_ / "victim";
  ASSERT_TRUE(atomic_replace(victim, "keep me").has_value());
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(atomic_replace(target, "new", {.tmp_path = tmp}).has_value());
  EXPECT_EQ(read_file(victim).value(), "keep me");
  EXPECT_EQ(read_file(target).value(), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(AtomicReplace, FailureKeepsTheOldFile) {
  auto target = dir_ / "sub";
  fs::create_directories(target / "child");  // a non-empty directory cannot be renamed over
  auto r = atomic_replace(target, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(entries(), 1u);
}

// A leftover temporary with a wider mode, held open by someone: the new secret goes to a
// fresh file of the asked mode, which the old descriptor never sees.
TEST_F(AtomicReplace, FreshFileNeverReusesALeftover) {
  auto tmp = dir_ / "key.tmp";
  ASSERT_TRUE(atomic_replace(tmp, "old", {.mode = 0644}).has_value());
  int held = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(write_fresh_file(tmp, "secret", 0600).has_value());
  char buf[16] = {};
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(held);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(tmp).value(), "secret");
}

// A crash between atomic_replace's write and its rename leaves the temporary sibling: removed
// afterwards, and nothing else is.
TEST_F(AtomicReplace, LeftoversOfInterruptedReplacementsAreRemoved) {
  const auto target = dir_ / "state";
  ASSERT_TRUE(atomic_replace(target, "kept").has_value());
  const std::vector<std::string> leftovers{".state.tmp.123.0badf00d", ".state.tmp.9.ffffffff"};
  const std::vector<std::string> others{".state.tmp.123.0badf00", ".state.tmp.x.0badf00d", ".other.tmp.1.0badf00d",
                                        "state.tmp.1.0badf00d", ".state.tmp.1.0badf00d.more"};
  for (const auto& name : leftovers) ASSERT_TRUE(write_fresh_file(dir_ / name, "half", 0600).has_value());
  for (const auto& name : others) ASSERT_TRUE(write_fresh_file(dir_ / name, "other", 0600).has_value());
  fs::create_directories(dir_ / ".state.tmp.5.0badf00d");  // not a file: stays
  auto removed = remove_replace_leftovers(target);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, leftovers.size());
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir_ / ".state.tmp.5.0badf00d"));
  EXPECT_EQ(read_file(target).value(), "kept");
}

// A file a program saved for itself is read only as a regular file within its bound: whatever
// else stands at its path is refused at once, saying what it is, and never waited for or read
// without end.
using ReadSmallFile = AtomicReplace;  // the same scratch directory

TEST_F(ReadSmallFile, ReadsOnlyARegularFileWithinItsBound) {
  ASSERT_TRUE(atomic_replace(dir_ / "saved", "0123456789").has_value());
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "saved", dir_ / "link");
  fs::create_symlink("/dev/zero", dir_ / "zero");
  fs::create_directories(dir_ / "dir");
  // A socket cannot be opened at all: it is named as what it is, not by the open's error.
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof sun.sun_path);
  std::memcpy(sun.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  struct Case {
    fs::path path;
    size_t max;
    std::optional<SmallFileError> error;  // none: the contents are read
    std::string says;
  };
  const Case cases[] = {
      {dir_ / "saved", 10, std::nullopt, "0123456789"},
      {dir_ / "saved", 9, SmallFileError::TooLarge, "10 bytes, more than the 9 it may hold"},
      {dir_ / "absent", 10, SmallFileError::Missing, "no such file"},
      {dir_ / "fifo", 10, SmallFileError::NotRegular, "a FIFO, not a regular file"},
      {dir_ / "link", 10, SmallFileError::NotRegular, "a symbolic link, which is not followed"},
      {dir_ / "zero", 10, SmallFileError::NotRegular, "a symbolic link, which is not followed"},
      {"/dev/zero", 10, SmallFileError::NotRegular, "a character device, not a regular file"},
      {dir_ / "dir", 10, SmallFileError::NotRegular, "a directory, not a regular file"},
      {dir_ / "sock", 10, SmallFileError::NotRegular, "a socket, not a regular file"},
  };
  for (const auto& c : cases) {
    auto read = read_small_file(c.path, c.max);
    if (!c.error) {
      ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error().message();
      EXPECT_EQ(*read, c.says);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().kind(), *c.error) << c.path;
    EXPECT_EQ(read.error().message(), c.says) << c.path;
  }
}

}  // namespace
}  // namespace kovra
