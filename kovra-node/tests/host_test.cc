// Host sampling from fixture /proc trees.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <limits>

#include "kovra/node_agent/host/host.h"

namespace kovra::node_agent {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory standing in for the filesystem root, which is passed to
// HostSampler and hostname. Process id and test name in the path keep parallel runs apart.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) /
            ("proc-" + std::to_string(::getpid()) + "-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/sys/kernel");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the whole file and closes it before returning, so the next sample sees the complete
  // text. The parent directory must exist already.
  void put(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::binary | std::ios::trunc) << text;
  }
  // The cpu0 line follows the summary line as in a real /proc/stat; its numbers must not enter the
  // result.
  void stat(const std::string& numbers) { put("proc/stat", "cpu  " + numbers + "\ncpu0 1 2 3 4\n"); }

  fs::path root_;
};

TEST_F(FakeProc, BusyShareBetweenSamples) {
  HostSampler sampler(root_);
  stat("100 0 100 700 100 0 0 0 0 0");
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 0u);  // first sample has no baseline
  // The counters sum to 1000, then 1150: a span of 150. The fourth and fifth, idle and iowait, go
  // from 800 to 850, leaving 100 busy ticks. Adding half the span before dividing rounds 66.67 up
  // to 67.
  stat("150 0 150 750 100 0 0 0 0 0");
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 67u);  // (100*100 + 75) / 150
}

TEST_F(FakeProc, UnusableLineKeepsTheBaselineAndBackwardsCountersRebase) {
  HostSampler sampler(root_);
  stat("100 0 100 700 100");
  sampler.sample();
  stat("1 2 3");  // three numbers: not usable
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 0u);
  stat("150 0 150 750 100");  // compared with the first sample
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 67u);
  stat("10 0 10 10 0");  // went backwards: 0, and becomes the baseline
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 0u);
  stat("20 0 10 10 0");  // all 10 new ticks busy
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 100u);
  put("proc/stat", "intr 1 2 3 4 5\n");  // first line not the summary line
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 0u);
  // The intr line left the baseline at a sum of 40 with 10 idle. Now 30+0+10+20+0+5 is 65 with 20
  // idle, so 15 of 25 ticks were busy: 60 percent.
  stat("30 0 10 20 0 junk +5");  // junk skipped, "+5" counts: span 25, idle span 10
  EXPECT_EQ(sampler.sample().cpu_busy_percent, 60u);
}

TEST_F(FakeProc, LoadAverageRounding) {
  struct Case {
    const char* word;
    uint32_t milli;
  };
  // The value is scaled by 1000 and rounded to nearest: 0.0005 gives 0.5 and so 1, 0.0004 gives 0.
  // 5000000 would be 5e9, beyond 32 bits, and is capped at the maximum. Negative or unreadable
  // words count as 0.
  const Case cases[] = {{"0.0005", 1},  {"0.0004", 0},       {"1.25", 1250}, {"-1", 0},
                        {"nan", 0},     {"5000000", 4294967295u}, {"x", 0},   {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(load_milli(c.word), c.milli);
  }
  // One unreadable word zeroes only its own field.
  put("proc/loadavg", "0.50 1.00 x 1/100 42\n");
  auto s = HostSampler(root_).sample();
  EXPECT_EQ(s.load1_milli, 500u);
  EXPECT_EQ(s.load5_milli, 1000u);
  EXPECT_EQ(s.load15_milli, 0u);
}

TEST_F(FakeProc, MemoryAndSwap) {
  struct Case {
    const char* meminfo;
    uint64_t total, used, swap_total, swap_used;
  };
  // Sizes are kB divided by 1024 and rounded down: 2048000 kB is 2000 MiB, 1023 kB is 0. Where
  // more is available than the total, used is 0 instead of wrapping around. An unreadable
  // MemAvailable counts as 0, so everything is used.
  const Case cases[] = {
      {"MemTotal: 2048000 kB\nMemFree: 1 kB\nMemAvailable: 1024000 kB\nSwapTotal: 4096 kB\nSwapFree: 1024 kB\n", 2000,
       1000, 4, 3},
      {"MemTotal: 1000 kB\nMemAvailable: 2000 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\n", 0, 0, 0, 0},
      {"MemTotal: 1023 kB\r\nMemAvailable: 0 kB\r\n", 0, 0, 0, 0},
      {"MemTotal: 2048 kB\nMemTotal: 4096 kB\nMemAvailable: zz kB\n", 4, 4, 0, 0},  // later line wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meminfo);
    put("proc/meminfo", c.meminfo);
    auto s = HostSampler(root_).sample();
    EXPECT_EQ(s.memory_total_mib, c.total);
    EXPECT_EQ(s.memory_used_mib, c.used);
    EXPECT_EQ(s.swap_total_mib, c.swap_total);
    EXPECT_EQ(s.swap_used_mib, c.swap_used);
  }
}

TEST_F(FakeProc, UptimeReleaseAndHostname) {
  put("proc/uptime", "12345.99 100.0\n");
  put("proc/sys/kernel/osrelease", "  6.1.0-test\n");
  put("proc/sys/kernel/hostname", "node-a\n");
  auto s = HostSampler(root_).sample();
  EXPECT_EQ(s.uptime_secs, 12345u);
  EXPECT_EQ(s.kernel_release, "6.1.0-test");
  EXPECT_EQ(hostname(root_), "node-a");
  // Too large for 64 bits, so the uptime is capped instead of overflowing.
  put("proc/uptime", "1e30\n");
  EXPECT_EQ(HostSampler(root_).sample().uptime_secs, std::numeric_limits<uint64_t>::max());
}

TEST_F(FakeProc, MissingFilesGiveZeroesAndEmptyTexts) {
  auto s = HostSampler(root_ / "nowhere").sample();
  EXPECT_EQ(s.memory_total_mib, 0u);
  EXPECT_EQ(s.uptime_secs, 0u);
  EXPECT_EQ(s.load1_milli, 0u);
  EXPECT_EQ(s.cpu_busy_percent, 0u);
  EXPECT_EQ(s.kernel_release, "");
  EXPECT_EQ(hostname(root_ / "nowhere"), "");
}

TEST(Host, LiveSampleHasCpus) { EXPECT_GT(HostSampler().sample().cpus, 0u); }

// The revision is cut to 12 characters, and a shorter one is kept whole. The prefix of 13
// characters, the 12 and the closing bracket make 26.
TEST(Host, VersionLineForm) {
  EXPECT_EQ(version_line("0123456789abcdef0123456789abcdef01234567"), "0.14.17 (rev 0123456789ab)");
  EXPECT_EQ(version_line("0123456789abcdef0123456789abcdef01234567").size(), 26u);
  EXPECT_EQ(version_line("abc"), "0.14.17 (rev abc)");
  EXPECT_TRUE(version_line().starts_with("0.14.17 (rev "));
}

}  // namespace
}  // namespace kovra::node_agent
