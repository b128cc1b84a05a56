// Extent versions and fingerprints, commit sequences, repair reads and writes, and scrub.
#include <gtest/gtest.h>

#include "kovra/stor/engine.h"
#include "kovra/stor/testing/sim_backend.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::blocks;
using testing::pattern;
using testing::SimBackend;
using testing::SimFs;

// One whole extent, the default chunk size in these tests, so that extent 0 is the only one.
constexpr uint64_t kOneExtent = uint64_t{kExtentBlocks} * kBlockSize;

// Tests can start a second engine over fs_ to see what is really on disk. The file system must
// stay declared before engine_, whose initializer uses it.
class Repair : public ::testing::Test {
 protected:
  Engine& engine() { return engine_; }
  // The same index gives the same chunk id in whichever engine is passed, so two stores can hold
  // copies of one chunk.
  ChunkHandle make(Engine& e, uint64_t size = kOneExtent, uint32_t index = 0) {
    const ChunkId c = testing::chunk_id(index);
    EXPECT_TRUE(e.create(c, size));
    return *e.open(c);
  }
  std::shared_ptr<SimFs> fs_ = std::make_shared<SimFs>();
  Engine engine_{std::make_unique<SimBackend>(fs_)};
};

TEST_F(Repair, FingerprintKnownAnswers) {
  auto h = make(engine_);
  auto v = *engine_.extent_versions(h);
  ASSERT_EQ(v.size(), 1u);
  // Zero stands for an extent with no written block once pending changes are counted. That is why
  // it holds here and again after the pending discard below, though nothing was flushed in
  // between.
  EXPECT_EQ(v[0].fingerprint, 0u);
  EXPECT_FALSE(v[0].dirty);
  EXPECT_EQ(*engine_.extent_commit_seqs(h), std::vector<uint64_t>{0});
  ASSERT_TRUE(engine_.write(h, 7, blocks(1, 1)));  // pending only: the committed (all-zero) records' hash
  v = *engine_.extent_versions(h);
  EXPECT_EQ(v[0].fingerprint, 0x8f6955bf94ec2325ull);
  EXPECT_TRUE(v[0].dirty);
  // The flush number comes first and the generation second: 4 and 2 come back as flush_number 4
  // and gen_number 2.
  ASSERT_TRUE(engine_.flush(h, 4, 2));
  v = *engine_.extent_versions(h);
  EXPECT_EQ(v[0].gen_number, 2u);
  EXPECT_EQ(v[0].flush_number, 4u);
  EXPECT_FALSE(v[0].dirty);
  const uint64_t committed = v[0].fingerprint;
  EXPECT_NE(committed, 0u);
  ASSERT_TRUE(engine_.discard(h, 7, 1));  // pending discard of the only written block
  EXPECT_EQ((*engine_.extent_versions(h))[0].fingerprint, 0u);
}

TEST_F(Repair, RepairCopiesAnExtentBetweenStores) {
  auto h = make(engine_);
  ASSERT_TRUE(engine_.write(h, 0, blocks(1, 3)));
  ASSERT_TRUE(engine_.flush(h, 1, 5));
  ASSERT_TRUE(engine_.write(h, 1, blocks(10, 1)));  // moves block 1 to slot 1
  ASSERT_TRUE(engine_.write(h, 100, blocks(20, 1)));
  ASSERT_TRUE(engine_.flush(h, 2, 5));
  auto image = engine_.read_for_repair(h, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->gen_number, 5u);
  EXPECT_EQ(image->flush_number, 2u);
  // The image lists written blocks only: 0, 1, 2 and 100. It carries the version of the last
  // flush, generation 5 and flush 2.
  ASSERT_EQ(image->blocks.size(), 4u);
  EXPECT_EQ(image->blocks[1].block, 1u);

  auto fs2 = std::make_shared<SimFs>();
  Engine other(std::make_unique<SimBackend>(fs2));
  auto t = make(other);
  ASSERT_TRUE(other.write(t, 50, blocks(99, 2)));  // lagging content that the repair replaces
  ASSERT_TRUE(other.flush(t, 1, 1));
  ASSERT_TRUE(other.write_repair(t, 0, *image));
  // The source got here by two flushes, the target by one flush and a repair. Equal fingerprints
  // show that the value does not depend on each store's own history of commits.
  EXPECT_EQ((*other.extent_versions(t))[0].fingerprint, (*engine_.extent_versions(h))[0].fingerprint);
  EXPECT_EQ((*other.extent_versions(t))[0].gen_number, 5u);
  // Block 50 was written only in the target, so it must now be unwritten there: a repair replaces
  // the whole extent and does not merge into it. Block 1 checks that the image took the newer
  // copy.
  for (uint64_t b : {0, 1, 2, 50, 100}) {
    auto a = *engine_.read(h, b, 1);
    auto c = *other.read(t, b, 1);
    EXPECT_EQ(a[0].data, c[0].data) << b;
    EXPECT_EQ(a[0].written(), c[0].written()) << b;
  }
  // No flush follows the repair, so a new engine on the same files finds it only if write_repair
  // committed by itself.
  Engine reopened(std::make_unique<SimBackend>(fs2));
  auto t2 = *reopened.open(t.chunk);
  EXPECT_EQ((*reopened.extent_versions(t2))[0].fingerprint, (*engine_.extent_versions(h))[0].fingerprint);
}

TEST_F(Repair, MalformedImagesAreRefusedBeforeAnyWrite) {
  auto h = make(engine_, 64 * kBlockSize);
  ASSERT_TRUE(engine_.write(h, 0, blocks(1, 2)));
  ASSERT_TRUE(engine_.flush(h, 1, 1));
  const auto seqs = *engine_.extent_commit_seqs(h);
  // The operation count is taken after the flush, so that any disk access by a refused repair
  // would show.
  const auto ops = fs_->ops();
  struct Case {
    std::vector<RepairBlock> blocks;
    std::string text;
  } cases[] = {
      {{{0, 5, pattern(5), {}}, {1, 6, pattern(6), {}}, {2, 7, std::vector<uint8_t>(4095), {}}},
       "invalid argument: repair block not block-sized"},
      {{{0, 5, pattern(5), {}}, {64, 6, pattern(6), {}}}, "invalid argument: repair block 64 outside extent 0 of 64 blocks"},
  };
  for (auto& c : cases) {
    auto r = engine_.write_repair(h, 0, ExtentImage{0, 9, 9, c.blocks});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(fs_->ops(), ops);  // nothing touched the disk
  EXPECT_EQ(*engine_.extent_commit_seqs(h), seqs);
  EXPECT_EQ((*engine_.read(h, 0, 1))[0].data, pattern(1));
  EXPECT_EQ(engine_.write_repair(h, 1, ExtentImage{}).error().message(), "invalid argument: extent out of range");
  EXPECT_EQ(engine_.read_for_repair(h, 1).error().message(), "invalid argument: extent out of range");
}

TEST_F(Repair, EmptyImageUnwritesTheExtent) {
  auto h = make(engine_, 64 * kBlockSize);
  ASSERT_TRUE(engine_.write(h, 0, blocks(1, 4)));
  ASSERT_TRUE(engine_.flush(h, 1, 1));
  // With no blocks listed, all four written ones become unwritten. The repair counts as a commit
  // of its own, so the sequence goes from 1 to 2, and the extent takes generation 3 and flush 8
  // from the image.
  ASSERT_TRUE(engine_.write_repair(h, 0, ExtentImage{0, 3, 8, {}}));
  EXPECT_EQ(*engine_.extent_commit_seqs(h), std::vector<uint64_t>{2});
  auto after = engine_.read(h, 0, 4);
  ASSERT_TRUE(after);
  for (const auto& b : *after) EXPECT_FALSE(b.written());
  auto image = *engine_.read_for_repair(h, 0);
  EXPECT_TRUE(image.blocks.empty());
  EXPECT_EQ(image.gen_number, 3u);
  EXPECT_EQ(image.flush_number, 8u);
}

TEST_F(Repair, FailedRepairKeepsThePreviousCommit) {
  auto h = make(engine_, 64 * kBlockSize);
  ASSERT_TRUE(engine_.write(h, 0, blocks(1, 2)));
  ASSERT_TRUE(engine_.flush(h, 1, 1));
  // Armed after the first flush, so that the fault falls within the repair and there is a commit
  // to fall back on.
  fs_->arm(2, testing::Fault::Error, EIO);
  auto r = engine_.write_repair(h, 0, ExtentImage{0, 2, 2, {{0, 9, pattern(9), {}}, {1, 10, pattern(10), {}}}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(engine_.poisoned());  // repair never poisons
  // The extent is read again from its committed index: the old content, and a flush commits nothing new.
  EXPECT_EQ((*engine_.read(h, 0, 1))[0].data, pattern(1));
  // The flush must succeed, which a poisoned engine would not allow, and block 1 must still hold
  // pattern 2 and not the 10 from the image.
  ASSERT_TRUE(engine_.flush(h, 2, 1));
  EXPECT_EQ((*engine_.read(h, 1, 1))[0].data, pattern(2));
}

TEST_F(Repair, RepairReadRefusesDamage) {
  auto h = make(engine_, 64 * kBlockSize);
  ASSERT_TRUE(engine_.write(h, 3, blocks(1, 1)));
  ASSERT_TRUE(engine_.flush(h, 1, 1));
  {
    auto f = std::move(*engine_.backend().open(h.chunk.to_string() + "/ext.0000", false));
    // Written behind the engine's back into the slot of block 3: the index still has the checksum
    // of pattern 1, so the repair read must fail rather than hand bad data to another store.
    ASSERT_TRUE(f->write_at(3 * 4096, pattern(2)));
  }
  auto r = engine_.read_for_repair(h, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().corruption_kind(), CorruptionKind::ChecksumMismatch);
  EXPECT_EQ(r.error().block(), 3u);
  {
    auto f = std::move(*engine_.backend().open(h.chunk.to_string() + "/ext.0000.idx", false));
    // Destroys the header of the first index region.
    ASSERT_TRUE(f->write_at(0, std::vector<uint8_t>(4096, 0xCC)));
  }
  // A new engine has to load the index from disk, so it meets the damage. The extent then reports
  // itself as dirty, so its version is not taken for a settled one.
  Engine fresh(std::make_unique<SimBackend>(fs_));
  auto h2 = *fresh.open(h.chunk);
  auto u = fresh.read_for_repair(h2, 0);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "corruption in chunk " + h.chunk.to_string() + " extent 0 block 0: IndexUnreadable");
  EXPECT_TRUE((*fresh.extent_versions(h2))[0].dirty);
}

TEST_F(Repair, ScrubFindsDamageAndReclaimsStraySlots) {
  // Two granules: the stray in a never-written block's slot lies in the second, away from the
  // pending write in the first, whose preparation (scrub forgets what was prepared, and the
  // simulated back end cannot tell holes) writes zeros over the non-live blocks of its granule.
  const uint64_t g = 2 * kGranuleBlocks, stray = kGranuleBlocks + 10;
  auto h = make(engine_, g * kBlockSize);
  ASSERT_TRUE(engine_.write(h, 0, blocks(1, 4)));
  ASSERT_TRUE(engine_.flush(h, 1, 1));
  auto clean = *engine_.scrub(h);
  EXPECT_TRUE(clean.damaged.empty());
  EXPECT_TRUE(clean.strays.empty());
  EXPECT_EQ(clean.holes_punched, 0u);
  // All blocks of the chunk are counted, not just the four written ones.
  EXPECT_EQ(clean.blocks_checked, g);
  {
    auto f = std::move(*engine_.backend().open(h.chunk.to_string() + "/ext.0000", false));
    // Second slots follow the g first slots in the data file, so the spare slot of block 1 is at
    // block g + 1.
    ASSERT_TRUE(f->write_at((g + 1) * 4096, pattern(7)));  // a leftover copy in block 1's spare slot
    ASSERT_TRUE(f->write_at(stray * 4096, pattern(8)));    // data in a never-written block's slot
    ASSERT_TRUE(f->write_at(2 * 4096, pattern(9)));        // block 2 damaged
    ASSERT_TRUE(f->write_at(20 * 4096, pattern(10)));      // under a pending write: left alone
  }
  // Must come before the scrub: the pending write is what keeps the slot of block 20 from being
  // treated as a stray.
  ASSERT_TRUE(engine_.write(h, 20, blocks(30, 1)));
  auto report = *engine_.scrub(h);
  EXPECT_EQ(report.damaged, (std::vector<ScrubFinding>{{0, 2, CorruptionKind::ChecksumMismatch}}));
  EXPECT_EQ(report.strays,
            (std::vector<ScrubFinding>{{0, static_cast<uint32_t>(stray), CorruptionKind::StrayInHole}}));
  // Two holes but one stray: the leftover in the spare slot of block 1 is reclaimed without being
  // reported as a finding.
  EXPECT_EQ(report.holes_punched, 2u);
  EXPECT_EQ((*engine_.read(h, 20, 1))[0].data, pattern(30));
  // Neither the pending block nor block 1, whose other slot was punched, may have lost its data to
  // the scrub.
  ASSERT_TRUE(engine_.flush(h, 2, 1));
  EXPECT_EQ((*engine_.read(h, 20, 1))[0].data, pattern(30));
  EXPECT_EQ((*engine_.read(h, 1, 1))[0].data, pattern(2));
}

}  // namespace
}  // namespace kovra::stor
