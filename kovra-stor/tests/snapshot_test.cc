// Snapshots, checkpoints, in-place restore and clone, on the in-memory back end (which can
// cut the power at any operation) and on a loop-mounted reflink XFS.
#include <gtest/gtest.h>

#include "kovra/stor/engine.h"
#include "kovra/stor/uring.h"
#include "kovra/testing/xfs.h"
#include "kovra/stor/testing/forwarding_backend.h"
#include "kovra/stor/testing/sim_backend.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::blocks;
using testing::Fault;
using testing::pattern;
using testing::SimBackend;
using testing::SimFs;

// Most tests take the snapshot under test as kSnap. kOther is mostly the id that was never taken
// for the chunk, so using it must end in a not-found error. The exceptions are tests that need a
// second real snapshot, where kOther is taken like any other.
const SnapId kSnap(*kovra::Uuid::parse("11111111111111111111111111111111"));
const SnapId kOther(*kovra::Uuid::parse("22222222222222222222222222222222"));
constexpr uint64_t kSize = (uint64_t{2} * kExtentBlocks + 8) * kBlockSize;  // 3 extents

// Declared ahead of its definition because the test of rollbacks around stamps uses it before the
// crash tests do.
std::vector<uint64_t> content(Engine& e, const ChunkHandle& h);

// Reads one block's bytes. A failed read is recorded as a test failure and gives an empty vector,
// which can't equal a 4096-byte pattern, so the caller's comparison fails too and nothing
// dereferences an error.
std::vector<uint8_t> data_of(Engine& e, const ChunkHandle& h, uint64_t block) {
  auto r = e.read(h, block, 1);
  EXPECT_TRUE(r) << r.error();
  return r ? (*r)[0].data : std::vector<uint8_t>{};
}

class Snap : public ::testing::Test {
 protected:
  Snap() : engine_(std::make_unique<Engine>(std::make_unique<SimBackend>(fs_))) {}
  // The new engine shares fs_ with engine_, which stays alive with its own handles. It therefore
  // has to find the chunk's state in the files, not in what engine_ holds in memory. No power is
  // cut here, so this shows what a second engine reads, not what would survive a crash.
  std::unique_ptr<Engine> reopen() { return std::make_unique<Engine>(std::make_unique<SimBackend>(fs_)); }

  // Extent 0 and 1 written and flushed at 1 (gen 3); extent 2 untouched.
  ChunkHandle prepared() {
    // EXPECT and not ASSERT, since ASSERT expands to a plain return and can't be used in a
    // function that returns a handle. The resulting seeds are 1 to 4 in blocks 0 to 3 and 5 and 6
    // in the first two blocks of extent 1. The tests below rely on these numbers.
    EXPECT_TRUE(engine_->create(chunk_, kSize));
    auto h = *engine_->open(chunk_);
    EXPECT_TRUE(engine_->write(h, 0, blocks(1, 4)));
    EXPECT_TRUE(engine_->write(h, kExtentBlocks, blocks(5, 2)));
    EXPECT_TRUE(engine_->flush(h, 1, 3));
    return h;
  }

  // Must stay declared before engine_: members are initialized in declaration order, and the
  // constructor builds engine_'s back end from fs_.
  std::shared_ptr<SimFs> fs_ = std::make_shared<SimFs>();
  std::unique_ptr<Engine> engine_;
  ChunkId chunk_ = testing::chunk_id(0);
};

TEST_F(Snap, SnapshotNeedsTheCommittedFlush) {
  const ChunkId other = testing::chunk_id(3);
  ASSERT_TRUE(engine_->create(other, kSize));
  auto fresh = *engine_->open(other);
  EXPECT_TRUE(engine_->snapshot(fresh, kOther, 0));  // a fresh handle stands at flush 0
  EXPECT_EQ(engine_->snapshot(fresh, kSnap, 1).error().kind(), StorErrorKind::SnapshotFlushMismatch);
  auto h = prepared();
  auto e = engine_->snapshot(h, kSnap, 2);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "snapshot requested at flush 2 but chunk is at flush 1");
  // The discard is not flushed, so the chunk still stands at flush 1 but has a pending change. A
  // snapshot at 1 is refused although the number matches; flush 2 commits the discard and the
  // snapshot at 2 then goes through.
  ASSERT_TRUE(engine_->discard(h, 0, 1));
  EXPECT_EQ(engine_->snapshot(h, kSnap, 1).error().kind(), StorErrorKind::SnapshotFlushMismatch);
  ASSERT_TRUE(engine_->flush(h, 2, 3));
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 2));
  // The same id again: the copies exist already.
  EXPECT_EQ(engine_->snapshot(h, kSnap, 2).error().kind(), StorErrorKind::Io);
  // Handle id 999 was never given out. The flush number is right and the snapshot id is already
  // taken, so the message also shows that the handle is checked before the copying that failed
  // above.
  EXPECT_EQ(engine_->snapshot(ChunkHandle{chunk_, 999}, kSnap, 2).error().message(),
            "invalid argument: stale chunk handle");
  auto ro = *engine_->open_snapshot(chunk_, kSnap);
  EXPECT_EQ(engine_->snapshot(ro, kOther, 0).error().message(), "invalid argument: cannot snapshot a read-only handle");
}

TEST_F(Snap, SnapshotHandlesReadThePointInTime) {
  auto h = prepared();
  // A checkpoint commits and takes the snapshot in one call, here at flush 2 and generation 3. The
  // next flush of the live chunk therefore has to be number 3.
  ASSERT_TRUE(engine_->checkpoint(h, 2, 3, kSnap));
  ASSERT_TRUE(engine_->write(h, 0, blocks(100, 1)));
  ASSERT_TRUE(engine_->flush(h, 3, 3));
  auto s = *engine_->open_snapshot(chunk_, kSnap);
  EXPECT_EQ(data_of(*engine_, s, 0), pattern(1));
  EXPECT_EQ(data_of(*engine_, h, 0), pattern(100));
  EXPECT_EQ(engine_->write(s, 0, blocks(1, 1)).error().message(), "invalid argument: chunk is read-only (snapshot)");
  EXPECT_EQ(engine_->open_snapshot(chunk_, kOther).error().message(),
            "snapshot " + kOther.to_string() + " not found for chunk " + chunk_.to_string());
  // Deleting the snapshot also ends the handles open on it: s turns stale, as a closed handle
  // would, and a second delete finds nothing.
  ASSERT_TRUE(engine_->delete_snapshot(chunk_, kSnap));
  EXPECT_EQ(engine_->read(s, 0, 1).error().message(), "invalid argument: stale or closed chunk handle");
  EXPECT_FALSE(engine_->backend().exists(Engine::snap_dir(chunk_, kSnap)));
  EXPECT_EQ(engine_->delete_snapshot(chunk_, kSnap).error().kind(), StorErrorKind::SnapshotNotFound);
}

TEST_F(Snap, RestoreRollsBackRaisesFloorsAndFencesOlderWriters) {
  auto h = prepared();
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  auto s = *engine_->open_snapshot(chunk_, kSnap);
  // After the snapshot: extent 0 rewritten twice, extent 2 written for the first time.
  ASSERT_TRUE(engine_->write(h, 0, blocks(50, 1)));
  // Extent 2 has no data in the snapshot, so the rollback has to take this block away again, not
  // merely put older bytes back.
  ASSERT_TRUE(engine_->write(h, 2 * kExtentBlocks + 1, blocks(60, 1)));
  ASSERT_TRUE(engine_->flush(h, 2, 7));
  ASSERT_TRUE(engine_->write(h, 1, blocks(70, 1)));
  ASSERT_TRUE(engine_->flush(h, 3, 7));
  // Taken just before the rollback, as the sequences the restored extents must all exceed.
  auto before = *engine_->extent_commit_seqs(h);

  ASSERT_TRUE(engine_->restore_snapshot(chunk_, kSnap));
  // The rollback drops the live chunk's handles, so callers must open it again. Handles on the
  // snapshot are not affected.
  EXPECT_EQ(engine_->read(h, 0, 1).error().message(), "invalid argument: stale or closed chunk handle");
  EXPECT_EQ(data_of(*engine_, s, 0), pattern(1));  // snapshot handles stay
  auto h2 = *engine_->open(chunk_);
  EXPECT_EQ(data_of(*engine_, h2, 0), pattern(1));
  EXPECT_EQ(data_of(*engine_, h2, 1), pattern(2));
  EXPECT_EQ(data_of(*engine_, h2, kExtentBlocks), pattern(5));
  EXPECT_FALSE((*engine_->read(h2, 2 * kExtentBlocks + 1, 1))[0].written());
  auto after = *engine_->extent_commit_seqs(h2);
  // Each extent comes back one above the highest sequence any extent had, not one above its own.
  // If the sequences before were {3, 1, 1}, all three would come back at 4. A restored extent thus
  // never reuses a sequence that the discarded content already had.
  const uint64_t floor = *std::max_element(before.begin(), before.end());
  EXPECT_EQ(after, (std::vector<uint64_t>{floor + 1, floor + 1, floor + 1}));
  auto versions = *engine_->extent_versions(h2);
  // Generation 7 is the highest flushed before the rollback. Extent 1 gets it too, although its
  // own last commit was at generation 3, so no extent is left open to an older writer.
  for (const auto& v : versions) EXPECT_EQ(v.gen_number, 7u);
  ASSERT_TRUE(engine_->write(h2, 0, blocks(80, 1)));
  auto fenced = engine_->flush(h2, 4, 6);
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().kind(), StorErrorKind::Fenced);
  EXPECT_EQ(fenced.error().generation(), 7u);
  // The fenced flush used up neither the handle nor the flush number: the same write commits as
  // flush 4 once the generation is not below the floor of 7.
  EXPECT_TRUE(engine_->flush(h2, 4, 7));
  EXPECT_FALSE(engine_->backend().exists(chunk_.to_string() + "/.restore"));
}

// A rollback gives every extent the version it would have had, had each stamp committed every
// extent below its limit: what the checkpoint's floor stood for comes back at the generation
// floor, and what only the live floor stood for becomes unwritten there.
TEST_F(Snap, ARollbackAroundStampsGivesEachExtentTheVersionItsOwnCommitsWouldHave) {
  using Standing = std::pair<uint64_t, uint64_t>;
  // Reduces each extent's version to (generation, flush). If the versions can't be read, the list
  // stays empty and the comparison with three expected entries fails as well.
  auto standings = [](Engine& e, const ChunkHandle& h) {
    std::vector<Standing> out;
    auto versions = e.extent_versions(h);
    EXPECT_TRUE(versions);
    if (versions)
      for (const auto& v : *versions) out.emplace_back(v.gen_number, v.flush_number);
    return out;
  };
  {
    SCOPED_TRACE("the checkpoint taken after a stamp, another stamp since");
    auto h = prepared();                      // extents 0 and 1 at (3, 1)
    // The fourth argument is the stamp's limit: extents with an index below it take the new
    // version without having been written. Limit 3 covers the whole chunk, while limit 2 further
    // down leaves out extent 2.
    ASSERT_TRUE(engine_->flush(h, 4, 3, 3));  // all three at (3, 4)
    ASSERT_TRUE(engine_->snapshot(h, kSnap, 4));
    ASSERT_TRUE(engine_->write(h, 0, blocks(50, 1)));
    ASSERT_TRUE(engine_->flush(h, 5, 3));
    ASSERT_TRUE(engine_->flush(h, 8, 5, 2));  // a later generation's stamp of the first two
    // Extent 0 was committed at (3, 5) and then stamped, extent 1 was only stamped, and extent 2
    // lies outside the second stamp's limit and keeps (3, 4) from the first.
    EXPECT_EQ(standings(*engine_, h), (std::vector<Standing>{{5, 8}, {5, 8}, {3, 4}}));
    ASSERT_TRUE(engine_->restore_snapshot(chunk_, kSnap));
    auto back = reopen();
    auto h2 = *back->open(chunk_);
    // The flush number comes from the checkpoint (4) and the generation from the highest the live
    // chunk had reached (5). Extent 2 rises from generation 3 to 5 as well, although the second
    // stamp had passed it by. The check runs on a reopened engine, so the versions come from the
    // files.
    EXPECT_EQ(standings(*back, h2), (std::vector<Standing>{{5, 4}, {5, 4}, {5, 4}}));
    EXPECT_EQ(content(*back, h2), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 0}));
    // Clears the chunk id for the next case, which creates the same chunk again through a new
    // engine.
    ASSERT_TRUE(back->delete_chunk(chunk_));
  }
  {
    SCOPED_TRACE("the checkpoint taken before any stamp");
    engine_ = reopen();
    ASSERT_TRUE(engine_->create(chunk_, kSize));
    auto h = *engine_->open(chunk_);
    ASSERT_TRUE(engine_->write(h, 0, blocks(1, 1)));
    ASSERT_TRUE(engine_->flush(h, 1, 3));
    ASSERT_TRUE(engine_->snapshot(h, kOther, 1));
    ASSERT_TRUE(engine_->flush(h, 4, 3, 3));
    EXPECT_EQ(standings(*engine_, h), (std::vector<Standing>{{3, 4}, {3, 4}, {3, 4}}));
    ASSERT_TRUE(engine_->restore_snapshot(chunk_, kOther));
    auto back = reopen();
    auto h2 = *back->open(chunk_);
    // Only extent 0 had a commit when the checkpoint was taken, so it returns to (3, 1). Extents 1
    // and 2 owed (3, 4) to the later stamp alone and fall back to flush 0, but they keep the
    // generation floor of 3.
    EXPECT_EQ(standings(*back, h2), (std::vector<Standing>{{3, 1}, {3, 0}, {3, 0}}));
  }
}

TEST_F(Snap, RestoreRefusals) {
  auto h = prepared();
  EXPECT_EQ(engine_->restore_snapshot(chunk_, kSnap).error().kind(), StorErrorKind::SnapshotNotFound);
  // The snapshot id is unknown here too, but a missing chunk is reported as such and not as a
  // missing snapshot.
  EXPECT_EQ(engine_->restore_snapshot(testing::chunk_id(9), kSnap).error().kind(), StorErrorKind::ChunkNotFound);
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  // A snapshot superblock of another size: refused before any handle is dropped.
  ASSERT_TRUE(write_super(engine_->backend(), Engine::snap_dir(chunk_, kSnap), 8388608, 4096));
  auto r = engine_->restore_snapshot(chunk_, kSnap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid argument: snapshot " + kSnap.to_string() + " geometry Geometry { size_bytes: 8388608 }/au 4096 does "
            "not match chunk " + chunk_.to_string() + " geometry Geometry { size_bytes: " + std::to_string(kSize) +
            " }/au 4096 — refusing an in-place restore");
  // A successful restore would have made h stale. That it still reads shows the refusal came
  // before handles were dropped.
  EXPECT_TRUE(engine_->read(h, 0, 1));
}

// An incomplete checkpoint is refused before the rollback changes anything; an interrupted
// rollback (its marker written) to a checkpoint found incomplete afterwards refuses every open.
TEST_F(Snap, IncompleteCheckpointRefusesRestoreAndLaterOpens) {
  auto h = prepared();
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  ASSERT_TRUE(engine_->write(h, 0, blocks(50, 1)));
  ASSERT_TRUE(engine_->flush(h, 2, 3));
  // Removes the data file and leaves the index, so extent 1 still claims blocks whose bytes are
  // gone. An extent with neither file would not show this mismatch.
  ASSERT_TRUE(engine_->backend().remove_path(Engine::snap_dir(chunk_, kSnap) + "/ext.0001"));
  const std::string text = "invalid argument: checkpoint " + kSnap.to_string() + " of chunk " + chunk_.to_string() +
                           " is incomplete: extent 1 has an index but no data file — refusing to restore an extent "
                           "whose bytes are missing";
  EXPECT_EQ(engine_->restore_snapshot(chunk_, kSnap).error().message(), text);
  EXPECT_FALSE(engine_->poisoned());
  const std::string marker = chunk_.to_string() + "/.restore";
  EXPECT_FALSE(engine_->backend().exists(marker));
  auto again = reopen();
  auto h2 = again->open(chunk_);
  ASSERT_TRUE(h2) << h2.error();
  EXPECT_EQ(data_of(*again, *h2, 0), pattern(50)) << "the chunk is as it was";
  again->close(*h2);
  // Written by hand to stand for a rollback cut off after its marker was in place. The next open
  // tries to finish that rollback, meets the same incomplete checkpoint and must give the same
  // message as the direct restore did.
  ASSERT_TRUE(write_restore_marker(again->backend(), chunk_.to_string(), RestoreMarker{kSnap, 1, 3}));
  EXPECT_EQ(reopen()->open(chunk_).error().message(), text);
}

// A back end on which a removal of the snapshot `snap` of `chunk` begins (its superblock and
// `extent`'s files go, or the whole snapshot with `extent` unset) just before a file named
// `when` is first opened.
class RemovedMeanwhile final : public testing::ForwardingBackend {
 public:
  RemovedMeanwhile(std::shared_ptr<SimFs> fs, const ChunkId& chunk, const SnapId& snap, std::string when,
                   std::optional<uint32_t> extent)
      : ForwardingBackend(std::make_unique<SimBackend>(std::move(fs))),
        dir_(Engine::snap_dir(chunk, snap)),
        when_(std::move(when)),
        extent_(extent) {}

  IoResult<std::unique_ptr<BackendFile>> open(std::string_view name, bool create) override {
    if (!done_ && name == when_) {
      // Set before the removals so that they happen once, however often the file is opened later.
      // The removals and the open itself go to the inner back end, so they don't come back through
      // this method.
      done_ = true;
      EXPECT_TRUE(inner().remove_path(dir_ + "/super"));
      if (extent_) {
        EXPECT_TRUE(inner().remove_path(dir_ + "/" + data_file_name(*extent_)));
        EXPECT_TRUE(inner().remove_path(dir_ + "/" + index_file_name(*extent_)));
      } else {
        EXPECT_TRUE(inner().remove_path(dir_));
      }
    }
    return inner().open(name, create);
  }

 private:
  std::string dir_, when_;
  std::optional<uint32_t> extent_;
  bool done_ = false;
};

// A snapshot whose removal begins while a rollback looks at it: the rollback fails and leaves
// the chunk as it was. Once the rollback has begun (its marker written), the snapshot's removal
// takes nothing from it: every extent comes back from the snapshot.
TEST_F(Snap, ARemovalOfTheSnapshotNeverLeavesARollbackHalfDoneOrUnwritten) {
  const std::string cdir = chunk_.to_string();
  const std::string sdir = Engine::snap_dir(chunk_, kSnap);
  struct Case {
    std::string when;
    std::optional<uint32_t> extent;
    // Whether the rollback is expected to succeed. In the first case the snapshot starts to vanish
    // while its files are still being examined. In the second it goes as the marker is opened, so
    // by then the rollback must already hold what it needs from the snapshot.
    bool restored;
  };
  const Case cases[] = {
      {sdir + "/" + data_file_name(1), 1, false},
      {cdir + "/.restore", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    // The new file system has to be in place before reopen(), which builds the engine on whatever
    // fs_ points to.
    fs_ = std::make_shared<SimFs>();
    engine_ = reopen();
    auto h = prepared();
    ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
    ASSERT_TRUE(engine_->write(h, 0, blocks(50, 1)));
    ASSERT_TRUE(engine_->write(h, kExtentBlocks, blocks(60, 1)));
    ASSERT_TRUE(engine_->flush(h, 2, 3));
    engine_->close(h);
    Engine e(std::make_unique<RemovedMeanwhile>(fs_, chunk_, kSnap, c.when, c.extent));
    auto restored = e.restore_snapshot(chunk_, kSnap);
    EXPECT_EQ(restored.has_value(), c.restored) << (restored ? "" : restored.error().message());
    if (!restored) {
      EXPECT_EQ(restored.error().kind(), StorErrorKind::SnapshotNotFound);
    }
    EXPECT_FALSE(e.backend().exists(cdir + "/.restore"));
    auto after = reopen();
    auto h3 = *after->open(chunk_);
    // Seeds 50 and 60 are the state before the rollback, 1 and 5 the snapshot's. Looking at both
    // extents catches a mixture, such as extent 0 rolled back and extent 1 not.
    EXPECT_EQ(data_of(*after, h3, 0), c.restored ? pattern(1) : pattern(50));
    EXPECT_EQ(data_of(*after, h3, kExtentBlocks), c.restored ? pattern(5) : pattern(60));
  }
}

// A snapshot handle answers only while its snapshot is whole: once a removal has taken the
// superblock, what it reads is refused rather than given with extents missing.
TEST_F(Snap, ASnapshotHandleRefusesToReadASnapshotBeingRemoved) {
  auto h = prepared();
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  auto s = *engine_->open_snapshot(chunk_, kSnap);
  const std::string sdir = Engine::snap_dir(chunk_, kSnap);
  // The files go through the back end and not through delete_snapshot, so the engine is not told
  // and s remains an open handle. The errors below are therefore SnapshotNotFound, where a handle
  // ended by delete_snapshot would be reported as stale.
  for (const std::string& name : {std::string("super"), index_file_name(1), data_file_name(1)}) {
    ASSERT_TRUE(engine_->backend().remove_path(sdir + "/" + name));
  }
  EXPECT_EQ(engine_->extent_commit_seqs(s).error().kind(), StorErrorKind::SnapshotNotFound);
  EXPECT_EQ(engine_->extent_versions(s).error().kind(), StorErrorKind::SnapshotNotFound);
  EXPECT_EQ(engine_->read(s, kExtentBlocks, 1).error().kind(), StorErrorKind::SnapshotNotFound);
  EXPECT_EQ(engine_->read_for_repair(s, 1).error().kind(), StorErrorKind::SnapshotNotFound);
  EXPECT_EQ(engine_->plan_read(s, kExtentBlocks, 1).error().kind(), StorErrorKind::SnapshotNotFound);
  EXPECT_EQ(data_of(*engine_, h, kExtentBlocks), pattern(5)) << "the live chunk reads on";
}

TEST_F(Snap, MarkerStates) {
  auto h = prepared();
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  engine_->close(h);
  const std::string marker = chunk_.to_string() + "/.restore";
  // Each call writes over the marker from its start, creating it if an open has removed it, so the
  // cases below run in sequence on one chunk. The ASSERT inside returns from the lambda only, not
  // from the test.
  auto write_marker = [&](const std::vector<uint8_t>& bytes) {
    auto f = std::move(*engine_->backend().open(marker, true));
    ASSERT_TRUE(f->write_at(0, bytes));
  };
  // All zero: cleared, chunk unchanged.
  write_marker(std::vector<uint8_t>(4096, 0));
  auto e1 = reopen();
  auto h1 = e1->open(chunk_);
  ASSERT_TRUE(h1);
  EXPECT_FALSE(e1->backend().exists(marker));
  // Torn: refused.
  auto torn = encode_restore_marker(RestoreMarker{kSnap, 1, 3});
  // One flipped byte is enough to make a valid marker unreadable. It is also not all zero, so it
  // can't pass for the marker that an open simply clears.
  torn[20] ^= 0xFF;
  write_marker(torn);
  EXPECT_EQ(reopen()->open(chunk_).error().message(),
            "invalid argument: chunk dir " + chunk_.to_string() +
                " carries an unreadable rollback marker — the chunk may hold a half-restored mixture; refusing to use it");
  // Valid but the checkpoint is gone: refused.
  write_marker(encode_restore_marker(RestoreMarker{kOther, 1, 3}));
  EXPECT_EQ(reopen()->open(chunk_).error().message(),
            "invalid argument: chunk " + chunk_.to_string() + " was interrupted mid-rollback to checkpoint " +
                kOther.to_string() +
                ", and that checkpoint no longer exists — the chunk holds a mixture of the pre-rollback and the "
                "checkpoint's content that cannot be completed. Refusing to open it.");
  // Valid: the open completes the rollback.
  write_marker(encode_restore_marker(RestoreMarker{kSnap, 1, 3}));
  // The marker names the same snapshot as the torn one did, but is intact. This open also shows
  // that the refusals before it left the chunk in a state that can still be completed.
  auto e2 = reopen();
  ASSERT_TRUE(e2->open(chunk_));
  EXPECT_FALSE(e2->backend().exists(marker));
}

// Content of every block the tests write, as seeds (0 = unwritten).
std::vector<uint64_t> content(Engine& e, const ChunkHandle& h) {
  std::vector<uint64_t> out;
  // The order fixes the positions in the expected lists: blocks 0 to 3, the first two of extent 1,
  // then the second of extent 2. After prepared() the result is {1, 2, 3, 4, 5, 6, 0}.
  for (uint64_t b : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{kExtentBlocks},
                     uint64_t{kExtentBlocks} + 1, uint64_t{2} * kExtentBlocks + 1}) {
    auto r = e.read(h, b, 1);
    // An empty list has none of the seven expected entries, so a failed read matches neither the
    // old nor the restored content.
    if (!r) return {};
    uint64_t seed = 0;
    // Only seeds 1 to 199 are recognized; a test whose content is compared through this function
    // has to stay within them.
    for (uint64_t s = 1; s < 200 && (*r)[0].written(); ++s)
      if ((*r)[0].data == pattern(s)) seed = s;
    out.push_back((*r)[0].written() ? seed : 0);
  }
  return out;
}

// With `stamped`, the checkpoint and the chunk after it each stand on a stamp's floor too.
class SnapRestoreCrash : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Floors, SnapRestoreCrash, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Stamped" : "Plain"; });

TEST_P(SnapRestoreCrash, RestoreInterruptedAtEveryOperation) {
  const ChunkId chunk = testing::chunk_id(0);
  const bool stamped = GetParam();
  std::vector<uint64_t> unchanged, restored;
  std::vector<ExtentVersion> restored_versions;
  // Builds the same history on each new file system, so that operation n of the restore is the
  // same step in every run. The chunk ends at generation 4, and its snapshot was taken at
  // generation 3.
  auto setup = [&](std::shared_ptr<SimFs> fs) {
    Engine e(std::make_unique<SimBackend>(fs));
    EXPECT_TRUE(e.create(chunk, kSize));
    auto h = *e.open(chunk);
    EXPECT_TRUE(e.write(h, 0, blocks(1, 4)));
    EXPECT_TRUE(e.write(h, kExtentBlocks, blocks(5, 2)));
    EXPECT_TRUE(e.flush(h, 1, 3));
    if (stamped) {
      EXPECT_TRUE(e.flush(h, 2, 3, 3));
    }
    // The snapshot has to name the last committed flush, which is 2 when the stamp was made and 1
    // otherwise.
    EXPECT_TRUE(e.snapshot(h, kSnap, stamped ? 2 : 1));
    EXPECT_TRUE(e.write(h, 0, blocks(50, 2)));
    EXPECT_TRUE(e.write(h, 2 * kExtentBlocks + 1, blocks(60, 1)));
    EXPECT_TRUE(e.flush(h, 3, 4));
    if (stamped) {
      EXPECT_TRUE(e.flush(h, 7, 4, 2));
    }
    restored = {1, 2, 3, 4, 5, 6, 0};
    unchanged = {50, 51, 3, 4, 5, 6, 60};
    fs->power_cut(0);  // everything so far is durable
  };
  uint64_t total = 0;
  {
    auto fs = std::make_shared<SimFs>();
    setup(fs);
    Engine e(std::make_unique<SimBackend>(fs));
    // Counted after the engine is built, just as the fault below is armed after it, so operation n
    // means the same in both places. The loop then covers each operation of an undisturbed
    // restore.
    const uint64_t before = fs->ops();
    ASSERT_TRUE(e.restore_snapshot(chunk, kSnap));
    total = fs->ops() - before;
    auto versions = e.extent_versions(*e.open(chunk));
    ASSERT_TRUE(versions);
    restored_versions = std::move(*versions);
  }
  // Guards against a count so low that the loops below would pass without testing anything.
  ASSERT_GT(total, 10u);
  for (Fault fault : {Fault::PowerCut, Fault::Error}) {
    for (uint64_t n = 1; n <= total; ++n) {
      for (uint64_t seed = 0; seed < 2; ++seed) {
        auto fs = std::make_shared<SimFs>();
        setup(fs);
        {
          Engine e(std::make_unique<SimBackend>(fs));
          fs->arm(n, fault, EIO);
          auto r = e.restore_snapshot(chunk, kSnap);
          // A restore may succeed in spite of the injected error, so only a failed one has its
          // error kind checked.
          if (fault == Fault::Error && !r) {
            ASSERT_EQ(r.error().kind(), StorErrorKind::Io);
            // Only a failed rollback itself poisons; the steps before it do not.
            if (e.poisoned()) {
              // No handle was opened through this engine; a poisoned engine reports Poisoned for a
              // made-up one too.
              EXPECT_EQ(e.read(ChunkHandle{chunk, 1}, 0, 1).error().kind(), StorErrorKind::Poisoned);
            }
          }
        }
        // The argument differs for each pair of n and seed: n = 3 gives 21 and 22, n = 4 gives 28
        // and 29. After an injected error nothing is lost, and disarming keeps the fault away from
        // the engine that reopens the chunk.
        if (fault == Fault::PowerCut) fs->power_cut(n * 7 + seed);
        else fs->disarm();
        Engine after(std::make_unique<SimBackend>(fs));
        // If the marker survived, this open finishes the rollback, so the content is compared only
        // after any recovery.
        auto h = after.open(chunk);
        const std::string where = (fault == Fault::PowerCut ? "cut" : "EIO") + std::string(" at op ") + std::to_string(n);
        if (!h) {
          // Only a torn marker may refuse the chunk.
          EXPECT_NE(h.error().message().find("unreadable rollback marker"), std::string::npos) << where << ": " << h.error();
          continue;
        }
        auto c = content(after, *h);
        // The whole list must match one of the two states. A mixture such as {1, 2, 3, 4, 5, 6,
        // 60}, with extent 2 not yet rolled back, fails.
        EXPECT_TRUE(c == unchanged || c == restored) << where;
        if (c == restored) {
          auto versions = after.extent_versions(*h);
          ASSERT_TRUE(versions) << where;
          EXPECT_EQ(*versions, restored_versions) << where;
          // Floors hold after any completion: a writer below the highest generation is fenced.
          ASSERT_TRUE(after.write(*h, 0, blocks(90, 1)));
          // Flush 9 is above all earlier flush numbers, so the refusal comes from generation 3
          // being below the 4 reached before the rollback.
          EXPECT_EQ(after.flush(*h, 9, 3).error().kind(), StorErrorKind::Fenced) << where;
        }
        // The seed only changes what a power cut does, so a second run with an injected error
        // would repeat the first.
        if (fault == Fault::Error) break;
      }
    }
  }
}

TEST_F(Snap, CloneRefusesExistingTargetsAndKeepsCommitSequences) {
  auto h = prepared();
  ASSERT_TRUE(engine_->snapshot(h, kSnap, 1));
  const ChunkId target = testing::chunk_id(5);
  // One block in size, unlike the source: that the target exists is enough for the refusal,
  // whatever its geometry.
  ASSERT_TRUE(engine_->create(target, 4096));
  EXPECT_EQ(engine_->clone_chunk(chunk_, kSnap, target).error().kind(), StorErrorKind::ChunkExists);
  const ChunkId t2 = testing::chunk_id(6);
  ASSERT_TRUE(engine_->clone_chunk(chunk_, kSnap, t2));
  auto c = *engine_->open(t2);
  // Nothing was committed to the live chunk since the snapshot, so its sequences are also the
  // snapshot's. The clone takes them over unchanged, whereas a restore raises them.
  EXPECT_EQ(*engine_->extent_commit_seqs(c), *engine_->extent_commit_seqs(h));
  EXPECT_EQ(data_of(*engine_, c, kExtentBlocks + 1), pattern(6));
  EXPECT_EQ(engine_->clone_chunk(chunk_, kOther, testing::chunk_id(7)).error().kind(), StorErrorKind::SnapshotNotFound);
}

TEST(SnapCrash, InterruptedCloneAndSnapshotAreNeverTakenForWhole) {
  const ChunkId chunk = testing::chunk_id(0), target = testing::chunk_id(1);
  // The bound is fixed, not measured. Where snapshot and clone finish in fewer than n operations,
  // the cut below comes after both.
  for (uint64_t n = 1; n < 40; ++n) {
    auto fs = std::make_shared<SimFs>();
    {
      Engine e(std::make_unique<SimBackend>(fs));
      ASSERT_TRUE(e.create(chunk, kSize));
      auto h = *e.open(chunk);
      ASSERT_TRUE(e.write(h, 0, blocks(1, 2)));
      ASSERT_TRUE(e.write(h, kExtentBlocks, blocks(3, 1)));
      ASSERT_TRUE(e.flush(h, 1, 1));
      // Armed only after the flush, so the cut falls in the snapshot or the clone and not in the
      // preparation of the source chunk.
      fs->arm(n, Fault::PowerCut);
      if (e.snapshot(h, kSnap, 1)) (void)e.clone_chunk(chunk, kSnap, target);
    }
    fs->power_cut(n);
    Engine after(std::make_unique<SimBackend>(fs));
    // Failing to open is a valid outcome after a cut. If the snapshot does open, both written
    // extents must be there, since one missing extent would mean a partial copy was taken for a
    // whole one. The clone is held to the same rule.
    if (auto s = after.open_snapshot(chunk, kSnap)) {
      EXPECT_EQ(data_of(after, *s, 1), pattern(2)) << n;
      EXPECT_EQ(data_of(after, *s, kExtentBlocks), pattern(3)) << n;
    }
    if (auto t = after.open(target)) {
      EXPECT_EQ(data_of(after, *t, 0), pattern(1)) << n;
      EXPECT_EQ(data_of(after, *t, kExtentBlocks), pattern(3)) << n;
    }
  }
}

TEST(SnapXfs, ReflinkSnapshotRestoreAndCloneOnXfs) {
  KOVRA_XFS_OR_SKIP(xfs);
  auto be = UringBackend::open(xfs->path() / "store");
  ASSERT_TRUE(be);
  Engine e(std::move(*be));
  const ChunkId chunk = testing::chunk_id(0);
  ASSERT_TRUE(e.create(chunk, kSize));
  auto h = *e.open(chunk);
  ASSERT_TRUE(e.write(h, 0, blocks(1, 8)));
  // No flush comes before this: the checkpoint itself commits the eight pending blocks, and the
  // snapshot must contain them.
  ASSERT_TRUE(e.checkpoint(h, 1, 1, kSnap));
  ASSERT_TRUE(e.write(h, 0, blocks(20, 8)));
  ASSERT_TRUE(e.flush(h, 2, 1));
  ASSERT_TRUE(e.clone_chunk(chunk, kSnap, testing::chunk_id(1)));
  ASSERT_TRUE(e.restore_snapshot(chunk, kSnap));
  // The restore made h stale, so the chunk is opened again.
  auto h2 = *e.open(chunk);
  auto c = *e.open(testing::chunk_id(1));
  // Both must show seeds 1 to 8 and not 20 to 27: the overwrite at flush 2 must not reach the
  // snapshot or the clone through extents they share with the live file.
  for (uint64_t b = 0; b < 8; ++b) {
    EXPECT_EQ(data_of(e, h2, b), pattern(1 + b));
    EXPECT_EQ(data_of(e, c, b), pattern(1 + b));
  }
}

}  // namespace
}  // namespace kovra::stor
