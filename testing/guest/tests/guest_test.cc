// The guest harness itself: the write plan the guest and the host share, the initramfs it packs,
// and one boot on a plain file disk, so that a failing end-to-end test can be told apart from a
// broken harness.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "kovra/testing/guest.h"
#include "kovra/testing/guest_plan.h"

namespace fs = std::filesystem;
namespace plan = kovra::testing::guest_plan;
using namespace kovra::testing;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kovra-guest-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(GuestPlan, LaterWritesWinAndUnalignedWritesCrossBlocks) {
  const uint64_t disk = 64 * plan::kMiB;
  const auto w = plan::pattern_writes(5, disk);
  size_t unaligned = 0, crossing = 0;
  for (const auto& x : w) {
    EXPECT_EQ(x.offset % 512, 0u);
    EXPECT_EQ(x.length % 512, 0u);
    EXPECT_LE(x.offset + x.length, disk);
    if (x.offset % 4096 != 0) {
      ++unaligned;
      crossing += (x.offset / 4096) != ((x.offset + x.length - 1) / 4096);
    }
  }
  EXPECT_GE(unaligned, 60u);
  EXPECT_GE(crossing, 10u);

  // A byte under a second-phase write carries the second seed, its neighbours the first.
  const auto& u = w[4 + 32 + 512 + 3];
  ASSERT_NE(u.offset % 4096, 0u);
  std::vector<uint8_t> got(u.length + 1024), a(got.size()), b(got.size());
  plan::expected(w, u.offset - 512, got.data(), got.size());
  plan::fill(5, u.offset - 512, a.data(), a.size());
  plan::fill(6, u.offset - 512, b.data(), b.size());
  EXPECT_EQ(std::memcmp(got.data(), a.data(), 512), 0);
  EXPECT_EQ(std::memcmp(got.data() + 512, b.data() + 512, u.length), 0);
  // Beyond the written span and before the tail, nothing was written.
  std::vector<uint8_t> gap(4096);
  plan::expected(w, 32 * plan::kMiB, gap.data(), gap.size());
  EXPECT_EQ(gap, std::vector<uint8_t>(4096, 0));
}

// The by-disk layout: records read back as written, and every kind of damage is told apart from an
// empty block and from data that is not ours.
TEST(GuestDiskLayout, RecordsRoundTripAndDamageIsCaught) {
  std::vector<uint8_t> block(plan::kBlock);
  EXPECT_EQ(plan::decode_header(block.data()).state, plan::BlockState::empty);
  EXPECT_EQ(plan::decode_counter(block.data(), 9).state, plan::BlockState::empty);

  plan::encode_header({1234567, 3 * plan::kMiB}, block.data());
  auto h = plan::decode_header(block.data());
  ASSERT_EQ(h.state, plan::BlockState::valid) << h.why;
  EXPECT_EQ(h.header.seed, 1234567u);
  EXPECT_EQ(h.header.span, 3 * plan::kMiB);
  // A counter decoder does not take a header for a counter, nor the reverse.
  EXPECT_EQ(plan::decode_counter(block.data(), 1234567).state, plan::BlockState::foreign);

  struct Case {
    const char* what;
    size_t at;
    plan::BlockState want;
  };
  const Case cases[] = {
      {"magic", 0, plan::BlockState::foreign},       {"seed", 8, plan::BlockState::damaged},
      {"span", 17, plan::BlockState::damaged},       {"checksum", 31, plan::BlockState::damaged},
      {"after the record", 32, plan::BlockState::damaged}, {"last byte", plan::kBlock - 1, plan::BlockState::damaged},
  };
  for (const auto& c : cases) {
    auto bad = block;
    bad[c.at] ^= 0x40;
    EXPECT_EQ(plan::decode_header(bad.data()).state, c.want) << c.what;
  }
  // A span that is no multiple of the block size is refused even with a sound checksum.
  plan::encode_header({1, 1000}, block.data());
  EXPECT_EQ(plan::decode_header(block.data()).state, plan::BlockState::damaged);

  plan::encode_counter(77, 41, block.data());
  auto c = plan::decode_counter(block.data(), 77);
  ASSERT_EQ(c.state, plan::BlockState::valid) << c.why;
  EXPECT_EQ(c.count, 41u);
  EXPECT_EQ(plan::decode_counter(block.data(), 78).state, plan::BlockState::damaged);
  EXPECT_EQ(plan::decode_header(block.data()).state, plan::BlockState::foreign);
  block[20] ^= 1;  // the count
  EXPECT_EQ(plan::decode_counter(block.data(), 77).state, plan::BlockState::damaged);

  // The pattern, the counter block and the header do not overlap, and fit the smallest disk.
  const uint64_t span = 5 * plan::kMiB;
  EXPECT_EQ(plan::pattern_offset(), plan::kBlock);
  EXPECT_EQ(plan::counter_offset(span), plan::pattern_offset() + span);
  EXPECT_EQ(plan::disk_bytes_needed(span), plan::counter_offset(span) + plan::kBlock);
  EXPECT_EQ(plan::kDefaultSpan % plan::kBlock, 0u);
}

TEST(GuestReports, LinesAndFields) {
  const std::string serial =
      "[    0.1] noise\r\nKOVRA-GUEST mode bench\r\nKOVRA-GUEST bench job=randwrite bs=4096 iops=12.5\r\n"
      "KOVRA-GUEST result ok\r\n";
  auto lines = guest_lines(serial);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "result ok");
  auto f = fields(lines[1]);
  EXPECT_EQ(f["job"], "randwrite");
  EXPECT_EQ(f["iops"], "12.5");
}

// Reads back the newc archive: name -> (mode, data).
std::map<std::string, std::pair<uint32_t, std::string>> unpack(const std::string& a) {
  std::map<std::string, std::pair<uint32_t, std::string>> out;
  size_t at = 0;
  auto hex = [&](size_t field) { return static_cast<uint32_t>(std::stoul(a.substr(at + 6 + field * 8, 8), nullptr, 16)); };
  while (at + 110 <= a.size() && a.compare(at, 6, "070701") == 0) {
    const uint32_t mode = hex(1), size = hex(6), namesize = hex(11);
    std::string name = a.substr(at + 110, namesize - 1);
    size_t data = (at + 110 + namesize + 3) / 4 * 4;
    if (name == "TRAILER!!!") break;
    out[name] = {mode, a.substr(data, size)};
    at = (data + size + 3) / 4 * 4;
  }
  return out;
}

// Runs `argv` with standard output and error in one pipe; its exit status and what it wrote.
std::pair<int, std::string> run_program(std::vector<std::string> argv) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The guest program writes to a disk; outside the test guest it touches nothing unless the disk
// is named on its command line.
TEST(GuestProgram, RefusesToRunOutsideTheTestGuest) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{}, 2, "refusing to run outside the test guest"},
      {{"kovra.mode=pattern"}, 2, "refusing to run outside the test guest"},
      {{"--force"}, 2, "'--force' is no order of the form kovra.<key>=<value>"},
      // Given the disk, it takes its orders from its arguments (here one it does not know).
      {{"kovra.disk=/nonexistent/disk", "kovra.mode=nosuch"}, 2, "KOVRA-GUEST result fail unknown mode 'nosuch'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{KOVRA_GUEST_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [status, out] = run_program(argv);
    EXPECT_EQ(status, c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("/dev/vda:"), std::string::npos) << "no disk was opened: " << out;
  }
}

TEST(GuestImage, HoldsInitProgramBusyboxConsoleAndModules) {
  auto tools = GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  TempDir dir;
  auto img = build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  ASSERT_TRUE(img) << img.error();
  std::ifstream f(*img, std::ios::binary);
  auto files = unpack(std::string(std::istreambuf_iterator<char>(f), {}));
  ASSERT_TRUE(files.contains("init"));
  EXPECT_EQ(files["init"].first, 0100755u);
  EXPECT_NE(files["init"].second.find("/kovra-guest"), std::string::npos);
  EXPECT_EQ(files["dev/console"].first, 020600u);
  EXPECT_TRUE(files.contains("bin/busybox"));
  EXPECT_EQ(files["kovra-guest"].second.size(), fs::file_size(KOVRA_GUEST_PROGRAM));
  EXPECT_NE(files["init"].second.find("virtio_blk"), std::string::npos);
  // Only a named mode other than by-disk powers off after the program.
  EXPECT_NE(files["init"].second.find("kovra.mode=by-disk"), std::string::npos);
}

// A host program goes in with its interpreter and every library it needs (a static one alone);
// a missing program is an error that names it.
TEST(GuestImage, HoldsHostProgramsWithTheirLibraries) {
  auto tools = GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  const fs::path mke2fs = "/sbin/mke2fs";
  if (!fs::exists(mke2fs)) GTEST_SKIP() << "mke2fs not found: install the Debian package e2fsprogs";
  auto needs = runtime_files(mke2fs);
  ASSERT_TRUE(needs) << needs.error();
  auto named = [&](std::string_view name) {
    return std::any_of(needs->begin(), needs->end(), [&](const fs::path& p) { return p.filename() == name; });
  };
  EXPECT_TRUE(named("libext2fs.so.2"));
  EXPECT_TRUE(named("libc.so.6"));
  EXPECT_TRUE(named("ld-linux-x86-64.so.2"));
  auto none = runtime_files(tools->busybox);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  TempDir dir;
  auto img = build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path(), {}, {mke2fs}, {"/etc/hostname"});
  ASSERT_TRUE(img) << img.error();
  std::ifstream f(*img, std::ios::binary);
  auto files = unpack(std::string(std::istreambuf_iterator<char>(f), {}));
  EXPECT_EQ(files["sbin/mke2fs"].first, 0100755u);
  for (const auto& lib : *needs) EXPECT_TRUE(files.contains(lib.relative_path().string())) << lib;
  EXPECT_EQ(files.contains("etc/hostname"), fs::exists("/etc/hostname"));
  auto missing = build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path(), {}, {"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent/tool"), std::string::npos);
}

// One boot: the pattern mode on a plain file disk.
TEST(GuestBoot, PatternModePassesOnAPlainFileDisk) {
  auto tools = GuestTools::find();
  ASSERT_TRUE(tools) << tools.error();
  TempDir dir;
  auto img = build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  ASSERT_TRUE(img) << img.error();
  const fs::path disk = dir.path() / "disk.raw";
  { std::ofstream(disk).close(); }
  fs::resize_file(disk, 64 * plan::kMiB);
  GuestOptions o;
  o.disk_file = disk.string();
  o.args = "kovra.mode=pattern kovra.seed=11";
  o.log = dir.path() / "serial.log";
  auto g = Guest::start(*tools, *img, o);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ((*g)->wait_exit(), 0) << (*g)->serial();
  auto lines = guest_lines((*g)->serial());
  ASSERT_FALSE(lines.empty()) << (*g)->serial();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "result ok"), lines.end()) << (*g)->serial();
  // What the guest left on the file is what the plan says.
  const auto writes = plan::pattern_writes(11, 64 * plan::kMiB);
  std::vector<uint8_t> want(plan::kPatternSpan), got(plan::kPatternSpan);
  plan::expected(writes, 0, want.data(), want.size());
  std::ifstream f(disk, std::ios::binary);
  f.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()));
  EXPECT_TRUE(want == got);
}

}  // namespace
