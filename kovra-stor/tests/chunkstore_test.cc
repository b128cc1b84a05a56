// The ChunkStore front-ends: scripted operation sequences give equal results through the
// inline DirectChunkStore and the threaded XfsChunkStore; batched reads on the store thread;
// many client threads; store listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kovra/base/crc32c.h"
#include "kovra/stor/direct.h"
#include "kovra/stor/gc.h"
#include "kovra/stor/store.h"
#include "kovra/stor/uring.h"
#include "kovra/testing/eventually.h"
#include "kovra/testing/xfs.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::blocks;
using testing::pattern;

const SnapId kSnap(*kovra::Uuid::parse("33333333333333333333333333333333"));

std::unique_ptr<ChunkStore> direct_store(const std::filesystem::path& dir) {
  auto be = UringBackend::open(dir);
  EXPECT_TRUE(be);
  return std::make_unique<DirectChunkStore>(std::move(*be));
}

std::unique_ptr<ChunkStore> xfs_store(const std::filesystem::path& dir) {
  auto s = XfsChunkStore::open(dir);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// How the runs of a range's read compare with the blocks read gives for it: "runs as read" when
// every block's bytes, written flag and CRC-32C agree, else the first difference.
std::string runs_vs_read(const Result<std::vector<ReadRun>>& runs, const Result<std::vector<BlockWithCtx>>& read) {
  // If the runs failed, their message is returned whether or not the read failed too.
  if (!runs || !read) return runs ? "runs only" : runs.error().message();
  size_t i = 0;
  for (const ReadRun& run : *runs) {
    // Checked first, because the subspan and the crcs lookup below rely on these sizes.
    if (run.data.size() != run.written.size() * kBlockSize || run.crcs.size() != run.written.size())
      return "run sizes differ";
    // k counts within one run and i across all of them: after a run of 3 blocks, the next run's
    // block 0 is compared with read block 3.
    for (size_t k = 0; k < run.written.size(); ++k, ++i) {
      if (i >= read->size()) return "more blocks in runs";
      const auto bytes = run.data.subspan(k * kBlockSize, kBlockSize);
      const BlockWithCtx& b = (*read)[i];
      if (run.written[k] != b.written() || !std::equal(bytes.begin(), bytes.end(), b.data.begin(), b.data.end()))
        return "block " + std::to_string(i) + " differs";
      // An unwritten block must report a checksum of 0, not the checksum of zeroes.
      if (run.crcs[k] != (b.written() ? kovra::crc32c(bytes.data(), bytes.size()) : 0))
        return "crc " + std::to_string(i) + " differs";
    }
  }
  // Catches runs that end early, which the loop alone would not notice.
  return i == read->size() ? "runs as read" : "fewer blocks in runs";
}

// Runs a script and renders every answer as text.
std::vector<std::string> script(ChunkStore& s) {
  std::vector<std::string> out;
  // Keeps only "ok" or the error text; values that matter are pushed separately. The position in
  // the list is the step number shown when the stores differ.
  auto note = [&](const auto& r) {
    if (r) out.push_back("ok");
    else out.push_back(r.error().message());
  };
  const ChunkId c = testing::chunk_id(0), t = testing::chunk_id(1);
  note(s.create(c, 64 * kBlockSize));
  // A second create of the same chunk records how each store answers a duplicate.
  note(s.create(c, 64 * kBlockSize));
  auto h = s.open(c);
  note(h);
  out.push_back(std::to_string(h->id));
  note(s.write(*h, 0, blocks(1, 8)));
  // Ten blocks are read where eight were written, so the answers cover unwritten blocks as well.
  auto r = s.read(*h, 0, 10);
  for (const auto& b : *r) out.push_back(b.written() ? std::to_string(b.data[1]) : "-");
  out.push_back(runs_vs_read(s.read_runs(*h, 0, 10), r));
  // Blocks 60 to 64 go one past the end of a 64-block chunk, so the two range errors are compared.
  note(s.read(*h, 60, 5));
  note(s.read_runs(*h, 60, 5));
  note(s.flush(*h, 1, 2));
  note(s.checkpoint(*h, 2, 2, kSnap));
  note(s.snapshot(*h, kSnap, 9));
  note(s.discard(*h, 2, 2));
  // The range 0 to 5 includes blocks 2 and 3, discarded just before, so the read that follows
  // shows which of the six took new bytes.
  note(s.write_unwritten(*h, 0, blocks(50, 6)));
  r = s.read(*h, 0, 8);
  for (const auto& b : *r) out.push_back(b.written() ? std::to_string(b.data[1]) : "-");
  out.push_back(runs_vs_read(s.read_runs(*h, 0, 8), r));
  note(s.flush(*h, 3, 1));
  note(s.flush(*h, 3, 2));
  auto v = s.extent_versions(*h);
  out.push_back(std::to_string((*v)[0].fingerprint) + "/" + std::to_string((*v)[0].flush_number));
  auto seqs = s.extent_commit_seqs(*h);
  out.push_back(std::to_string((*seqs)[0]));
  auto img = s.read_for_repair(*h, 0);
  out.push_back(std::to_string(img->blocks.size()));
  note(s.write_repair(*h, 0, *img));
  auto snap = s.open_snapshot(c, kSnap);
  note(snap);
  note(s.write(*snap, 0, blocks(1, 1)));
  // Block 2 was discarded from the chunk after the snapshot was taken, so this shows whether the
  // snapshot still has it.
  r = s.read(*snap, 2, 1);
  out.push_back((*r)[0].written() ? "w" : "-");
  note(s.clone(c, kSnap, t));
  note(s.clone(c, kSnap, t));
  note(s.restore_snapshot(c, kSnap));
  // Uses the handle opened before the restore, recording whether it is still accepted; the steps
  // after it go through a fresh one.
  note(s.read(*h, 0, 1));
  auto h2 = s.open(c);
  r = s.read(*h2, 2, 1);
  out.push_back((*r)[0].written() ? "w" : "-");
  auto u = s.usage(*h2);
  out.push_back(std::to_string(u->written_blocks));
  auto sc = s.scrub(*h2);
  out.push_back(std::to_string(sc->damaged.size()) + "/" + std::to_string(sc->strays.size()));
  note(s.close(*h2));
  // The second close and the two reads after it record the answers for a handle that is already
  // closed.
  note(s.close(*h2));
  note(s.read(*h2, 0, 1));
  note(s.read_runs(*h2, 0, 1));
  note(s.delete_snapshot(c, kSnap));
  note(s.delete_chunk(c));
  note(s.open(c));
  out.push_back(s.replica_health() ? "health" : "none");
  return out;
}

TEST(FrontEnds, ScriptedSequencesGiveEqualResults) {
  KOVRA_XFS_OR_SKIP(xfs);  // checkpoints, clones and restores need reflinks
  // Each store has its own directory, since both scripts create the same chunk ids.
  auto d = direct_store(xfs->path() / "direct");
  auto x = xfs_store(xfs->path() / "xfs");
  auto a = script(*d);
  auto b = script(*x);
  // Must stop the test on a mismatch, as the loop indexes both lists by the length of the first.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "step " << i;
  EXPECT_EQ(a[3], "1");  // handles count from 1 in each store
  // Two stores that both fail for lack of reflinks would also agree, so equality alone would prove
  // little.
  EXPECT_EQ(std::count(a.begin(), a.end(), "io error: Operation not supported"), 0);
  // The script compares runs with a read twice, and both must match. As the lists are equal, this
  // holds for the second store too.
  EXPECT_EQ(std::count(a.begin(), a.end(), "runs as read"), 2);
}

TEST(FrontEnds, RestoreDefaultIsUnsupported) {
  testing::TempDir dir;
  auto d = direct_store(dir.path());
  // The qualified call bypasses virtual dispatch and runs the base class's version, whatever the
  // derived store overrides.
  auto r = d->ChunkStore::restore_snapshot(testing::chunk_id(0), kSnap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "operation not supported by this store: in-place checkpoint rollback is a local-engine operation (a "
            "replicated chunk-set needs the all-replica barrier — M5)");
}

TEST(FrontEnds, HandlesBelongToTheirStore) {
  testing::TempDir dir;
  // Both stores run over one directory, so each can open chunks the other created, while each
  // numbers its own handles.
  auto s1 = xfs_store(dir.path());
  auto s2 = xfs_store(dir.path());
  const ChunkId c = testing::chunk_id(0), other = testing::chunk_id(1);
  ASSERT_TRUE(s1->create(c, 64 * kBlockSize));
  ASSERT_TRUE(s1->create(other, 64 * kBlockSize));
  // The two handles get the same number for different chunks, so a store that looked at the number
  // alone would read the wrong chunk.
  auto h1 = *s1->open(c);
  auto h2 = *s2->open(other);
  EXPECT_EQ(h1.id, 1u);
  EXPECT_EQ(h2.id, 1u);
  // Same number, other chunk: refused rather than reaching the wrong chunk.
  EXPECT_EQ(s2->read(h1, 0, 1).error().message(), "invalid argument: stale or closed chunk handle");
}

TEST(StoreThread, BatchedReadsKeepAtMost256InFlightAndAnswerInOrder) {
  testing::TempDir dir;
  auto s = *XfsChunkStore::open(dir.path());
  const ChunkId c = testing::chunk_id(0);
  ASSERT_TRUE(s->create(c, 2048 * kBlockSize));
  auto h = *s->open(c);
  ASSERT_TRUE(s->write(*&h, 0, blocks(1, 1000)));
  ASSERT_TRUE(s->flush(h, 1, 1));
  ASSERT_TRUE(s->write(h, 1000, blocks(2000, 10)));  // pending writes are seen
  ASSERT_TRUE(s->discard(h, 5, 1));                  // and pending discards
  // 1024 blocks are four times the in-flight limit, so the store has to refill its queue while
  // answers come in.
  auto r = s->read(h, 0, 1024);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1024u);
  for (uint64_t b = 0; b < 1024; ++b) {
    // Block 5 was discarded, and nothing was written from 1010 on.
    if (b == 5 || b >= 1010) {
      EXPECT_FALSE((*r)[b].written()) << b;
    } else {
      // Blocks from 1000 on come from the second write: block 1003 must hold pattern(2003). A
      // completion stored in the wrong place would show here.
      EXPECT_EQ((*r)[b].data, pattern(b < 1000 ? 1 + b : 2000 + b - 1000)) << b;
    }
  }
  EXPECT_LE(s->max_in_flight(), 256u);
  // The lower bound shows that reads really overlapped instead of going one at a time.
  EXPECT_GT(s->max_in_flight(), 1u);
  EXPECT_TRUE(s->read(h, 0, 0)->empty());
  EXPECT_EQ(s->read(h, 2048, 1).error().message(), "invalid argument: block range [2048, 2049) exceeds chunk block count 2048");
  // An empty range does not excuse a bad handle: the same empty read succeeds two lines above with
  // a valid one.
  EXPECT_EQ(s->read(ChunkHandle{c, 77}, 0, 0).error().message(), "invalid argument: stale or closed chunk handle");
}

TEST(StoreThread, ChecksumFailureNamesTheBlockAndFreesTheBuffers) {
  testing::TempDir dir;
  const ChunkId c = testing::chunk_id(0);
  // One full extent plus 64 blocks, so the second extent, stored in ext.0001, is a short one.
  const uint64_t size = (uint64_t{kExtentBlocks} + 64) * kBlockSize;
  {
    auto s = *XfsChunkStore::open(dir.path());
    ASSERT_TRUE(s->create(c, size));
    auto h = *s->open(c);
    ASSERT_TRUE(s->write(h, kExtentBlocks, blocks(1, 64)));
    ASSERT_TRUE(s->flush(h, 1, 1));
  }
  {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file.
    std::fstream f(dir.path() / c.to_string() / "ext.0001", std::ios::in | std::ios::out | std::ios::binary);
    // Byte 100 of the extent's block 7, which is the block the error must name. The first store is
    // gone by now, and the reads below go through a newly opened one.
    f.seekp(7 * 4096 + 100);
    f.put('\x55');
  }
  auto s = *XfsChunkStore::open(dir.path());
  auto h = *s->open(c);
  for (int round = 0; round < 10; ++round) {  // more rounds than the pool would last if buffers leaked
    auto r = s->read(h, kExtentBlocks, 64);
    // One bad block fails the whole read of 64.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().corruption_kind(), CorruptionKind::ChecksumMismatch);
    EXPECT_EQ(r.error().block(), uint64_t{kExtentBlocks} + 7);
  }
  // Blocks 8 to 63 lie past the damaged one, so they must still be readable after the ten
  // failures.
  for (int round = 0; round < 10; ++round) ASSERT_TRUE(s->read(h, kExtentBlocks + 8, 56));
}

TEST(StoreThread, ExtentsWithReadsInFlightAreNotEvicted) {
  testing::TempDir dir;
  auto s = *XfsChunkStore::open_with_cap(dir.path(), 1);  // every new extent load evicts another
  const ChunkId c = testing::chunk_id(0);
  const uint64_t size = uint64_t{3} * kExtentBlocks * kBlockSize;
  ASSERT_TRUE(s->create(c, size));
  auto h = *s->open(c);
  for (uint32_t e = 0; e < 3; ++e) {
    // The extents hold patterns from 1, 101 and 201 on, 64 each, so the ranges do not overlap and
    // data from another extent is noticed.
    ASSERT_TRUE(s->write(h, uint64_t{e} * kExtentBlocks, blocks(100 * e + 1, 64)));
    ASSERT_TRUE(s->flush(h, e + 1, 1));
  }
  ASSERT_TRUE(s->close(h));
  h = *s->open(c);
  // Reads of one extent queue up, then the next request loads (and would evict for) others.
  std::vector<std::thread> readers;
  // Reader threads only count problems; the check is made once, after they have all been joined.
  std::atomic<int> bad{0};
  for (uint32_t e = 0; e < 3; ++e) {
    readers.emplace_back([&, e] {
      for (int i = 0; i < 5; ++i) {
        auto r = s->read(h, uint64_t{e} * kExtentBlocks, 64);
        if (!r) {
          ++bad;
          continue;
        }
        for (uint64_t b = 0; b < 64; ++b)
          if ((*r)[b].data != pattern(100 * e + 1 + b)) ++bad;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(StoreThread, ManyClientThreads) {
  testing::TempDir dir;
  auto s = *XfsChunkStore::open(dir.path());
  const ChunkId c = testing::chunk_id(0);
  ASSERT_TRUE(s->create(c, 1024 * kBlockSize));
  auto h = *s->open(c);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread has its own blocks: thread 7 uses 700 to 719, the highest, still within the
        // 1024 of the chunk. No thread overwrites what another is about to check.
        const uint64_t block = t * 100 + i;
        if (!s->write(h, block, blocks(block + 1, 1))) ++bad;
        auto r = s->read(h, block, 1);  // queued after the write: sees it
        if (!r || (*r)[0].data != pattern(block + 1)) ++bad;
        // Four flushes per thread, with numbers that reach the store in no fixed order across
        // threads; each must still succeed.
        if (i % 5 == 0 && !s->flush(h, t * 100 + i + 1, 1)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(StoreThread, DroppedStoreStillFinishesQueuedWork) {
  testing::TempDir dir;
  const ChunkId c = testing::chunk_id(0);
  {
    auto s = *XfsChunkStore::open(dir.path());
    ASSERT_TRUE(s->create(c, 64 * kBlockSize));
    auto h = *s->open(c);
    ASSERT_TRUE(s->write(h, 0, blocks(1, 1)));
    ASSERT_TRUE(s->flush(h, 1, 1));
  }  // dropped: the thread ends on its own
  // A second store on the same directory must find the flushed block, so the first one's work has
  // to be on disk by then.
  auto s = *XfsChunkStore::open(dir.path());
  auto h = *s->open(c);
  EXPECT_EQ((*s->read(h, 0, 1))[0].data, pattern(1));
}

// Threads of this process with the name `name`.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  // Linux lists one directory per thread here, with the thread's name in comm. The kernel keeps at
  // most 15 characters of it; "kovra-stor-io" has 13 and fits.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread that ends between the listing and the open leaves nothing to read and is not
    // counted.
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(StoreThread, DroppingAStoreWaitsForItsThread) {
  testing::TempDir dir;
  // The counts below are for the whole process, so no store thread of an earlier test may still be
  // running.
  ASSERT_EQ(threads_named("kovra-stor-io"), 0u);
  auto a = *XfsChunkStore::open(dir.path());
  auto b = *XfsChunkStore::open(dir.path());
  const ChunkId c = testing::chunk_id(0);
  ASSERT_TRUE(a->create(c, 64 * kBlockSize));
  // A store's thread bears its creator's name until it has named itself, which on a loaded
  // machine may be well after the store was opened.
  EXPECT_TRUE(kovra::testing::eventually([] { return threads_named("kovra-stor-io") == 2; }, std::chrono::seconds(10)))
      << threads_named("kovra-stor-io") << " store threads";
  a.reset();
  // Checked at once, without eventually: the count is right only if reset returns after the thread
  // has ended.
  EXPECT_EQ(threads_named("kovra-stor-io"), 1u);
  EXPECT_TRUE(b->open(c)) << "the other store goes on";
  b.reset();
  EXPECT_EQ(threads_named("kovra-stor-io"), 0u);
}

TEST(Listing, OnlyChunkDirectoriesWithASuperblock) {
  testing::TempDir dir;
  {
    auto s = direct_store(dir.path());
    ASSERT_TRUE(s->create(testing::chunk_id(0), 4096));
    ASSERT_TRUE(s->create(testing::chunk_id(1), 4096));
  }
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / testing::chunk_id(2).to_string());  // no super
  fs::create_directories(dir.path() / "not-a-chunk");
  // This directory does get a super file, so only its upper-case name can keep it out of the list.
  std::string upper = testing::chunk_id(3).to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  fs::create_directories(dir.path() / upper);
  std::ofstream(dir.path() / upper / "super") << "x";
  std::ofstream(dir.path() / "file") << "x";
  auto ids = gc::list_chunk_ids(dir.path());
  ASSERT_TRUE(ids);
  // Both lists are sorted, so the test does not depend on the order in which directories are
  // found.
  std::sort(ids->begin(), ids->end());
  std::vector<ChunkId> want{testing::chunk_id(0), testing::chunk_id(1)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  // A missing root gives an empty list, not an error.
  EXPECT_TRUE(gc::list_chunk_ids(dir.path() / "missing")->empty());
  EXPECT_FALSE(gc::has_pending_restore(dir.path(), testing::chunk_id(0)));
  // An empty file is enough: its presence marks the pending restore, not its contents.
  std::ofstream(dir.path() / testing::chunk_id(0).to_string() / ".restore") << "";
  EXPECT_TRUE(gc::has_pending_restore(dir.path(), testing::chunk_id(0)));
}

}  // namespace
}  // namespace kovra::stor
