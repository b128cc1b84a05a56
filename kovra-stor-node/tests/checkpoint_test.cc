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

TEST_F(CheckpointDirTest, WrittenWitnessReadsBack) {
  ASSERT_TRUE(write_checkpoint_witness(root_, 41));
  EXPECT_EQ(*kovra::read_file(root_ / ".taken-at"), "v1 41\n");
  auto state = checkpoint_on_disk(root_);
  EXPECT_EQ(state.kind, CheckpointState::Kind::Witnessed);
  EXPECT_EQ(state.at_flush, 41u);
  struct stat st{};
  ASSERT_EQ(::stat((root_ / ".taken-at").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(write_checkpoint_witness(root_ / "missing", 1));
}

}  // namespace
}  // namespace kovra::stor_node
