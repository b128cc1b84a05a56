// The io_uring back end on the local file system: alignment checks before the ring, transfer
// splitting, short reads, the registered-file table, and socket completions sharing the ring
// with disk operations.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <map>

#include "kovra/stor/index.h"
#include "kovra/stor/uring.h"
#include "test_util.h"

namespace kovra::stor {
namespace {

TEST(AtomicUnit, FromPhysicalBlockSizeText) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t unit;
  } cases[] = {{"512\n", 4096},  {"4096", 4096}, {"5000", 8192},   {"16384\n", 16384}, {"+4096", 4096},
               {"-4096", 4096},  {"", 4096},     {std::nullopt, 4096}, {"abc", 4096}, {"99999999999999999999999", 4096},
               {" 65536 ", 65536}};
  for (const auto& c : cases) EXPECT_EQ(atomic_unit_from_text(c.text), c.unit) << (c.text ? *c.text : "<missing>");
}

TEST(ReadFully, RetriesShortAndTransientReads) {
  // A file of 3 pages read into 4 pages; the reader answers with a script.
  std::vector<std::vector<int>> scripts = {
      {4096 * 3, 0},           // plain end of file
      {4096, 4096, 4096, 0},   // short reads in the middle are retried
      {-EINTR, -EAGAIN, 4096 * 3, 0},
      {100, 4096 * 3, 0},      // an unaligned short count restarts on the aligned offset
  };
  for (const auto& script : scripts) {
    std::vector<uint8_t> file(4096 * 3, 0x5A);
    std::vector<uint8_t> buf(4096 * 4, 0xFF);
    size_t step = 0;
    auto got = read_fully(buf, 4096, [&](uint64_t at, std::span<uint8_t> dst) -> IoResult<uint64_t> {
      int a = script.at(step++);
      if (a < 0) return io_fail(-a);
      uint64_t n = std::min<uint64_t>({static_cast<uint64_t>(a), dst.size(), file.size() > at ? file.size() - at : 0});
      std::memcpy(dst.data(), file.data() + at, n);
      return n;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4096u * 3);
    EXPECT_EQ(buf[4096 * 3 - 1], 0x5A);
    EXPECT_EQ(buf[4096 * 3], 0);  // zero fill past the end
  }
  std::vector<uint8_t> buf(4096);
  auto err = read_fully(buf, 4096, [&](uint64_t, std::span<uint8_t>) -> IoResult<uint64_t> { return io_fail(EIO); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, EIO);
}

class Uring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto be = UringBackend::open(dir_.path() / "store");
    ASSERT_TRUE(be) << be.error().text;
    be_ = std::move(*be);
  }
  testing::TempDir dir_;
  std::unique_ptr<UringBackend> be_;
};

TEST_F(Uring, OpenReportsAlignmentAndUnit) {
  EXPECT_GE(be_->dio_align(), 512u);
  EXPECT_GE(be_->atomic_unit(), 4096u);
  EXPECT_EQ(be_->atomic_unit() & (be_->atomic_unit() - 1), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "store"));
}

TEST_F(Uring, UnalignedOpsFailBeforeTheRing) {
  auto f = std::move(*be_->open_file("f", true));
  const uint64_t before = be_->ring_ops();
  std::vector<uint8_t> buf(4096);
  auto r = f->read_at(100, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fmt::format("unaligned O_DIRECT op off=100 len=4096 align={}", f->align()));
  std::vector<uint8_t> odd(100);
  auto w = f->write_at(0, odd);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, fmt::format("unaligned O_DIRECT op off=0 len=100 align={}", f->align()));
  std::vector<uint8_t> empty;
  EXPECT_EQ(*f->read_at(0, empty), 0u);
  EXPECT_EQ(be_->ring_ops(), before);
}

TEST_F(Uring, LargeWritesSplitAndShortFilesReadAsZeros) {
  auto f = std::move(*be_->open_file("f", true));
  std::vector<uint8_t> mib(1 << 20);
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  uint64_t before = be_->ring_ops();
  ASSERT_TRUE(f->write_at(0, mib));
  EXPECT_EQ(be_->ring_ops() - before, 2u);  // two 512 KiB ring writes
  std::vector<uint8_t> back(1 << 20);
  ASSERT_EQ(*f->read_at(0, back), mib.size());
  EXPECT_EQ(back, mib);

  auto g = std::move(*be_->open_file("g", true));
  ASSERT_TRUE(g->write_at(0, std::span<const uint8_t>(mib.data(), 4096)));
  std::vector<uint8_t> two(8192, 0xEE);
  EXPECT_EQ(*g->read_at(0, two), 4096u);
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + 4096, mib.begin()));
  EXPECT_TRUE(std::all_of(two.begin() + 4096, two.end(), [](uint8_t b) { return b == 0; }));
}

// A batch of reads gives every op what read_at gives it, whether the op went to the ring (all
// in flight at once, or alone straight on the caller's thread) or, its memory not aligned, through
// read_at itself; a read past the end of the file is cut there and zero-filled.
TEST_F(Uring, ReadBatchesAnswerAsReadAt) {
  auto f = std::move(*be_->open_file("f", true));
  std::vector<uint8_t> file(10 * 4096);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  ASSERT_TRUE(f->write_at(0, file));
  struct Op {
    uint64_t offset;
    uint64_t blocks;
    bool aligned;  // the buffer's memory
  };
  const std::vector<std::vector<Op>> batches = {
      {{0, 3, true}},                                       // alone
      {{0, 3, true}, {4 * 4096, 2, true}, {0, 1, false}},   // several, one unaligned in memory
      {{8 * 4096, 4, true}, {12 * 4096, 1, true}},          // past the end: cut, then nothing at all
      {{9 * 4096, 3, false}},                               // past the end through read_at
  };
  for (size_t n = 0; n < batches.size(); ++n) {
    AlignedBuf memory(64 * 4096 + 512);
    std::vector<ReadOp> ops;
    size_t at = 0;
    for (const Op& op : batches[n]) {
      const size_t start = at + (op.aligned ? 0 : 512);
      ops.push_back(
          ReadOp{f.get(), op.offset, std::span<uint8_t>(memory.data() + start, op.blocks * 4096), uint64_t{0}});
      at += (op.blocks + 1) * 4096;
    }
    ASSERT_TRUE(be_->read_batch(ops)) << "batch " << n;
    for (size_t k = 0; k < ops.size(); ++k) {
      std::vector<uint8_t> want(ops[k].buffer.size(), 0);
      auto alone = f->read_at(ops[k].offset, want);
      ASSERT_TRUE(alone && ops[k].result) << "batch " << n << " op " << k;
      EXPECT_EQ(*ops[k].result, *alone) << "batch " << n << " op " << k;
      EXPECT_TRUE(std::equal(want.begin(), want.end(), ops[k].buffer.begin())) << "batch " << n << " op " << k;
    }
  }
}

TEST_F(Uring, SyncPunchLengthAndAllocation) {
  auto f = std::move(*be_->open_file("f", true));
  ASSERT_TRUE(f->set_len(8 * 4096));
  std::vector<uint8_t> d(4 * 4096, 1);
  ASSERT_TRUE(f->write_at(0, d));
  ASSERT_TRUE(f->datasync());
  uint64_t full = *f->allocated_bytes();
  ASSERT_TRUE(f->punch_hole(0, 4096));
  EXPECT_EQ(*f->allocated_bytes(), full - 4096);
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "store" / "f"), 8u * 4096);
  EXPECT_EQ(std::filesystem::status(dir_.path() / "store" / "f").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The holes of a range, in blocks: a punched block, runs never written, the file's tail; a
// range that holds only data has none.
TEST_F(Uring, HolesOfARange) {
  auto f = std::move(*be_->open_file("f", true));
  ASSERT_TRUE(f->set_len(64 * 4096));
  std::vector<uint8_t> d(4 * 4096, 1);
  ASSERT_TRUE(f->write_at(0, d));
  ASSERT_TRUE(f->write_at(10 * 4096, std::span<const uint8_t>(d.data(), 2 * 4096)));
  ASSERT_TRUE(f->write_at(63 * 4096, std::span<const uint8_t>(d.data(), 4096)));
  ASSERT_TRUE(f->punch_hole(4096, 4096));
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  auto in_blocks = [&](uint64_t lo, uint64_t hi) {
    auto r = f->holes(lo * 4096, (hi - lo) * 4096);
    EXPECT_TRUE(r);
    Ranges out;
    if (r)
      for (auto [off, len] : *r) out.emplace_back(off / 4096, (off + len) / 4096);
    return out;
  };
  EXPECT_EQ(in_blocks(0, 64), (Ranges{{1, 2}, {4, 10}, {12, 63}}));
  EXPECT_EQ(in_blocks(2, 40), (Ranges{{4, 10}, {12, 40}}));
  EXPECT_EQ(in_blocks(0, 4), (Ranges{{1, 2}}));
  EXPECT_EQ(in_blocks(10, 12), Ranges{});
  EXPECT_EQ(in_blocks(62, 64), (Ranges{{62, 63}}));
}

// A batch: chains run in order and at once with each other; a failing op fails the rest of its
// chain only; aligned pieces are written from where they lie, unaligned ones through a copy.
TEST_F(Uring, BatchesChainOpsAndFailOnlyTheirChain) {
  auto f = std::move(*be_->open_file("f", true));
  auto g = std::move(*be_->open_file("g", true));
  AlignedBuf aligned(8192, 4096);
  std::memset(aligned.data(), 0xA1, aligned.size());
  std::vector<uint8_t> odd(4096 + 1, 0xB2);  // its data starts one byte in: not aligned
  const std::span<const uint8_t> unaligned(odd.data() + 1, 4096);
  std::vector<DiskOp> ops(6);
  ops[0] = {DiskOp::Kind::Write, f.get(), 0, {aligned.span(), unaligned}, true, {}};
  ops[1] = {DiskOp::Kind::Datasync, f.get(), 0, {}, false, {}};
  ops[2] = {DiskOp::Kind::Write, g.get(), 100, {aligned.span()}, true, {}};  // unaligned offset
  ops[3] = {DiskOp::Kind::Datasync, g.get(), 0, {}, true, {}};
  ops[4] = {DiskOp::Kind::Write, g.get(), 0, {aligned.span()}, false, {}};
  ops[5] = {DiskOp::Kind::Write, g.get(), 8192, {unaligned}, false, {}};
  be_->run_batch(ops);
  EXPECT_TRUE(ops[0].result && ops[1].result);
  ASSERT_FALSE(ops[2].result);
  EXPECT_EQ(ops[2].result.error().code, EINVAL);
  ASSERT_FALSE(ops[3].result);
  EXPECT_EQ(ops[3].result.error().code, ECANCELED);
  ASSERT_FALSE(ops[4].result);  // the chain's last op never ran
  EXPECT_EQ(ops[4].result.error().code, ECANCELED);
  EXPECT_TRUE(ops[5].result);
  std::vector<uint8_t> back(3 * 4096);
  ASSERT_EQ(*f->read_at(0, back), back.size());
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 8192, [](uint8_t b) { return b == 0xA1; }));
  EXPECT_TRUE(std::all_of(back.begin() + 8192, back.end(), [](uint8_t b) { return b == 0xB2; }));
  std::vector<uint8_t> gb(3 * 4096);
  ASSERT_EQ(*g->read_at(0, gb), gb.size());  // only the op after the failed chain landed
  EXPECT_TRUE(std::all_of(gb.begin(), gb.begin() + 8192, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(gb.begin() + 8192, gb.end(), [](uint8_t b) { return b == 0xB2; }));
}

// Heap blocks (not whole pages) go through bounce buffers that later batches reuse: each batch
// writes its own bytes, and a durable write lands like a plain one.
TEST_F(Uring, BounceBuffersAreReusedWithoutMixingBatches) {
  auto f = std::move(*be_->open_file("f", true));
  for (uint8_t round = 1; round <= 3; ++round) {
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < 4; ++i) blocks.emplace_back(4096, static_cast<uint8_t>(round * 16 + i));
    std::vector<DiskOp> ops(1);
    ops[0].kind = DiskOp::Kind::Write;
    ops[0].file = f.get();
    ops[0].offset = uint64_t{round} * 4 * 4096;
    ops[0].durable = round == 2;
    for (const auto& b : blocks) ops[0].pieces.emplace_back(b);
    be_->run_batch(ops);
    ASSERT_TRUE(ops[0].result) << ops[0].result.error().text;
  }
  for (uint8_t round = 1; round <= 3; ++round) {
    std::vector<uint8_t> back(4 * 4096);
    ASSERT_EQ(*f->read_at(uint64_t{round} * 4 * 4096, back), back.size());
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(std::all_of(back.begin() + i * 4096, back.begin() + (i + 1) * 4096,
                              [&](uint8_t b) { return b == round * 16 + i; }))
          << "round " << int(round) << " block " << i;
  }
}

TEST_F(Uring, PathsAndDirectories) {
  EXPECT_FALSE(be_->exists("nope"));
  EXPECT_TRUE(be_->remove_path("nope"));
  ASSERT_TRUE(be_->create_dir_all("a/b/c"));
  EXPECT_TRUE(be_->exists("a/b/c"));
  EXPECT_EQ(std::filesystem::status(dir_.path() / "store" / "a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  { auto f = be_->open_file("a/b/c/f", true); }
  ASSERT_TRUE(be_->sync_dir("a/b/c"));
  ASSERT_TRUE(be_->remove_path("a"));
  EXPECT_FALSE(be_->exists("a"));
  auto nul = be_->open_file(std::string_view("x\0y", 3), true);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "path NUL");
  EXPECT_FALSE(be_->open_file("missing", false));
  // reflink onto an existing name fails and leaves it untouched.
  {
    auto f = std::move(*be_->open_file("src", true));
    auto g = std::move(*be_->open_file("dst", true));
    std::vector<uint8_t> d(4096, 9);
    ASSERT_TRUE(g->write_at(0, d));
  }
  auto rl = be_->reflink("src", "dst");
  ASSERT_FALSE(rl);
  EXPECT_EQ(rl.error().code, EEXIST);
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "store" / "dst"), 4096u);
}

TEST_F(Uring, RegisteredFileTableExhaustion) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < kRegisteredFiles + 64) GTEST_SKIP() << "NOFILE hard limit too low for 8193 open files";
  rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &raised);
  std::vector<std::unique_ptr<UringFile>> files;
  for (uint32_t i = 0; i < kRegisteredFiles; ++i) {
    auto f = be_->open_file("f", true);
    ASSERT_TRUE(f) << i << ": " << f.error().text;
    files.push_back(std::move(*f));
  }
  EXPECT_EQ(files.front()->fixed_slot(), 0u);
  int probe_before = ::dup(0);
  ::close(probe_before);
  auto over = be_->open_file("f", true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "registered-file table exhausted");
  int probe_after = ::dup(0);
  ::close(probe_after);
  EXPECT_EQ(probe_before, probe_after);  // the refused descriptor was closed
  const uint32_t freed = files[17]->fixed_slot();
  files[17].reset();
  auto again = be_->open_file("f", true);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->fixed_slot(), freed);
  files.clear();
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST_F(Uring, SocketCompletionsInterleavedWithDiskOpsAppearOnce) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ConnRing conn = be_->conn_ring();
  auto f = std::move(*be_->open_file("f", true));
  std::vector<uint8_t> d(4096, 3);
  char out[64] = "hello";
  char in[64];
  int sends = 0, recvs = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(conn.push_send(sv[0], out, 5));
    ASSERT_TRUE(conn.push_recv(sv[0], in, sizeof in));
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ASSERT_TRUE(f->write_at(0, d));  // submits the queued socket ops too
    char sink[64];
    std::map<uint64_t, int> seen;
    while (seen[kSendUserData] + seen[kRecvUserData] < 2) {
      for (auto [ud, res] : conn.drain_stashed()) {
        ++seen[ud];
        EXPECT_GT(res, 0);
      }
      if (seen[kSendUserData] + seen[kRecvUserData] >= 2) break;
      auto got = conn.submit_and_wait();
      ASSERT_TRUE(got);
      for (auto [ud, res] : *got) {
        ++seen[ud];
        EXPECT_GT(res, 0);
      }
    }
    EXPECT_EQ(seen[kSendUserData], 1);
    EXPECT_EQ(seen[kRecvUserData], 1);
    sends += seen[kSendUserData];
    recvs += seen[kRecvUserData];
    ASSERT_EQ(::read(sv[1], sink, 5), 5);
  }
  EXPECT_EQ(conn.drain_stashed().size(), 0u);
  EXPECT_EQ(sends, 200);
  EXPECT_EQ(recvs, 200);
  ::close(sv[0]);
  ::close(sv[1]);
}

// Batches handed back on their way: their completions are taken by a connection's wait on the
// same ring (which still returns only socket completions) or by a later disk wait, and each
// batch ends with every op's result, whatever order they are finished in.
TEST_F(Uring, SubmittedBatchesEndThroughWhicheverWaitTakesTheirCompletions) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ConnRing conn = be_->conn_ring();
  auto f = std::move(*be_->open_file("f", true));
  AlignedBuf a(2 * 4096, 4096), b(4096, 4096);
  std::memset(a.data(), 0xC1, a.size());
  std::memset(b.data(), 0xC2, b.size());
  std::vector<uint8_t> heap(4096 + 1, 0xC3);  // not aligned: goes through a bounce buffer
  std::vector<DiskOp> first(2), second(2);
  first[0] = {DiskOp::Kind::Write, f.get(), 0, {a.span()}, false, {}};
  first[1] = {DiskOp::Kind::Write, f.get(), 100, {b.span()}, false, {}};  // unaligned offset: fails at once
  second[0] = {DiskOp::Kind::Write, f.get(), 4 * 4096, {std::span<const uint8_t>(heap.data() + 1, 4096)}, false, {}};
  second[1] = {DiskOp::Kind::Datasync, f.get(), 0, {}, false, {}};
  auto one = be_->submit_batch(first);
  auto two = be_->submit_batch(second);
  char in[8];
  ASSERT_TRUE(conn.push_recv(sv[0], in, sizeof in));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  int recvs = 0;
  for (int round = 0; round < 1000 && (recvs == 0 || !one->done()); ++round) {
    auto got = conn.submit_and_wait();
    ASSERT_TRUE(got) << got.error().text;
    for (auto [ud, res] : *got) {
      EXPECT_TRUE(ud == kRecvUserData || ud == kSendUserData) << "a disk completion handed to the socket user";
      recvs += ud == kRecvUserData;
    }
  }
  EXPECT_TRUE(one->done());
  two->finish();  // whatever it still waits for
  one->finish();
  EXPECT_TRUE(two->done());
  ASSERT_TRUE(first[0].result) << first[0].result.error().text;
  ASSERT_FALSE(first[1].result);
  EXPECT_EQ(first[1].result.error().code, EINVAL);
  ASSERT_TRUE(second[0].result) << second[0].result.error().text;
  ASSERT_TRUE(second[1].result) << second[1].result.error().text;
  EXPECT_EQ(recvs, 1) << "the receive, once";
  EXPECT_TRUE(conn.drain_stashed().empty());
  std::vector<uint8_t> back(5 * 4096);
  ASSERT_EQ(*f->read_at(0, back), back.size());
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 8192, [](uint8_t x) { return x == 0xC1; }));
  EXPECT_TRUE(std::all_of(back.begin() + 8192, back.begin() + 4 * 4096, [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(back.begin() + 4 * 4096, back.end(), [](uint8_t x) { return x == 0xC3; }));
  ::close(sv[0]);
  ::close(sv[1]);
}

// A batch of one small write handed over while nothing else is on its way comes back finished
// (nobody has waited on the ring, so only a write done on the caller's thread can have ended);
// one handed over behind a batch on its way, or one too large, goes on its way like any other.
TEST_F(Uring, ALoneSmallWriteIsWrittenBeforeItsBatchIsHandedBack) {
  auto f = std::move(*be_->open_file("f", true));
  AlignedBuf big(kLoneWriteBytes + 4096, 4096);
  std::memset(big.data(), 0xB0, big.size());
  std::vector<uint8_t> heap(4096 + 1, 0xB1);  // not aligned: goes through a bounce buffer
  const std::span<const uint8_t> small(heap.data() + 1, 4096);
  AlignedBuf pair(2 * 4096, 4096);
  std::memset(pair.data(), 0xB2, pair.size());
  struct Case {
    const char* what;
    std::vector<DiskOp> ahead;  // a batch left on its way first
    DiskOp op;
    bool at_once;
    uint8_t fill;
  };
  std::vector<Case> cases;
  cases.push_back({"alone", {}, {DiskOp::Kind::Write, f.get(), 0, {small}, false, false, {}}, true, 0xB1});
  cases.push_back({"alone and durable", {}, {DiskOp::Kind::Write, f.get(), 4096, {small}, false, true, {}}, true, 0xB1});
  cases.push_back({"too large", {}, {DiskOp::Kind::Write, f.get(), 1 << 20, {big.span()}, false, false, {}}, false, 0xB0});
  std::vector<DiskOp> ahead(2);
  ahead[0] = {DiskOp::Kind::Write, f.get(), 4 << 20, {pair.span().subspan(0, 4096)}, false, false, {}};
  ahead[1] = {DiskOp::Kind::Write, f.get(), (4 << 20) + 8192, {pair.span().subspan(4096)}, false, false, {}};
  cases.push_back({"behind a batch on its way", ahead, {DiskOp::Kind::Write, f.get(), 8192, {small}, false, false, {}},
                   false, 0xB1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = c.ahead.empty() ? nullptr : be_->submit_batch(c.ahead);
    std::vector<DiskOp> one{c.op};
    auto batch = be_->submit_batch(one);
    EXPECT_EQ(batch->done(), c.at_once);
    batch->finish();
    if (first) first->finish();
    ASSERT_TRUE(one[0].result) << one[0].result.error().text;
    for (const DiskOp& op : c.ahead) ASSERT_TRUE(op.result) << op.result.error().text;
    uint64_t length = 0;
    for (const auto& p : c.op.pieces) length += p.size();
    std::vector<uint8_t> back(length);
    ASSERT_EQ(*f->read_at(c.op.offset, back), back.size());
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [&](uint8_t x) { return x == c.fill; }));
  }
  std::vector<uint8_t> back(3 * 4096);
  ASSERT_EQ(*f->read_at(4 << 20, back), back.size());
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 4096, [](uint8_t x) { return x == 0xB2; }));
  EXPECT_TRUE(std::all_of(back.begin() + 8192, back.end(), [](uint8_t x) { return x == 0xB2; }));
  // A lone write that fails reports it as one on the ring would.
  std::vector<DiskOp> past{{DiskOp::Kind::Write, f.get(), uint64_t{1} << 62, {small}, false, false, {}}};
  be_->submit_batch(past)->finish();
  ASSERT_FALSE(past[0].result);
  EXPECT_TRUE(past[0].result.error().code == EFBIG || past[0].result.error().code == EINVAL)
      << past[0].result.error().text;
}

TEST_F(Uring, PushFailsWhenTheSubmissionQueueIsFull) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ConnRing conn = be_->conn_ring();
  char buf[8];
  for (unsigned i = 0; i < kRingEntries; ++i) ASSERT_TRUE(conn.push_recv(sv[0], buf, 1));
  EXPECT_FALSE(conn.push_recv(sv[0], buf, 1));
  EXPECT_FALSE(conn.push_send(sv[0], buf, 1));
  auto f = std::move(*be_->open_file("f", true));
  std::vector<uint8_t> d(4096);
  auto r = f->write_at(0, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "io_uring submission queue full");
  ::close(sv[1]);  // the receives complete with end of stream
  size_t total = 0;
  while (total < kRingEntries) {
    auto got = conn.submit_and_wait();
    ASSERT_TRUE(got);
    total += got->size();
  }
  ::close(sv[0]);
}

TEST_F(Uring, BatchedReads) {
  auto f = std::move(*be_->open_file("f", true));
  std::vector<uint8_t> d(8 * 4096);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i / 4096 + 1);
  ASSERT_TRUE(f->write_at(0, d));
  std::vector<ReadReq> reqs;
  for (uint64_t i = 0; i < 300; ++i) reqs.push_back(ReadReq{(i % 9) * 4096, f->fixed_slot(), i});
  std::map<uint64_t, std::vector<uint8_t>> got;
  size_t submitted = be_->read_submit(reqs, 4096);
  EXPECT_EQ(submitted, 256u);  // the pool holds 256 buffers
  auto complete = [&](uint64_t tag, IoResult<std::vector<uint8_t>> out) {
    ASSERT_TRUE(out);
    EXPECT_TRUE(got.emplace(tag, std::move(*out)).second);
  };
  // A disk operation meanwhile sets completions aside; they still reach read_reap.
  std::vector<uint8_t> tmp(4096);
  ASSERT_TRUE(f->read_at(0, tmp));
  while (got.size() < submitted) be_->read_reap(true, 4096, complete);
  size_t rest = be_->read_submit(std::span(reqs).subspan(submitted), 4096);
  EXPECT_EQ(rest, 300u - 256u);
  while (got.size() < 300) be_->read_reap(true, 4096, complete);
  for (auto& [tag, buf] : got) {
    uint8_t want = (tag % 9) < 8 ? static_cast<uint8_t>(tag % 9 + 1) : 0;  // page 8 is past the end
    EXPECT_EQ(buf[0], want) << tag;
    EXPECT_EQ(buf.size(), 4096u);
  }
  EXPECT_EQ(be_->read_reap(true, 4096, complete), 0u);  // nothing pending: no blocking
}

}  // namespace
}  // namespace kovra::stor
