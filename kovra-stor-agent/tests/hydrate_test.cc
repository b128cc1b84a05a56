// Background hydration over an in-memory store: the throttle on a synthetic clock, read-through
// answers and shared downloads, the sweep's fills, barriers, failures and completion, and fills
// that a store swap may have dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "kovra/repo/chunker.h"
#include "kovra/stor_agent/restore/hydrate.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/testing/eventually.h"

namespace kovra::stor_agent {
namespace {

using namespace std::chrono_literals;
using kovra::repo::ChunkEntry;
using kovra::repo::Manifest;
using kovra::repo::RepoError;
using testing::MemChunkStore;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kChunk = 64 * 1024;  // image chunk size in these tests: 16 blocks

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// An image held in memory, served through a fetcher with the repository's checks, counting
// downloads per chunk and able to fail or hold them.
struct Source {
  Manifest manifest;
  std::vector<uint8_t> bytes;  // the image as the volume should read it
  std::map<std::string, std::vector<uint8_t>> objects;
  std::mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, int> gets;         // idx -> downloads
  std::set<uint64_t> fail;              // these chunks fail to download
  std::map<uint64_t, int> fail_times;   // these fail this many more times
  bool hold = false;                    // downloads wait until released
  std::set<uint64_t> held;              // downloads of these chunks wait until they leave the set
  std::function<void(uint64_t idx)> on_get;
  int running = 0, most_running = 0;    // downloads under way at once

  Source(uint64_t logical, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks) {
    manifest.chunk_size = kChunk;
    manifest.logical_size = logical;
    bytes.assign(logical, 0);
    for (const auto& [idx, raw] : chunks) {
      ChunkEntry e;
      e.idx = idx;
      e.digest = kovra::repo::hex_digest(raw);
      e.raw_len = static_cast<uint32_t>(raw.size());
      e.stored_len = e.raw_len;
      manifest.chunks.push_back(e);
      objects[e.digest] = raw;
      bytes.resize(std::max<size_t>(bytes.size(), idx * kChunk + raw.size()), 0);
      std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<ptrdiff_t>(idx * kChunk));
    }
  }

  ChunkFetcher fetcher() {
    return [this](const ChunkEntry& entry, std::vector<uint8_t>& out,
                  std::stop_token stop) -> kovra::repo::RepoResult<void> {
      std::function<void(uint64_t)> hook;
      struct Running {
        Source& s;
        ~Running() {
          std::lock_guard lock(s.mu);
          --s.running;
        }
      };
      {
        std::lock_guard lock(mu);
        most_running = std::max(most_running, ++running);
      }
      Running running_guard{*this};
      {
        std::unique_lock lock(mu);
        ++gets[entry.idx];
        cv.notify_all();
        // A held download ends, as a real one does, once its caller gives up.
        if (!cv.wait(lock, stop, [&] { return !hold && !held.contains(entry.idx); })) {
          return std::unexpected(RepoError::transport(std::string(kovra::repo::kCancelledText)));
        }
        hook = on_get;
        if (fail.contains(entry.idx) || (fail_times[entry.idx] > 0 && fail_times[entry.idx]--)) {
          return std::unexpected(RepoError::integrity(fmt::format("chunk digest mismatch: expected {}, got {}",
                                                                  entry.digest, std::string(64, '0'))));
        }
      }
      if (hook) hook(entry.idx);
      const auto& raw = objects.at(entry.digest);
      out.insert(out.end(), raw.begin(), raw.end());
      return {};
    };
  }
  int get_count(uint64_t idx) {
    std::lock_guard lock(mu);
    return gets[idx];
  }
  int total_gets() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto [i, g] : gets) n += g;
    return n;
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

struct Fixture {
  std::shared_ptr<MemChunkStore> store = std::make_shared<MemChunkStore>();
  std::shared_ptr<Volume> volume;
  std::shared_ptr<Hydration> hydration;
  std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);

  Fixture(Source& source, uint64_t volume_size) {
    volume = Volume::open(kovra::Uuid::v4(), volume_size, store).value();
    hydration = Hydration::with_fetcher(volume->id(), source.fetcher(), source.manifest, 1ull << 40);
    volume->set_source_fill(hydration);
  }
  SweepStop stop() const { return {exited, {}}; }
  // Runs the sweep to its end; true when it completed.
  bool sweep(std::chrono::nanoseconds pause = 1ms) {
    bool completed = false;
    run_sweep(hydration, volume, stop(), [&] { completed = true; }, pause);
    return completed;
  }
  std::vector<uint8_t> read_all(bool raw = true) {
    auto blocks = raw ? volume->read_raw(0, volume->block_count()) : volume->read(0, volume->block_count());
    EXPECT_TRUE(blocks.has_value());
    std::vector<uint8_t> out;
    for (const auto& b : *blocks) out.insert(out.end(), b.data.begin(), b.data.end());
    return out;
  }
  size_t unwritten_blocks() {
    auto blocks = volume->read_raw(0, volume->block_count()).value();
    return static_cast<size_t>(std::count_if(blocks.begin(), blocks.end(), [](const auto& b) { return !b.written(); }));
  }
};

TEST(TokenBucket, BurstDebtAndRefillOnASyntheticClock) {
  auto t0 = Clock::time_point{} + 100s;
  constexpr uint64_t kMiB = 1 << 20;
  struct Step {
    std::chrono::nanoseconds at;  // since t0
    uint64_t bytes;
    std::chrono::nanoseconds wait;
    bool give_back = false;  // gives `bytes` back instead of reserving them
  };
  struct Case {
    const char* name;
    uint64_t rate, burst;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // 1 MiB chunks at 64 MiB/s: an idle bucket lets one chunk go at once; the next reserved d
      // later waits 1/64 s - d, and nothing once 1/64 s has passed.
      {"burst then debt", 64 * kMiB, kMiB, {{0ns, kMiB, 0ns}, {3906250ns, kMiB, 11718750ns}}},
      {"refilled after 1/64 s", 64 * kMiB, kMiB, {{0ns, kMiB, 0ns}, {15625000ns, kMiB, 0ns}}},
      {"debt accumulates", 64 * kMiB, kMiB, {{0ns, kMiB, 0ns}, {0ns, kMiB, 15625000ns}, {0ns, kMiB, 31250000ns}}},
      {"refill never exceeds the burst", 64 * kMiB, kMiB, {{10s, kMiB, 0ns}, {10s, kMiB, 15625000ns}}},
      {"rate 0 counts as 1 byte/s", 0, 4, {{0ns, 4, 0ns}, {0ns, 2, 2s}}},
      {"burst 0 counts as 1 byte", 1, 0, {{0ns, 1, 0ns}, {0ns, 1, 1s}}},
      {"a clock going back counts as no time", 64 * kMiB, kMiB, {{0ns, kMiB, 0ns}, {-5s, kMiB, 15625000ns}}},
      {"a reservation given back is as if never taken",
       64 * kMiB,
       kMiB,
       {{0ns, kMiB, 0ns}, {0ns, kMiB, 15625000ns}, {0ns, kMiB, 0ns, true}, {0ns, kMiB, 15625000ns}}},
      {"what is given back stays within the burst",
       64 * kMiB,
       kMiB,
       {{0ns, kMiB, 0ns}, {0ns, 3 * kMiB, 0ns, true}, {0ns, kMiB, 0ns}, {0ns, kMiB, 15625000ns}}},
  };
  for (const auto& c : cases) {
    TokenBucket bucket(c.rate, c.burst, t0);
    for (const auto& s : c.steps) {
      if (s.give_back) {
        bucket.give_back(s.bytes, t0 + s.at);
      } else {
        EXPECT_EQ(bucket.reserve(s.bytes, t0 + s.at), s.wait) << c.name;
      }
    }
  }
}

TEST(Hydration, EmptyManifestIsDoneAtOnceAndCompletes) {
  Source source(1 << 20, {});
  Fixture f(source, 1 << 20);
  EXPECT_FALSE(f.hydration->active());
  auto s = f.hydration->status();
  EXPECT_FALSE(s.hydrating);
  EXPECT_EQ(s.hydrated_chunks, 0u);
  EXPECT_EQ(s.total_chunks, 0u);
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(f.sweep());
  EXPECT_EQ(f.unwritten_blocks(), f.volume->block_count());
}

TEST(Hydration, ReadThroughAnswersCoveredBlocksOnlyAndSharesOneDownload) {
  // Chunk 0 whole, chunk 2 short (5000 bytes), chunk 1 not listed.
  Source source(4 * kChunk, {{0, noise(kChunk, 1)}, {2, noise(5000, 2)}});
  Fixture f(source, 4 * kChunk);

  auto pieces = f.hydration->fill_for({2 * kChunk + 4096, kChunk, 0, 4096, 2 * kChunk + 8192}).value();
  ASSERT_EQ(pieces.size(), 2u);  // one per chunk, in first-met order; chunk 1 and bytes past 5000 get none
  EXPECT_EQ(pieces[0].offset, 2 * kChunk);
  EXPECT_EQ(pieces[0].bytes->size(), 5000u);
  EXPECT_EQ(pieces[1].offset, 0u);

  // A guest read through the volume: covered blocks read the image, the rest zeros.
  auto all = f.read_all(false);
  EXPECT_EQ(all, source.bytes);
  EXPECT_EQ(source.get_count(0), 1);
  EXPECT_EQ(source.get_count(2), 1);
  EXPECT_EQ(f.hydration->foreground_fetches(), 2u);

  // Eight readers of one chunk while its download is held: one download between them.
  Source big(8 * kChunk, {{5, noise(kChunk, 5)}});
  Fixture g(big, 8 * kChunk);
  big.hold = true;
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      auto r = g.volume->read(5 * kChunk / 4096 + i, 1);
      if (r && r->front().data == std::vector<uint8_t>(big.bytes.begin() + 5 * kChunk + i * 4096,
                                                       big.bytes.begin() + 5 * kChunk + (i + 1) * 4096)) {
        ++ok;
      }
    });
  }
  {
    std::unique_lock lock(big.mu);
    big.cv.wait(lock, [&] { return big.gets[5] > 0; });
  }
  big.release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(big.get_count(5), 1);
}

TEST(Hydration, FailedReadThroughFailsTheReadAndRecordsTheError) {
  Source source(2 * kChunk, {{0, noise(kChunk, 1)}});
  Fixture f(source, 2 * kChunk);
  source.fail.insert(0);
  auto r = f.volume->read(3, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kovra::stor::StorErrorKind::Io);
  std::string want = "io error: hydration fetch: repository integrity: chunk digest mismatch: expected " +
                     source.manifest.chunks[0].digest + ", got " + std::string(64, '0');
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(f.hydration->status().error, want);
  EXPECT_EQ(f.unwritten_blocks(), f.volume->block_count());  // nothing served as zeros, nothing written
}

// The stop of a serving whose guest reads through a repository that holds the download back (it
// never answers): ending the volume's I/O ends the read at once, with a text that says why; a
// read after it does not wait for the repository either, a sweep pass ends, and the hydration goes
// without waiting for the download it had begun.
TEST(Hydration, EndingTheVolumesIoEndsWhatWaitsOnTheRepository) {
  Source source(4 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}});
  source.hold = true;
  Fixture f(source, 4 * kChunk);
  std::optional<decltype(f.volume->read(0, 1))> read;
  std::jthread reader([&] { read = f.volume->read(1, 1); });
  {
    std::unique_lock lock(source.mu);
    ASSERT_TRUE(source.cv.wait_for(lock, 10s, [&] { return source.gets[0] > 0; })) << "the read never asked the repository";
  }
  f.volume->abort_io("the test stops the serving");
  reader.join();
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->has_value()) << "a block the repository never delivered was read";
  EXPECT_NE(read->error().message().find("repository reads were ended"), std::string::npos) << read->error().message();
  auto later = f.hydration->fill_for({kChunk});
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find("repository reads were ended"), std::string::npos) << later.error().message();
  EXPECT_EQ(sweep_pass(*f.hydration, f.volume, f.stop()).outcome, PassOutcome::Failed);
  f.volume->set_source_fill(nullptr);
  f.hydration.reset();  // joins its download workers: none waits on the repository any more
  std::lock_guard lock(source.mu);
  EXPECT_EQ(source.running, 0);
}

TEST(Hydration, DemandItemsCarryContentOnlyWhileFewerThanTwoWait) {
  Source source(4 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}});
  Fixture f(source, 4 * kChunk);
  for (uint64_t c : {0, 1, 2}) ASSERT_TRUE(f.volume->read(c * kChunk / 4096, 1).has_value());
  std::vector<std::pair<uint64_t, bool>> items;
  while (auto d = f.hydration->take_demand()) items.emplace_back(d->first.idx, d->second != nullptr);
  EXPECT_EQ(items, (std::vector<std::pair<uint64_t, bool>>{{0, true}, {1, true}, {2, false}}));
}

TEST(Hydration, SweepFillsAroundGuestDataAndCompletes) {
  // Chunks 0..5 listed but 3; chunk 5 short; chunk 6 lies past the volume's end; chunk 1 is
  // written whole by the guest first and chunk 2 in part.
  uint64_t volume_size = 6 * kChunk;
  Source source(volume_size, {{0, noise(kChunk, 1)},
                              {1, noise(kChunk, 2)},
                              {2, noise(kChunk, 3)},
                              {4, std::vector<uint8_t>(kChunk, 0)},
                              {5, noise(6000, 5)}});
  // The manifest's own bytes stop at the volume; an entry past it is added by hand.
  ChunkEntry past{6, kovra::repo::hex_digest(noise(kChunk, 6)), static_cast<uint32_t>(kChunk), static_cast<uint32_t>(kChunk),
                  kovra::repo::Codec::Raw};
  source.objects[past.digest] = noise(kChunk, 6);
  source.manifest.chunks.push_back(past);
  Fixture f(source, volume_size);

  std::vector<uint8_t> expected = source.bytes;
  expected.resize(volume_size);
  auto guest = noise(kChunk, 99);
  ASSERT_TRUE(f.volume->write(kChunk / 4096, split_blocks(guest.data(), guest.size())).has_value());
  std::copy(guest.begin(), guest.end(), expected.begin() + kChunk);
  auto part = noise(8192, 98);
  ASSERT_TRUE(f.volume->write(2 * kChunk / 4096 + 3, split_blocks(part.data(), part.size())).has_value());
  std::copy(part.begin(), part.end(), expected.begin() + 2 * kChunk + 3 * 4096);

  auto before = f.hydration->status();
  EXPECT_TRUE(before.hydrating);
  EXPECT_EQ(before.total_chunks, 6u);
  ASSERT_TRUE(f.sweep());
  EXPECT_EQ(f.read_all(), expected);
  EXPECT_EQ(source.get_count(1), 0);  // all written by the guest: landed without a download
  EXPECT_EQ(source.get_count(6), 0);  // past the end: landed without a download
  EXPECT_EQ(source.get_count(3), 0);  // not listed
  EXPECT_EQ(f.hydration->sweep_fetches(), 4u);
  auto s = f.hydration->status();
  EXPECT_FALSE(s.hydrating);
  EXPECT_EQ(s.hydrated_chunks, 6u);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(f.hydration->active());
  // Chunk 3 is never written; chunk 5 up to the block holding its last byte.
  size_t unwritten = f.unwritten_blocks();
  EXPECT_EQ(unwritten, kChunk / 4096 + (kChunk / 4096 - 2));
  EXPECT_GE(f.store->flush_count(), 1u);
}

// A chunk missing one block gets that block alone (one download, one one-block fill); a chunk
// never written is filled whole in one request; guest data stays.
TEST(Hydration, SweepWritesOnlyTheBlocksStillUnwrittenInRuns) {
  constexpr uint64_t kBlocks = kChunk / 4096;
  Source source(3 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}});
  Fixture f(source, 3 * kChunk);
  std::vector<uint8_t> expected = source.bytes;
  // Chunk 0: every block but block 5 written by the guest; chunk 2: blocks 2 and 9 unwritten.
  auto guest = noise(3 * kChunk, 77);
  for (uint64_t b = 0; b < 3 * kBlocks; ++b) {
    if (b == 5 || (b >= kBlocks && b < 2 * kBlocks) || b == 2 * kBlocks + 2 || b == 2 * kBlocks + 9) continue;
    ASSERT_TRUE(f.volume->write(b, split_blocks(guest.data() + b * 4096, 4096)).has_value());
    std::copy_n(guest.begin() + static_cast<ptrdiff_t>(b * 4096), 4096, expected.begin() + static_cast<ptrdiff_t>(b * 4096));
  }
  f.store->fills.clear();
  ASSERT_TRUE(f.sweep());
  EXPECT_EQ(f.read_all(), expected);
  for (uint64_t idx = 0; idx < 3; ++idx) EXPECT_EQ(source.get_count(idx), 1) << "chunk " << idx;
  std::vector<std::pair<uint64_t, size_t>> fills;
  for (const auto& w : f.store->fills) fills.emplace_back(w.start, w.count);
  // Blocks close together go as one run over the written ones between (kept by write-unwritten).
  const std::vector<std::pair<uint64_t, size_t>> want = {{5, 1}, {kBlocks, kBlocks}, {2 * kBlocks + 2, 8}};
  EXPECT_EQ(fills, want);
}

// A store swap between a chunk's scan and its fill takes blocks the scan saw written (guest writes
// the old replica set never made durable): the fill then covers the whole chunk, so none of them is
// left unwritten when the chunk lands.
TEST(Hydration, ASwapBetweenScanAndFillFillsTheWholeChunk) {
  Source source(kChunk, {{0, noise(kChunk, 1)}});
  Fixture f(source, kChunk);
  auto guest = noise(kChunk, 78);
  for (uint64_t b = 0; b < kChunk / 4096; ++b) {
    if (b == 5) continue;
    ASSERT_TRUE(f.volume->write(b, split_blocks(guest.data() + b * 4096, 4096)).has_value());
  }
  // While chunk 0 downloads (its scan has found block 5 alone unwritten): blocks 2 and 3 are lost
  // and the stores are swapped.
  source.on_get = [&](uint64_t) {
    auto chunk = kovra::ChunkId::of(f.volume->id(), 0);
    f.store->lose_block(chunk, 2);
    f.store->lose_block(chunk, 3);
    auto swapped = f.volume->quiesced_repair_swap(f.store, false, [] { return kovra::stor::Result<void>{}; });
    EXPECT_TRUE(swapped.has_value());
  };
  ASSERT_TRUE(f.sweep());
  EXPECT_EQ(f.unwritten_blocks(), 0u);
  auto all = f.read_all();
  for (uint64_t b = 0; b < kChunk / 4096; ++b) {
    const auto& from = (b == 2 || b == 3 || b == 5) ? source.bytes : guest;
    EXPECT_TRUE(std::equal(all.begin() + b * 4096, all.begin() + (b + 1) * 4096, from.begin() + b * 4096)) << "block " << b;
  }
}

// The next chunk is fetched while the current one is written: chunk 0's fill waits until chunk
// 1's download has begun (which would never happen if the sweep fetched only after writing); the
// sweep has at most two downloads of its own at a time.
TEST(Hydration, SweepFetchesTheNextChunkWhileWritingThisOne) {
  Source source(3 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}});
  source.on_get = [](uint64_t) { std::this_thread::sleep_for(20ms); };  // downloads that take a while
  Fixture f(source, 3 * kChunk);
  std::atomic<bool> overlapped{false};
  f.store->before_write = [&](uint64_t start) {
    if (start != 0) return;
    std::unique_lock lock(source.mu);
    overlapped = source.cv.wait_for(lock, 10s, [&] { return source.gets[1] > 0; });
  };
  ASSERT_TRUE(f.sweep());
  EXPECT_TRUE(overlapped.load());
  EXPECT_LE(source.most_running, 2);
  EXPECT_EQ(f.read_all(), source.bytes);
  for (uint64_t idx = 0; idx < 3; ++idx) EXPECT_EQ(source.get_count(idx), 1) << "chunk " << idx;
}

// The next download begins at its throttle slot, not once the current one has ended: chunk 0's
// download does not end before chunk 1's has begun (it would wait in vain if the sweep began a
// download only after the one before had ended, and the sweep would then run at the pace of its
// downloads whenever one takes longer than the throttle allows it). Never more than two of the
// sweep's downloads run at once, each chunk is downloaded once, and the image arrives whole.
TEST(Hydration, TheNextDownloadBeginsWhileTheCurrentOneStillRuns) {
  constexpr uint64_t kChunks = 6;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t idx = 0; idx < kChunks; ++idx) chunks.emplace_back(idx, noise(kChunk, static_cast<uint32_t>(idx + 1)));
  Source source(kChunks * kChunk, chunks);
  std::atomic<bool> overlapped{false};
  source.on_get = [&](uint64_t idx) {
    if (idx != 0) {
      std::this_thread::sleep_for(20ms);  // downloads that take a while
      return;
    }
    std::unique_lock lock(source.mu);
    overlapped = source.cv.wait_for(lock, 10s, [&] { return source.gets[1] > 0; });
  };
  Fixture f(source, kChunks * kChunk);
  ASSERT_TRUE(f.sweep());
  EXPECT_TRUE(overlapped.load()) << "chunk 1's download waited for chunk 0's to end";
  EXPECT_EQ(source.most_running, 2);
  EXPECT_EQ(f.read_all(), source.bytes);
  for (uint64_t idx = 0; idx < kChunks; ++idx) EXPECT_EQ(source.get_count(idx), 1) << "chunk " << idx;
}

// A scan held up by the volume (as behind a barrier's flush on the replicas) does not push the
// throttle slots back: the slow chunk's slot was reserved before its scan and has passed by the
// time the scan ends, so the chunk after it begins at once. Reserving only after the scan, the
// sweep would lose a whole slot there, as it did at every barrier. A chunk with nothing to write
// gives its reservation back and costs the sweep no slot.
TEST(Hydration, ASlowScanDoesNotPushTheThrottleSlotsBack) {
  constexpr uint64_t kChunks = 5;
  constexpr auto kSlot = 300ms;  // one chunk's time at the throttle's rate
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> chunks;
  for (uint64_t idx = 0; idx < kChunks; ++idx) chunks.emplace_back(idx, noise(kChunk, static_cast<uint32_t>(idx + 1)));
  Source source(kChunks * kChunk, chunks);
  std::map<uint64_t, Clock::time_point> began;
  source.on_get = [&](uint64_t idx) {
    std::lock_guard lock(source.mu);
    began[idx] = Clock::now();
  };
  auto store = std::make_shared<MemChunkStore>();
  auto volume = Volume::open(kovra::Uuid::v4(), kChunks * kChunk, store).value();
  // Chunk 1 is written whole by the guest: nothing to download there.
  ASSERT_TRUE(volume->write(kChunk / 4096, split_blocks(source.bytes.data() + kChunk, kChunk)).has_value());
  const uint64_t rate = kChunk * 1000 / static_cast<uint64_t>(kSlot.count());
  auto hydration = Hydration::with_fetcher(volume->id(), source.fetcher(), source.manifest, rate);
  volume->set_source_fill(hydration);
  std::atomic<bool> slowed{false};
  store->before_read = [&](uint64_t start) {
    if (start == 3 * kChunk / 4096 && !slowed.exchange(true)) std::this_thread::sleep_for(2 * kSlot + kSlot / 3);
  };
  bool completed = false;
  run_sweep(hydration, volume, {std::make_shared<std::atomic<bool>>(false), {}}, [&] { completed = true; }, 1ms);
  ASSERT_TRUE(completed);
  ASSERT_TRUE(slowed.load());
  EXPECT_EQ(source.get_count(1), 0);
  std::lock_guard lock(source.mu);
  ASSERT_EQ(began.size(), kChunks - 1);
  // Chunk 0 went on the burst and chunk 2 at the next slot: chunk 1 took none.
  EXPECT_LT(began[2] - began[0], kSlot + kSlot / 2) << "the chunk with nothing to write kept its slot";
  EXPECT_LT(began[4] - began[3], kSlot / 2) << "the chunk after the slow scan waited for a slot of its own";
}

TEST(Hydration, FailedChunkStallsTheSweepUntilItRecovers) {
  Source source(4 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}, {3, noise(kChunk, 4)}});
  Fixture f(source, 4 * kChunk);
  source.fail.insert(1);
  std::atomic<bool> completed{false};
  std::thread sweep([&] { run_sweep(f.hydration, f.volume, f.stop(), [&] { completed = true; }, 5ms); });
  // Passes fail at chunk 1 again and again: chunk 0 has landed, the error is shown, chunks after
  // it are not swept but still read through.
  EXPECT_TRUE(kovra::testing::eventually([&] { return source.get_count(1) >= 3; }, 30s, 1ms)) << "the sweep stopped";
  auto s = f.hydration->status();
  EXPECT_TRUE(s.hydrating);
  EXPECT_EQ(s.hydrated_chunks, 1u);
  EXPECT_NE(s.error.find("chunk digest mismatch"), std::string::npos) << s.error;
  EXPECT_EQ(source.get_count(0), 1);  // landed chunks are not downloaded again
  EXPECT_EQ(source.get_count(3), 0);
  auto later = f.volume->read(3 * kChunk / 4096, 1).value();
  EXPECT_EQ(later.front().data, std::vector<uint8_t>(source.bytes.begin() + 3 * kChunk, source.bytes.begin() + 3 * kChunk + 4096));
  {
    std::lock_guard lock(source.mu);
    source.fail.clear();
  }
  sweep.join();
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(f.hydration->status().error, "");
  EXPECT_EQ(f.read_all(), source.bytes);
  EXPECT_EQ(source.get_count(3), 1);  // its demand item carried the read-through's content
}

// A guest read's demand item that the look-ahead took while the chunk before it was still
// downloading goes back to the queue when that download fails the pass: the next pass fills the
// chunk from the content the read brought rather than downloading it again.
TEST(Hydration, ADemandItemTakenAheadOfAFailedChunkIsKeptForTheNextPass) {
  Source source(4 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}, {3, noise(kChunk, 4)}});
  Fixture f(source, 4 * kChunk);
  // A guest write in chunk 2 gives the volume its store chunk, so the sweep's scans read the store.
  ASSERT_TRUE(f.volume->write(2 * kChunk / 4096, split_blocks(source.bytes.data() + 2 * kChunk, 4096)).has_value());
  source.fail_times[0] = 1;
  source.held.insert(0);
  // The look-ahead's scan of chunk 1 waits until the guest's read of chunk 3 has been queued; the
  // scans of chunk 3 are counted.
  std::mutex mu;
  std::condition_variable cv;
  bool scanning_1 = false, read_queued = false;
  int reads_of_3 = 0;
  f.store->before_read = [&](uint64_t start) {
    std::unique_lock lock(mu);
    if (start == 3 * kChunk / 4096) ++reads_of_3;
    if (start != kChunk / 4096 || scanning_1) return;
    scanning_1 = true;
    cv.notify_all();
    cv.wait(lock, [&] { return read_queued; });
  };
  std::atomic<bool> completed{false};
  std::thread sweep([&] { run_sweep(f.hydration, f.volume, f.stop(), [&] { completed = true; }, 1ms); });
  struct Release {  // lets the sweep go on and waits for it, also when an assertion ends the test
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    {
      std::lock_guard lock(mu);
      read_queued = true;
    }
    cv.notify_all();
    {
      std::lock_guard lock(source.mu);
      source.held.clear();
    }
    source.cv.notify_all();
    if (sweep.joinable()) sweep.join();
  }};
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return scanning_1; })) << "the look-ahead never scanned chunk 1";
  }
  // Chunk 0 is downloading (held) and the look-ahead scans chunk 1: the guest reads chunk 3.
  auto read = f.volume->read(3 * kChunk / 4096, 1).value();
  EXPECT_EQ(read.front().data, std::vector<uint8_t>(source.bytes.begin() + 3 * kChunk, source.bytes.begin() + 3 * kChunk + 4096));
  int reads_before;
  {
    std::lock_guard lock(mu);
    reads_before = reads_of_3;
    read_queued = true;
  }
  cv.notify_all();
  // The look-ahead takes the demand item next (its scan of chunk 3); then chunk 0's download fails.
  ASSERT_TRUE(kovra::testing::eventually(
      [&] {
        std::lock_guard lock(mu);
        return reads_of_3 > reads_before;
      },
      30s, 1ms))
      << "the look-ahead never took the demand item";
  release.fn();
  EXPECT_TRUE(completed.load());
  EXPECT_EQ(f.read_all(), source.bytes);
  EXPECT_EQ(source.get_count(0), 2);
  EXPECT_EQ(source.get_count(3), 1) << "chunk 3 was downloaded again: the read's content was dropped with the failed pass";
}

TEST(Hydration, StopEndsTheSweepQuietly) {
  Source source(2 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}});
  Fixture f(source, 2 * kChunk);
  source.fail.insert(0);
  std::atomic<bool> completed{false};
  std::thread sweep([&] { run_sweep(f.hydration, f.volume, f.stop(), [&] { completed = true; }, 1h); });
  EXPECT_TRUE(kovra::testing::eventually([&] { return source.get_count(0) >= 1; }, 30s, 1ms)) << "the sweep never began";
  f.exited->store(true);  // during the pause
  sweep.join();
  EXPECT_FALSE(completed.load());
  EXPECT_EQ(source.get_count(0), 1);

  // A volume that is gone ends it too.
  Fixture g(source, 2 * kChunk);
  std::weak_ptr<Volume> gone;
  {
    auto v = Volume::open(kovra::Uuid::v4(), 2 * kChunk, g.store).value();
    gone = v;
  }
  run_sweep(g.hydration, gone, g.stop(), [&] { completed = true; }, 1ms);
  EXPECT_FALSE(completed.load());
}

TEST(Hydration, FillsDroppedByAStoreSwapAreFilledAgainNotMarked) {
  // The store loses chunk 1's fill (as a replica set without write quorum loses unflushed
  // writes) and the repair loop swaps stores before the sweep's barrier: chunk 1 must not count
  // as landed, or hydration would complete with its blocks unfilled and the guest would read
  // zeros where the image has data.
  Source source(3 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}, {2, noise(kChunk, 3)}});
  Fixture f(source, 3 * kChunk);
  std::atomic<int> swaps_done{0};
  std::mutex mu;
  std::condition_variable cv;
  bool chunk1_written = false;
  // Chunk 1's fill is lost ...
  f.store->before_write = [&](uint64_t start) {
    if (start != kChunk / 4096 || swaps_done > 0) return;
    f.store->drop_unwritten = true;
    std::lock_guard lock(mu);
    chunk1_written = true;
    cv.notify_all();
  };
  // ... and the swap comes after it (it waits for the fill's hold of the volume's gate), while
  // chunk 2 is fetched, before any barrier.
  source.on_get = [&](uint64_t idx) {
    if (idx != 2 || swaps_done > 0) return;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return chunk1_written; }));
    }
    auto swapped = f.volume->quiesced_repair_swap(f.store, false, [] { return kovra::stor::Result<void>{}; });
    EXPECT_TRUE(swapped.has_value());
    f.store->drop_unwritten = false;
    ++swaps_done;
  };
  ASSERT_TRUE(f.sweep());
  EXPECT_EQ(f.volume->swap_count(), 1u);
  EXPECT_EQ(f.unwritten_blocks(), 0u);
  EXPECT_EQ(f.read_all(), source.bytes);
  EXPECT_EQ(source.get_count(1), 2);  // filled again after the swap
  EXPECT_EQ(source.get_count(0), 1);  // its fill survived: scanned again, landed without a download
  EXPECT_EQ(source.get_count(2), 1);  // filled after the swap
}

TEST(Hydration, FailedBarrierMarksNothingAndTheNextPassLandsWithoutDownloads) {
  Source source(2 * kChunk, {{0, noise(kChunk, 1)}, {1, noise(kChunk, 2)}});
  Fixture f(source, 2 * kChunk);
  auto chunk0 = kovra::ChunkId::of(f.volume->id(), 0);
  f.store->fail_flush.insert(chunk0);
  auto pass = sweep_pass(*f.hydration, f.volume, f.stop());
  EXPECT_EQ(pass.outcome, PassOutcome::Failed);
  EXPECT_EQ(pass.error, "hydration barrier: io error: injected flush failure");
  EXPECT_EQ(f.hydration->status().hydrated_chunks, 0u);
  f.store->fail_flush.clear();
  pass = sweep_pass(*f.hydration, f.volume, f.stop());
  EXPECT_EQ(pass.outcome, PassOutcome::Succeeded);
  EXPECT_TRUE(f.hydration->done());
  EXPECT_EQ(source.total_gets(), 2);  // the second pass found every block written
}

}  // namespace
}  // namespace kovra::stor_agent
