#include "kovra/stor_node/registry/checkpoint.h"
#include "kovra/stor_node/registry/deleted_takes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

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
    bool unreadable = false;  // torn with a witness that is there
  };
  std::vector<Case> cases = {
      {nullptr, CheckpointState::Kind::Torn, 0},
      {"v1 7\n", CheckpointState::Kind::Witnessed, 7},
      {"  v1   +12 trailing words\n", CheckpointState::Kind::Witnessed, 12},
      {"v1 18446744073709551615", CheckpointState::Kind::Witnessed, 18446744073709551615ull},
      {"v2 7\n", CheckpointState::Kind::Torn, 0, true},
      {"v1\n", CheckpointState::Kind::Torn, 0, true},
      {"v1 -1\n", CheckpointState::Kind::Torn, 0, true},
      {"v1 18446744073709551616\n", CheckpointState::Kind::Torn, 0, true},
      {"v1 12x\n", CheckpointState::Kind::Torn, 0, true},
      {"", CheckpointState::Kind::Torn, 0, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto dir = root_ / std::to_string(i++);
    std::filesystem::create_directories(dir);
    if (c.witness) std::ofstream(dir / ".taken-at") << c.witness;
    auto state = checkpoint_on_disk(dir);
    EXPECT_EQ(state.kind, c.kind) << (c.witness ? c.witness : "(none)");
    EXPECT_EQ(state.at_flush, c.at) << (c.witness ? c.witness : "(none)");
    EXPECT_EQ(state.unreadable_witness, c.unreadable) << (c.witness ? c.witness : "(none)");
  }
  EXPECT_EQ(checkpoint_on_disk(root_ / "missing").kind, CheckpointState::Kind::Absent);
  std::ofstream(root_ / "file") << "x";
  EXPECT_EQ(checkpoint_on_disk(root_ / "file").kind, CheckpointState::Kind::Absent);
}

// The witness carries the take's record after the two words an older reader looks at: a node's
// own take as a number (the form of every earlier witness), a flush's by its generation and
// number; writing it again (a take answered once more) replaces it whole, over a temporary a
// crash left, which is also removed when a take or a drop looks at the checkpoint.
TEST_F(CheckpointDirTest, WrittenWitnessReadsBack) {
  const TakeRecord take = node_take();
  EXPECT_EQ(take.id.kind, TakeId::Kind::Node);
  EXPECT_NE(take.id.first, 0u);
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, take));
  const std::string text = *kovra::read_file(root_ / ".taken-at");
  EXPECT_TRUE(text.starts_with(fmt::format("v1 41 take={:016x} at=", take.id.first))) << text;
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
  const TakeRecord again = flush_take(3, 41);
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, again));
  EXPECT_TRUE(kovra::read_file(root_ / ".taken-at")->starts_with("v1 41 take=flush:3:41 at="));
  EXPECT_EQ(checkpoint_on_disk(root_).take, again);
  // The takes it refused follow; an older reader skips them.
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, again, {TakeId::flush(3, 44), TakeId::flush(4, 45)}));
  const std::string with_refused = *kovra::read_file(root_ / ".taken-at");
  EXPECT_NE(with_refused.find(" refused=flush:3:44,flush:4:45\n"), std::string::npos) << with_refused;
  EXPECT_EQ(with_refused.find(" start="), std::string::npos) << with_refused;
  const CheckpointState read_back = checkpoint_on_disk(root_);
  EXPECT_EQ(read_back.take, again);
  EXPECT_EQ(read_back.refused, (std::vector<TakeId>{TakeId::flush(3, 44), TakeId::flush(4, 45)}));
  std::ofstream(root_ / ".taken-at", std::ios::trunc) << "v1 41 take=flush:3:41 at=" << to_text(again.at)
                                                       << " start=00000000000000ab:7 refused=flush:3:44,bogus,node:5,"
                                                          "flush:3:46\n";
  EXPECT_EQ(checkpoint_on_disk(root_).take, again) << "an earlier version's start is passed over";
  EXPECT_EQ(checkpoint_on_disk(root_).refused, (std::vector<TakeId>{TakeId::flush(3, 44), TakeId::flush(3, 46)}));
  EXPECT_FALSE(std::filesystem::exists(root_ / ".taken-at.tmp"));
  EXPECT_FALSE(write_checkpoint_witness(root_ / "missing", 1, take));
  // A witness without a record (an older version's) is witnessed, with no take record.
  std::ofstream(root_ / ".taken-at", std::ios::trunc) << "v1 41\n";
  EXPECT_FALSE(checkpoint_on_disk(root_).take);
  std::ofstream(root_ / ".taken-at.tmp") << "half";
  EXPECT_TRUE(remove_witness_leftover(root_));
  EXPECT_FALSE(remove_witness_leftover(root_));
  // Takes read back from their text.
  for (const TakeId& t : {TakeId::unfinished(), TakeId::node(0xabc), TakeId::flush(2, 1700000000000001),
                          TakeId::witness(77)}) {
    EXPECT_EQ(parse_take(to_text(t)), t) << to_text(t);
  }
  for (const char* bad : {"", "node:", "node:0", "node:xyz", "flush:1", "flush::2", "witness:-1", "fresh"}) {
    EXPECT_FALSE(parse_take(bad)) << bad;
  }
}

// The flushes' takes that peers' deletes named are kept across restarts, the latest 4096: the
// oldest gives way, a line a crash cut short is skipped and the file written anew at the next
// save, and the file never holds more than twice the list.
TEST_F(CheckpointDirTest, DeletedFlushTakesKeepTheLatestAcrossRestarts) {
  // Four thousand synced appends: on a memory file system where there is one.
  if (std::filesystem::is_directory("/dev/shm")) {
    std::filesystem::remove_all(root_);
    root_ = std::filesystem::path("/dev/shm") / ("kovra-ckpt-" + kovra::Uuid::v4().to_simple());
    std::filesystem::create_directories(root_);
  }
  const auto chunk = kovra::ChunkId::of(kovra::Uuid::v4(), 3);
  const kovra::Uuid cp = kovra::Uuid::v4();
  const auto file = root_ / kDeletedFlushTakesFile;
  {
    DeletedFlushTakes takes(root_);
    ASSERT_TRUE(takes.load());
    for (uint64_t n = 1; n <= DeletedFlushTakes::kMaxTakes + 1; ++n) ASSERT_TRUE(takes.remember(chunk, cp, TakeId::flush(1, n)));
    ASSERT_TRUE(takes.remember(chunk, cp, TakeId::flush(1, 7)));  // known: nothing written
    EXPECT_FALSE(takes.covers(chunk, cp, TakeId::flush(1, 1)));
    EXPECT_TRUE(takes.covers(chunk, cp, TakeId::flush(1, 2)));
    EXPECT_FALSE(takes.covers(chunk, kovra::Uuid::v4(), TakeId::flush(1, 2)));
  }
  // A crash in the middle of an append.
  std::ofstream(file, std::ios::app) << chunk.to_string() << " " << cp.to_simple() << " flush:2:99";
  DeletedFlushTakes again(root_);
  ASSERT_TRUE(again.load());
  EXPECT_TRUE(again.covers(chunk, cp, TakeId::flush(1, DeletedFlushTakes::kMaxTakes + 1)));
  EXPECT_FALSE(again.covers(chunk, cp, TakeId::flush(2, 99)));
  ASSERT_TRUE(again.remember(chunk, cp, TakeId::flush(1, 100)));
  DeletedFlushTakes third(root_);
  ASSERT_TRUE(third.load());
  EXPECT_TRUE(third.covers(chunk, cp, TakeId::flush(1, 100)));
  EXPECT_TRUE(third.covers(chunk, cp, TakeId::flush(1, 3)));
  EXPECT_LT(std::filesystem::file_size(file), size_t{2} * DeletedFlushTakes::kMaxTakes * 100);
}

}  // namespace
}  // namespace kovra::stor_node
