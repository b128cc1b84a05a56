#include "kovra/stor_agent/data/volume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kovra/base/chunk_id.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/testing/mem_store.h"

namespace kovra::stor_agent {
namespace {

using kovra::stor::StorErrorKind;
using testing::MemChunkStore;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::vector<uint8_t> pattern(size_t len, uint8_t seed) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

struct Fixture {
  explicit Fixture(uint64_t size = 8 * kGiB) : store(std::make_shared<MemChunkStore>()), id(kovra::Uuid::v4()) {
    volume = Volume::open(id, size, store).value();
  }
  kovra::ChunkId chunk(uint32_t i) const { return kovra::ChunkId::of(id, i); }

  std::shared_ptr<MemChunkStore> store;
  kovra::Uuid id;
  std::shared_ptr<Volume> volume;
};

TEST(Volume, OpenChecksTheSize) {
  auto store = std::make_shared<MemChunkStore>();
  EXPECT_TRUE(Volume::open(kovra::Uuid::v4(), 4096, store).has_value());
  for (uint64_t size : {uint64_t{0}, uint64_t{6144}}) {
    auto r = Volume::open(kovra::Uuid::v4(), size, store);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("invalid argument: volume size {} must be a non-zero multiple of 4096", size));
  }
}

TEST(Volume, RangeChecks) {
  Fixture f(16 * 4096);
  EXPECT_EQ(f.volume->validate(~uint64_t{0}, 2).error().message(), "invalid argument: range overflow");
  EXPECT_EQ(f.volume->read_raw(10, 7).error().message(),
            "invalid argument: volume block range [10, 17) exceeds volume block count 16");
  EXPECT_TRUE(f.volume->read_raw(10, 6).has_value());
  EXPECT_EQ(f.volume->write(15, split_blocks(pattern(8192, 1).data(), 8192)).error().kind(), StorErrorKind::InvalidArgument);
}

TEST(Volume, WriteSpanningTwoChunksIsSplitAtTheBoundary) {
  Fixture f;
  auto data = pattern(4 * 4096, 3);
  ASSERT_TRUE(f.volume->write(1048574, split_blocks(data.data(), data.size())).has_value());
  ASSERT_EQ(f.store->writes.size(), 2u);
  EXPECT_EQ(f.store->writes[0].chunk, f.chunk(0));
  EXPECT_EQ(f.store->writes[0].start, 1048574u);
  EXPECT_EQ(f.store->writes[0].count, 2u);
  EXPECT_EQ(f.store->writes[1].chunk, f.chunk(1));
  EXPECT_EQ(f.store->writes[1].start, 0u);
  EXPECT_EQ(f.store->writes[1].count, 2u);
  auto back = f.volume->read(1048574, 4).value();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(back[i].written());
    EXPECT_EQ(back[i].data, std::vector<uint8_t>(data.begin() + i * 4096, data.begin() + (i + 1) * 4096));
  }
}

TEST(Volume, ReadOfAMissingChunkGivesZerosWithoutCreatingIt) {
  Fixture f;
  auto blocks = f.volume->read(kChunkBlocks + 5, 2).value();
  for (const auto& b : blocks) {
    EXPECT_FALSE(b.written());
    EXPECT_EQ(b.data, std::vector<uint8_t>(4096, 0));
  }
  EXPECT_FALSE(f.store->exists(f.chunk(1)));
  ASSERT_TRUE(f.volume->write(kChunkBlocks, split_blocks(pattern(4096, 1).data(), 4096)).has_value());
  EXPECT_TRUE(f.store->exists(f.chunk(1)));
  EXPECT_EQ(f.store->creates, 1);
}

TEST(Volume, UnalignedWritesRewriteTheCoveringBlocks) {
  struct Case {
    uint64_t offset;
    size_t len;
    uint64_t first_block;
    size_t blocks;
  };
  for (const Case& c : {Case{4095, 1, 0, 1}, Case{4095, 2, 0, 2}, Case{512, 512, 0, 1}, Case{2048, 4096, 0, 2}}) {
    Fixture f;
    auto base = pattern(3 * 4096, 9);
    ASSERT_TRUE(f.volume->write(0, split_blocks(base.data(), base.size())).has_value());
    f.store->writes.clear();
    auto data = pattern(c.len, 200);
    ASSERT_TRUE(f.volume->write_bytes_unaligned(c.offset, data).has_value());
    ASSERT_EQ(f.store->writes.size(), 1u);
    EXPECT_EQ(f.store->writes[0].start, c.first_block);
    EXPECT_EQ(f.store->writes[0].count, c.blocks);
    auto expect = base;
    std::copy(data.begin(), data.end(), expect.begin() + c.offset);
    BlockDev dev(f.volume);
    EXPECT_EQ(dev.read_bytes(0, expect.size()).value(), expect) << c.offset << "+" << c.len;
  }
}

TEST(Volume, ConcurrentSubBlockWritesToOneBlockBothSurvive) {
  for (int run = 0; run < 50; ++run) {
    Fixture f;
    // Widen the window between the read and the write of each read-modify-write.
    f.store->before_write = [](uint64_t) { std::this_thread::yield(); };
    BlockDev dev(f.volume);
    auto left = pattern(2048, 1), right = pattern(2048, 101);
    std::thread a([&] { ASSERT_TRUE(dev.write_bytes(0, left).has_value()); });
    std::thread b([&] { ASSERT_TRUE(dev.write_bytes(2048, right).has_value()); });
    a.join();
    b.join();
    auto block = dev.read_bytes(0, 4096).value();
    ASSERT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 2048), left) << "run " << run;
    ASSERT_EQ(std::vector<uint8_t>(block.begin() + 2048, block.end()), right) << "run " << run;
  }
}

TEST(RangeLock, OverlappingRangesWaitDisjointOnesDoNot) {
  RangeLock lock;
  std::atomic<bool> got{false};
  std::optional<RangeGuard> held(lock.lock(0, 4));
  { auto disjoint = lock.lock(4, 4); }  // returns at once
  { auto empty = lock.lock(2, 0); }
  std::thread t([&] {
    auto g = lock.lock(3, 2);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  held.reset();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(IoGate, AWaitingWriterHoldsBackNewReaders) {
  IoGate gate;
  gate.lock_shared();
  std::atomic<int> order{0};
  int writer_at = 0, reader_at = 0;
  std::thread writer([&] {
    gate.lock();
    writer_at = ++order;
    gate.unlock();
  });
  while (!gate.writer_waiting()) std::this_thread::yield();
  std::thread reader([&] {
    gate.lock_shared();
    reader_at = ++order;
    gate.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(writer_at, 1);
  EXPECT_EQ(reader_at, 2);
}

TEST(Volume, FlushNumbersStrictlyIncreaseAndSeedingOnlyRaises) {
  Fixture f;
  f.volume->seed_flush_state(10, 3);
  f.volume->seed_flush_state(7, 5);
  EXPECT_EQ(f.volume->flush_state(), std::make_pair(uint64_t{10}, uint64_t{5}));
  ASSERT_TRUE(f.volume->write(0, split_blocks(pattern(4096, 1).data(), 4096)).has_value());
  ASSERT_TRUE(f.volume->write(kChunkBlocks, split_blocks(pattern(4096, 1).data(), 4096)).has_value());
  std::vector<std::thread> flushers;
  for (int i = 0; i < 8; ++i) flushers.emplace_back([&] { ASSERT_TRUE(f.volume->flush().has_value()); });
  for (auto& t : flushers) t.join();
  std::map<kovra::ChunkId, std::vector<uint64_t>> seen;
  for (const auto& r : f.store->flushes) {
    EXPECT_EQ(r.generation, 5u);
    seen[r.chunk].push_back(r.flush_number);
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [chunk, numbers] : seen) {
    ASSERT_EQ(numbers.size(), 8u);
    EXPECT_EQ(numbers.front(), 11u);
    for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
  }
}

TEST(Volume, AFailedFlushStillConsumesItsNumber) {
  Fixture f;
  EXPECT_TRUE(f.volume->flush().has_value());  // nothing open: nothing flushed, number advances
  EXPECT_TRUE(f.store->flushes.empty());
  ASSERT_TRUE(f.volume->write(0, split_blocks(pattern(4096, 1).data(), 4096)).has_value());
  f.store->fail_flush.insert(f.chunk(0));
  EXPECT_FALSE(f.volume->flush().has_value());
  f.store->fail_flush.clear();
  ASSERT_TRUE(f.volume->flush().has_value());
  ASSERT_EQ(f.store->flushes.size(), 1u);
  EXPECT_EQ(f.store->flushes[0].flush_number, 3u);
}

TEST(Volume, CheckpointCoversEveryExistingChunkEvenWithoutAnOpenHandle) {
  Fixture f(12 * kGiB);
  auto block = pattern(4096, 1);
  ASSERT_TRUE(f.volume->write(0, split_blocks(block.data(), 4096)).has_value());
  ASSERT_TRUE(f.volume->write(2 * kChunkBlocks, split_blocks(block.data(), 4096)).has_value());
  // Served again: a new volume over the same data starts with an empty handle cache.
  auto again = Volume::open(f.id, 12 * kGiB, f.store).value();
  again->seed_flush_state(4, 2);
  auto snap = kovra::Uuid::v4();
  EXPECT_EQ(again->checkpoint(snap).value(), 5u);
  std::set<kovra::ChunkId> taken;
  for (const auto& r : f.store->flushes) {
    EXPECT_EQ(r.flush_number, 5u);
    EXPECT_EQ(r.generation, 2u);
    ASSERT_TRUE(r.snap.has_value());
    EXPECT_EQ(r.snap->uuid(), snap);
    taken.insert(r.chunk);
  }
  EXPECT_EQ(taken, (std::set<kovra::ChunkId>{f.chunk(0), f.chunk(2)}));  // chunk 1 never created
  EXPECT_FALSE(f.store->exists(f.chunk(1)));
  // One failing chunk fails the checkpoint; the number is consumed.
  f.store->fail_flush.insert(f.chunk(2));
  EXPECT_FALSE(again->checkpoint(snap).has_value());
  f.store->fail_flush.clear();
  EXPECT_EQ(again->checkpoint(snap).value(), 7u);
}

// A fill hook over a fixed source image.
// The repair swap: flush through the old store, activation of the fresh one, then the slot
// changes; guest writes that arrive meanwhile wait for the gate and land on the fresh store.
TEST(Volume, RepairSwapFlushesTheOldStoreAndHoldsGuestIoUntilTheFreshStoreIsIn) {
  Fixture f;
  f.volume->seed_flush_state(3, 1);
  auto block = pattern(4096, 9);
  ASSERT_TRUE(f.volume->write(0, split_blocks(block.data(), 4096)).has_value());
  auto fresh = std::make_shared<MemChunkStore>();
  std::atomic<bool> activating{false}, release{false}, late_write_done{false};
  std::thread late;
  auto activate = [&]() -> kovra::stor::Result<void> {
    // The fresh store opens the volume's chunks (handle ids as the old store gave them).
    if (auto c = fresh->create(f.chunk(0), kChunkSizeBytes); !c) return c;
    if (auto h = fresh->open(f.chunk(0)); !h) return std::unexpected(h.error());
    activating = true;
    late = std::thread([&] {
      EXPECT_TRUE(f.volume->write(1, split_blocks(block.data(), 4096)).has_value());
      late_write_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(late_write_done) << "guest I/O ran during the swap";
    return {};
  };
  ASSERT_TRUE(f.volume->quiesced_repair_swap(fresh, true, activate).has_value());
  late.join();
  ASSERT_EQ(f.store->flushes.size(), 1u) << "the old store was flushed before the swap";
  EXPECT_EQ(f.store->flushes[0].flush_number, 4u);
  EXPECT_EQ(f.volume->store(), fresh);
  ASSERT_EQ(fresh->writes.size(), 1u) << "the held write went to the fresh store";
  EXPECT_EQ(fresh->writes[0].start, 1u);
  ASSERT_TRUE(f.volume->flush().has_value());
  ASSERT_EQ(fresh->flushes.size(), 1u);
  EXPECT_EQ(fresh->flushes[0].flush_number, 5u) << "flush numbers continue across the swap";
}

TEST(Volume, AFailedRepairSwapKeepsTheOldStore) {
  Fixture f;
  ASSERT_TRUE(f.volume->write(0, split_blocks(pattern(4096, 1).data(), 4096)).has_value());
  auto fresh = std::make_shared<MemChunkStore>();
  int activations = 0;
  auto activate_ok = [&]() -> kovra::stor::Result<void> {
    ++activations;
    return {};
  };
  // The old store's flush fails: nothing is activated, nothing swapped.
  f.store->fail_flush.insert(f.chunk(0));
  EXPECT_FALSE(f.volume->quiesced_repair_swap(fresh, true, activate_ok).has_value());
  EXPECT_EQ(activations, 0);
  EXPECT_EQ(f.volume->store(), f.store);
  // Below write quorum the flush is skipped; a failed activation still keeps the old store.
  auto activate_bad = [&]() -> kovra::stor::Result<void> {
    ++activations;
    return kovra::stor::fail(kovra::stor::StorError::io(EIO, "activation reconcile chunk 0: x"));
  };
  size_t flushes_before = f.store->flushes.size();
  auto r = f.volume->quiesced_repair_swap(fresh, false, activate_bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "io error: activation reconcile chunk 0: x");
  EXPECT_EQ(activations, 1);
  EXPECT_EQ(f.store->flushes.size(), flushes_before);
  EXPECT_EQ(f.volume->store(), f.store);
  // The gate was released both times. The write went unflushed with the quorum: nothing is
  // committed until the device is reset.
  f.store->fail_flush.clear();
  EXPECT_TRUE(f.volume->cache_lost());
  EXPECT_FALSE(f.volume->flush().has_value());
  f.volume->clear_cache_lost();
  EXPECT_TRUE(f.volume->flush().has_value());
}

// Writes completed since the last flush may be lost without any flush failing for them only when
// the store is swapped without a flush first (or when told so); from then on every guest flush
// fails, a write again included, until the front end resets the device (the mark is cleared).
// Writes a flush that succeeded covered are not at stake; a failed flush covers nothing.
TEST(Volume, EveryGuestFlushFailsUntilResetWhereCompletedWritesMayHaveBeenLost) {
  struct Case {
    const char* what;
    bool flush_first;        // a guest flush between the write and the swap
    bool failed_flush;       // ... and it fails in the store
    bool old_had_quorum;     // the swap flushes the old store first
    bool marked;             // no swap: the cache is marked lost
    bool lost;
  };
  const Case cases[] = {
      {"swap without a flush after a write", false, false, false, false, true},
      {"swap without a flush after a guest flush", true, false, false, false, false},
      {"swap without a flush after a failed guest flush", true, true, false, false, true},
      {"swap with a flush after a write", false, false, true, false, false},
      {"cache marked lost", false, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.volume->write(0, split_blocks(pattern(4096, 3).data(), 4096)).has_value());
    if (c.flush_first) {
      if (c.failed_flush) f.store->fail_flush.insert(f.chunk(0));
      EXPECT_EQ(f.volume->guest_flush().has_value(), !c.failed_flush);
      f.store->fail_flush.clear();
    }
    if (c.marked) {
      f.volume->mark_cache_lost();
    } else {
      auto fresh = std::make_shared<MemChunkStore>();
      auto activate = [&]() -> kovra::stor::Result<void> {
        if (auto made = fresh->create(f.chunk(0), kChunkSizeBytes); !made) return made;
        if (auto h = fresh->open(f.chunk(0)); !h) return std::unexpected(h.error());
        return {};
      };
      ASSERT_TRUE(f.volume->quiesced_repair_swap(fresh, c.old_had_quorum, activate).has_value());
    }
    EXPECT_EQ(f.volume->cache_lost(), c.lost);
    auto current = std::dynamic_pointer_cast<MemChunkStore>(f.volume->store());
    ASSERT_TRUE(current);
    const size_t flushes = current->flush_count();
    for (int i = 0; i < 3; ++i) {
      if (i == 2) {
        ASSERT_TRUE(f.volume->write(0, split_blocks(pattern(4096, 3).data(), 4096)).has_value());
      }
      auto flushed = f.volume->guest_flush();
      EXPECT_EQ(!flushed.has_value(), c.lost) << "flush " << i;
      if (!flushed) {
        EXPECT_NE(flushed.error().message().find("volatile write cache was lost"), std::string::npos);
      }
    }
    if (c.lost) {
      EXPECT_EQ(current->flush_count(), flushes) << "a flush that fails for the lost cache reaches no store";
      f.volume->clear_cache_lost();
      EXPECT_TRUE(f.volume->guest_flush().has_value());
    }
    EXPECT_FALSE(f.volume->unflushed_writes());
  }
}

// A store that keeps what no flush committed apart, as the replicas' sessions do, and drops it when
// asked.
class VolatileMemStore : public MemChunkStore, public VolatileStore {
 public:
  kovra::stor::Result<void> discard_unflushed() override {
    ++discards;
    return {};
  }
  int discards = 0;
};

// While the cache counts as lost no write of the guest reaches the store as a commit, whoever
// asks: a flush of the volume's own (a teardown, a stop, a fill's barrier) and a checkpoint go
// through only while the store holds no guest write that no flush covered, and a swap waits while
// it holds one (it would drop writes the guest reads back) and otherwise swaps without a flush. The
// guest's start-over drops from the store what it wrote since, and only then; afterwards the
// guest's flushes reach the store again.
TEST(Volume, WhileTheCacheIsLostNoWriteOfTheGuestIsCommittedAndAResetDropsThem) {
  enum class Then { Flush, Checkpoint, Swap };
  struct Case {
    const char* what;
    Then then;
    bool write_after_loss;  // a guest write completed while the mark stood
    bool commits;           // the flush or checkpoint reaches the store
    int discards;           // at the reset
  };
  const Case cases[] = {
      {"the volume's own flush after a guest write", Then::Flush, true, false, 1},
      {"a checkpoint after a guest write", Then::Checkpoint, true, false, 1},
      {"a swap with a quorum after a guest write", Then::Swap, true, false, 1},
      {"a swap with a quorum, nothing written", Then::Swap, false, false, 0},
      {"the volume's own flush, nothing written", Then::Flush, false, true, 0},
      {"a checkpoint, nothing written", Then::Checkpoint, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<VolatileMemStore>();
    const auto id = kovra::Uuid::v4();
    auto volume = Volume::open(id, 8 * kGiB, store).value();
    ASSERT_TRUE(volume->write(0, split_blocks(pattern(4096, 3).data(), 4096)).has_value());
    ASSERT_TRUE(volume->guest_flush().has_value());
    volume->mark_cache_lost();
    if (c.write_after_loss) {
      ASSERT_TRUE(volume->write(1, split_blocks(pattern(4096, 4).data(), 4096)).has_value());
    }
    EXPECT_FALSE(volume->guest_flush().has_value());
    const size_t flushes = store->flush_count();
    std::shared_ptr<VolatileMemStore> current = store;
    switch (c.then) {
      case Then::Flush:
        EXPECT_EQ(volume->flush().has_value(), c.commits);
        break;
      case Then::Checkpoint:
        EXPECT_EQ(volume->checkpoint(kovra::Uuid::v4()).has_value(), c.commits);
        break;
      case Then::Swap: {
        current = std::make_shared<VolatileMemStore>();
        auto activate = [&]() -> kovra::stor::Result<void> {
          if (auto made = current->create(kovra::ChunkId::of(id, 0), kChunkSizeBytes); !made) return made;
          if (auto h = current->open(kovra::ChunkId::of(id, 0)); !h) return std::unexpected(h.error());
          return {};
        };
        auto swapped = volume->quiesced_repair_swap(current, true, activate);
        if (c.write_after_loss) {
          ASSERT_FALSE(swapped.has_value()) << "a swap dropped writes the guest reads back";
          EXPECT_NE(swapped.error().message().find("once the guest has started over"), std::string::npos)
              << swapped.error().message();
          current = store;
          EXPECT_EQ(volume->store(), store);
          EXPECT_TRUE(volume->read(1, 1).has_value());
          EXPECT_EQ(volume->read(1, 1)->at(0).data, pattern(4096, 4)) << "the guest's write reads back older";
        } else {
          ASSERT_TRUE(swapped.has_value()) << swapped.error().message();
        }
        break;
      }
    }
    EXPECT_EQ(store->flush_count() > flushes, c.commits);
    EXPECT_TRUE(volume->cache_lost());
    volume->clear_cache_lost();
    EXPECT_EQ(current->discards, c.discards);
    EXPECT_FALSE(volume->cache_lost());
    EXPECT_FALSE(volume->unflushed_writes());
    const size_t before = current->flush_count();
    EXPECT_TRUE(volume->guest_flush().has_value());
    EXPECT_GT(current->flush_count(), before);
  }
}

class ImageFill : public SourceFill {
 public:
  ImageFill(uint64_t offset, std::vector<uint8_t> image)
      : offset_(offset), image_(std::make_shared<const std::vector<uint8_t>>(std::move(image))) {}
  bool active() const override { return true; }
  kovra::stor::Result<std::vector<Piece>> fill_for(const std::vector<uint64_t>& offsets) override {
    ++calls;
    asked = offsets;
    return std::vector<Piece>{{offset_, image_}};
  }
  int calls = 0;
  std::vector<uint64_t> asked;

 private:
  uint64_t offset_;
  std::shared_ptr<const std::vector<uint8_t>> image_;
};

TEST(Volume, ReadThroughFillsOnlyNeverWrittenBlocks) {
  Fixture f;
  auto fill = std::make_shared<ImageFill>(0, pattern(3 * 4096, 50));  // covers blocks 0..2
  f.volume->set_source_fill(fill);
  auto guest = pattern(4096, 7);
  ASSERT_TRUE(f.volume->write(1, split_blocks(guest.data(), 4096)).has_value());
  auto blocks = f.volume->read(0, 4).value();
  EXPECT_EQ(fill->calls, 1);
  EXPECT_EQ(fill->asked, (std::vector<uint64_t>{0, 2 * 4096, 3 * 4096}));
  auto image = pattern(3 * 4096, 50);
  EXPECT_EQ(blocks[0].data, std::vector<uint8_t>(image.begin(), image.begin() + 4096));
  EXPECT_EQ(blocks[1].data, guest);  // guest data is never overwritten by a fill
  EXPECT_EQ(blocks[2].data, std::vector<uint8_t>(image.begin() + 8192, image.end()));
  EXPECT_FALSE(blocks[3].written());  // not covered by the source: zeros
  // Everything covered is written now: a read of it asks nothing.
  ASSERT_TRUE(f.volume->read(0, 3).has_value());
  EXPECT_EQ(fill->calls, 1);
}

TEST(Volume, ALostFillIsAnErrorNotZeros) {
  Fixture f;
  f.volume->set_source_fill(std::make_shared<ImageFill>(0, pattern(4096, 50)));
  f.store->drop_unwritten = true;
  auto r = f.volume->read(0, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().find("read-through of volume block 0 did not land") != std::string::npos)
      << r.error().message();
}

TEST(Volume, WriteUnwrittenBytes) {
  Fixture f;
  EXPECT_EQ(f.volume->write_unwritten_bytes(4097, pattern(10, 1)).error().message(),
            "invalid argument: hydration fill at 4097 is not 4096-block aligned");
  auto data = pattern(100, 1);
  ASSERT_TRUE(f.volume->write_unwritten_bytes(8192, data).has_value());
  auto b = f.volume->read_raw(2, 1).value()[0];
  ASSERT_TRUE(b.written());
  data.resize(4096, 0);
  EXPECT_EQ(b.data, data);
  // Data running past the volume's end is cut there.
  Fixture small(2 * 4096);
  ASSERT_TRUE(small.volume->write_unwritten_bytes(4096, pattern(3 * 4096, 1)).has_value());
  EXPECT_TRUE(small.volume->read_raw(1, 1).value()[0].written());
  EXPECT_TRUE(small.volume->write_unwritten_bytes(8192, pattern(10, 1)).has_value());
}

// A guest read is put together from the runs the store gives for each chunk it touches, chunks
// that do not exist read as zeros, and blocks never written go through the fill hook while it
// is active: any byte range reads back what was written where.
TEST(BlockDev, ReadsAcrossChunksHolesAndTheFillHook) {
  constexpr uint64_t kChunkBytes = uint64_t{4096} << 20;
  Fixture f(3 * kChunkBytes);
  BlockDev dev(f.volume);
  const uint64_t at = kChunkBytes - 2 * 4096;  // two blocks before the end of chunk 0
  const auto data = pattern(4 * 4096, 21);     // into chunk 1; chunk 2 never exists
  ASSERT_TRUE(dev.write_bytes(at, data).has_value());
  auto expect = [&](uint64_t offset, uint64_t length) {
    std::vector<uint8_t> out(length, 0);
    for (uint64_t i = 0; i < length; ++i)
      if (offset + i >= at && offset + i < at + data.size()) out[i] = data[offset + i - at];
    return out;
  };
  struct Case {
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {at, data.size()},                           // the written blocks, over the chunk boundary
      {at + 100, data.size() - 300},               // unaligned at both ends
      {at - 3 * 4096 + 5, 10 * 4096},              // holes on both sides
      {kChunkBytes - 1, 2},                        // one byte each side of the boundary
      {2 * kChunkBytes - 4096 - 7, 3 * 4096},      // from chunk 1 into chunk 2, which does not exist
  };
  for (const Case& c : cases) {
    auto r = dev.read_bytes(c.offset, c.length);
    ASSERT_TRUE(r.has_value()) << c.offset << "+" << c.length << ": " << r.error().message();
    EXPECT_EQ(*r, expect(c.offset, c.length)) << c.offset << "+" << c.length;
  }
  EXPECT_FALSE(f.store->exists(f.chunk(2))) << "a read creates no chunk";
  // With the fill hook active, the never-written blocks of a read are filled from the source.
  const auto image = pattern(4 * 4096, 90);
  f.volume->set_source_fill(std::make_shared<ImageFill>(at - 2 * 4096, image));  // two blocks before
  auto r = dev.read_bytes(at - 2 * 4096 + 1, 4 * 4096);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<uint8_t> want(image.begin() + 1, image.begin() + 2 * 4096);
  want.insert(want.end(), data.begin(), data.begin() + 2 * 4096 + 1);
  EXPECT_EQ(*r, want);
}

TEST(BlockDev, ByteRanges) {
  Fixture f(4 * 4096);
  BlockDev dev(f.volume);
  auto data = pattern(4 * 4096, 11);
  ASSERT_TRUE(dev.write_bytes(0, data).has_value());
  EXPECT_EQ(dev.read_bytes(4095, 2).value(), (std::vector<uint8_t>{data[4095], data[4096]}));
  EXPECT_EQ(dev.read_bytes(4096, 4096).value(), std::vector<uint8_t>(data.begin() + 4096, data.begin() + 8192));
  EXPECT_TRUE(dev.read_bytes(0, 0).value().empty());
  EXPECT_TRUE(dev.write_bytes(7, {}).has_value());
  EXPECT_TRUE(dev.read_bytes(3 * 4096, 4096).has_value());  // ends exactly at the size
  EXPECT_EQ(dev.read_bytes(3 * 4096, 4097).error().message(),
            "invalid argument: byte range [12288, 16385) exceeds capacity 16384");
  EXPECT_EQ(dev.write_bytes(16384 - 511, pattern(512, 1)).error().message(),
            "invalid argument: byte range [15873, 16385) exceeds capacity 16384");
  EXPECT_EQ(dev.read_bytes(~uint64_t{0} - 1, 4).error().message(), "invalid argument: byte range overflow");
  EXPECT_TRUE(dev.flush().has_value());
}

}  // namespace
}  // namespace kovra::stor_agent
