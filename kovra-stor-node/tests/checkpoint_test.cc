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
  // The start that took it and the takes it refused follow; an older reader skips both.
  TakeRecord started = again;
  started.start = StoreStart{0xab, 7};
  ASSERT_TRUE(write_checkpoint_witness(root_, 41, started, {TakeId::flush(3, 44), TakeId::flush(4, 45)}));
  const std::string with_start = *kovra::read_file(root_ / ".taken-at");
  EXPECT_NE(with_start.find(" start=00000000000000ab:7 refused=flush:3:44,flush:4:45\n"), std::string::npos)
      << with_start;
  const CheckpointState read_back = checkpoint_on_disk(root_);
  EXPECT_EQ(read_back.take, started);
  EXPECT_EQ(read_back.refused, (std::vector<TakeId>{TakeId::flush(3, 44), TakeId::flush(4, 45)}));
  std::ofstream(root_ / ".taken-at", std::ios::trunc) << "v1 41 take=flush:3:41 at=" << to_text(again.at)
                                                       << " start=zz refused=flush:3:44,bogus,node:5,flush:3:46\n";
  EXPECT_EQ(checkpoint_on_disk(root_).take, again) << "a start that cannot be read names none";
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

// How long ago a moment was is bounded by the clocks of the same boot, whatever the wall clock said
// then or says now: at least what the raw clock measured, at most what the larger of it and the
// boot-time clock measured (a record without a raw reading: the boot-time clock's). A moment of
// another boot was at least as long ago as this process started, and as the store was first opened
// in this boot when the store's record knows the start that recorded it (an earlier start of its
// series), with no upper bound; the machine's uptime says nothing of a store that moved to it, and
// a record says nothing of a start it does not know (one that could not write it, or a release
// that writes none). A moment ahead of the clocks now, or clocks that went back in this boot (seen
// by this process, or recorded in the store), bound nothing. Without a boot id on either side
// nothing is known.
TEST_F(CheckpointDirTest, AgesAreBoundedOnOneHostsClocksOfOneBoot) {
  const kovra::Uuid boot = kovra::Uuid::v4(), earlier_boot = kovra::Uuid::v4();
  constexpr int64_t s = 1'000'000;
  const HostInstant now{.wall_us = 1'700'000'000 * s, .boot = boot, .boot_us = 3600 * s, .raw_us = 3500 * s};
  auto at = [&](int64_t wall_ago, kovra::Uuid b, int64_t boot_ago, std::optional<int64_t> raw_ago) {
    return HostInstant{now.wall_us - wall_ago, b, now.boot_us - boot_ago,
                       raw_ago ? std::optional(*now.raw_us - *raw_ago) : std::nullopt};
  };
  // The store first opened in this boot 20 s ago (on a host up an hour) by start 5 of its series,
  // or in the earlier boot; this process started 8 s ago.
  const StoreStart fifth{0x5e, 5}, fourth{0x5e, 4}, sixth{0x5e, 6}, other_series{0x77, 4};
  const StoreBoot opened{at(20 * s, boot, 20 * s, 20 * s), false, fifth};
  const StoreBoot opened_back{at(20 * s, boot, 20 * s, 20 * s), true, fifth};
  const StoreBoot opened_earlier{at(7200 * s, earlier_boot, 7200 * s, 7200 * s), false, fifth};
  const StoreBoot opened_ahead{at(-5 * s, boot, -5 * s, -5 * s), false, fifth};
  const StoreBoot opened_unnumbered{at(20 * s, boot, 20 * s, 20 * s), false, std::nullopt};
  const HostInstant started = at(8 * s, boot, 8 * s, 8 * s);
  const AgeBounds nothing_back{0, std::nullopt, true};
  struct Case {
    const char* name;
    HostInstant at;
    std::optional<StoreStart> made_by;
    AgeView view;
    AgeBounds want;
  };
  const HostInstant earlier = at(-60 * s, earlier_boot, -7200 * s, std::nullopt);
  const Case cases[] = {
      {"same boot", at(5 * s, boot, 5 * s, 5 * s), fifth, {opened}, {5 * s, 5 * s}},
      {"same boot, no record of the store", at(5 * s, boot, 5 * s, 5 * s), std::nullopt, {}, {5 * s, 5 * s}},
      {"same boot, wall clock an hour behind then", at(3600 * s, boot, 5 * s, 5 * s), fifth, {opened},
       {5 * s, 5 * s}},
      {"same boot, wall clock a minute ahead then", at(-60 * s, boot, 5 * s, 5 * s), fifth, {opened}, {5 * s, 5 * s}},
      {"same boot, a suspend since", at(5 * s, boot, 65 * s, 5 * s), fifth, {opened}, {5 * s, 65 * s}},
      {"same boot, the boot-time clock steered slow", at(5 * s, boot, 4 * s, 5 * s), fifth, {opened}, {4 * s, 5 * s}},
      {"same boot, no raw reading then", at(5 * s, boot, 5 * s, std::nullopt), fifth, {opened}, {5 * s, 5 * s}},
      {"same boot, ahead of both clocks now: they went back", at(0, boot, -1000, -1000), fifth, {opened},
       nothing_back},
      {"same boot, ahead of the raw clock only", at(0, boot, 5 * s, -1000), fifth, {opened}, nothing_back},
      {"same boot, 100 s ahead: a host restored from a memory snapshot", at(0, boot, -100 * s, -100 * s), fifth, {},
       nothing_back},
      {"same boot, the store saw the clocks go back", at(5 * s, boot, 5 * s, 5 * s), fifth, {opened_back},
       nothing_back},
      {"same boot, this process saw the clocks go back", at(5 * s, boot, 5 * s, 5 * s), fifth,
       {opened, started, true}, nothing_back},
      {"same boot, the store's opening ahead of now", at(5 * s, boot, 5 * s, 5 * s), fifth, {opened_ahead},
       nothing_back},
      {"earlier boot, an earlier start of the record's series: since the store was opened in this one", earlier,
       fourth, {opened}, {20 * s, std::nullopt}},
      {"earlier boot, the same and this process's start", earlier, fourth, {opened, started}, {20 * s, std::nullopt}},
      {"earlier boot, wall clock stepped back since", at(-3 * s, earlier_boot, 10, 10), fourth, {opened},
       {20 * s, std::nullopt}},
      {"earlier boot, a start the record does not know (it could not write it): since this process started",
       earlier, sixth, {opened, started}, {8 * s, std::nullopt}},
      {"earlier boot, the record's own start", earlier, fifth, {opened, started}, {8 * s, std::nullopt}},
      {"earlier boot, another series", earlier, other_series, {opened, started}, {8 * s, std::nullopt}},
      {"earlier boot, no start recorded (a release that records none)", earlier, std::nullopt, {opened, started},
       {8 * s, std::nullopt}},
      {"earlier boot, a record written by a release that numbers no starts", earlier, fourth,
       {opened_unnumbered, started}, {8 * s, std::nullopt}},
      {"earlier boot, no record of the store: not this host's uptime", at(0, earlier_boot, 10, 10), fourth, {},
       {0, std::nullopt}},
      {"earlier boot, the store's record of another boot", at(0, earlier_boot, 10, 10), fourth, {opened_earlier},
       {0, std::nullopt}},
      {"earlier boot, the clocks went back in this one", at(0, earlier_boot, 10, 10), fourth, {opened_back, started},
       nothing_back},
      {"earlier boot, this process saw the clocks go back", at(0, earlier_boot, 10, 10), fourth,
       {opened, started, true}, nothing_back},
      {"no boot id then", at(5 * s, kovra::Uuid(), 5 * s, 5 * s), fifth, {opened}, {0, std::nullopt}},
      {"no boot id now", at(5 * s, boot, 5 * s, 5 * s), fifth, {opened}, {0, std::nullopt}},
  };
  for (const auto& c : cases) {
    const bool no_boot_now = std::string_view(c.name) == "no boot id now";
    const HostInstant n = no_boot_now ? HostInstant{now.wall_us, kovra::Uuid(), now.boot_us, now.raw_us} : now;
    EXPECT_EQ(age_of(c.at, c.made_by, n, c.view), c.want) << c.name;
  }
  const HostInstant here = host_now();
  EXPECT_EQ(parse_instant(to_text(here)), here);
  HostInstant older_form = here;
  older_form.raw_us.reset();
  EXPECT_EQ(parse_instant(to_text(older_form)), older_form);
  for (const char* bad : {"12/notauuid/3", "1/2", "1/00000000000000000000000000000000/3/x", "1/0/3/4/5"}) {
    EXPECT_FALSE(parse_instant(bad)) << bad;
  }
  EXPECT_EQ(parse_start(to_text(fifth)), fifth);
  for (const char* bad : {"", "5e", "5e:", ":4", "0:4", "xyz:4", "5e:-1", "5e:4x"}) {
    EXPECT_FALSE(parse_start(bad)) << bad;
  }
  if (!here.boot.is_nil()) {
    EXPECT_LT(age_of(here).min, 60 * s);
  }
}

// The store's record of this boot: made at the first opening in a boot, as the next start of its
// series, and kept through restarts within it; a record of another boot (the store ran on another
// machine, or before a reboot) is replaced by the next start of its series, and one an earlier
// version wrote (no start) begins a new series, whose start is added to a record of this boot
// without moving its opening.
TEST_F(CheckpointDirTest, TheStoreRecordsItsFirstOpeningInThisBoot) {
  const HostInstant now = host_now();
  if (now.boot.is_nil()) GTEST_SKIP() << "this host does not tell its boot id";
  const auto file = root_ / kStoreBootFile;
  auto first = note_store_boot(root_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->clock_back);
  EXPECT_EQ(first->opened.boot, now.boot);
  ASSERT_TRUE(first->start);
  EXPECT_EQ(first->start->number, 1u);
  auto again = note_store_boot(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(store_boot(), again);
  EXPECT_EQ(this_start(), first->start);

  HostInstant elsewhere = first->opened;
  elsewhere.boot = kovra::Uuid::v4();
  elsewhere.boot_us += int64_t{240} * 3600 * 1'000'000;  // a host up ten days
  ASSERT_TRUE(kovra::atomic_replace(
      file, fmt::format("kovra-stor-noded store boot v1\n{}\nstart=00000000000000c4:9\n", to_text(elsewhere))));
  auto moved = note_store_boot(root_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->opened.boot, now.boot);
  EXPECT_FALSE(moved->clock_back);
  EXPECT_EQ(moved->start, (StoreStart{0xc4, 10}));
  EXPECT_EQ(*kovra::read_file(file), fmt::format("kovra-stor-noded store boot v1\n{}\nstart=00000000000000c4:10\n",
                                                 to_text(moved->opened)));
  EXPECT_LT(age_of(elsewhere).min, 60'000'000) << "an age taken from another machine's uptime";

  // Written by an earlier version: another boot's begins a new series; this boot's keeps its
  // opening and gains a start.
  ASSERT_TRUE(kovra::atomic_replace(file, fmt::format("kovra-stor-noded store boot v1\n{}\n", to_text(elsewhere))));
  auto older = note_store_boot(root_);
  ASSERT_TRUE(older);
  ASSERT_TRUE(older->start);
  EXPECT_NE(older->start->series, 0xc4u);
  EXPECT_EQ(older->start->number, 1u);
  const HostInstant opened_earlier_in_boot = older->opened;
  const std::string older_record = fmt::format("kovra-stor-noded store boot v1\n{}\n", to_text(opened_earlier_in_boot));
  ASSERT_TRUE(kovra::atomic_replace(file, older_record));
  auto upgraded = note_store_boot(root_);
  ASSERT_TRUE(upgraded);
  EXPECT_EQ(upgraded->opened, opened_earlier_in_boot);
  EXPECT_TRUE(upgraded->start);
}

// A moment of this boot that the store holds ahead of the clocks now (its record's opening, or a
// checkpoint's take) shows the clocks went back: the start records it for the rest of the boot,
// keeping its series, and every age of this boot is unbounded from then on, in this process and
// the next. Each case runs in a process of its own: a process that saw its clocks go back keeps it.
TEST_F(CheckpointDirTest, ClocksGoneBackAreRecordedForTheRestOfTheBoot) {
  const HostInstant now = host_now();
  if (now.boot.is_nil()) GTEST_SKIP() << "this host does not tell its boot id";
  HostInstant ahead = now;
  ahead.boot_us += 100'000'000;
  if (ahead.raw_us) *ahead.raw_us += 100'000'000;
  const auto file = root_ / kStoreBootFile;
  for (const bool in_a_take : {false, true}) {
    SCOPED_TRACE(in_a_take ? "a take ahead" : "the record's opening ahead");
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(kovra::atomic_replace(
        file, fmt::format("kovra-stor-noded store boot v1\n{}\nstart=00000000000000c4:9\n",
                          to_text(in_a_take ? now : ahead))));
    if (in_a_take) {
      const auto dir = checkpoint_dir(root_, kovra::ChunkId::of(kovra::Uuid::v4(), 0), kovra::Uuid::v4());
      std::filesystem::create_directories(dir);
      ASSERT_TRUE(write_checkpoint_witness(dir, 3, TakeRecord{TakeId::flush(1, 3), ahead, StoreStart{0xc4, 9}}));
    }
    auto child = [&] {
      auto back = note_store_boot(root_);
      const bool recorded = back && back->clock_back && back->start == StoreStart{0xc4, 9} &&
                            kovra::read_file(file)->find(" clock-back\n") != std::string::npos;
      const bool unbounded = age_of(host_now()).clock_back && clocks_went_back();
      auto still = note_store_boot(root_);
      std::exit(recorded && unbounded && still && still->clock_back ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    // The next process of this boot reads it from the record.
    EXPECT_NE(kovra::read_file(file)->find(" clock-back\n"), std::string::npos) << *kovra::read_file(file);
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
