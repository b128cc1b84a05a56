/*
 * Tests DiskBlobStore on real files in a directory of its own for each test: layout, immutability,
 * damage, listing, epoch floors and crashes. HookedDisk sits between the store and the file
 * system, so a test can make one step fail or wait. Other tests read or alter the files directly,
 * behind the store's back. For crashes a forked child stops halfway through a write and is killed,
 * and a store newly opened on the same directory must then show the earlier state.
 */
#include "kovra/stor_node/blobstore/disk_blob_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kovra/base/crc32c.h"
#include "kovra/base/fs.h"

namespace kovra::stor_node::blobstore {
namespace {

namespace fs = std::filesystem;
using obj_wire::StoreErrorKind;

// A disk whose calls can be made to fail or to wait.
class HookedDisk : public BlobDisk {
 public:
  // A set hook takes the place of the real call, except before_rename_noreplace, which runs ahead
  // of it and can only delay it. The hooks have no lock, so change them only while no store call
  // is running.
  std::function<StoreResult<void>(int, std::span<const uint8_t>)> on_write;
  std::function<StoreResult<void>()> on_sync_file;
  std::function<void()> before_rename_noreplace;
  std::function<StoreResult<void>()> on_rename_replace;
  std::function<StoreResult<void>(const fs::path&)> on_sync_dir;

  StoreResult<void> write(int fd, std::span<const uint8_t> bytes) override {
    if (on_write) return on_write(fd, bytes);
    return BlobDisk::write(fd, bytes);
  }
  StoreResult<void> sync_file(int fd) override {
    if (on_sync_file) return on_sync_file();
    return BlobDisk::sync_file(fd);
  }
  StoreResult<bool> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (before_rename_noreplace) before_rename_noreplace();
    return BlobDisk::rename_noreplace(from, to);
  }
  StoreResult<void> rename_replace(const fs::path& from, const fs::path& to) override {
    if (on_rename_replace) return on_rename_replace();
    return BlobDisk::rename_replace(from, to);
  }
  StoreResult<void> sync_dir(const fs::path& dir) override {
    if (on_sync_dir) return on_sync_dir(dir);
    return BlobDisk::sync_dir(dir);
  }
};

// Returned as std::unexpected, so a lambda that yields it converts to the StoreResult<void> the
// hooks need.
std::unexpected<obj_wire::StoreError> injected() { return std::unexpected(obj_wire::os_error(EIO)); }

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The ids begin with ab and cd, so their blobs lie in different shard directories: a blob's path
// goes through the first two hex digits of its id.
const Uuid kAb = Uuid::parse("ab5f0c3e-1d2a-4b7c-9e8f-001122334455").value();
const Uuid kCd = Uuid::parse("cd000000-0000-4000-8000-000000000002").value();

class DiskBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kovra-blobs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so files of an aborted run with the same name are cleared
    // before the store is opened.
    fs::remove_all(dir_);
    store_ = reopen();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the same directory each time, so another call acts as a restart. When the result is
  // assigned to store_, the old store is released only after the new one has been opened.
  std::shared_ptr<DiskBlobStore> reopen(std::shared_ptr<BlobDisk> disk = posix_blob_disk()) {
    auto s = DiskBlobStore::open(dir_ / "store", std::move(disk));
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return *s;
  }
  // Every file name under the blob root (recursively).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_ / "store" / "blobs"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_ / "store" / "blobs").string());
    // Directory iteration has no fixed order, so the names are sorted before a test compares them.
    std::sort(out.begin(), out.end());
    return out;
  }
  static void write_raw(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, so the result compares with a
    // plain 0600 or 0700.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::shared_ptr<DiskBlobStore> store_;
};

TEST_F(DiskBlobStoreTest, PutLaysOutACheckedPrivateFile) {
  auto data = bytes_of("hello blob");
  auto crc = store_->put(7, kAb, data);
  ASSERT_TRUE(crc.has_value()) << crc.error().message();
  EXPECT_EQ(*crc, kovra::crc32c(data));

  fs::path file = dir_ / "store/blobs/pg-7/ab/ab5f0c3e1d2a4b7c9e8f001122334455.blob";
  EXPECT_EQ(store_->blob_path(7, kAb), file);
  std::string raw = kovra::read_file(file).value();
  // The header takes 20 bytes: magic and version in the first 8, the CRC at offset 8 and the
  // payload length at offset 12. With the 10 bytes of "hello blob" the file has 30.
  ASSERT_EQ(raw.size(), 20 + data.size());
  // The explicit length 8 is needed, since the string would otherwise end at its first zero byte.
  EXPECT_EQ(raw.substr(0, 8), std::string("KOOB\x01\0\0\0", 8));
  uint32_t stored_crc;
  uint64_t stored_len;
  std::memcpy(&stored_crc, raw.data() + 8, 4);
  std::memcpy(&stored_len, raw.data() + 12, 8);
  EXPECT_EQ(stored_crc, *crc);
  EXPECT_EQ(stored_len, data.size());
  EXPECT_EQ(raw.substr(20), "hello blob");

  EXPECT_EQ(mode_of(file), 0600u);
  for (auto d : {"store/blobs", "store/blobs/pg-7", "store/blobs/pg-7/ab"}) EXPECT_EQ(mode_of(dir_ / d), 0700u) << d;
  EXPECT_EQ(files(), std::vector<std::string>{"pg-7/ab/ab5f0c3e1d2a4b7c9e8f001122334455.blob"}) << "no temporaries";

  EXPECT_EQ(store_->get(7, kAb).value(), data);
  EXPECT_EQ(store_->stat(7, kAb).value(), (BlobStat{data.size(), *crc}));
  // A missing blob is a success that holds nullopt, not an error.
  EXPECT_EQ(store_->get(8, kAb).value(), std::nullopt) << "blobs are per PG";
}

TEST_F(DiskBlobStoreTest, BlobsAreImmutable) {
  auto a = bytes_of("first");
  ASSERT_EQ(store_->put(1, kAb, a).value(), kovra::crc32c(a));
  // Putting equal bytes again answers the same CRC, so a caller that lost the first answer can
  // simply repeat the put.
  EXPECT_EQ(store_->put(1, kAb, a).value(), kovra::crc32c(a)) << "the same bytes again are harmless";
  auto other = store_->put(1, kAb, bytes_of("second"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), StoreErrorKind::AlreadyExists);
  EXPECT_EQ(other.error().message(), "blob is immutable — differing bytes for an existing blob id");
  EXPECT_EQ(store_->get(1, kAb).value(), a);
  EXPECT_EQ(files().size(), 1u);

  // Removal frees the id.
  EXPECT_TRUE(store_->remove(1, kAb).value());
  // remove answers whether there was a blob to remove; finding none is a success that says false.
  EXPECT_FALSE(store_->remove(1, kAb).value());
  EXPECT_TRUE(store_->put(1, kAb, bytes_of("second")).has_value());
}

TEST_F(DiskBlobStoreTest, ConcurrentPutsOfOneIdCannotBothWin) {
  // Every writer gets past the existence check and waits at the rename until all
  // have written their temporary file; only the exclusive rename decides.
  constexpr int kWriters = 4;
  auto disk = std::make_shared<HookedDisk>();
  // The barrier opens once all 4 threads are in the rename hook, so none of them can have seen
  // another's finished file. This needs puts of one id to run side by side up to the rename: with
  // a lock around the whole put, the first thread would wait here for good.
  std::barrier all_written(kWriters);
  disk->before_rename_noreplace = [&] { all_written.arrive_and_wait(); };
  auto store = reopen(disk);
  // The vector has its full size before the threads start, so each writes only its own element and
  // no lock is needed.
  std::vector<StoreResult<uint32_t>> results(kWriters, 0u);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { results[i] = store->put(2, kCd, bytes_of("writer " + std::to_string(i))); });
  for (auto& t : threads) t.join();

  int winners = 0;
  std::string winner;
  for (int i = 0; i < kWriters; ++i) {
    if (results[i]) {
      ++winners;
      winner = "writer " + std::to_string(i);
    } else {
      EXPECT_EQ(results[i].error().kind(), StoreErrorKind::AlreadyExists);
    }
  }
  ASSERT_EQ(winners, 1);
  // The stored bytes must be those of the put that was told it had won; a loser must not have
  // replaced the file afterwards.
  EXPECT_EQ(store->get(2, kCd).value(), bytes_of(winner));
  EXPECT_EQ(files().size(), 1u) << "losers leave no temporary files";
}

TEST_F(DiskBlobStoreTest, CorruptFilesAreReportedByGetOnly) {
  auto data = bytes_of("payload bytes");
  const uint32_t crc = kovra::crc32c(data);
  // One kind of damage to the raw file, the message get must give for it, and whether stat still
  // answers. stat compares neither the payload with its checksum nor the file's size with the
  // stored length, so damage behind the header escapes it.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string get_error;
    bool stat_still_answers;
  };
  // The 13 payload bytes follow the 20-byte header, so cutting the file to 19 bytes leaves even
  // the header one byte short. The last row's message is filled in below, because it contains two
  // computed checksums.
  std::vector<Case> cases = {
      {"cut to 19 bytes", [](std::string& f) { f.resize(19); }, "truncated blob file", false},
      {"bad magic", [](std::string& f) { f[0] = 'X'; }, "not a blob file (bad magic)", false},
      {"version 2", [](std::string& f) { f[4] = 2; }, "blob version 2", false},
      {"a byte appended", [](std::string& f) { f.push_back('!'); }, "blob length mismatch", true},
      {"a byte missing", [](std::string& f) { f.pop_back(); }, "blob length mismatch", true},
      {"a flipped payload bit", [](std::string& f) { f[25] ^= 0x08; }, "", true},
  };
  // The message names the checksum of the damaged payload, then the stored one.
  {
    auto flipped = data;
    // This is the bit that the last row flips: payload byte 5 is byte 20 + 5 = 25 of the file.
    flipped[5] ^= 0x08;
    // This relies on the flipped bit being the last row. A row added after it would receive this
    // message instead.
    cases.back().get_error =
        fmt::format("blob crc mismatch on read: {:08x} != {:08x} (bit rot)", kovra::crc32c(flipped), crc);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->put(3, kAb, data).has_value());
    fs::path file = store_->blob_path(3, kAb);
    std::string raw = kovra::read_file(file).value();
    c.damage(raw);
    write_raw(file, raw);

    auto got = store_->get(3, kAb);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StoreErrorKind::InvalidData);
    EXPECT_EQ(got.error().message(), c.get_error);
    auto st = store_->stat(3, kAb);
    EXPECT_EQ(st.has_value(), c.stat_still_answers);
    if (st) {
      EXPECT_EQ(**st, (BlobStat{data.size(), crc})) << "stat trusts the header";
    }
    // A damaged blob can still be removed, and that frees the id, so the next case starts from a
    // newly written file.
    ASSERT_TRUE(store_->remove(3, kAb).value());
  }
}

TEST_F(DiskBlobStoreTest, ListReportsOnlyBlobFiles) {
  EXPECT_TRUE(store_->list(9).value().empty()) << "a PG never written";
  auto a = bytes_of("a"), b = bytes_of("bb");
  ASSERT_TRUE(store_->put(9, kAb, a).has_value());
  ASSERT_TRUE(store_->put(9, kCd, b).has_value());
  ASSERT_TRUE(store_->put(10, kCd, b).has_value());
  ASSERT_TRUE(store_->fence(9, 4).has_value());
  fs::path shard = store_->blob_path(9, kAb).parent_path();
  // Each stray breaks one rule for blob files: the stem must be an id, the name must end in .blob,
  // and the file must lie in a shard directory. This one must not even be opened, since its 4
  // bytes are too few for a header and would fail the listing.
  write_raw(shard / "not-a-uuid.blob", "KOOB");
  write_raw(shard / "ab5f0c3e1d2a4b7c9e8f001122334455.77.3.tmp", "partial");
  write_raw(shard / "ab5f0c3e1d2a4b7c9e8f001122334455.blob.old", "x");
  write_raw(dir_ / "store/blobs/pg-9/stray-file", "x");

  auto listed = store_->list(9).value();
  // The entries are put in id order first, because the comparison below goes by position.
  std::sort(listed.begin(), listed.end(), [](auto& x, auto& y) { return x.blob < y.blob; });
  EXPECT_EQ(listed, (std::vector<BlobEntry>{{kAb, 1, kovra::crc32c(a)}, {kCd, 2, kovra::crc32c(b)}}));

  // A blob file whose header is unreadable fails the whole listing.
  write_raw(store_->blob_path(9, kCd), "KO");
  auto broken = store_->list(9);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "truncated blob file");
}

TEST_F(DiskBlobStoreTest, FloorsOnlyRiseAndSurviveARestart) {
  // fence raises the floor if the given epoch is higher and answers the floor now in force, so a
  // fence with 0 serves as a plain read.
  EXPECT_EQ(store_->fence(4, 0).value(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "store/blobs/pg-4/epoch")) << "a floor of 0 writes nothing";
  EXPECT_EQ(store_->fence(4, 7).value(), 7u);
  fs::path file = dir_ / "store/blobs/pg-4/epoch";
  EXPECT_EQ(kovra::read_file(file).value(), "7");
  EXPECT_EQ(mode_of(file), 0600u);

  // A floor is written to a new file that is renamed over the old one, which changes the inode
  // number. An equal number before and after shows that no such replacement took place.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(store_->fence(4, 3).value(), 7u);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a lower epoch leaves the file untouched";

  // The largest 64-bit value has to survive as text: after the reopen below it must be read back
  // in full, with no overflow and no sign.
  EXPECT_EQ(store_->fence(4, 18446744073709551615ull).value(), 18446744073709551615ull);
  store_ = reopen();
  EXPECT_EQ(store_->fence(4, 5).value(), 18446744073709551615ull);
  EXPECT_EQ(files(), std::vector<std::string>{"pg-4/epoch"}) << "no temporaries";
}

TEST_F(DiskBlobStoreTest, FloorFileTextIsReadLeniently) {
  struct Case {
    const char* text;
    uint64_t floor;
  };
  // White space around the number, one plus sign and leading zeros are accepted. Everything else
  // here reads as 0, including 18446744073709551616, which is one more than 64 bits can hold and
  // is not capped at the maximum.
  const Case cases[] = {{"  12  \n", 12}, {"+12", 12}, {"x", 0}, {"", 0}, {"+", 0}, {"-3", 0}, {"1 2", 0},
                        {"18446744073709551616", 0}, {"0012", 12}};
  // The number is raised before use, so the nine rows get PGs 101 to 109 and the third row, "x",
  // gets 103. The checks after the loop depend on that position.
  uint32_t pg = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++pg;
    fs::create_directories(dir_ / "store/blobs" / fmt::format("pg-{}", pg));
    write_raw(dir_ / "store/blobs" / fmt::format("pg-{}", pg) / "epoch", c.text);
    EXPECT_EQ(store_->fence(pg, 0).value(), c.floor);
  }
  // "x" reads as 0, so fencing with 5 raises it to 5.
  EXPECT_EQ(store_->fence(103, 5).value(), 5u);
  EXPECT_EQ(kovra::read_file(dir_ / "store/blobs/pg-103/epoch").value(), "5");
}

TEST_F(DiskBlobStoreTest, FailedWritesLeaveThePreviousStateAndNoTemporaries) {
  auto disk = std::make_shared<HookedDisk>();
  auto store = reopen(disk);
  // The floor of 3 and the blob under kAb are written while no hook is set. They are the state
  // each failure below has to leave as it was.
  ASSERT_EQ(store->fence(1, 3).value(), 3u);
  ASSERT_TRUE(store->put(1, kAb, bytes_of("kept")).has_value());

  struct Case {
    const char* name;
    std::function<void()> arm;
  };
  const Case cases[] = {
      {"write fails", [&] { disk->on_write = [](int, auto) { return injected(); }; }},
      {"file sync fails", [&] { disk->on_sync_file = [] { return injected(); }; }},
      {"floor rename fails", [&] { disk->on_rename_replace = [] { return injected(); }; }},
      {"directory sync fails", [&] { disk->on_sync_dir = [](const fs::path&) { return injected(); }; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    auto put = store->put(1, kCd, bytes_of("new"));
    auto fenced = store->fence(1, 9);
    EXPECT_FALSE(fenced.has_value());
    // put publishes its file with rename_noreplace, so a failing rename_replace hits the fence
    // alone and the put's result is not checked in that case.
    if (std::string(c.name) != "floor rename fails") {
      EXPECT_FALSE(put.has_value());
    }
    *disk = HookedDisk{};
    // The same store is asked, not a reopened one, so neither the files nor anything it keeps in
    // memory may have moved.
    EXPECT_EQ(store->get(1, kAb).value(), bytes_of("kept"));
    auto rest = files();
    for (auto& f : rest) EXPECT_FALSE(f.ends_with(".tmp")) << f;
    EXPECT_EQ(store->fence(1, 0).value(), 3u) << "a failed fence answers nothing new";
    (void)store->remove(1, kCd);
  }
}

// A child process writes and is killed in the middle of the write; what it leaves
// behind must read as if the write never began.
class KilledWriter : public DiskBlobStoreTest {
 protected:
  // Runs `work` in a child whose disk stops after half of the first large write, then kills it.
  void kill_mid_write(std::function<void(DiskBlobStore&)> work) {
    // The pipe tells the parent when the child is halfway: the child sends one byte once half of
    // the data is written. If the child exits early, its end of the pipe closes, the parent's read
    // returns 0 and the test fails instead of hanging.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child leaves by _exit or by the signal on each path. If it returned from here, two
    // processes would carry on with the same test.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto disk = std::make_shared<HookedDisk>();
      disk->on_write = [&](int fd, std::span<const uint8_t> b) -> StoreResult<void> {
        auto half = b.first(b.size() / 2);
        // A plain BlobDisk does this write, because the hooked one would call this hook again. The
        // child then sleeps for good, so the second half cannot follow before the kill.
        if (!BlobDisk{}.write(fd, half)) ::_exit(3);
        char c = 1;
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        for (;;) ::pause();
      };
      auto store = DiskBlobStore::open(dir_ / "store", disk);
      if (!store) ::_exit(2);
      work(**store);
      ::_exit(5);  // the write should never have finished
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child reached the middle of its write";
    ::close(ready[0]);
    // SIGKILL cannot be caught, so no destructor or cleanup runs in the child and its half-written
    // file stays on disk as after a crash.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure that the child is gone before the parent opens the directory again.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
};

TEST_F(KilledWriter, AnInterruptedPutLeavesNoBlob) {
  ASSERT_TRUE(store_->put(5, kAb, bytes_of("earlier blob")).has_value());
  std::vector<uint8_t> big(1 << 20, 0x42);
  kill_mid_write([&](DiskBlobStore& s) { (void)s.put(5, kCd, big); });

  auto fresh = reopen();
  // The torn bytes lie under a temporary name, not under the blob's own, so the answer is that
  // there is no blob and not that it is truncated.
  EXPECT_EQ(fresh->get(5, kCd).value(), std::nullopt);
  EXPECT_EQ(fresh->stat(5, kCd).value(), std::nullopt);
  auto listed = fresh->list(5).value();
  ASSERT_EQ(listed.size(), 1u) << "only the earlier blob; the torn temporary is not listed";
  EXPECT_EQ(listed[0].blob, kAb);
  EXPECT_EQ(fresh->get(5, kAb).value(), bytes_of("earlier blob"));
  auto again = fresh->put(5, kCd, big);
  ASSERT_TRUE(again.has_value()) << "the id is free for a new put";
  EXPECT_EQ(fresh->get(5, kCd).value(), big);
}

TEST_F(KilledWriter, AnInterruptedFloorRiseKeepsThePreviousFloor) {
  // Half of the seven digits of 1000000 is "100", a valid number. Had the floor file been written
  // in place, the store would now read a wrong floor of 100 without noticing, so only the step
  // through a temporary file keeps 41.
  ASSERT_EQ(store_->fence(6, 41).value(), 41u);
  kill_mid_write([&](DiskBlobStore& s) { (void)s.fence(6, 1000000); });
  EXPECT_EQ(reopen()->fence(6, 0).value(), 41u);
}

}  // namespace
}  // namespace kovra::stor_node::blobstore
