// StoreHistory: what a store can show of the chunks it lacks, kept across restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kovra/base/chunk_id.h"
#include "kovra/base/uuid.h"
#include "kovra/stor/store.h"
#include "kovra/stor_node/registry/store_history.h"

namespace kovra::stor_node {
namespace {

namespace fs = std::filesystem;
using Kind = Absence::Kind;

class StoreHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-history-" + kovra::Uuid::v4().to_simple());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<StoreHistory> open() {
    auto h = StoreHistory::open(dir_);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error());
    return h ? *h : nullptr;
  }
  // A chunk of the store as the engine makes it.
  void make_chunk(const kovra::ChunkId& id, bool commit = true) {
    auto store = kovra::stor::XfsChunkStore::open(dir_);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->create(id, uint64_t{4} << 30).has_value());
    if (!commit) return;
    auto handle = (*store)->open(id);
    ASSERT_TRUE(handle.has_value());
    ASSERT_TRUE((*store)->flush_every_extent(*handle, 1, 1, 1).has_value());
    (void)(*store)->close(*handle);
  }
  bool on_disk(const kovra::ChunkId& id) const { return fs::exists(dir_ / id.to_string() / "super"); }
  void push(StoreHistory& h, std::vector<std::pair<kovra::ChunkId, uint64_t>> named) {
    ASSERT_TRUE(h.note_keep_set(named, [this](const kovra::ChunkId& id) { return on_disk(id); }).has_value());
  }

  fs::path dir_;
  const kovra::Uuid volume_ = kovra::Uuid::v4();
  kovra::ChunkId chunk(uint32_t i) const { return kovra::ChunkId::of(volume_, i); }
};

// What each way the store can come to lack a chunk lets it say, step by step: a table of
// (step, chunk, the answer expected after it).
TEST_F(StoreHistoryTest, EachWayOfLackingAChunkGivesItsAnswer) {
  auto h = open();
  ASSERT_TRUE(h);
  const kovra::ChunkId a = chunk(0), b = chunk(1), c = chunk(2), d = chunk(3);
  struct Step {
    std::string what;
    std::function<void()> act;
    kovra::ChunkId chunk;
    Kind kind;
    uint64_t member_since = 0;
    std::optional<uint64_t> shown_since = std::nullopt;  // no flush anywhere as of this epoch
  };
  const std::vector<Step> steps = {
      {"a new store before any keep-set", [] {}, a, Kind::NoKeepSet},
      {"the first push names a: placed here before the store began, perhaps", [&] { push(*h, {{a, 5}}); }, a,
       Kind::Unknown},
      {"b never named by that push", [] {}, b, Kind::NotNamed},
      {"a later push names b: never held since its epoch", [&] { push(*h, {{a, 5}, {b, 6}}); }, b, Kind::NeverHeld,
       6},
      {"a later epoch of the same placement changes nothing", [&] { push(*h, {{a, 5}, {b, 8}}); }, b,
       Kind::NeverHeld, 6},
      {"b shown absent everywhere: a member since 6, and no flush anywhere before 8",
       [&] { ASSERT_TRUE(h->note_shown_absent(b, 8).has_value()); }, b, Kind::NeverHeld, 6, 8},
      {"a shown absent on its peers", [&] { ASSERT_TRUE(h->note_shown_absent(a, 7).has_value()); }, a,
       Kind::NeverHeld, 7, 7},
      {"b made here, then lost", [&] { ASSERT_TRUE(h->note_held(b, 8).has_value()); }, b, Kind::Lost},
      {"c shown absent while the keep-set does not name it: not its to say", [&] {
         ASSERT_TRUE(h->note_shown_absent(c, 9).has_value());
       },
       c, Kind::NotNamed},
      {"b no longer named and not on disk: forgotten", [&] { push(*h, {{a, 5}}); }, b, Kind::NotNamed},
      {"b named again: never held since the new epoch, nothing shown", [&] { push(*h, {{a, 5}, {b, 10}}); }, b,
       Kind::NeverHeld, 10},
      {"c named at an epoch no later than the serving that showed it empty: the record applies",
       [&] { push(*h, {{a, 5}, {b, 10}, {c, 9}}); }, c, Kind::NeverHeld, 9, 9},
      {"d shown absent before the keep-set names it, then named at a later epoch: nothing shown", [&] {
         ASSERT_TRUE(h->note_shown_absent(d, 9).has_value());
         push(*h, {{a, 5}, {b, 10}, {c, 9}, {d, 12}});
       },
       d, Kind::NeverHeld, 12},
      {"b lost, then shown absent everywhere: a lost copy stays lost", [&] {
         ASSERT_TRUE(h->note_held(b, 10).has_value());
         ASSERT_TRUE(h->note_shown_absent(b, 11).has_value());
       },
       b, Kind::Lost},
  };
  for (const auto& step : steps) {
    step.act();
    for (const auto& store : {h, open()}) {  // the same after a restart
      Absence got = store->absence(step.chunk);
      EXPECT_EQ(got.kind, step.kind) << step.what << ": " << got.text;
      if (step.kind == Kind::NeverHeld) {
        EXPECT_EQ(got.member_since, step.member_since) << step.what;
        EXPECT_EQ(got.shown_since, step.shown_since) << step.what;
      }
      EXPECT_NE(got.text.find(step.chunk.to_string()), std::string::npos) << got.text;
    }
  }
}

// Without any keep-set, an activation that reached every replica and found none holding the chunk
// shows it never held it; a store's own copy shows how old its data may be.
TEST_F(StoreHistoryTest, DataEpochsAndDeploymentsWithoutAKeepSet) {
  auto h = open();
  ASSERT_TRUE(h);
  const kovra::ChunkId a = chunk(0), b = chunk(1);
  ASSERT_TRUE(h->note_shown_absent(a, 3).has_value());
  EXPECT_EQ(h->absence(a).kind, Kind::NeverHeld);
  EXPECT_EQ(h->absence(a).member_since, 3u);

  ASSERT_TRUE(h->note_held(b, 4).has_value());
  EXPECT_EQ(h->data_since(b), 4u);
  ASSERT_TRUE(h->note_data_from(b, 2).has_value());  // a repair from an older copy
  EXPECT_EQ(h->data_since(b), 2u);
  ASSERT_TRUE(h->note_held(b, 9).has_value());  // made again: never above what it held
  EXPECT_EQ(h->data_since(b), 2u);
  ASSERT_TRUE(h->note_data_from(b, std::nullopt).has_value());  // from a peer that cannot tell
  EXPECT_EQ(h->data_since(b), std::nullopt);
  EXPECT_EQ(open()->data_since(b), std::nullopt);

  // The first push: a record of the placement it names stands; one of an earlier placement (the
  // store may have left it and come back since) does not.
  const kovra::ChunkId c = chunk(2);
  ASSERT_TRUE(h->note_shown_absent(c, 3).has_value());
  push(*h, {{a, 3}, {c, 5}});
  for (const auto& store : {h, open()}) {
    EXPECT_EQ(store->absence(a).kind, Kind::NeverHeld);
    EXPECT_EQ(store->absence(a).member_since, 3u);
    EXPECT_EQ(store->absence(a).shown_since, 3u);
    EXPECT_EQ(store->absence(c).kind, Kind::Unknown) << store->absence(c).text;
  }
}

// A store with chunks and no history (an earlier release's) is adopted: what it holds is held, of
// unknown age, and what it lacks it cannot show never held until shown absent. A chunk made on
// disk behind the history's back is held when it is next opened.
TEST_F(StoreHistoryTest, AStoreOfAnEarlierReleaseShowsNothingOfWhatItLacks) {
  const kovra::ChunkId a = chunk(0), b = chunk(1), c = chunk(2);
  ASSERT_NO_FATAL_FAILURE(make_chunk(a));
  auto h = open();
  ASSERT_TRUE(h);
  push(*h, {{a, 1}, {b, 1}});
  EXPECT_EQ(h->entry(a)->held, true);
  EXPECT_EQ(h->data_since(a), std::nullopt);
  EXPECT_EQ(h->absence(b).kind, Kind::Unknown);
  ASSERT_NO_FATAL_FAILURE(make_chunk(c));
  const kovra::ChunkId d = chunk(3);
  ASSERT_NO_FATAL_FAILURE(make_chunk(d, false));
  h = open();
  EXPECT_TRUE(h->entry(c)->held);
  EXPECT_FALSE(h->entry(d) && h->entry(d)->held) << "a chunk nothing was ever committed to holds nothing to lose";
  EXPECT_EQ(h->data_since(d), StoreHistory::kNothingCommitted);
}

// A history names the node it belongs to: one of the release before (no owner) takes this node;
// one another node wrote begins again as adopted, showing nothing of what this store lacks.
TEST_F(StoreHistoryTest, AHistoryAnotherNodeWroteShowsNothingHere) {
  const kovra::ChunkId a = chunk(0), b = chunk(1);
  {
    auto h = open();  // the release before: no owner
    push(*h, {{a, 1}});
    push(*h, {{a, 1}, {b, 2}});
  }
  auto mine = StoreHistory::open(dir_, "machine/10.0.0.1:50056");
  ASSERT_TRUE(mine.has_value()) << mine.error();
  EXPECT_EQ((*mine)->absence(b).kind, Kind::NeverHeld) << "taken by the first node of this release to open it";
  mine->reset();
  auto again = StoreHistory::open(dir_, "machine/10.0.0.1:50056");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->absence(b).kind, Kind::NeverHeld);
  again->reset();
  auto theirs = StoreHistory::open(dir_, "other-machine/10.0.0.1:50056");
  ASSERT_TRUE(theirs.has_value()) << theirs.error();
  EXPECT_EQ((*theirs)->absence(b).kind, Kind::NoKeepSet);
  EXPECT_FALSE((*theirs)->pushed());
}

// The file removed while the node runs (as for a store put back from an image, without stopping
// the node first): the next change writes it anew as adopted, showing nothing of what the store
// lacks, and makes the change on that.
TEST_F(StoreHistoryTest, AFileRemovedUnderTheNodeBeginsAgainAsAdopted) {
  const kovra::ChunkId a = chunk(0), b = chunk(1);
  auto h = open();
  push(*h, {{a, 1}});
  push(*h, {{a, 1}, {b, 2}});
  ASSERT_EQ(h->absence(b).kind, Kind::NeverHeld);
  fs::remove(dir_ / kStoreHistoryFile);
  ASSERT_TRUE(h->note_held(a, 3).has_value());
  for (const auto& store : {h, open()}) {
    EXPECT_EQ(store->absence(b).kind, Kind::NoKeepSet);
    EXPECT_EQ(store->absence(a).kind, Kind::Lost);
    EXPECT_FALSE(store->pushed());
  }
}

// A last line a crash cut short is no record; a damaged line sets the file aside and the history
// begins again, adopted, showing nothing of what the store lacks.
TEST_F(StoreHistoryTest, ATornEndIsDroppedAndADamagedFileSetAside) {
  const kovra::ChunkId a = chunk(0), b = chunk(1);
  {
    auto h = open();
    push(*h, {{a, 1}});
    push(*h, {{a, 1}, {b, 2}});
  }
  const fs::path file = dir_ / kStoreHistoryFile;
  {
    std::ofstream(file, std::ios::app) << "0000abcd " << a.to_string() << " held=1";  // no newline
  }
  auto h = open();
  EXPECT_EQ(h->absence(a).kind, Kind::Unknown) << "the torn record is no record";
  EXPECT_EQ(h->absence(b).kind, Kind::NeverHeld);
  h.reset();
  {
    std::fstream f(file, std::ios::in | std::ios::out);
    f.seekp(12);
    f.put('#');
  }
  h = open();
  EXPECT_EQ(h->absence(b).kind, Kind::NoKeepSet) << "begun again: nothing shown";
  EXPECT_TRUE(fs::exists(file.string() + ".damaged.1"));
}

// However many records are appended, the file holds about what the history needs.
TEST_F(StoreHistoryTest, TheFileStaysAsLargeAsWhatItHolds) {
  auto h = open();
  const kovra::ChunkId a = chunk(0);
  for (uint64_t epoch = 1; epoch <= 200; ++epoch) {
    push(*h, {{a, epoch}});
    push(*h, {{chunk(1), epoch}});  // a unnamed: forgotten, named again next round
  }
  EXPECT_LT(fs::file_size(dir_ / kStoreHistoryFile), 16u * 1024);
  EXPECT_EQ(open()->absence(a).kind, Kind::NotNamed);
  EXPECT_EQ(open()->absence(chunk(1)).kind, Kind::NeverHeld);
}

}  // namespace
}  // namespace kovra::stor_node
