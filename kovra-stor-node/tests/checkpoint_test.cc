#include "kovra/stor_node/registry/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "kovra/base/fs.h"

namespace kovra::stor_node {
namespace {

class CheckpointDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kovra-ckpt-" + kovra::Uuid::v4().to_simple());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(CheckpointDirTest, PathUsesSimpleIds) {
  auto chunk = kovra::ChunkId::of(kovra::Uuid::v4(), 1);
  auto snap = kovra::Uuid::v4();
  EXPECT_EQ(checkpoint_dir("/s", chunk, snap),
            std::filesystem::path("/s") / chunk.to_string() / ".snap" / snap.to_simple());
}

TEST_F(CheckpointDirTest, WitnessStates) {
  struct Case {
    const char* witness;  // nullptr: no file
    CheckpointState::Kind kind;
    uint64_t at;
  };
  std::vector<Case> cases = {
      {nullptr, CheckpointState::Kind::Torn, 0},
      {"v1 7\n", CheckpointState::Kind::Witnessed, 7},
      {"  v1   +12 trailing words\n", CheckpointState::Kind::Witnessed, 12},
      {"v1 18446744073709551615", CheckpointState::Kind::Witnessed, 18446744073709551615ull},
      {"v2 7\n", CheckpointState::Kind::Torn, 0},
      {"v1\n", CheckpointState::Kind::Torn, 0},
      {"v1 -1\n", CheckpointState::Kind::Torn, 0},
      {"v1 18446744073709551616\n", CheckpointState::Kind::Torn, 0},
      {"v1 12x\n", CheckpointState::Kind::Torn, 0},
      {"", CheckpointState::Kind::Torn, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto dir = root_ / std::to_string(i++);
    std::filesystem::create_directories(dir);
    if (c.witness) std::ofstream(dir / ".taken-at") << c.witness;
    auto state = checkpoint_on_disk(dir);
    EXPECT_EQ(state.kind, c.kind) << (c.witness ? c.witness : "(none)");
    EXPECT_EQ(state.at_flush, c.at) << (c.witness ? c.witness : "(none)");
  }
  EXPECT_EQ(checkpoint_on_disk(root_ / "missing").kind, CheckpointState::Kind::Absent);
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(checkpoint_on_disk(root_ / "file").kind, CheckpointState::Kind::Absent);
}

// The witness carries the take's record after the two words an older reader looks at; writing
// it again (a take answered once more) replaces it whole, over a temporary a crash left.
TEST_F(CheckpointDirTest, WrittenWitnessReadsBack) {
  const TakeRecord take = new_take_record();
  EXPECT_NE(take.id, 0u);
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, take));
  const std::string text = *kovra::read_file(root_ / ".taken-at");
  EXPECT_TRUE(text.starts_with("v1 41 take=")) << text;
  EXPECT_TRUE(text.ends_with("\n")) << text;
  auto state = checkpoint_on_disk(root_);
  EXPECT_EQ(state.kind, CheckpointState::Kind::Witnessed);
  EXPECT_EQ(state.at_flush, 41u);
  ASSERT_TRUE(state.take);
  EXPECT_EQ(*state.take, take);
  struct stat st{};
  ASSERT_EQ(::stat((root_ / ".taken-at").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(root_ / ".taken-at.tmp") << "half";
  const TakeRecord again = new_take_record();
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, again));
  EXPECT_EQ(checkpoint_on_disk(root_).take, again);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".taken-at.tmp"));
  EXPECT_FALSE(write_checkpoint_witness(root_ / "missing", 1, take));
  // A witness without a record (an older version's) is witnessed, with no take record.
  std::ofstream(root_ / ".taken-at", std::ios::trunc) << "v1 41\n";
  EXPECT_FALSE(checkpoint_on_disk(root_).take);
}

// An age within this boot is measured on the boot-time clock, whatever the wall clock said;
// across boots on the wall clock; never negative.
TEST_F(CheckpointDirTest, AgesAreMeasuredOnOneHostsClock) {
  using std::chrono::seconds;
  const HostInstant now = host_now();
  HostInstant wall_stepped = now;
  wall_stepped.wall_us -= 3600 * 1000000LL;  // the wall clock was an hour behind at the moment
  EXPECT_LT(host_age(wall_stepped), seconds(60));
  HostInstant earlier = now;
  earlier.boot_us -= 5 * 1000000LL;
  EXPECT_GE(host_age(earlier), seconds(5));
  EXPECT_LT(host_age(earlier), seconds(65));
  if (!now.boot.is_nil()) {
    HostInstant other_boot = now;
    other_boot.boot = kovra::Uuid::v4();
    other_boot.wall_us -= 7 * 1000000LL;
    other_boot.boot_us += 3600 * 1000000LL;
    EXPECT_GE(host_age(other_boot), seconds(7));
    EXPECT_LT(host_age(other_boot), seconds(67));
  }
  HostInstant later = now;
  later.boot_us += 3600 * 1000000LL;
  EXPECT_EQ(host_age(later).count(), 0);
  EXPECT_EQ(parse_instant(to_text(now)), now);
  EXPECT_FALSE(parse_instant("12/notauuid/3"));
}

}  // namespace
}  // namespace kovra::stor_node
