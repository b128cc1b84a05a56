// Engine behaviour on both back ends (io_uring on the local file system, and in memory):
// handles, reads and writes into the uncommitted slot, discards, flush and its region
// alternation, fencing, range checks, damaged indexes and blocks, poisoning, eviction.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "kovra/stor/engine.h"
#include "kovra/stor/uring.h"
#include "kovra/stor/testing/sim_backend.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::block;
using testing::blocks;
using testing::pattern;

enum class Kind { Uring, Sim };

class EngineTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { engine_ = make_engine(); }

  std::unique_ptr<Engine> make_engine(uint64_t cap = kDefaultExtentCap) {
    if (GetParam() == Kind::Uring) {
      auto be = UringBackend::open(dir_.path() / "store");
      EXPECT_TRUE(be);
      return std::make_unique<Engine>(std::move(*be), cap);
    }
    return std::make_unique<Engine>(std::make_unique<testing::SimBackend>(fs_), cap);
  }

  ChunkHandle create_open(uint64_t size = 64 * 4096, uint32_t index = 0) {
    const ChunkId c = testing::chunk_id(index);
    EXPECT_TRUE(engine_->create(c, size));
    auto h = engine_->open(c);
    EXPECT_TRUE(h);
    return *h;
  }

  // Seeds of the blocks read (0 = unwritten, -1 = unknown data).
  std::vector<int64_t> seeds(Engine& e, const ChunkHandle& h, uint64_t start, uint32_t count) {
    auto r = e.read(h, start, count);
    EXPECT_TRUE(r) << r.error();
    std::vector<int64_t> out;
    if (!r) return out;
    for (const auto& b : *r) {
      if (!b.written()) {
        EXPECT_TRUE(std::all_of(b.data.begin(), b.data.end(), [](uint8_t x) { return x == 0; }));
        out.push_back(0);
        continue;
      }
      EXPECT_EQ(*b.enc, EncCtx{});
      int64_t found = -1;
      for (int64_t s = 1; s < 2000; ++s)
        if (b.data == pattern(static_cast<uint64_t>(s))) found = s;
      out.push_back(found);
    }
    return out;
  }

  // Space freed by punching: exactly `bytes` in memory; on a real file system, whose allocator
  // may keep or merge blocks around a punched one, some.
  void expect_freed(uint64_t before, uint64_t after, uint64_t bytes) {
    if (GetParam() == Kind::Sim) EXPECT_EQ(after, before - bytes);
    else EXPECT_LT(after, before);
  }

  uint64_t data_allocated(const ChunkHandle& h, uint32_t extent) {
    auto f = engine_->backend().open(rel_path(h.chunk.to_string(), data_file_name(extent)), false);
    return f ? *(*f)->allocated_bytes() : 0;
  }

  testing::TempDir dir_;
  std::shared_ptr<testing::SimFs> fs_ = std::make_shared<testing::SimFs>();
  std::unique_ptr<Engine> engine_;
};

INSTANTIATE_TEST_SUITE_P(Backends, EngineTest, ::testing::Values(Kind::Uring, Kind::Sim),
                         [](const auto& info) { return info.param == Kind::Uring ? "Uring" : "Sim"; });

TEST_P(EngineTest, CreateOpenAndHandles) {
  const ChunkId c = testing::chunk_id(1);
  auto missing = engine_->open(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorErrorKind::ChunkNotFound);
  ASSERT_TRUE(engine_->create(c, 16 * 4096));
  auto again = engine_->create(c, 16 * 4096);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "chunk " + c.to_string() + " already exists");

  auto h1 = *engine_->open(c);
  auto h2 = *engine_->open(c);
  EXPECT_EQ(h1.id, 1u);
  EXPECT_EQ(h2.id, 2u);
  ASSERT_TRUE(engine_->write(h1, 3, blocks(10, 1)));
  EXPECT_EQ(seeds(*engine_, h1, 3, 1), std::vector<int64_t>{10});
  EXPECT_EQ(seeds(*engine_, h2, 3, 1), std::vector<int64_t>{0});  // pending writes are per handle

  ASSERT_TRUE(engine_->delete_chunk(c));
  auto stale = engine_->read(h1, 0, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "invalid argument: stale or closed chunk handle");
  EXPECT_EQ(engine_->delete_chunk(c).error().kind(), StorErrorKind::ChunkNotFound);
  EXPECT_FALSE(engine_->backend().exists(c.to_string()));

  // A directory left without a superblock is completed by create.
  ASSERT_TRUE(engine_->backend().create_dir_all(c.to_string()));
  EXPECT_TRUE(engine_->create(c, 4096));
  EXPECT_TRUE(engine_->open(c));
}

TEST_P(EngineTest, RangeChecksAndStaleHandles) {
  auto h = create_open(16 * 4096);
  struct Case {
    uint64_t start;
    uint32_t count;
    const char* text;
  } cases[] = {
      {15, 2, "invalid argument: block range [15, 17) exceeds chunk block count 16"},
      {16, 1, "invalid argument: block range [16, 17) exceeds chunk block count 16"},
      {~0ull, 2, "invalid argument: range overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_->read(h, c.start, c.count).error().message(), c.text);
    EXPECT_EQ(engine_->write(h, c.start, blocks(1, c.count)).error().message(), c.text);
    EXPECT_EQ(engine_->discard(h, c.start, c.count).error().message(), c.text);
  }
  auto empty = engine_->read(h, 1000, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  BlockWithCtx small{std::vector<uint8_t>(100), EncCtx{}};
  EXPECT_EQ(engine_->write(h, 0, std::span(&small, 1)).error().message(),
            "invalid argument: write block is not block-sized");
  ChunkHandle stale{h.chunk, 99};
  EXPECT_EQ(engine_->write(stale, 0, blocks(1, 1)).error().message(), "invalid argument: stale chunk handle");
  EXPECT_EQ(engine_->flush(stale, 1, 1).error().message(), "invalid argument: stale chunk handle");
  EXPECT_EQ(engine_->discard(stale, 0, 1).error().message(), "invalid argument: stale chunk handle");
  EXPECT_EQ(engine_->usage(stale).error().message(), "invalid argument: stale chunk handle");
  auto ro = *engine_->open_base(h.chunk, h.chunk.to_string(), true);
  EXPECT_EQ(engine_->write(ro, 0, blocks(1, 1)).error().message(), "invalid argument: chunk is read-only (snapshot)");
  EXPECT_EQ(engine_->flush(ro, 1, 1).error().message(), "invalid argument: chunk is read-only (snapshot)");
  EXPECT_EQ(engine_->discard(ro, 0, 1).error().message(), "invalid argument: chunk is read-only (snapshot)");
}

TEST_P(EngineTest, WritesGoToTheUncommittedSlot) {
  auto h = create_open();
  engine_->set_punch_after(2);
  ASSERT_TRUE(engine_->write(h, 5, blocks(1, 1)));
  ASSERT_TRUE(engine_->write(h, 5, blocks(2, 1)));  // same slot, next stamp
  auto& ext = engine_->chunks().at(h.id).extents.at(0);
  EXPECT_EQ(ext.pending.at(5).slot, 0u);
  EXPECT_EQ(ext.pending.at(5).stamp, 2u);
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  EXPECT_EQ((*ext.records)[5], (BlockRecord{2, (*ext.records)[5].crc, 0}));
  const uint64_t one = data_allocated(h, 0);

  ASSERT_TRUE(engine_->write(h, 5, blocks(3, 1)));  // moves to slot 1, committed slot untouched
  EXPECT_EQ(ext.pending.at(5).slot, 1u);
  EXPECT_EQ(seeds(*engine_, h, 5, 1), std::vector<int64_t>{3});
  const uint64_t two = data_allocated(h, 0);
  EXPECT_GE(two, one + 4096);
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  EXPECT_EQ(data_allocated(h, 0), two);  // the superseded copy stays for the next write of the block
  EXPECT_EQ((*ext.records)[5].slot, 1u);
  EXPECT_EQ(seeds(*engine_, h, 5, 1), std::vector<int64_t>{3});

  // Rewriting the block goes back and forth between its two slots: no more space.
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(engine_->write(h, 5, blocks(10 + i, 1)));
    ASSERT_TRUE(engine_->flush(h, 3 + i, 1));
    EXPECT_EQ(data_allocated(h, 0), two);
  }
  EXPECT_EQ((*ext.records)[5].slot, 1u);

  // A copy left unused for two commits of its extent is punched.
  ASSERT_TRUE(engine_->write(h, 9, blocks(20, 1)));
  ASSERT_TRUE(engine_->flush(h, 7, 1));
  const uint64_t with_nine = data_allocated(h, 0);
  ASSERT_TRUE(engine_->write(h, 9, blocks(21, 1)));
  ASSERT_TRUE(engine_->flush(h, 8, 1));
  expect_freed(with_nine, data_allocated(h, 0), 4096);
  EXPECT_EQ(seeds(*engine_, h, 5, 1), std::vector<int64_t>{13});

  // Discard of a committed block, then a write before the flush: the write goes to the
  // slot the committed record does not use.
  ASSERT_TRUE(engine_->discard(h, 5, 1));
  EXPECT_EQ(seeds(*engine_, h, 5, 1), std::vector<int64_t>{0});
  ASSERT_TRUE(engine_->write(h, 5, blocks(4, 1)));
  EXPECT_EQ(ext.pending.at(5).slot, 0u);
  ASSERT_TRUE(engine_->flush(h, 9, 1));
  EXPECT_EQ((*ext.records)[5].slot, 0u);
  EXPECT_EQ(seeds(*engine_, h, 5, 1), std::vector<int64_t>{4});

  // A plain discard clears the record and punches the slot, and the superseded copy with it;
  // block 9's copy superseded two commits ago goes at the same commit.
  const uint64_t before_discard = data_allocated(h, 0);
  ASSERT_TRUE(engine_->discard(h, 5, 1));
  ASSERT_TRUE(engine_->flush(h, 10, 1));
  EXPECT_EQ((*ext.records)[5], BlockRecord{});
  expect_freed(before_discard, data_allocated(h, 0), 3 * 4096);
  auto r = *engine_->read(h, 5, 1);
  EXPECT_FALSE(r[0].written());
}

// Punching an unused copy leaves the rest of its granule prepared: a later write of another
// block there is one plain write, with no zeros; a write of the punched block itself fills its
// hole.
TEST_P(EngineTest, PunchedCopyLeavesItsGranulePrepared) {
  auto h = create_open();
  engine_->set_punch_after(1);
  ASSERT_TRUE(engine_->write(h, 3, blocks(1, 1)));
  ASSERT_TRUE(engine_->write(h, 4, blocks(2, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, 3, blocks(3, 1)));  // to slot 1; slot 0's copy is spare
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  ASSERT_TRUE(engine_->write(h, 10, blocks(4, 1)));  // slot 0, granule 0
  const uint64_t allocated = data_allocated(h, 0);
  ASSERT_TRUE(engine_->flush(h, 3, 1));              // block 3's copy in slot 0 is punched
  expect_freed(allocated, data_allocated(h, 0), 4096);
  // Slot 0 of granule 0 now holds blocks 4 and 10 live and a hole at 3: had the granule to be
  // prepared again, zeros would go around them in separate writes.
  const uint64_t ops_before = fs_->ops();
  ASSERT_TRUE(engine_->write(h, 5, blocks(5, 1)));
  if (GetParam() == Kind::Sim) {
    EXPECT_EQ(fs_->ops() - ops_before, 1u);
  }
  ASSERT_TRUE(engine_->write(h, 3, blocks(6, 1)));  // into the punched hole
  ASSERT_TRUE(engine_->flush(h, 4, 1));
  const std::vector<int64_t> expected{0, 6, 2, 5, 0, 0, 0, 0, 4};
  EXPECT_EQ(seeds(*engine_, h, 2, 9), expected);
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  EXPECT_EQ(seeds(*engine_, h, 2, 9), expected);
}

// Superseded copies stay allocated until they have been unused for punch_after commits of
// their extent, and are then punched in the next punch round (every punch_after / 16 commits),
// those due together at once; a block rewritten meanwhile keeps both its copies. Reads, and a
// new engine on the same store, see the last data throughout.
TEST_P(EngineTest, SupersededCopiesArePunchedInRoundsOnceUnusedLongEnough) {
  auto h = create_open(256 * 4096);
  engine_->set_punch_after(32);  // rounds every 2 commits
  ASSERT_EQ(punch_round(32), 2u);
  ASSERT_TRUE(engine_->write(h, 1, blocks(1, 3)));  // blocks 1, 2, 3 in slot 0
  ASSERT_TRUE(engine_->flush(h, 1, 1));             // commit 1
  uint64_t flush = 1;
  auto rewrite = [&](uint64_t block, uint64_t seed) {
    ASSERT_TRUE(engine_->write(h, block, blocks(seed, 1)));
    ASSERT_TRUE(engine_->flush(h, ++flush, 1));
  };
  rewrite(1, 10);  // commit 2: block 1's copy in slot 0 is spare from here, due at 34
  rewrite(2, 11);  // commit 3: block 2's, due at 35
  rewrite(3, 12);  // commit 4: block 3's, due at 36
  // Block 100 goes back and forth between its slots at every later commit: its spare copy is
  // always the one just superseded, never due.
  for (uint64_t i = 0; i < 29; ++i) rewrite(100, 20 + i);
  auto& ext = engine_->chunks().at(h.id).extents.at(0);
  ASSERT_EQ(ext.commit_seq, 33u);
  const uint64_t at_33 = data_allocated(h, 0);
  rewrite(100, 60);  // commit 34, a round: block 1's copy
  const uint64_t at_34 = data_allocated(h, 0);
  expect_freed(at_33, at_34, 4096);
  rewrite(100, 61);  // commit 35: no round, block 2's copy waits
  EXPECT_EQ(data_allocated(h, 0), at_34);
  rewrite(100, 62);  // commit 36, a round: blocks 2 and 3 together
  expect_freed(at_34, data_allocated(h, 0), 2 * 4096);
  const std::vector<int64_t> expected{10, 11, 12};
  EXPECT_EQ(seeds(*engine_, h, 1, 3), expected);
  EXPECT_EQ(seeds(*engine_, h, 100, 1), std::vector<int64_t>{62});
  // Block 100's spare copy was never punched: rewriting it costs no space.
  const uint64_t at_36 = data_allocated(h, 0);
  rewrite(100, 63);
  EXPECT_EQ(data_allocated(h, 0), at_36);
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  EXPECT_EQ(seeds(*engine_, h, 1, 3), expected);
  EXPECT_EQ(seeds(*engine_, h, 100, 1), std::vector<int64_t>{63});
}

TEST_P(EngineTest, WritesThatMeetInABatchGoToTheDiskAsOne) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 3, blocks(1, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  // A new engine knows nothing of the granule's zeros: it prepares the granule again around
  // the committed block 3 (slot 0), never over it.
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  EXPECT_EQ(seeds(*engine_, h, 3, 1), std::vector<int64_t>{1});  // the extent and its data file are open
  auto a = blocks(2, 2), b = blocks(4, 2);
  std::vector<WriteRequest> batch(2);
  batch[0].handle = batch[1].handle = h;
  batch[0].start_block = 4;
  batch[1].start_block = 6;
  for (const auto& x : a) batch[0].blocks.emplace_back(x.data);
  for (const auto& x : b) batch[1].blocks.emplace_back(x.data);
  const uint64_t ops_before = fs_->ops();
  engine_->write_batch(batch);
  ASSERT_TRUE(batch[0].result) << batch[0].result.error();
  ASSERT_TRUE(batch[1].result) << batch[1].result.error();
  // Zeros over blocks 0-2, then blocks 4-7 of both requests and zeros over the rest of the
  // granule in one write.
  if (GetParam() == Kind::Sim) {
    EXPECT_EQ(fs_->ops() - ops_before, 2u);
  }
  const std::vector<int64_t> expected{0, 0, 0, 1, 2, 3, 4, 5, 0, 0};
  EXPECT_EQ(seeds(*engine_, h, 0, 10), expected);
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  EXPECT_EQ(seeds(*engine_, h, 0, 10), expected);
}

// Batches begun before earlier ones are finished: one that writes in a granule a batch on its
// way writes in finishes that one first; the others stay on their way together; each request's
// result comes with its batch's finish, and the blocks read back as if written in turn.
TEST_P(EngineTest, BatchesOnTheirWayTogetherEndAsIfWrittenInTurn) {
  constexpr uint64_t g = kGranuleBlocks;
  auto h = create_open(2 * g * 4096);
  auto a = blocks(10, 2), b = blocks(20, 1), c = blocks(30, 3), d = blocks(40, 1);
  auto request = [&](uint64_t start, const std::vector<BlockWithCtx>& data) {
    std::vector<WriteRequest> r(1);
    r[0].handle = h;
    r[0].start_block = start;
    for (const auto& x : data) r[0].blocks.emplace_back(x.data);
    return r;
  };
  auto ra = request(0, a);   // blocks 0-1
  auto rb = request(g + 4, b);  // another granule
  auto rc = request(1, c);   // blocks 1-3: block 1 again, in the granule of the first batch
  auto rd = request(2 * g - 1, d);  // past the chunk's last granule's end: refused
  rd[0].blocks.push_back(d[0].data);
  auto wa = engine_->begin_writes(ra);
  auto wb = engine_->begin_writes(rb);
  EXPECT_EQ(engine_->writes_in_flight(), 2u);
  auto wc = engine_->begin_writes(rc);
  EXPECT_EQ(engine_->writes_in_flight(), 2u) << "the first batch ended before the third was planned";
  EXPECT_TRUE(engine_->writes_done(*wa));
  auto wd = engine_->begin_writes(rd);
  EXPECT_FALSE(rd[0].result) << "refused while planned";
  engine_->finish_writes(*wc);
  engine_->finish_writes(*wd);
  engine_->finish_writes(*wb);
  engine_->finish_writes(*wa);
  engine_->finish_writes(*wa);  // again: nothing more happens
  EXPECT_EQ(engine_->writes_in_flight(), 0u);
  for (auto* r : {&ra, &rb, &rc}) EXPECT_TRUE((*r)[0].result) << (*r)[0].result.error();
  const std::vector<int64_t> expected{10, 30, 31, 32, 0};
  EXPECT_EQ(seeds(*engine_, h, 0, 5), expected);
  EXPECT_EQ(seeds(*engine_, h, g + 4, 1), std::vector<int64_t>{20});
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  EXPECT_EQ(seeds(*engine_, h, 0, 5), expected);
  EXPECT_EQ(seeds(*engine_, h, g + 4, 1), std::vector<int64_t>{20});
}

TEST_P(EngineTest, WriteUnwrittenOnlyFillsUnwrittenBlocks) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 0, blocks(100, 2)));  // committed
  ASSERT_TRUE(engine_->write(h, 4, blocks(104, 1)));  // committed, then discarded
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->discard(h, 4, 1));
  ASSERT_TRUE(engine_->write(h, 2, blocks(102, 1)));  // pending
  ASSERT_TRUE(engine_->write_unwritten(h, 0, blocks(200, 8)));
  EXPECT_EQ(seeds(*engine_, h, 0, 8), (std::vector<int64_t>{100, 101, 102, 203, 204, 205, 206, 207}));
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  EXPECT_EQ(seeds(*fresh, h2, 0, 8), (std::vector<int64_t>{100, 101, 102, 203, 204, 205, 206, 207}));
}

TEST_P(EngineTest, FlushAlternatesRegionsAndCountsCommits) {
  auto h = create_open();
  const std::string idx = Engine::idx_rel(h.chunk.to_string(), 0);
  const RegionLayout layout = engine_->chunks().at(h.id).extents.empty()
                                  ? RegionLayout::make(engine_->backend().atomic_unit(), 64)
                                  : engine_->chunks().at(h.id).extents.at(0).layout;
  for (uint64_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(engine_->write(h, 0, blocks(i, 1)));
    ASSERT_TRUE(engine_->flush(h, 10 + i, 7));
    auto c = engine_->committed_index(idx, layout);
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->region, (i - 1) % 2);
    EXPECT_EQ((*c)->decoded.header.commit_seq, i);
    EXPECT_EQ((*c)->decoded.header.flush, 10 + i);
    EXPECT_EQ((*c)->decoded.header.generation, 7u);
  }
  ASSERT_TRUE(engine_->flush(h, 5, 7));  // nothing touched: only max_flush
  EXPECT_EQ(engine_->chunks().at(h.id).max_flush, 13u);
}

// A commit writes the header page and only the record pages that differ from what the region
// holds (the previous commit's changes and its own); the region read back must be the whole
// committed state, also after a new engine learnt the regions from the disk.
// A flush of every extent below a limit stands for each of them at its numbers as it holds: one
// with blocks keeps them (and its fingerprint), one never committed stands there empty without an
// index of its own, one whose index is unreadable is committed empty (and, holding nothing, its
// files go); one already at those numbers or above, and those past the limit, are left as they
// are. Commit sequences only grow. All of it durable.
TEST_P(EngineTest, AFlushOfEveryExtentStandsForEachAsItHolds) {
  const uint64_t size = uint64_t{5} * kExtentBlocks * 4096;
  auto h = create_open(size);
  ASSERT_TRUE(engine_->write(h, 3, blocks(1, 2)));                      // extent 0
  ASSERT_TRUE(engine_->write(h, 2 * kExtentBlocks + 9, blocks(3, 1)));  // extent 2
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, 3 * kExtentBlocks, blocks(4, 1)));  // extent 3, above the stamp
  ASSERT_TRUE(engine_->flush(h, 9, 1));
  {
    // Extent 2's index no longer reads.
    auto idx = engine_->backend().open(Engine::idx_rel(h.chunk.to_string(), 2), false);
    ASSERT_TRUE(idx);
    std::vector<uint8_t> junk(4096, 0xAB);
    ASSERT_TRUE((*idx)->write_at(0, junk));
  }
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  auto before = engine_->extent_versions(h);
  ASSERT_TRUE(before);
  auto seqs_before = engine_->extent_commit_seqs(h);
  ASSERT_TRUE(seqs_before);
  ASSERT_TRUE(engine_->write(h, 7, blocks(5, 1)));  // a change of extent 0 is committed with it
  const uint64_t fingerprint_before = (*before)[0].fingerprint;

  ASSERT_TRUE(engine_->flush(h, 5, 1, 4));
  auto check = [&](Engine& e, const ChunkHandle& handle, const char* when) {
    SCOPED_TRACE(when);
    auto v = e.extent_versions(handle);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 5u);
    const std::pair<uint64_t, uint64_t> stamp{1, 5};
    for (uint32_t x : {0u, 1u, 2u}) EXPECT_EQ(std::pair((*v)[x].gen_number, (*v)[x].flush_number), stamp) << x;
    EXPECT_NE((*v)[0].fingerprint, 0u);
    EXPECT_NE((*v)[0].fingerprint, fingerprint_before);  // the write committed with the stamp
    EXPECT_EQ((*v)[1].fingerprint, 0u);
    EXPECT_EQ((*v)[2].fingerprint, 0u);
    EXPECT_FALSE((*v)[2].dirty);
    EXPECT_EQ((*v)[3], (*before)[3]);
    EXPECT_EQ(std::pair((*v)[4].gen_number, (*v)[4].flush_number), std::pair(uint64_t{0}, uint64_t{0}));
    auto seqs = e.extent_commit_seqs(handle);
    ASSERT_TRUE(seqs);
    EXPECT_EQ((*seqs)[0], (*seqs_before)[0] + 1);
    EXPECT_EQ((*seqs)[1], 0u);  // nothing changed there: an incremental backup ships nothing
    EXPECT_GT((*seqs)[2], (*seqs_before)[2]);
    EXPECT_EQ((*seqs)[3], (*seqs_before)[3]);
    EXPECT_EQ((*seqs)[4], 0u);
    EXPECT_EQ(seeds(e, handle, 3, 5), (std::vector<int64_t>{1, 2, 0, 0, 5}));
    EXPECT_EQ(seeds(e, handle, 2 * kExtentBlocks + 9, 1), std::vector<int64_t>{0});
    EXPECT_EQ(seeds(e, handle, 3 * kExtentBlocks, 1), std::vector<int64_t>{4});
  };
  check(*engine_, h, "after the flush");
  // The extent never written got no files; the one committed empty lost its own.
  const std::string dir = h.chunk.to_string();
  for (uint32_t x : {1u, 2u}) {
    EXPECT_FALSE(engine_->backend().exists(Engine::idx_rel(dir, x))) << x;
    EXPECT_FALSE(engine_->backend().exists(rel_path(dir, data_file_name(x)))) << x;
  }
  auto fresh = make_engine();
  check(*fresh, *fresh->open(h.chunk), "read again from the disk");
  // The extent that was unreadable takes writes again, its commit sequence above the old one's.
  ASSERT_TRUE(engine_->write(h, 2 * kExtentBlocks + 9, blocks(6, 1)));
  ASSERT_TRUE(engine_->flush(h, 6, 1));
  EXPECT_EQ(seeds(*engine_, h, 2 * kExtentBlocks + 9, 1), std::vector<int64_t>{6});
  auto seqs = engine_->extent_commit_seqs(h);
  ASSERT_TRUE(seqs);
  EXPECT_GT((*seqs)[2], (*seqs_before)[2] + 1);
}

// Stamps of a sparse chunk written in one block cost a few pages, however many extents it has
// and however often they come, and leave every later look at the chunk as cheap as before them.
TEST_P(EngineTest, StampsCostWhatWasWrittenNotWhatTheChunkCouldHold) {
  auto h = create_open(uint64_t{64} * kExtentBlocks * 4096);  // 4 GiB, 64 extents
  ASSERT_TRUE(engine_->write(h, 5 * kExtentBlocks + 3, blocks(1, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  auto allocated = [&] {
    uint64_t bytes = 0;
    for (const std::string& name : {std::string(kFloorName), data_file_name(5), index_file_name(5)}) {
      auto f = engine_->backend().open(rel_path(h.chunk.to_string(), name), false);
      if (f) bytes += *(*f)->allocated_bytes();
    }
    return bytes;
  };
  const uint64_t written = allocated();
  for (uint64_t stamp : {10, 20, 30}) {
    engine_ = make_engine();
    h = *engine_->open(h.chunk);
    ASSERT_TRUE(engine_->extent_versions(h));
    ASSERT_TRUE(engine_->flush(h, stamp, 1, 64));
    auto v = engine_->extent_versions(h);
    ASSERT_TRUE(v);
    for (const auto& x : *v) EXPECT_EQ(std::pair(x.gen_number, x.flush_number), std::pair(uint64_t{1}, stamp)) << x.extent;
    EXPECT_NE((*v)[5].fingerprint, 0u);
    for (uint32_t e = 0; e < 64; ++e)
      EXPECT_EQ(engine_->backend().exists(Engine::idx_rel(h.chunk.to_string(), e)), e == 5) << e;
    // The floor's two slots, at most.
    EXPECT_LE(allocated(), written + 2 * floor_slot_bytes(64)) << "stamp " << stamp;
  }
  // Loading the versions of the extents never written keeps no records of them.
  EXPECT_EQ(engine_->chunks().at(h.id).extents.size(), 1u);
  EXPECT_EQ(seeds(*engine_, h, 5 * kExtentBlocks + 3, 1), std::vector<int64_t>{1});
}

// The indexes an engine that committed every extent at a stamp gave the extents never written
// (a header page and a hole, or both regions, the later one written whole) read as they did, and
// go at the chunk's next flush, their versions and commit sequences kept.
TEST_P(EngineTest, IndexesWithoutAWrittenBlockGoAtTheNextFlushTheirVersionsKept) {
  auto h = create_open(uint64_t{64} * kExtentBlocks * 4096);
  const std::string dir = h.chunk.to_string();
  ASSERT_TRUE(engine_->write(h, 5 * kExtentBlocks + 1, blocks(9, 1)));
  ASSERT_TRUE(engine_->flush(h, 10, 1));
  ASSERT_TRUE(engine_->write(h, 5 * kExtentBlocks, blocks(1, 1)));
  ASSERT_TRUE(engine_->flush(h, 20, 1));
  for (uint32_t e = 0; e < 40; ++e) {
    if (e == 5) continue;
    testing::write_empty_index(engine_->backend(), dir, e, 1, 10, 1, 0, true);
    if (e >= 20) testing::write_empty_index(engine_->backend(), dir, e, 1, 20, 2, 1, false);
  }
  engine_ = make_engine();
  h = *engine_->open(h.chunk);
  auto before = engine_->extent_versions(h);
  ASSERT_TRUE(before);
  auto seqs_before = engine_->extent_commit_seqs(h);
  ASSERT_TRUE(seqs_before);
  for (uint32_t e = 0; e < 64; ++e) {
    const uint64_t flush = e >= 40 ? 0 : (e >= 20 || e == 5) ? 20 : 10;
    EXPECT_EQ((*before)[e].flush_number, flush) << e;
  }
  ASSERT_TRUE(engine_->write(h, 7 * kExtentBlocks + 1, blocks(2, 1)));
  ASSERT_TRUE(engine_->flush(h, 21, 1));
  auto check = [&](Engine& engine, const ChunkHandle& handle, const char* when) {
    SCOPED_TRACE(when);
    auto v = engine.extent_versions(handle);
    auto seqs = engine.extent_commit_seqs(handle);
    ASSERT_TRUE(v && seqs);
    for (uint32_t e = 0; e < 64; ++e) {
      if (e == 7) {
        EXPECT_EQ(std::pair((*v)[e].gen_number, (*v)[e].flush_number), std::pair(uint64_t{1}, uint64_t{21}));
        EXPECT_GT((*seqs)[e], (*seqs_before)[e]);
        continue;
      }
      EXPECT_EQ((*v)[e], (*before)[e]) << e;
      EXPECT_EQ((*seqs)[e], (*seqs_before)[e]) << e;
      EXPECT_EQ(engine.backend().exists(Engine::idx_rel(dir, e)), e == 5) << e;
    }
    EXPECT_EQ(seeds(engine, handle, 5 * kExtentBlocks, 1), std::vector<int64_t>{1});
    EXPECT_EQ(seeds(engine, handle, 7 * kExtentBlocks, 2), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(seeds(engine, handle, 30 * kExtentBlocks, 1), std::vector<int64_t>{0});
  };
  check(*engine_, h, "after the flush");
  auto fresh = make_engine();
  check(*fresh, *fresh->open(h.chunk), "read again from the disk");
  // An extent whose index went is written again above the sequence its index had.
  ASSERT_TRUE(engine_->write(h, 30 * kExtentBlocks, blocks(3, 1)));
  ASSERT_TRUE(engine_->flush(h, 22, 1));
  EXPECT_EQ((*engine_->extent_commit_seqs(h))[30], (*seqs_before)[30] + 1);
}

TEST_P(EngineTest, PartialRegionWritesKeepEveryRegionWhole) {
  auto h = create_open(uint64_t{kExtentBlocks} * 4096);
  const std::string idx = Engine::idx_rel(h.chunk.to_string(), 0);
  const uint64_t spread[] = {3, 700, 5000, 300, 16000, 9000, 256, 255};
  uint64_t flush_no = 0, seed = 1;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t b : spread) {
      ASSERT_TRUE(engine_->write(h, b, blocks(seed++, 1)));
      ASSERT_TRUE(engine_->flush(h, ++flush_no, 1));
      const ExtentState& ext = engine_->chunks().at(h.id).extents.at(0);
      auto c = engine_->committed_index(idx, ext.layout);
      ASSERT_TRUE(c && *c) << "after the write of block " << b;
      EXPECT_EQ((*c)->decoded.header.commit_seq, flush_no);
      EXPECT_EQ((*c)->decoded.records, *ext.records) << "after the write of block " << b;
    }
    // A new engine on the same store goes on from what it reads.
    engine_ = make_engine();
    h = *engine_->open(h.chunk);
  }
  for (size_t i = 0; i < std::size(spread); ++i)
    EXPECT_EQ(seeds(*engine_, h, spread[i], 1), std::vector<int64_t>{static_cast<int64_t>(9 + i)});
}

TEST_P(EngineTest, LowerGenerationIsFencedAndKeepsPendingWrites) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 1, blocks(1, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 5));
  ASSERT_TRUE(engine_->write(h, 1, blocks(2, 1)));
  auto f = engine_->flush(h, 2, 4);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), StorErrorKind::Fenced);
  EXPECT_EQ(f.error().generation(), 5u);
  EXPECT_EQ(f.error().epoch(), 0u);
  EXPECT_FALSE(engine_->poisoned());
  EXPECT_EQ(seeds(*engine_, h, 1, 1), std::vector<int64_t>{2});
  ASSERT_TRUE(engine_->flush(h, 2, 6));
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  EXPECT_EQ(seeds(*fresh, h2, 1, 1), std::vector<int64_t>{2});
}

TEST_P(EngineTest, UnflushedWritesAreLostAndStampsContinue) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 0, blocks(1, 3)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, 0, blocks(10, 3)));
  ASSERT_TRUE(engine_->discard(h, 2, 1));
  auto fresh = make_engine();  // as after a crash
  auto h2 = *fresh->open(h.chunk);
  EXPECT_EQ(seeds(*fresh, h2, 0, 3), (std::vector<int64_t>{1, 2, 3}));
  ASSERT_TRUE(fresh->write(h2, 0, blocks(20, 1)));
  EXPECT_EQ(fresh->chunks().at(h2.id).extents.at(0).pending.at(0).stamp, 4u);
}

// What writes that never committed left (a data file without an index, a commit's temporary
// index) goes; a data file this engine still has changes pending in stays, and commits whole.
TEST_P(EngineTest, RemovingWhatNeverCommittedKeepsCommittedAndPendingExtents) {
  auto h = create_open(3 * uint64_t{kExtentBlocks} * kBlockSize);
  const std::string dir = h.chunk.to_string();
  auto present = [&](const std::string& name) { return engine_->backend().exists(rel_path(dir, name)); };
  ASSERT_TRUE(engine_->write(h, 0, blocks(1, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, kExtentBlocks, blocks(2, 1)));
  ASSERT_TRUE(engine_->write(h, 2 * kExtentBlocks, blocks(3, 1)));
  engine_ = make_engine();  // as after a crash
  ASSERT_TRUE(engine_->backend().open(rel_path(dir, "ext.0000.idx.tmp"), true));
  auto h2 = *engine_->open(h.chunk);
  ASSERT_TRUE(engine_->write(h2, 2 * kExtentBlocks + 1, blocks(4, 1)));
  ASSERT_TRUE(present(data_file_name(1)) && present(data_file_name(2)));

  auto removed = engine_->remove_uncommitted(h2);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(present(data_file_name(1)) || present("ext.0000.idx.tmp"));
  EXPECT_TRUE(present(data_file_name(0)) && present(index_file_name(0)) && present(data_file_name(2)));
  ASSERT_TRUE(engine_->flush(h2, 2, 1));
  auto fresh = make_engine();
  auto h3 = *fresh->open(h.chunk);
  EXPECT_EQ(seeds(*fresh, h3, 0, 1), (std::vector<int64_t>{1}));
  EXPECT_EQ(seeds(*fresh, h3, kExtentBlocks, 1), (std::vector<int64_t>{0}));
  EXPECT_EQ(seeds(*fresh, h3, 2 * kExtentBlocks, 2), (std::vector<int64_t>{0, 4}));
}

TEST_P(EngineTest, ShortLastExtentAndManyExtents) {
  const uint64_t size = (uint64_t{2} * kExtentBlocks + 1) * 4096;  // 3 extents, the last of one block
  auto h = create_open(size);
  const uint64_t last = 2 * kExtentBlocks;
  ASSERT_TRUE(engine_->write(h, last - 1, blocks(1, 2)));  // crosses an extent boundary
  ASSERT_TRUE(engine_->write(h, last, blocks(3, 1)));      // slot 0 overwritten in place
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, last, blocks(4, 1)));  // slot 1 starts at G x 4096 = 4096
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  auto f = engine_->backend().open(rel_path(h.chunk.to_string(), data_file_name(2)), false);
  ASSERT_TRUE(f);
  std::vector<uint8_t> buf(8192);
  ASSERT_TRUE((*f)->read_at(0, buf));
  EXPECT_TRUE(std::equal(buf.begin() + 4096, buf.end(), pattern(4).begin()));
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  EXPECT_EQ(seeds(*fresh, h2, last - 1, 2), (std::vector<int64_t>{1, 4}));
  auto u = fresh->usage(h2);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->written_blocks, 2u);
  EXPECT_EQ(u->logical_bytes, 8192u);
  EXPECT_GT(u->allocated_bytes, 0u);
}

TEST_P(EngineTest, EvictionKeepsReadsCorrect) {
  engine_ = make_engine(1);
  const uint64_t size = uint64_t{3} * kExtentBlocks * 4096;
  auto h = create_open(size);
  for (uint32_t e = 0; e < 3; ++e) {
    ASSERT_TRUE(engine_->write(h, uint64_t{e} * kExtentBlocks + 7, blocks(e + 1, 1)));
    ASSERT_TRUE(engine_->flush(h, e + 1, 1));
  }
  auto& exts = engine_->chunks().at(h.id).extents;
  int resident = 0;
  for (auto& [e, x] : exts) resident += x.records.has_value();
  EXPECT_EQ(resident, 1);  // each new load evicted a clean extent
  EXPECT_FALSE(engine_->chunks().at(h.id).files.contains(0));
  for (int round = 0; round < 2; ++round)
    for (uint32_t e = 0; e < 3; ++e)
      EXPECT_EQ(seeds(*engine_, h, uint64_t{e} * kExtentBlocks + 7, 1), std::vector<int64_t>{e + 1});
}

// Blocks that lie back to back in one slot of one data file are read with one disk read; a
// different slot, a hole, a discard, another extent or the run's size limit starts another.
TEST_P(EngineTest, ReadsRunsOfBlocksBackToBackAsOneDiskRead) {
  const uint64_t size = (uint64_t{kExtentBlocks} + 512) * 4096;
  auto h = create_open(size);
  std::map<uint64_t, uint64_t> model;  // block -> seed; absent = unwritten
  auto put = [&](uint64_t first, uint64_t n, uint64_t seed) {
    ASSERT_TRUE(engine_->write(h, first, blocks(seed, n)));
    for (uint64_t i = 0; i < n; ++i) model[first + i] = seed + i;
  };
  put(0, 300, 1);
  put(kExtentBlocks - 4, 8, 600);
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  put(5, 1, 1000);  // pending, in the slot the committed copy does not use
  ASSERT_TRUE(engine_->discard(h, 8, 1));
  model.erase(8);
  put(400, 10, 500);  // pending, never committed

  auto disk_ops = [&] {
    if (GetParam() == Kind::Uring) return dynamic_cast<UringBackend&>(engine_->backend()).ring_ops();
    return fs_->ops();
  };
  auto check = [&](Engine& e, const ChunkHandle& handle, uint64_t start, uint32_t count, const std::string& where) {
    auto r = e.read(handle, start, count);
    ASSERT_TRUE(r) << where << ": " << r.error();
    ASSERT_EQ(r->size(), count) << where;
    for (uint32_t i = 0; i < count; ++i) {
      auto it = model.find(start + i);
      const BlockWithCtx& b = (*r)[i];
      if (it == model.end()) {
        EXPECT_FALSE(b.written()) << where << " block " << start + i;
        EXPECT_EQ(b.data, std::vector<uint8_t>(4096, 0)) << where << " block " << start + i;
      } else {
        EXPECT_TRUE(b.written()) << where << " block " << start + i;
        EXPECT_TRUE(b.data == pattern(it->second)) << where << " block " << start + i;
      }
    }
  };
  struct Case {
    uint64_t start;
    uint32_t count;
    uint64_t reads;
  } cases[] = {
      {0, 5, 1},                   // committed blocks in one slot
      {0, 10, 4},                  // 0-4 | 5 in the other slot | 6-7 | 8 discarded | 9
      {10, 290, 2},                // longer than one read takes: 256 + 34
      {295, 10, 1},                // written blocks, then blocks never written
      {298, 104, 2},               // committed | unwritten | pending, never committed
      {400, 10, 1},                // pending blocks in one slot
      {kExtentBlocks - 4, 8, 2},   // the same slot, but another extent's data file
      {1000, 24, 0},               // nothing written: no read at all
  };
  for (const Case& c : cases) {
    const std::string where = "read [" + std::to_string(c.start) + ", +" + std::to_string(c.count) + ")";
    ASSERT_TRUE(engine_->read(h, c.start, c.count));  // extents loaded, data files open
    const uint64_t before = disk_ops();
    check(*engine_, h, c.start, c.count, where);
    EXPECT_EQ(disk_ops() - before, c.reads) << where;
  }
  // Extents a read spans stay loaded while it runs, whatever the cap lets stay afterwards.
  ASSERT_TRUE(engine_->flush(h, 2, 1));
  auto small = make_engine(1);
  auto h2 = *small->open(h.chunk);
  for (int round = 0; round < 2; ++round) check(*small, h2, kExtentBlocks - 6, 12, "cap 1");
}

// A read answers with the first failure in block order, whether it comes from a block's data or
// from the blocks' places, and however the blocks were grouped into disk reads.
TEST_P(EngineTest, ReadFailuresComeInBlockOrder) {
  const uint64_t size = (uint64_t{kExtentBlocks} + 16) * 4096;
  auto h = create_open(size);
  ASSERT_TRUE(engine_->write(h, 0, blocks(1, 16)));
  ASSERT_TRUE(engine_->write(h, kExtentBlocks - 8, blocks(100, 16)));  // both extents
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  const std::string hex = h.chunk.to_string();
  {
    auto data = engine_->backend().open(rel_path(hex, data_file_name(0)), false);
    ASSERT_TRUE(data);
    std::vector<uint8_t> d = pattern(4);
    d[100] ^= 1;
    ASSERT_TRUE((*data)->write_at(3 * 4096, d));                           // block 3 damaged
    ASSERT_TRUE((*data)->set_len(uint64_t{kExtentBlocks - 4} * 4096));  // slot 0 of the last 4 blocks cut off
    auto idx = engine_->backend().open(Engine::idx_rel(hex, 1), false);
    ASSERT_TRUE(idx);
    ASSERT_TRUE((*idx)->write_at(0, std::vector<uint8_t>(4096, 0xAB)));  // extent 1's index unreadable
  }
  const std::string mismatch = "corruption in chunk " + hex + " extent 0 block ";
  struct Case {
    uint64_t start;
    uint32_t count;
    std::string error;  // empty: the read succeeds
  } cases[] = {
      {0, 3, ""},
      {0, 8, mismatch + "3: ChecksumMismatch"},                  // inside a run
      {4, 12, ""},                                               // the same run without the bad block
      {kExtentBlocks - 8, 4, ""},
      {kExtentBlocks - 8, 6, mismatch + std::to_string(kExtentBlocks - 4) + ": ChecksumMismatch"},  // past the end
      {kExtentBlocks - 8, 12, mismatch + std::to_string(kExtentBlocks - 4) + ": ChecksumMismatch"},
      {kExtentBlocks, 2,
       "corruption in chunk " + hex + " extent 1 block " + std::to_string(kExtentBlocks) + ": IndexUnreadable"},
      {2, 8, mismatch + "3: ChecksumMismatch"},
  };
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  for (const Case& c : cases) {
    const std::string where = "read [" + std::to_string(c.start) + ", +" + std::to_string(c.count) + ")";
    auto r = fresh->read(h2, c.start, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << where << ": " << r.error();
      for (uint32_t i = 0; i < c.count; ++i) {
        const uint64_t n = c.start + i;
        const uint64_t seed = n < 16 ? n + 1 : n - (kExtentBlocks - 8) + 100;
        EXPECT_TRUE((*r)[i].data == pattern(seed)) << where << " block " << n;
      }
    } else {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(r.error().message(), c.error) << where;
    }
  }
}

TEST_P(EngineTest, DamagedIndexMakesOnlyThatExtentUnreadable) {
  const uint64_t size = uint64_t{2} * kExtentBlocks * 4096;
  auto h = create_open(size);
  ASSERT_TRUE(engine_->write(h, 0, blocks(1, 1)));
  ASSERT_TRUE(engine_->write(h, kExtentBlocks, blocks(2, 1)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  {
    auto idx = engine_->backend().open(Engine::idx_rel(h.chunk.to_string(), 0), false);
    ASSERT_TRUE(idx);
    std::vector<uint8_t> junk(4096, 0xAB);
    ASSERT_TRUE((*idx)->write_at(0, junk));
  }
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  auto bad = fresh->read(h2, 3, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "corruption in chunk " + h.chunk.to_string() + " extent 0 block 3: IndexUnreadable");
  EXPECT_EQ(seeds(*fresh, h2, kExtentBlocks, 1), std::vector<int64_t>{2});
  EXPECT_EQ(fresh->write(h2, 0, blocks(5, 1)).error().message(), "invalid argument: extent needs repair before write");
  EXPECT_TRUE(fresh->discard(h2, 0, 1));  // skipped without error
}

TEST_P(EngineTest, DamagedBlockIsAChecksumMismatch) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 9, blocks(1, 2)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  {
    auto f = engine_->backend().open(rel_path(h.chunk.to_string(), data_file_name(0)), false);
    std::vector<uint8_t> d = pattern(1);
    d[77] ^= 1;
    ASSERT_TRUE((*f)->write_at(9 * 4096, d));
  }
  auto fresh = make_engine();
  auto h2 = *fresh->open(h.chunk);
  auto r = fresh->read(h2, 8, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorErrorKind::Corruption);
  EXPECT_EQ(r.error().corruption_kind(), CorruptionKind::ChecksumMismatch);
  EXPECT_EQ(r.error().block(), 9u);
  EXPECT_EQ(seeds(*fresh, h2, 10, 1), std::vector<int64_t>{2});
}

TEST_P(EngineTest, DamagedSuperblockRefusesOpen) {
  auto h = create_open();
  engine_->close(h);
  auto f = engine_->backend().open(rel_path(h.chunk.to_string(), "super"), false);
  std::vector<uint8_t> sb(4096);
  ASSERT_TRUE((*f)->read_at(0, sb));
  sb[13] ^= 1;
  ASSERT_TRUE((*f)->write_at(0, sb));
  auto r = engine_->open(h.chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().corruption_kind(), CorruptionKind::IndexUnreadable);
}

TEST_P(EngineTest, UsageCountsWrittenBlocks) {
  auto h = create_open();
  ASSERT_TRUE(engine_->write(h, 0, blocks(1, 4)));
  ASSERT_TRUE(engine_->flush(h, 1, 1));
  ASSERT_TRUE(engine_->write(h, 10, blocks(5, 2)));
  ASSERT_TRUE(engine_->discard(h, 0, 1));
  auto u = engine_->usage(h);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->written_blocks, 5u);
  EXPECT_EQ(u->logical_bytes, 5u * 4096);
  EXPECT_GE(u->allocated_bytes, 6u * 4096);
}

// A back end whose file table holds fewer files than the extents a connection touches: no
// operation fails for it. The engine lets go of the files it used least recently and opens
// them again when they are next needed, written data and all.
TEST(EngineFiles, AFullFileTableNeverFailsAnOperation) {
  constexpr uint32_t kChunks = 3, kExtents = 8;
  constexpr size_t kTable = 24;  // a flush of one chunk holds 2 files per touched extent at once
  auto fs = std::make_shared<testing::SimFs>();
  fs->max_open_files = kTable;
  auto owned = std::make_unique<Engine>(std::make_unique<testing::SimBackend>(fs));
  Engine& engine = *owned;
  const uint64_t size = uint64_t{kExtents} * kExtentBlocks * kBlockSize;
  auto seed = [](uint32_t c, uint32_t e, uint32_t step) { return 1 + c * 100 + e * 10 + step; };
  std::vector<ChunkHandle> handles;
  for (uint32_t c = 0; c < kChunks; ++c) {
    ASSERT_TRUE(engine.create(testing::chunk_id(c), size));
    auto h = engine.open(testing::chunk_id(c));
    ASSERT_TRUE(h) << h.error();
    handles.push_back(*h);
  }
  uint64_t flush = 0;
  // Extent after extent, each written and flushed twice: files of earlier extents are let go.
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t c = 0; c < kChunks; ++c)
      for (uint32_t e = 0; e < kExtents; ++e) {
        auto w = engine.write(handles[c], uint64_t{e} * kExtentBlocks, blocks(seed(c, e, pass), 1));
        ASSERT_TRUE(w) << "chunk " << c << " extent " << e << ": " << w.error();
        auto f = engine.flush(handles[c], ++flush, 1);
        ASSERT_TRUE(f) << "chunk " << c << " extent " << e << ": " << f.error();
      }
  // Uncommitted writes in every extent at once, more data files than the table holds, then
  // one flush per chunk.
  for (uint32_t c = 0; c < kChunks; ++c)
    for (uint32_t e = 0; e < kExtents; ++e)
      ASSERT_TRUE(engine.write(handles[c], uint64_t{e} * kExtentBlocks + 1, blocks(seed(c, e, 2), 1)));
  for (uint32_t c = 0; c < kChunks; ++c) {
    auto f = engine.flush(handles[c], ++flush, 1);
    ASSERT_TRUE(f) << "chunk " << c << ": " << f.error();
  }
  // A new chunk while the table is full.
  const ChunkId fresh = testing::chunk_id(kChunks);
  ASSERT_TRUE(engine.create(fresh, size));
  auto h = engine.open(fresh);
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(engine.write(*h, 3, blocks(999, 1)));
  ASSERT_TRUE(engine.flush(*h, 1, 1));
  EXPECT_LE(fs->open_files, kTable);
  // Everything reads back, from this engine and, once it is gone, from a new one.
  auto expect_all = [&](Engine& en, const std::vector<ChunkHandle>& hs) {
    for (uint32_t c = 0; c < kChunks; ++c)
      for (uint32_t e = 0; e < kExtents; ++e) {
        auto r = en.read(hs[c], uint64_t{e} * kExtentBlocks, 2);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)[0].data, pattern(seed(c, e, 1))) << "chunk " << c << " extent " << e;
        EXPECT_EQ((*r)[1].data, pattern(seed(c, e, 2))) << "chunk " << c << " extent " << e;
      }
  };
  expect_all(engine, handles);
  owned.reset();
  Engine reopened(std::make_unique<testing::SimBackend>(fs));
  std::vector<ChunkHandle> again;
  for (uint32_t c = 0; c < kChunks; ++c) again.push_back(*reopened.open(testing::chunk_id(c)));
  expect_all(reopened, again);
}

// A read across extents holds the data files of all of them until its disk reads are done,
// however full the file table: files of other extents are let go instead.
TEST(EngineFiles, AReadAcrossExtentsKeepsItsFilesWhileItRuns) {
  auto fs = std::make_shared<testing::SimFs>();
  Engine engine(std::make_unique<testing::SimBackend>(fs));
  const uint64_t size = uint64_t{3} * kExtentBlocks * kBlockSize;
  ASSERT_TRUE(engine.create(testing::chunk_id(0), size));
  auto h = *engine.open(testing::chunk_id(0));
  // Four blocks around the end of extents 0 and 1, two at the end of extent 2.
  for (uint32_t e = 0; e < 3; ++e)
    ASSERT_TRUE(engine.write(h, uint64_t{e + 1} * kExtentBlocks - 2, blocks(10 * e + 1, e < 2 ? 4 : 2)));
  ASSERT_TRUE(engine.flush(h, 1, 1));
  fs->max_open_files = 4;  // two extents' data and index files
  for (uint64_t start : {kExtentBlocks - 2, 2 * kExtentBlocks - 2, kExtentBlocks - 2}) {
    auto r = engine.read(h, start, 4);
    ASSERT_TRUE(r) << "read at " << start << ": " << r.error();
    const uint64_t first = start / kExtentBlocks;
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i].data, pattern(10 * first + 1 + i)) << "block " << start + i;
    EXPECT_LE(fs->open_files, 4u);
  }
}

TEST(EnginePoison, IoFailureInAWritePoisons) {
  auto fs = std::make_shared<testing::SimFs>();
  Engine engine(std::make_unique<testing::SimBackend>(fs));
  const ChunkId c = testing::chunk_id(0);
  ASSERT_TRUE(engine.create(c, 64 * 4096));
  auto h = *engine.open(c);
  ASSERT_TRUE(engine.read(h, 0, 1));  // a failed read does not poison
  fs->arm(1, testing::Fault::Error, EIO);
  auto r = engine.read(h, 0, 1);
  EXPECT_TRUE(r || r.error().kind() == StorErrorKind::Io);
  fs->arm(1, testing::Fault::Error, EIO);
  auto w = engine.write(h, 0, blocks(1, 1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), StorErrorKind::Io);
  auto after = engine.read(h, 0, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(),
            "engine poisoned by a prior fatal I/O error: io error: " + kovra::errno_text(EIO));
  EXPECT_EQ(engine.flush(h, 1, 1).error().kind(), StorErrorKind::Poisoned);
  EXPECT_EQ(engine.usage(h).error().kind(), StorErrorKind::Poisoned);
  EXPECT_EQ(engine.create(testing::chunk_id(1), 4096).error().kind(), StorErrorKind::Poisoned);
  EXPECT_TRUE(engine.open(c));  // open and delete still run
  EXPECT_TRUE(engine.delete_chunk(c));
}

}  // namespace
}  // namespace kovra::stor
