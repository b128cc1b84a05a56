#include "kovra/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace kovra
