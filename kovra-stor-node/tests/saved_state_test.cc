// What the storage node keeps in its store directory across restarts: the last keep-set and the
// checkpoint drops its peers have not done yet.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kovra/base/fs.h"
#include "kovra/base/uuid.h"
#include "kovra/stor_node/control/checkpoint_drops.h"
#include "kovra/stor_node/control/control.h"
#include "kovra/stor_node/control/keep_set_file.h"
#include "node_data_util.h"

namespace kovra::stor_node {
namespace {

using kovra::stor_wire::SocketAddr;
using namespace kovra::stor_node::testing;
namespace storage = kovra::storage;
namespace fs = std::filesystem;
using Drop = CheckpointDrops::Drop;

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

class SavedStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-saved-" + kovra::Uuid::v4().to_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The list is saved as drops join it, with the takes each delete covers, and read back by the
// next process; a later delete of a listed copy adds what it knows; a line that cannot be read is
// skipped (blank lines are no lines), the others kept; lines saved by earlier versions (three
// fields, or four with the moment of the delete, which is passed over) are read without known
// takes. No moment is written: the fourth field is "-", so that an earlier version reading the
// list never orders a copy by clocks against a delete of this one.
TEST_F(SavedStateTest, CheckpointDropsSurviveARestart) {
  const kovra::Uuid cp = kovra::Uuid::v4();
  const HostInstant then = host_now();
  const std::vector<Drop> drops{{addr("127.0.0.2:50057"), chunk_of(0), cp, {TakeId::flush(1, 7)}},
                                {addr("[::1]:50057"), chunk_of(0), cp},
                                {addr("127.0.0.3:50057"), chunk_of(1), cp}};
  {
    CheckpointDrops first(dir_, std::nullopt);
    EXPECT_TRUE(first.add(drops).empty());
    Drop again = drops[0];
    again.takes = {TakeId::flush(1, 9), TakeId::flush(1, 7)};
    EXPECT_TRUE(first.add({again}).empty());  // once on the list
  }
  {
    const std::string saved = *kovra::read_file(dir_ / kCheckpointDropsFile);
    EXPECT_NE(saved.find(fmt::format("127.0.0.3:50057 {} {} -\n", chunk_of(1).to_string(), cp.to_simple())),
              std::string::npos)
        << saved;
  }
  const Drop v1_form{addr("127.0.0.5:50057"), chunk_of(2), cp};
  const Drop v2_form{addr("127.0.0.6:50057"), chunk_of(2), cp};
  {
    std::string saved = *kovra::read_file(dir_ / kCheckpointDropsFile);
    saved += "\n   \n127.0.0.4:1 not-a-chunk x\n\n";
    saved += fmt::format("{} {} {}\n", v1_form.peer.to_string(), v1_form.chunk.to_string(), cp.to_simple());
    saved += fmt::format("{} {} {} {}\n", v2_form.peer.to_string(), v2_form.chunk.to_string(), cp.to_simple(),
                         to_text(then));
    saved += fmt::format("127.0.0.7:1 {} {} - takes=flush:1:2,bogus\n", chunk_of(3).to_string(), cp.to_simple());
    saved += fmt::format("127.0.0.7:1 {} {} - seen=node:12 seen=node:13\n", chunk_of(3).to_string(), cp.to_simple());
    ASSERT_TRUE(kovra::atomic_replace(dir_ / kCheckpointDropsFile, saved));
  }
  LogCapture logs;
  CheckpointDrops next(dir_, std::nullopt);
  ASSERT_TRUE(next.load());
  auto pending = next.pending();
  EXPECT_EQ(pending.size(), drops.size() + 2);
  for (const auto& d : drops) {
    auto it = std::ranges::find(pending, d);
    ASSERT_NE(it, pending.end()) << d.peer.to_string();
    const std::vector<TakeId> both{TakeId::flush(1, 7), TakeId::flush(1, 9)};
    EXPECT_EQ(it->takes, d == drops[0] ? both : d.takes) << d.peer.to_string();
    EXPECT_FALSE(it->seen);
  }
  for (const Drop* older : {&v1_form, &v2_form}) {
    auto it = std::ranges::find(pending, *older);
    ASSERT_NE(it, pending.end());
    EXPECT_TRUE(it->takes.empty());
  }
  const std::string out = logs.take();
  EXPECT_NE(out.find("skipped the unreadable lines of the saved checkpoint drops"), std::string::npos) << out;
  EXPECT_NE(out.find("\"skipped\":3"), std::string::npos) << out;
}

// Two million unreadable lines are one warning that counts them and shows the first three,
// however many there are; the readable ones among them are kept.
TEST_F(SavedStateTest, UnreadableLinesOfTheSavedDropsAreCountedNotEachLogged) {
  const kovra::Uuid cp = kovra::Uuid::v4();
  const Drop good{addr("127.0.0.2:50057"), chunk_of(0), cp};
  std::string text = "kovra-stor-noded checkpoint drops v1\n";
  text += "first bad line\n";
  text += fmt::format("{} {} {}\n", good.peer.to_string(), good.chunk.to_string(), good.checkpoint.to_simple());
  text += std::string(300, 'y') + "\n";
  for (int i = 0; i < 2000000; ++i) text += "x\n";
  ASSERT_TRUE(kovra::atomic_replace(dir_ / kCheckpointDropsFile, text));
  LogCapture logs;
  CheckpointDrops drops(dir_, std::nullopt);
  ASSERT_TRUE(drops.load());
  const std::string out = logs.take();
  EXPECT_EQ(drops.pending(), std::vector<Drop>{good});
  EXPECT_LT(out.size(), size_t{4096}) << out.substr(0, 4096);
  EXPECT_EQ(count(out, "skipped the unreadable lines of the saved checkpoint drops"), 1u) << out.substr(0, 4096);
  EXPECT_NE(out.find("\"skipped\":2000002"), std::string::npos) << out.substr(0, 4096);
  EXPECT_NE(out.find("first bad line"), std::string::npos) << out.substr(0, 4096);
  EXPECT_EQ(out.find(std::string(101, 'y')), std::string::npos) << "a long line is shown whole";
}

// A saved list longer than the node keeps is read up to the limit, and one warning says how many
// drops were left out and what to do about them.
TEST_F(SavedStateTest, ASavedListPastItsLimitSaysHowManyDropsWereLeftOut) {
  const kovra::Uuid cp = kovra::Uuid::v4();
  std::string text = "kovra-stor-noded checkpoint drops v3\n";
  for (uint32_t i = 0; i < CheckpointDrops::kMaxDrops + 3; ++i) {
    text += fmt::format("127.0.0.2:50057 {} {} -\n", chunk_of(i).to_string(), cp.to_simple());
  }
  ASSERT_TRUE(kovra::atomic_replace(dir_ / kCheckpointDropsFile, text));
  LogCapture logs;
  CheckpointDrops drops(dir_, std::nullopt);
  ASSERT_TRUE(drops.load());
  const std::string out = logs.take();
  EXPECT_EQ(drops.pending().size(), CheckpointDrops::kMaxDrops);
  EXPECT_NE(out.find("\"left_out\":3"), std::string::npos) << out;
  EXPECT_NE(out.find("delete again those still listed"), std::string::npos) << out;
}

// A keep-set that no longer names the peer for the chunk ends its drop; one that names the same
// host on another port moves the drop there. Before any keep-set nothing ends.
TEST_F(SavedStateTest, TheKeepSetDecidesWhichDropsAreStillAsked) {
  const kovra::Uuid cp = kovra::Uuid::v4();
  CheckpointDrops drops(dir_, std::nullopt);
  ASSERT_TRUE(drops
                  .add({{addr("127.0.0.2:50057"), chunk_of(0), cp},
                        {addr("127.0.0.3:50057"), chunk_of(0), cp},
                        {addr("127.0.0.4:50057"), chunk_of(1), cp}})
                  .empty());
  drops.set_peers({{chunk_of(0), {addr("127.0.0.2:50057"), addr("127.0.0.3:60000")}}});
  CheckpointDrops reloaded(dir_, std::nullopt);
  ASSERT_TRUE(reloaded.load());
  for (const auto* list : {&drops, &reloaded}) {
    auto pending = list->pending();
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_NE(std::ranges::find(pending, Drop{addr("127.0.0.2:50057"), chunk_of(0), cp}), pending.end());
    EXPECT_NE(std::ranges::find(pending, Drop{addr("127.0.0.3:60000"), chunk_of(0), cp}), pending.end());
  }
}

// The list is bounded: a drop that finds it full is not kept, and its caller is told.
TEST_F(SavedStateTest, AFullListKeepsNoFurtherDrop) {
  std::vector<Drop> many;
  for (size_t i = 0; i <= CheckpointDrops::kMaxDrops; ++i) {
    many.push_back({addr("127.0.0.2:50057"), chunk_of(static_cast<uint32_t>(i)), kovra::Uuid::v4()});
  }
  CheckpointDrops drops(dir_, std::nullopt);
  LogCapture logs;
  auto refused = drops.add(many);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].kept);
  EXPECT_EQ(refused[0].drop, many.back());
  EXPECT_EQ(drops.pending().size(), CheckpointDrops::kMaxDrops);
  EXPECT_NE(logs.take().find("the list of checkpoint drops still to be done is full"), std::string::npos);
}

// The keep-set a node was last pushed is what a restarted node starts from; a saved keep-set
// that cannot be read is ignored with a warning, and the node waits for the next push.
TEST_F(SavedStateTest, TheLastKeepSetIsKnownAgainAfterARestart) {
  storage::OwnChunksRequest keep;
  auto* entry = keep.add_chunks();
  entry->set_chunk_id(chunk_of(0).to_string());
  entry->add_repair_peers("127.0.0.2:50057");
  entry->add_repair_peers("not an address");  // kept as it came: a replica that does not answer
  {
    auto registry = std::make_shared<ChunkRegistry>();
    auto control = StorNodeControl::with_registry(dir_, "127.0.0.1:50056", "127.0.0.1:50057", registry);
    grpc::ServerContext ctx;
    storage::OwnChunksResponse resp;
    ASSERT_TRUE(control->own_chunks(ctx, keep, resp).ok());
  }
  auto saved = load_keep_set(dir_);
  ASSERT_TRUE(saved && *saved) << (saved ? "none saved" : saved.error().message());
  EXPECT_EQ((*saved)->SerializeAsString(), keep.SerializeAsString());

  auto registry = std::make_shared<ChunkRegistry>();
  auto restarted = StorNodeControl::with_registry(dir_, "127.0.0.1:50056", "127.0.0.1:50057", registry);
  ASSERT_TRUE(restarted->load_saved_state());
  EXPECT_TRUE(registry->is_repair_peer(chunk_of(0), addr("127.0.0.2:1")));
  EXPECT_FALSE(registry->is_repair_peer(chunk_of(0), addr("127.0.0.3:1")));

  ASSERT_TRUE(kovra::atomic_replace(dir_ / kKeepSetFile, "garbage"));
  auto fresh = std::make_shared<ChunkRegistry>();
  auto again = StorNodeControl::with_registry(dir_, "127.0.0.1:50056", "127.0.0.1:50057", fresh);
  LogCapture logs;
  ASSERT_TRUE(again->load_saved_state());
  EXPECT_FALSE(fresh->is_repair_peer(chunk_of(0), addr("127.0.0.2:1")));
  EXPECT_NE(logs.take().find("the saved keep-set is unusable"), std::string::npos);
}

}  // namespace
}  // namespace kovra::stor_node
