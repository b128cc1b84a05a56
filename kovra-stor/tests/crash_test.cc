// Crash safety through the in-memory back end: a power cut at every operation of a scenario
// (dropping unsynced data, keeping random parts of it), and an injected EIO, ENOSPC or short
// read at every operation. After reopening, every extent must equal the model at its
// previous or its new commit, and an engine that hit a fatal error answers "poisoned".
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <random>

#include "kovra/stor/crc.h"
#include "kovra/stor/engine.h"
#include "kovra/stor/testing/forwarding_backend.h"
#include "kovra/stor/testing/sim_backend.h"
#include "scenario.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

using testing::Fault;
using testing::ForwardingBackend;
using testing::SimBackend;
using testing::SimFs;
using testing::Scenario;
using testing::RunResult;
using testing::Op;
using testing::make_scenario;
using testing::run;
using testing::check;

// The in-memory back end whose batches stay on their way until finished: submit_batch only
// takes the ops, and they run when the batch is finished (or dropped). Whatever an engine
// writes between handing a batch over and finishing it reaches the disk before that batch's
// ops, as it may on a real disk.
class LateBatches final : public ForwardingBackend {
 public:
  explicit LateBatches(std::shared_ptr<SimFs> fs) : ForwardingBackend(std::make_unique<SimBackend>(std::move(fs))) {}

  std::unique_ptr<DiskBatch> submit_batch(std::span<DiskOp> ops) override {
    return std::make_unique<Late>(inner(), ops);
  }

 private:
  class Late final : public DiskBatch {
   public:
    Late(Backend& backend, std::span<DiskOp> ops) : backend_(backend), ops_(ops) {}
    ~Late() override { finish(); }
    bool done() override { return ran_; }
    void finish() override {
      if (ran_) return;
      ran_ = true;
      backend_.run_batch(ops_);
    }

   private:
    Backend& backend_;
    std::span<DiskOp> ops_;
    bool ran_ = false;
  };
};

// The in-memory back end, with batches that stay on their way until finished when `late`.
std::unique_ptr<Backend> sim_backend(std::shared_ptr<SimFs> fs, bool late) {
  if (late) return std::make_unique<LateBatches>(std::move(fs));
  return std::make_unique<SimBackend>(std::move(fs));
}

// Chunk 0 created and opened on `engine`.
Result<ChunkHandle> open_new_chunk(Engine& engine) {
  const ChunkId c = testing::chunk_id(0);
  if (auto made = engine.create(c, testing::kSize); !made) return std::unexpected(made.error());
  return engine.open(c);
}

// From here on `fs` logs its writes, syncs and punches.
void start_log(SimFs& fs) {
  std::lock_guard lock(fs.mu);
  fs.logging = true;
}

// What `fs` logged so far, and the same as one line for failure messages.
std::vector<std::string> logged(SimFs& fs) {
  std::lock_guard lock(fs.mu);
  return fs.log;
}
std::string joined(const std::vector<std::string>& log) {
  std::string all;
  for (const auto& e : log) all += e + "; ";
  return all;
}

uint64_t count_ops(const Scenario& s) {
  auto fs = std::make_shared<SimFs>();
  Engine engine(std::make_unique<SimBackend>(fs));
  auto rr = run(engine, s);
  EXPECT_FALSE(rr.failed);
  return fs->ops();
}

TEST(Crash, PowerCutAtEveryOperation) {
  for (uint64_t scenario_seed : {1, 2}) {
    const Scenario s = make_scenario(scenario_seed, 40);
    const uint64_t total = count_ops(s);
    ASSERT_GT(total, 50u);
    for (uint64_t n = 1; n <= total + 1; ++n) {
      for (uint64_t cut_seed = 0; cut_seed < 2; ++cut_seed) {
        auto fs = std::make_shared<SimFs>();
        RunResult rr;
        {
          Engine engine(std::make_unique<SimBackend>(fs));
          fs->arm(n, Fault::PowerCut);
          rr = run(engine, s);
        }
        fs->power_cut(n * 31 + cut_seed);
        Engine after(std::make_unique<SimBackend>(fs));
        check(after, s, rr, "scenario " + std::to_string(scenario_seed) + " cut at op " + std::to_string(n));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Flushes that commit three extents together (data syncs, index pages, index syncs all in one
// batch): a power cut at every step leaves each extent at its previous or its new commit, also
// when the back end runs a batch only once it is finished (the data syncs are handed over before
// the regions are encoded). The reopened engine then goes on (its commits write only the index
// pages that differ from what the region holds, which it learnt from the disk) and a later cut
// keeps those commits.
TEST(Crash, PowerCutAtEveryStepOfCommitsOfSeveralExtents) {
  const Scenario s = testing::make_wide_scenario(5, 8);
  const uint64_t total = count_ops(s);
  for (const bool late : {false, true}) {
    for (uint64_t n = 1; n <= total + 1; ++n) {
      auto fs = std::make_shared<SimFs>();
      RunResult rr;
      {
        Engine engine(sim_backend(fs, late));
        fs->arm(n, Fault::PowerCut);
        rr = run(engine, s);
      }
      fs->power_cut(n * 17);
      const std::string where = std::string(late ? "late batches, " : "") + "wide cut at op " + std::to_string(n);
      testing::Model model;
      {
        Engine after(std::make_unique<SimBackend>(fs));
        check(after, s, rr, where, testing::chunk_id(0), &model);
        if (::testing::Test::HasFatalFailure()) return;
        if (!rr.created) continue;  // cut before the chunk was made: nothing to go on with
        auto h = after.open(testing::chunk_id(0));
        ASSERT_TRUE(h) << where;
        // Two more commits over half of the blocks each, then a cut that loses nothing synced.
        uint64_t seed = 4000;
        for (int round = 0; round < 2; ++round) {
          for (size_t i = round; i < s.blocks.size(); i += 2) {
            ASSERT_TRUE(after.write(*h, s.blocks[i], testing::blocks(seed, 1))) << where;
            model[s.blocks[i]] = seed++;
          }
          ASSERT_TRUE(after.flush(*h, 1000 + round, 1000)) << where;
        }
      }
      fs->power_cut(n);
      Engine again(std::make_unique<SimBackend>(fs));
      auto h = again.open(testing::chunk_id(0));
      ASSERT_TRUE(h) << where;
      for (uint64_t b : s.blocks) {
        auto r = again.read(*h, b, 1);
        ASSERT_TRUE(r) << where << " block " << b << ": " << r.error();
        const uint64_t got = (*r)[0].written() ? testing::seed_of((*r)[0].data) : 0;
        const uint64_t want = model.contains(b) ? model[b] : 0;
        ASSERT_EQ(got, want) << where << " block " << b;
      }
    }
  }
}

// The steps of a flush that commits three extents together, in the order the crash tables
// above cut between: every extent's data sync, then every index page write, then one sync of
// each index file, and only then the punch of a discarded block's slot; also when the back end
// runs a batch only once it is finished.
TEST(Crash, CommitStepsOfSeveralExtentsComeInOrder) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late batches" : "batches run at once");
    auto fs = std::make_shared<SimFs>();
    Engine engine(sim_backend(fs, late));
    auto h = open_new_chunk(engine);
    ASSERT_TRUE(h);
    const uint64_t firsts[] = {1, kExtentBlocks + 5, 2 * kExtentBlocks + 1};
    for (uint64_t b : firsts) ASSERT_TRUE(engine.write(*h, b, testing::blocks(b, 2)));
    ASSERT_TRUE(engine.flush(*h, 1, 1));  // makes the index files
    for (uint64_t b : firsts) ASSERT_TRUE(engine.write(*h, b, testing::blocks(b + 7, 1)));
    ASSERT_TRUE(engine.discard(*h, 2, 1));
    start_log(*fs);
    ASSERT_TRUE(engine.flush(*h, 2, 1));
    const std::vector<std::string> log = logged(*fs);
    auto kind = [](const std::string& entry) {
      if (entry.starts_with("sync ") && entry.ends_with(".idx")) return 2;  // index sync
      if (entry.starts_with("sync ")) return 0;                              // data sync
      if (entry.starts_with("write ") && entry.find(".idx ") != std::string::npos) return 1;
      if (entry.starts_with("punch ")) return 3;
      return 4;  // nothing else belongs to a commit
    };
    const std::string all = joined(log);
    std::map<int, int> count;
    int last = 0;
    for (const auto& e : log) {
      const int k = kind(e);
      ASSERT_NE(k, 4) << all;
      ASSERT_GE(k, last) << "out of order at " << e << ": " << all;
      last = k;
      ++count[k];
    }
    EXPECT_EQ(count[0], 3) << all;
    EXPECT_GE(count[1], 3) << all;  // at least each region's header page
    EXPECT_EQ(count[2], 3) << all;  // one sync per index file, whatever its pages
    EXPECT_EQ(count[3], 1) << all;  // block 2's committed slot
    // Each index file is synced after its own pages.
    for (uint32_t e = 0; e < 3; ++e) {
      const std::string idx = index_file_name(e);
      const auto sync = std::find(log.begin(), log.end(), "sync " + idx);
      ASSERT_NE(sync, log.end()) << all;
      for (auto it = sync; it != log.end(); ++it) EXPECT_FALSE(it->starts_with("write " + idx + " ")) << all;
    }
  }
}

// A flush that commits one extent: its data sync, then its index pages, then the index sync,
// and nothing after a step that fails (the pages are never written over data that may not be
// durable, and an index whose pages failed is not synced), also when the back end runs a batch
// only once it is finished.
TEST(Crash, CommitStepsOfOneExtentComeInOrderAndStopAtAFailure) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late batches" : "batches run at once");
    const std::vector<int> full{0, 1, 2};
    std::set<size_t> stopped_after;  // steps done before a failing one
    for (uint64_t n = 1;; ++n) {  // the n-th operation of the flush fails, until none is left
      ASSERT_LT(n, 50u);
      const std::string where = "failure at op " + std::to_string(n);
      auto fs = std::make_shared<SimFs>();
      Engine engine(sim_backend(fs, late));
      auto h = open_new_chunk(engine);
      ASSERT_TRUE(h);
      ASSERT_TRUE(engine.write(*h, 1, testing::blocks(1, 2)));
      ASSERT_TRUE(engine.flush(*h, 1, 1));  // makes the files
      ASSERT_TRUE(engine.write(*h, 1, testing::blocks(5, 2)));
      start_log(*fs);
      fs->arm(n, Fault::Error, EIO);
      const bool flushed = engine.flush(*h, 2, 1).has_value();
      const bool fired = fs->fired();
      const std::vector<std::string> log = logged(*fs);
      const std::string all = joined(log);
      const std::string data = data_file_name(0), idx = index_file_name(0);
      std::vector<int> kinds;
      for (const auto& e : log) {
        int k = 4;
        if (e == "sync " + data) k = 0;
        else if (e.starts_with("write " + idx + " ")) k = 1;
        else if (e == "sync " + idx) k = 2;
        else if (e.starts_with("punch ")) k = 3;
        ASSERT_NE(k, 4) << where << ": " << all;
        ASSERT_TRUE(kinds.empty() || k >= kinds.back()) << where << ": out of order at " << e << ": " << all;
        kinds.push_back(k);
      }
      EXPECT_LE(std::count(kinds.begin(), kinds.end(), 0), 1) << all;
      EXPECT_LE(std::count(kinds.begin(), kinds.end(), 2), 1) << all;
      std::vector<int> steps;
      for (int k : kinds)
        if (k < 3 && (steps.empty() || steps.back() != k)) steps.push_back(k);
      // The steps done are the first ones, in order; a flush that answered did all three.
      ASSERT_TRUE(std::equal(steps.begin(), steps.end(), full.begin())) << where << ": " << all;
      if (flushed) {
        EXPECT_EQ(steps, full) << where << ": " << all;
      }
      if (!fired) break;
      if (!flushed) stopped_after.insert(steps.size());
    }
    // A failure at the data sync, at a page write and at the index sync each stopped the chain.
    EXPECT_EQ(stopped_after, (std::set<size_t>{0, 1, 2}));
  }
}

// A commit whose changes are all discards has no block data to make durable: its steps are
// the index pages, the index sync and the punches, in that order, with no data sync; a power
// cut at each of them leaves the extent at its previous or its new commit, and at the new one
// once the flush has answered.
TEST(Crash, ADiscardOnlyCommitSyncsNoDataAndKeepsOneCommitAtEveryCut) {
  auto prepare = [](Engine& engine) {
    auto h = open_new_chunk(engine);
    EXPECT_TRUE(h);
    EXPECT_TRUE(engine.write(*h, 1, testing::blocks(1, 3)));  // blocks 1, 2, 3
    EXPECT_TRUE(engine.flush(*h, 1, 1));
    EXPECT_TRUE(engine.write(*h, 1, testing::blocks(10, 1)));
    EXPECT_TRUE(engine.flush(*h, 2, 1));
    EXPECT_TRUE(engine.discard(*h, 2, 2));
    return h.value_or(ChunkHandle{});
  };
  {
    auto fs = std::make_shared<SimFs>();
    Engine engine(std::make_unique<SimBackend>(fs));
    const ChunkHandle h = prepare(engine);
    ASSERT_FALSE(::testing::Test::HasFailure());
    start_log(*fs);
    ASSERT_TRUE(engine.flush(h, 3, 1));
    const std::vector<std::string> log = logged(*fs);
    const std::string all = joined(log);
    const std::string idx = index_file_name(0);
    int last = 0;
    size_t syncs = 0, punches = 0;
    for (const auto& e : log) {
      int k = 3;
      if (e.starts_with("write " + idx + " ")) k = 0;
      else if (e == "sync " + idx) k = 1;
      else if (e.starts_with("punch ")) k = 2;
      ASSERT_NE(k, 3) << "not a step of this commit: " << e << ": " << all;
      ASSERT_GE(k, last) << "out of order at " << e << ": " << all;
      last = k;
      syncs += k == 1;
      punches += k == 2;
    }
    EXPECT_EQ(syncs, 1u) << all;
    EXPECT_GE(punches, 1u) << all;
  }
  for (uint64_t n = 1;; ++n) {
    const std::string where = "cut at op " + std::to_string(n) + " of the commit";
    auto fs = std::make_shared<SimFs>();
    bool answered = false;
    {
      Engine engine(std::make_unique<SimBackend>(fs));
      const ChunkHandle h = prepare(engine);
      ASSERT_FALSE(::testing::Test::HasFailure());
      fs->arm(n, Fault::PowerCut);
      answered = engine.flush(h, 3, 1).has_value();
    }
    const bool cut_inside = fs->fired();
    fs->power_cut(n * 7);
    Engine after(std::make_unique<SimBackend>(fs));
    auto h = after.open(testing::chunk_id(0));
    ASSERT_TRUE(h) << where;
    auto r = after.read(*h, 1, 3);
    ASSERT_TRUE(r) << where << ": " << r.error();
    std::vector<uint64_t> got;
    for (const auto& b : *r) got.push_back(b.written() ? testing::seed_of(b.data) : 0);
    const std::vector<uint64_t> before{10, 2, 3}, discarded{10, 0, 0};
    EXPECT_TRUE(got == before || got == discarded) << where;
    if (answered) {
      EXPECT_EQ(got, discarded) << where;
    }
    if (!cut_inside) break;
    ASSERT_LT(n, 100u);
  }
}

TEST(Crash, InjectedFaultAtEveryOperation) {
  const Scenario s = make_scenario(3, 40);
  const uint64_t total = count_ops(s);
  struct Mode {
    Fault fault;
    int err;
    const char* name;
  } modes[] = {{Fault::Error, EIO, "EIO"}, {Fault::Error, ENOSPC, "ENOSPC"}, {Fault::ShortRead, 0, "short read"}};
  for (const Mode& m : modes) {
    for (uint64_t n = 1; n <= total; ++n) {
      const std::string where = std::string(m.name) + " at op " + std::to_string(n);
      auto fs = std::make_shared<SimFs>();
      RunResult rr;
      {
        Engine engine(std::make_unique<SimBackend>(fs));
        fs->arm(n, m.fault, m.err);
        rr = run(engine, s);
        if (m.fault == Fault::ShortRead) {
          ASSERT_FALSE(rr.failed) << where << ": " << *rr.error;  // short reads are completed
          ASSERT_EQ(rr.acked, s.versions.size() - 1);
        } else if (rr.failed && rr.created && rr.error->kind() == StorErrorKind::Io) {
          // A fatal error in a write or flush poisons the engine.
          if (rr.failed_kind == Op::Write || rr.failed_kind == Op::Flush) {
            auto h = engine.open(testing::chunk_id(0));
            ASSERT_TRUE(h);
            auto again = engine.read(*h, 0, 1);
            ASSERT_FALSE(again) << where;
            EXPECT_EQ(again.error().kind(), StorErrorKind::Poisoned) << where;
            EXPECT_EQ(again.error().text(), rr.error->message()) << where;
          }
        }
      }
      fs->disarm();
      Engine after(std::make_unique<SimBackend>(fs));
      check(after, s, rr, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A flush of every extent (a stamp) over a chunk with a committed extent, one never committed and
// one committed before and written since: a power cut at every step leaves each extent at its
// previous commit or at the stamp's numbers, its blocks as they were (the written one's new block
// only at the new commit), also when the back end runs a batch only once it is finished.
TEST(Crash, PowerCutAtEveryStepOfAFlushOfEveryExtent) {
  auto prepare = [](Engine& engine) {
    auto h = open_new_chunk(engine);
    EXPECT_TRUE(h);
    EXPECT_TRUE(engine.write(*h, 1, testing::blocks(1, 2)));
    EXPECT_TRUE(engine.write(*h, 2 * kExtentBlocks + 1, testing::blocks(3, 1)));
    EXPECT_TRUE(engine.flush(*h, 1, 1));
    EXPECT_TRUE(engine.write(*h, 2 * kExtentBlocks + 2, testing::blocks(4, 1)));
    return *h;
  };
  uint64_t total = 0;
  {
    auto fs = std::make_shared<SimFs>();
    Engine engine(std::make_unique<SimBackend>(fs));
    auto h = prepare(engine);
    const uint64_t at = fs->ops();
    ASSERT_TRUE(engine.flush(h, 5, 1, 3));
    total = fs->ops() - at;
  }
  ASSERT_GT(total, 5u);
  for (const bool late : {false, true}) {
    for (uint64_t n = 1; n <= total + 1; ++n) {
      const std::string where = std::string(late ? "late batches, " : "") + "cut at op " + std::to_string(n);
      auto fs = std::make_shared<SimFs>();
      bool answered = false;
      {
        Engine engine(sim_backend(fs, late));
        auto h = prepare(engine);
        fs->arm(n, Fault::PowerCut);
        answered = engine.flush(h, 5, 1, 3).has_value();
      }
      fs->power_cut(n * 13);
      Engine after(std::make_unique<SimBackend>(fs));
      auto h = after.open(testing::chunk_id(0));
      ASSERT_TRUE(h) << where;
      auto v = after.extent_versions(*h);
      ASSERT_TRUE(v) << where << ": " << v.error();
      const std::pair<uint64_t, uint64_t> stamp{1, 5};
      const std::pair<uint64_t, uint64_t> previous[] = {{1, 1}, {0, 0}, {1, 1}};
      for (uint32_t e = 0; e < 3; ++e) {
        const std::pair got{(*v)[e].gen_number, (*v)[e].flush_number};
        EXPECT_TRUE(got == previous[e] || got == stamp) << where << ": extent " << e;
        if (answered) {
          EXPECT_EQ(got, stamp) << where << ": extent " << e;
        }
        EXPECT_FALSE((*v)[e].dirty) << where << ": extent " << e;
      }
      auto seed_at = [&](uint64_t b) {
        auto r = after.read(*h, b, 1);
        EXPECT_TRUE(r) << where << " block " << b;
        return r && (*r)[0].written() ? testing::seed_of((*r)[0].data) : 0;
      };
      EXPECT_EQ(seed_at(1), 1u) << where;
      EXPECT_EQ(seed_at(2), 2u) << where;
      EXPECT_EQ(seed_at(kExtentBlocks + 1), 0u) << where;
      EXPECT_EQ(seed_at(2 * kExtentBlocks + 1), 3u) << where;
      const bool extent2_new = std::pair{(*v)[2].gen_number, (*v)[2].flush_number} == stamp;
      EXPECT_EQ(seed_at(2 * kExtentBlocks + 2), extent2_new ? 4u : 0u) << where;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A flush that removes the files of extents whose index holds no written block (a stamp's band
// stands for some; the others were committed empty by an engine that committed every extent at a
// stamp): a power cut at every step leaves every extent's version, commit sequence and blocks as
// they were before it, apart from the flush's own extent.
TEST(Crash, PowerCutAtEveryStepOfAFlushThatRemovesEmptyIndexes) {
  auto prepare = [](Engine& engine, SimFs& fs) {
    auto h = open_new_chunk(engine);
    EXPECT_TRUE(h);
    EXPECT_TRUE(engine.write(*h, 1, testing::blocks(1, 2)));
    EXPECT_TRUE(engine.flush(*h, 1, 1));
    testing::write_empty_index(engine.backend(), h->chunk.to_string(), 1, 1, 3, 1, 0, true);
    testing::write_empty_index(engine.backend(), h->chunk.to_string(), 1, 1, 4, 2, 1, false);
    fs.power_cut(0);  // all of it durable
    return *h;
  };
  struct Seen {
    std::vector<ExtentVersion> versions;
    std::vector<uint64_t> seqs;
  };
  auto look = [](Engine& engine, const ChunkHandle& h) {
    Seen s;
    auto v = engine.extent_versions(h);
    auto q = engine.extent_commit_seqs(h);
    EXPECT_TRUE(v && q);
    if (v && q) s = {*v, *q};
    return s;
  };
  Seen before;
  uint64_t total = 0;
  {
    auto fs = std::make_shared<SimFs>();
    {
      Engine engine(std::make_unique<SimBackend>(fs));
      prepare(engine, *fs);
    }
    Engine engine(std::make_unique<SimBackend>(fs));
    auto h = *engine.open(testing::chunk_id(0));
    before = look(engine, h);
    ASSERT_EQ(before.versions[1].flush_number, 4u);
    const uint64_t at = fs->ops();
    ASSERT_TRUE(engine.write(h, 3, testing::blocks(5, 1)));
    ASSERT_TRUE(engine.flush(h, 6, 1));
    total = fs->ops() - at;
    EXPECT_FALSE(engine.backend().exists(Engine::idx_rel(h.chunk.to_string(), 1)));
  }
  for (uint64_t n = 1; n <= total + 1; ++n) {
    const std::string where = "cut at op " + std::to_string(n);
    auto fs = std::make_shared<SimFs>();
    bool answered = false;
    {
      Engine engine(std::make_unique<SimBackend>(fs));
      prepare(engine, *fs);
    }
    {
      Engine engine(std::make_unique<SimBackend>(fs));
      auto h = *engine.open(testing::chunk_id(0));
      ASSERT_TRUE(engine.extent_versions(h));
      fs->arm(n, Fault::PowerCut);
      answered = engine.write(h, 3, testing::blocks(5, 1)) && engine.flush(h, 6, 1);
    }
    fs->power_cut(n * 11);
    Engine after(std::make_unique<SimBackend>(fs));
    auto h = after.open(testing::chunk_id(0));
    ASSERT_TRUE(h) << where << ": " << h.error();
    const Seen seen = look(after, *h);
    ASSERT_EQ(seen.versions.size(), before.versions.size()) << where;
    for (uint32_t e = 1; e < seen.versions.size(); ++e) {
      EXPECT_EQ(seen.versions[e], before.versions[e]) << where << ": extent " << e;
      EXPECT_EQ(seen.seqs[e], before.seqs[e]) << where << ": extent " << e;
    }
    const bool new_commit = seen.versions[0].flush_number == 6;
    EXPECT_TRUE(new_commit || seen.versions[0] == before.versions[0]) << where;
    if (answered) {
      EXPECT_TRUE(new_commit) << where;
    }
    auto r = after.read(*h, 1, 3);
    ASSERT_TRUE(r) << where << ": " << r.error();
    EXPECT_EQ(testing::seed_of((*r)[0].data), 1u) << where;
    EXPECT_EQ(testing::seed_of((*r)[1].data), 2u) << where;
    EXPECT_EQ((*r)[2].written() ? testing::seed_of((*r)[2].data) : 0, new_commit ? 5u : 0u) << where;
    auto empty = after.read(*h, kExtentBlocks + 5, 1);
    ASSERT_TRUE(empty) << where << ": " << empty.error();
    EXPECT_FALSE((*empty)[0].written()) << where;
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Crash, PowerCutsAfterCompleteRunsKeepTheLastCommit) {
  const Scenario s = make_scenario(4, 60);
  auto fs = std::make_shared<SimFs>();
  RunResult rr;
  {
    Engine engine(std::make_unique<SimBackend>(fs));
    rr = run(engine, s);
    ASSERT_FALSE(rr.failed);
  }
  for (uint64_t cut = 0; cut < 5; ++cut) {
    fs->power_cut(cut);
    Engine after(std::make_unique<SimBackend>(fs));
    RunResult last = rr;
    last.acked = s.versions.size() - 1;
    check(after, s, last, "cut " + std::to_string(cut));
  }
}

}  // namespace
}  // namespace kovra::stor
