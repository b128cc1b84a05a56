// The guest cache record: its verdict for a new serving from what the file holds, its refusals
// (another holder, a path that is not a regular file), and a volume that keeps its cache state in
// it, so that what a killed process left is what the next serving reads.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "kovra/base/error.h"
#include "kovra/stor_agent/data/cache_record.h"
#include "kovra/stor_agent/data/volume.h"
#include "kovra/stor_agent/vhost_user/inflight.h"
#include "kovra/stor_agent/testing/mem_store.h"
#include "kovra/stor_agent/testing/node_cluster.h"

namespace kovra::stor_agent {
namespace {

namespace fs = std::filesystem;
using testing::MemChunkStore;
using testing::TempDir;

std::vector<uint8_t> block(uint8_t fill) { return std::vector<uint8_t>(4096, fill); }

// What a new serving reads from a file as an earlier one (or something else) left it.
TEST(CacheRecord, ANewServingCountsTheCacheLostUnlessTheRecordSaysNothingWasLost) {
  using Previous = CacheRecord::Previous;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> leave;  // makes the file (nothing: no file)
    bool lost;
    Previous previous;
  };
  // A record as a serving leaves it, through the record itself.
  auto left = [](uint64_t completed, uint64_t settled, uint32_t lost) {
    return [=](const fs::path& p) {
      auto r = CacheRecord::open(p);
      ASSERT_TRUE(r && *r);
      (*r)->state() = CacheState{completed, settled, lost, 0};
    };
  };
  auto bytes = [](std::string content) {
    return [content](const fs::path& p) { std::ofstream(p, std::ios::binary) << content; };
  };
  // A record that says nothing was lost, made elsewhere and copied to the path.
  auto copied = [&](const fs::path& p) {
    const fs::path original = p.parent_path() / "original.cache";
    left(7, 7, 0)(original);
    fs::copy_file(original, p);
  };
  const Case cases[] = {
      {"no record", nullptr, true, Previous::None},
      {"every completed write settled", left(7, 7, 0), false, Previous::Kept},
      {"nothing written", left(0, 0, 0), false, Previous::Kept},
      {"a completed write unsettled", left(8, 7, 0), true, Previous::SaidLost},
      {"the record says lost", left(7, 7, 1), true, Previous::SaidLost},
      {"an empty file", bytes(""), true, Previous::Unreadable},
      {"a file of another layout", bytes(std::string(64, 'x')), true, Previous::Unreadable},
      {"a file of another size", bytes(std::string(100, '\0')), true, Previous::Unreadable},
      {"a settled record copied from another file", copied, true, Previous::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "v.cache";
    if (c.leave) c.leave(path);
    auto r = CacheRecord::open(path);
    ASSERT_TRUE(r && *r) << (r ? "held" : r.error().message());
    EXPECT_EQ((*r)->state().lost != 0, c.lost);
    EXPECT_EQ((*r)->previous(), c.previous);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    r->reset();
    // The verdict is in the file: the next opener reads it again, whatever happens meanwhile.
    auto again = CacheRecord::open(path);
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->state().lost != 0, c.lost);
  }
}

TEST(CacheRecord, OneHolderAtATimeAndOnlyARegularFile) {
  TempDir dir;
  const fs::path path = dir.path() / "v.cache";
  auto first = CacheRecord::open(path);
  ASSERT_TRUE(first && *first);
  auto second = CacheRecord::open(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr) << "a second holder";
  (*first)->unlock();
  auto third = CacheRecord::open(path);
  ASSERT_TRUE(third && *third) << "let go";

  // What is no record of ours: a symbolic link (not followed), a directory, a FIFO, a file linked
  // from another path as well, another user's file. Each is refused, and removing it leaves nothing
  // at the path and what it named or shared untouched.
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "keep";
  struct Foreign {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Foreign> foreign = {
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); }},
  };
  if (::geteuid() == 0) {
    foreign.push_back({"another user's file", [](const fs::path& p) {
                         std::ofstream(p) << std::string(64, '\0');
                         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                       }});
  }
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.what);
    const fs::path p = dir.path() / "f.cache";
    f.make(p);
    auto r = CacheRecord::open(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_error(), std::errc::invalid_argument) << r.error().message();
    EXPECT_TRUE(CacheRecord::remove(p).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
    auto made = CacheRecord::open(p);
    EXPECT_TRUE(made && *made) << "a record is made in its place";
    made->reset();
    ASSERT_TRUE(CacheRecord::remove(p).has_value());
  }
  std::ifstream kept(target);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "keep");
  fs::create_directories(dir.path() / "full.cache" / "x");
  EXPECT_FALSE(CacheRecord::remove(dir.path() / "full.cache").has_value()) << "a directory with something in it stays";
  EXPECT_TRUE(CacheRecord::remove(path).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(CacheRecord::remove(path).has_value()) << "nothing there is no error";
  EXPECT_EQ(CacheRecord::path_beside("/run/x/abc.sock"), fs::path("/run/x/abc.cache"));
}

// A file system mounted for one test (tmpfs of `bytes`), unmounted when it goes.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("none", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = kovra::errno_text(errno);
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// A record on a full file system (the runtime directory is often a small tmpfs) is refused at its
// open: its blocks are taken before the file is mapped, so no store into the mapping can fault the
// process later (SIGBUS). Both mapped records, the cache record and the in-flight record, are
// opened this way.
TEST(CacheRecord, ARecordOnAFullFileSystemIsRefusedAtItsOpenNotAFaultLater) {
  SmallTmpfs tmpfs(1 << 20);
  if (!tmpfs.mounted()) {
    std::fprintf(stderr, "\n*** SKIPPED (no tmpfs to fill): %s ***\n\n", tmpfs.error().c_str());
    GTEST_SKIP() << "no tmpfs to fill: " << tmpfs.error();
  }
  // The files are there (left empty, say, by a kill before they were sized); only their blocks
  // are not.
  for (const char* name : {"v.cache", "v.inflight"}) std::ofstream(tmpfs.path() / name);
  const auto fillers = testing::fill_up(tmpfs.path());
  ASSERT_FALSE(fillers.empty());
  auto cache = CacheRecord::open(tmpfs.path() / "v.cache");
  ASSERT_FALSE(cache.has_value()) << "a record without blocks behind it was handed out";
  EXPECT_NE(cache.error().message().find("No space left on device"), std::string::npos) << cache.error().message();
  auto inflight = vhost_user::InflightRecord::open(tmpfs.path() / "v.inflight", 1);
  ASSERT_FALSE(inflight.has_value()) << "an in-flight record without blocks behind it was handed out";
  // With room again, the record is made and kept.
  fs::remove(fillers.front());
  auto made = CacheRecord::open(tmpfs.path() / "v.cache");
  ASSERT_TRUE(made && *made) << (made ? "held" : made.error().message());
  (*made)->state().completed = 1;
}

// A volume keeps its counts and mark in the record as they change: a completed write is counted
// before the write returns, a flush settles what it covered, and what the record holds when the
// volume goes without letting go of it (a killed process) is what the next serving reads.
TEST(CacheRecord, AVolumeKeepsItsCacheStateInTheRecord) {
  struct Case {
    const char* what;
    bool flush_after_write;
    bool mark_lost;
    bool release;  // the serving ends cleanly (lets go of the record) rather than being killed
    bool lost_next;
  };
  const Case cases[] = {
      {"killed with a completed write unflushed", false, false, false, true},
      {"killed after the write was flushed", true, false, false, false},
      {"ended cleanly after a flush", true, false, true, false},
      {"ended cleanly with a write unflushed", false, false, true, true},
      {"the cache was lost", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "v.cache";
    {
      auto fresh = CacheRecord::open(path);
      ASSERT_TRUE(fresh && *fresh);
      (*fresh)->state() = CacheState{};  // a record that says nothing was lost
    }
    auto store = std::make_shared<MemChunkStore>();
    auto volume = Volume::open(kovra::Uuid::v4(), 16 << 20, store).value();
    auto record = CacheRecord::open(path);
    ASSERT_TRUE(record && *record);
    CacheState* in_file = &(*record)->state();
    volume->keep_cache_in(std::move(*record));
    EXPECT_FALSE(volume->cache_lost());
    const auto data = block(0x5a);
    ASSERT_TRUE(volume->write(3, split_blocks(data.data(), data.size())).has_value());
    EXPECT_EQ(std::atomic_ref<uint64_t>(in_file->completed).load(), 1u) << "counted in the record";
    if (c.flush_after_write) {
      ASSERT_TRUE(volume->guest_flush().has_value());
      EXPECT_EQ(std::atomic_ref<uint64_t>(in_file->settled).load(), 1u);
    }
    if (c.mark_lost) volume->mark_cache_lost();
    if (c.release) {
      volume->release_cache_record();
      // Later changes stay in memory.
      ASSERT_TRUE(volume->write(4, split_blocks(data.data(), data.size())).has_value());
      EXPECT_EQ(std::atomic_ref<uint64_t>(in_file->completed).load(), 1u);
      auto next = CacheRecord::open(path);
      ASSERT_TRUE(next && *next) << "let go for the next serving";
      EXPECT_EQ((*next)->state().lost != 0, c.lost_next);
    } else {
      // Killed: the file holds what the record held; the lock goes with the process (here, with
      // the volume).
      volume.reset();
      auto next = CacheRecord::open(path);
      ASSERT_TRUE(next && *next);
      EXPECT_EQ((*next)->state().lost != 0, c.lost_next);
    }
  }
}

// A volume handed its record with the cache lost fails every guest flush until the mark is
// cleared, which reaches the file too.
TEST(CacheRecord, ALostCacheStaysLostUntilClearedAcrossServings) {
  TempDir dir;
  const fs::path path = dir.path() / "v.cache";
  auto store = std::make_shared<MemChunkStore>();
  for (int serving = 0; serving < 2; ++serving) {
    SCOPED_TRACE(serving);
    auto volume = Volume::open(kovra::Uuid::v4(), 16 << 20, store).value();
    auto record = CacheRecord::open(path);  // none yet, then the first serving's: lost both times
    ASSERT_TRUE(record && *record);
    volume->keep_cache_in(std::move(*record));
    EXPECT_TRUE(volume->cache_lost());
    EXPECT_FALSE(volume->guest_flush().has_value());
    EXPECT_FALSE(volume->guest_flush().has_value());
    volume->release_cache_record();
  }
  auto volume = Volume::open(kovra::Uuid::v4(), 16 << 20, store).value();
  auto record = CacheRecord::open(path);
  ASSERT_TRUE(record && *record);
  volume->keep_cache_in(std::move(*record));
  volume->clear_cache_lost();
  EXPECT_TRUE(volume->guest_flush().has_value());
  volume.reset();
  auto next = CacheRecord::open(path);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->state().lost, 0u);
}

}  // namespace
}  // namespace kovra::stor_agent
