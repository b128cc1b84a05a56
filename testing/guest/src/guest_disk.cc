// kovra-guest-disk: the program the test guest runs as its workload, linked statically into the
// guest's initramfs as /kovra-guest, which the guest's /init starts. It writes to the disk it is
// given, so it refuses to run anywhere else (exit 2) unless the disk is named on its own command
// line:
//   kovra-guest-disk kovra.disk=<device> [kovra.mode=<mode> ...]
// takes its orders from its arguments instead of the kernel's. In the test guest it reads them
// from the kernel command line (/proc/cmdline):
//   kovra.mode=<mode>   what to do (see kModes; default by-disk)
//   kovra.disk=<path>   the disk (default /dev/vda)
//   kovra.seed=<n>      pattern seed (pattern mode; by-disk mode, default taken from the clock)
//   kovra.jobs=<list>   benchmark jobs (bench mode): "<kind>,<block size>,<threads>,<seconds>"
//                       separated by ';', kind one of randwrite, randread, seqwrite, seqread;
//                       "pause,<label>" waits for a line on the console before going on
//   kovra.span=<MiB>    benchmark span from the disk's start (default 256); the image span
//                       (hydrated mode); in by-disk mode the pattern's span in bytes, with an
//                       optional K or M suffix, a multiple of 4096 (default 20M)
//   kovra.writers=<n>, kovra.readers=<n>, kovra.blocks=<n>
//                       churn mode: writer and reader threads (default 4 each) and the blocks
//                       each writer owns (default 64); see mode_churn
//   kovra.files=<n>     ext4-verify mode: the files to check (see mode_ext4); fs-soak mode: the
//                       files to read back, as ranges "a-b,c-d" (see mode_fs_soak)
//   kovra.mode=suspend  a kill of the back end, then a suspend (see mode_suspend)
//   kovra.mkfs=1, kovra.next=<n>, kovra.journal=<MiB>
//                       fs-soak mode: make a new file system first (with a journal of that
//                       size); the first file to write
// and reports on the console, one line per fact, each starting with "KOVRA-GUEST ", ending with
// "KOVRA-GUEST result ok" or "KOVRA-GUEST result fail <reason>". All disk I/O is O_DIRECT.
//
// The by-disk mode decides by what the disk holds, so that nothing but the disk has to reach the
// guest (guest_plan.h has the layout):
//   - block 0 all zeros: writes the pattern after it, flushes, writes the header naming seed and
//     span, flushes, reports "verdict written seed=<n> span=<bytes>", then rewrites and flushes
//     the counter block every 100 ms for good, reporting "counter n=<count>" every 10th time;
//   - block 0 with the header: checks the counter block (when written) and the pattern, and
//     reports "counter found n=<count>" and "verdict verified seed=<n> span=<bytes>";
//   - anything else (I/O error, mismatch, a damaged header, block 0 holding data that is not
//     ours): reports "verdict fail <reason>".
// It then idles; it never ends by itself, and /init does not power off after it in this mode. A
// flush that fails (the disk lost its volatile cache) is not a verdict: the disk is reset (its
// driver unbound and bound again, which sets the device's queue up anew, as a reboot would: a
// disk that lost its cache fails every flush until then), and what the flush covered is written
// again and flushed again.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "kovra/testing/guest_plan.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace plan = kovra::testing::guest_plan;

void say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::printf("KOVRA-GUEST %s\n", line);
  std::fflush(stdout);
}

// Owned aligned buffer for O_DIRECT.
struct Buffer {
  explicit Buffer(size_t n) : size(n) {
    if (posix_memalign(reinterpret_cast<void**>(&data), 4096, n) != 0) data = nullptr;
  }
  ~Buffer() { std::free(data); }
  uint8_t* data = nullptr;
  size_t size;
};

using Args = std::map<std::string, std::string>;

// Takes a "kovra.<key>=<value>" word into `args`; other words are not orders.
bool take_order(const std::string& t, Args& args) {
  if (t.rfind("kovra.", 0) != 0) return false;
  auto eq = t.find('=');
  if (eq == std::string::npos) return false;
  args[t.substr(6, eq - 6)] = t.substr(eq + 1);
  return true;
}

Args read_cmdline() {
  Args args;
  FILE* f = std::fopen("/proc/cmdline", "r");
  if (f == nullptr) return args;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  char* save = nullptr;
  for (char* tok = strtok_r(buf, " \n", &save); tok != nullptr; tok = strtok_r(nullptr, " \n", &save)) {
    take_order(tok, args);
  }
  return args;
}

// The test guest's workload: /kovra-guest in the initramfs, started by /init (process 1).
bool in_test_guest() {
  char self[64] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return ::getppid() == 1 && n > 0 && std::string(self, static_cast<size_t>(n)) == "/kovra-guest";
}

constexpr const char* kRefusal =
    "kovra-guest-disk: refusing to run outside the test guest. It overwrites the disk it is given (by default\n"
    "/dev/vda, opened read-write) and is meant to run as the test guest's workload (/kovra-guest, started by\n"
    "the guest's /init). To run it anywhere else, name the disk and the orders on its command line:\n"
    "  kovra-guest-disk kovra.disk=<device> [kovra.mode=<mode>] [kovra.seed=<n>] ...\n";

std::string arg(const Args& a, const std::string& key, const std::string& dflt) {
  auto it = a.find(key);
  return it == a.end() ? dflt : it->second;
}

// Opens the disk, waiting up to 20 s for its driver to bring it up.
int open_disk(const std::string& path, uint64_t& size) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd >= 0) {
      if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
        say("result fail BLKGETSIZE64 %s: %s", path.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
      }
      return fd;
    }
    ::usleep(100000);
  }
  say("result fail open %s: %s", path.c_str(), std::strerror(errno));
  return -1;
}

bool full_pwrite(int fd, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return true;
}

bool full_pread(int fd, uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// Reads [off, off + len) and compares it with what `writes` left there.
bool verify(int fd, const std::vector<plan::Write>& writes, uint64_t off, size_t len, Buffer& got) {
  std::vector<uint8_t> want(len);
  plan::expected(writes, off, want.data(), len);
  if (!full_pread(fd, got.data, len, off)) {
    say("result fail read %zu bytes at %llu: %s", len, static_cast<unsigned long long>(off), std::strerror(errno));
    return false;
  }
  for (size_t i = 0; i < len; ++i)
    if (got.data[i] != want[i]) {
      say("result fail mismatch at byte %llu: got %02x want %02x", static_cast<unsigned long long>(off + i), got.data[i],
          want[i]);
      return false;
    }
  return true;
}

// Writes the plan's pattern, flushes, reads everything back and checks it.
int mode_pattern(const Args& a) {
  const uint64_t seed = std::strtoull(arg(a, "seed", "1").c_str(), nullptr, 10);
  uint64_t size = 0;
  int fd = open_disk(arg(a, "disk", "/dev/vda"), size);
  if (fd < 0) return 1;
  say("disk bytes=%llu", static_cast<unsigned long long>(size));
  if (size < 2 * plan::kPatternSpan) {
    say("result fail disk of %llu bytes is too small", static_cast<unsigned long long>(size));
    return 1;
  }
  const auto writes = plan::pattern_writes(seed, size);
  Buffer buf(plan::kMiB);
  auto began = Clock::now();
  for (const auto& w : writes) {
    plan::fill(w.seed, w.offset, buf.data, w.length);
    if (!full_pwrite(fd, buf.data, w.length, w.offset)) {
      say("result fail write %u bytes at %llu: %s", w.length, static_cast<unsigned long long>(w.offset),
          std::strerror(errno));
      return 1;
    }
  }
  if (::fsync(fd) != 0) {
    say("result fail flush: %s", std::strerror(errno));
    return 1;
  }
  say("written writes=%zu flushed ms=%lld", writes.size(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  for (uint64_t off = 0; off < plan::kPatternSpan; off += plan::kMiB)
    if (!verify(fd, writes, off, plan::kMiB, buf)) return 1;
  if (!verify(fd, writes, size - plan::kTailSpan, plan::kTailSpan, buf)) return 1;
  // Small reads that are 512-byte aligned but not 4 KiB aligned.
  for (uint64_t k = 0; k < 16; ++k)
    if (!verify(fd, writes, k * 131072 + 512 * (k % 7), 512 * (1 + k % 3), buf)) return 1;
  say("verified bytes=%llu", static_cast<unsigned long long>(plan::kPatternSpan + plan::kTailSpan));
  ::close(fd);
  say("result ok");
  return 0;
}

// A disk filled from an image (guest_plan::image_writes): checks the image and the zeros after it,
// makes the plan's writes, flushes and checks them.
int mode_hydrated(const Args& a) {
  const uint64_t seed = std::strtoull(arg(a, "seed", "1").c_str(), nullptr, 10);
  const uint64_t span = std::strtoull(arg(a, "span", "8").c_str(), nullptr, 10) * plan::kMiB;
  uint64_t size = 0;
  int fd = open_disk(arg(a, "disk", "/dev/vda"), size);
  if (fd < 0) return 1;
  if (span == 0 || size < span + 2 * plan::kMiB) {
    say("result fail disk of %llu bytes is too small", static_cast<unsigned long long>(size));
    return 1;
  }
  auto writes = plan::image_writes(seed, span);
  Buffer buf(plan::kMiB);
  for (uint64_t off = 0; off < span + 2 * plan::kMiB; off += plan::kMiB)
    if (!verify(fd, writes, off, plan::kMiB, buf)) return 1;
  say("image verified bytes=%llu", static_cast<unsigned long long>(span + 2 * plan::kMiB));
  for (const auto& w : plan::hydrated_writes(seed, span)) {
    plan::fill(w.seed, w.offset, buf.data, w.length);
    if (!full_pwrite(fd, buf.data, w.length, w.offset)) {
      say("result fail write %u bytes at %llu: %s", w.length, static_cast<unsigned long long>(w.offset),
          std::strerror(errno));
      return 1;
    }
    writes.push_back(w);
  }
  if (::fsync(fd) != 0) {
    say("result fail flush: %s", std::strerror(errno));
    return 1;
  }
  for (uint64_t off = 0; off < span + 2 * plan::kMiB; off += plan::kMiB)
    if (!verify(fd, writes, off, plan::kMiB, buf)) return 1;
  ::close(fd);
  say("result ok");
  return 0;
}

struct Job {
  std::string kind;
  size_t bs = 4096;
  int threads = 1;
  double secs = 3;
  std::string label;
};

size_t parse_size(const std::string& s) {
  size_t n = std::strtoull(s.c_str(), nullptr, 10);
  char unit = s.empty() ? 0 : s.back();
  if (unit == 'k' || unit == 'K') n <<= 10;
  if (unit == 'm' || unit == 'M') n <<= 20;
  return n;
}

std::vector<Job> parse_jobs(const std::string& list) {
  std::vector<Job> jobs;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(';', at);
    if (end == std::string::npos) end = list.size();
    std::vector<std::string> f;
    std::string item = list.substr(at, end - at);
    size_t p = 0;
    while (p <= item.size()) {
      size_t c = item.find(',', p);
      if (c == std::string::npos) c = item.size();
      f.push_back(item.substr(p, c - p));
      p = c + 1;
    }
    Job j;
    j.kind = f[0];
    if (j.kind == "pause") j.label = f.size() > 1 ? f[1] : "";
    else if (f.size() == 4) {
      j.bs = parse_size(f[1]);
      j.threads = std::atoi(f[2].c_str());
      j.secs = std::atof(f[3].c_str());
    }
    jobs.push_back(j);
    at = end + 1;
  }
  return jobs;
}

// Runs one timed job; false on an I/O error.
bool run_job(const std::string& disk, const Job& j, uint64_t span) {
  const bool write = j.kind == "randwrite" || j.kind == "seqwrite";
  const bool random = j.kind == "randwrite" || j.kind == "randread";
  const uint64_t blocks = span / j.bs;
  std::atomic<uint64_t> ops{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + std::chrono::duration<double>(j.secs);
  auto body = [&](int t) {
    int fd = ::open(disk.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    Buffer buf(j.bs);
    if (fd < 0 || buf.data == nullptr) {
      failed = true;
      return;
    }
    plan::fill(static_cast<uint64_t>(t), 0, buf.data, j.bs);
    uint64_t rng = plan::mix(0x1234 + static_cast<uint64_t>(t));
    const uint64_t per = blocks / static_cast<uint64_t>(j.threads);
    uint64_t next = per * static_cast<uint64_t>(t);
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      uint64_t block;
      if (random) {
        rng = plan::mix(rng);
        block = rng % blocks;
      } else {
        block = next++;
        if (next >= per * static_cast<uint64_t>(t + 1)) next = per * static_cast<uint64_t>(t);
      }
      bool ok = write ? full_pwrite(fd, buf.data, j.bs, block * j.bs) : full_pread(fd, buf.data, j.bs, block * j.bs);
      if (!ok) {
        failed = true;
        break;
      }
      ++n;
    }
    if (write) ::fdatasync(fd);
    ops += n;
    ::close(fd);
  };
  auto began = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < j.threads; ++t) ts.emplace_back(body, t);
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  if (failed) {
    say("result fail job %s bs=%zu threads=%d: I/O error", j.kind.c_str(), j.bs, j.threads);
    return false;
  }
  say("bench job=%s bs=%zu threads=%d ops=%llu secs=%.3f iops=%.1f mibs=%.2f", j.kind.c_str(), j.bs, j.threads,
      static_cast<unsigned long long>(ops.load()), secs, static_cast<double>(ops) / secs,
      static_cast<double>(ops) * static_cast<double>(j.bs) / secs / plan::kMiB);
  return true;
}

int mode_bench(const Args& a) {
  const std::string disk = arg(a, "disk", "/dev/vda");
  uint64_t size = 0;
  int fd = open_disk(disk, size);
  if (fd < 0) return 1;
  ::close(fd);
  const uint64_t span = std::min<uint64_t>(size, std::strtoull(arg(a, "span", "256").c_str(), nullptr, 10) * plan::kMiB);
  for (const auto& j : parse_jobs(arg(a, "jobs", ""))) {
    if (j.kind == "pause") {
      say("pause %s", j.label.c_str());
      char line[128];
      if (std::fgets(line, sizeof line, stdin) == nullptr) {
        say("result fail console closed while paused");
        return 1;
      }
      say("resumed %s", j.label.c_str());
      continue;
    }
    if (j.bs == 0 || j.bs % 512 != 0 || j.threads < 1 || span / j.bs < static_cast<uint64_t>(j.threads)) {
      say("result fail bad job %s", j.kind.c_str());
      return 1;
    }
    if (!run_job(disk, j, span)) return 1;
  }
  say("result ok");
  return 0;
}

// Flushes tried for one piece of work before a program gives up on the disk.
constexpr int kFlushTries = 50;

// The by-disk mode's verdicts; after one, the program idles.
bool write_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

[[noreturn]] void idle() {
  for (;;) ::pause();
}

void say_verdict_fail(const char* fmt, va_list ap) {
  char reason[400];
  vsnprintf(reason, sizeof reason, fmt, ap);
  say("verdict fail %s", reason);
}

[[noreturn]] void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say_verdict_fail(fmt, ap);
  va_end(ap);
  idle();
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Writes `seed`'s pattern over [offset, offset + span) in writes of at most 1 MiB.
void write_pattern(int fd, uint64_t seed, uint64_t offset, uint64_t span, Buffer& buf) {
  for (uint64_t done = 0; done < span;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size, span - done));
    plan::fill(seed, offset + done, buf.data, n);
    if (!full_pwrite(fd, buf.data, n, offset + done))
      fail("write %zu bytes at %llu: %s", n, ull(offset + done), std::strerror(errno));
    done += n;
  }
}

void check_pattern(int fd, uint64_t seed, uint64_t offset, uint64_t span, Buffer& buf) {
  std::vector<uint8_t> want(buf.size);
  for (uint64_t done = 0; done < span;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size, span - done));
    if (!full_pread(fd, buf.data, n, offset + done))
      fail("read %zu bytes at %llu: %s", n, ull(offset + done), std::strerror(errno));
    plan::fill(seed, offset + done, want.data(), n);
    if (std::memcmp(buf.data, want.data(), n) != 0)
      for (size_t i = 0; i < n; ++i)
        if (buf.data[i] != want[i])
          fail("mismatch at byte %llu: got %02x want %02x", ull(offset + done + i), buf.data[i], want[i]);
    done += n;
  }
}

[[noreturn]] void count_forever(int fd, uint64_t seed, uint64_t span) {
  Buffer block(plan::kBlock);
  auto next = Clock::now();
  for (uint64_t n = 1;; ++n) {
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
    // After a stall (the disk held a write back), go on at the same pace rather than catch up.
    if (Clock::now() > next) next = Clock::now();
    plan::encode_counter(seed, n, block.data);
    if (!full_pwrite(fd, block.data, plan::kBlock, plan::counter_offset(span)))
      fail("counter write n=%llu: %s", ull(n), std::strerror(errno));
    // A failed flush means the disk's volatile cache may be gone, with the count in it: the disk
    // is reset, and the count written again and flushed again, as a careful program does; the
    // count is reported only once a flush covering it has succeeded.
    if (::fdatasync(fd) != 0) {
      // Every flush fails until the guest has started over (a reset of the disk is none): the
      // count stops here, and the next boot finds the last one a flush covered.
      say("counter flush failed n=%llu: %s; the disk's volatile cache was lost, and counting stops until the guest "
          "has started over",
          ull(n), std::strerror(errno));
      idle();
    }
    if (n % 10 == 0) say("counter n=%llu", ull(n));
  }
}

uint64_t clock_seed() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

int mode_by_disk(const Args& a) {
  uint64_t size = 0;
  const std::string disk = arg(a, "disk", "/dev/vda");
  int fd = open_disk(disk, size);
  if (fd < 0) fail("cannot open %s", disk.c_str());
  Buffer block(plan::kBlock);
  Buffer buf(plan::kMiB);
  if (block.data == nullptr || buf.data == nullptr) fail("out of memory");
  if (size < plan::kBlock) fail("disk of %llu bytes is too small", ull(size));
  if (!full_pread(fd, block.data, plan::kBlock, 0)) fail("read block 0: %s", std::strerror(errno));
  const auto header = plan::decode_header(block.data);
  switch (header.state) {
    case plan::BlockState::foreign:
      fail("block 0 holds data that is not ours (%s)", header.why);
    case plan::BlockState::damaged:
      fail("header damaged: %s", header.why);
    case plan::BlockState::valid: {
      const auto [seed, span] = header.header;
      if (size < plan::disk_bytes_needed(span))
        fail("header span %llu does not fit a disk of %llu bytes", ull(span), ull(size));
      if (!full_pread(fd, block.data, plan::kBlock, plan::counter_offset(span)))
        fail("read counter block: %s", std::strerror(errno));
      const auto counter = plan::decode_counter(block.data, seed);
      if (counter.state == plan::BlockState::foreign || counter.state == plan::BlockState::damaged)
        fail("counter block damaged: %s", counter.why);
      say("counter found n=%llu", ull(counter.count));
      check_pattern(fd, seed, plan::pattern_offset(), span, buf);
      say("verdict verified seed=%llu span=%llu", ull(seed), ull(span));
      idle();
    }
    case plan::BlockState::empty:
      break;
  }
  const uint64_t seed = a.contains("seed") ? std::strtoull(a.at("seed").c_str(), nullptr, 10) : clock_seed();
  const uint64_t span = a.contains("span") ? parse_size(a.at("span")) : plan::kDefaultSpan;
  if (span == 0 || span % plan::kBlock != 0) fail("span %llu is not a positive multiple of 4096", ull(span));
  if (size < plan::disk_bytes_needed(span)) fail("disk of %llu bytes is too small for span %llu", ull(size), ull(span));
  // The header goes last and on its own flush, so it never names a pattern that is not on disk.
  write_pattern(fd, seed, plan::pattern_offset(), span, buf);
  if (::fsync(fd) != 0) fail("flush: %s", std::strerror(errno));
  plan::encode_header({seed, span}, block.data);
  if (!full_pwrite(fd, block.data, plan::kBlock, 0)) fail("write header: %s", std::strerror(errno));
  if (::fsync(fd) != 0) fail("flush: %s", std::strerror(errno));
  say("verdict written seed=%llu span=%llu", ull(seed), ull(span));
  count_forever(fd, seed, span);
}

// The churn mode: writers and readers at once, every request O_DIRECT, until a line arrives on the
// console. Writer w owns `blocks` blocks from block 1 + w * blocks on and rewrites them pass after
// pass, each block a record naming writer, block and pass, then flushes. A flush that fails means
// the disk lost its volatile cache: what any writer wrote before it may be gone, whoever flushed,
// and every flush fails until the guest has started over (a reset of the disk is no start-over).
// So the writers flush one at a time, and once a flush has failed they write no more ("churn flush
// failed ..."): no pass is counted as flushed from then on. A pass counts as flushed once a flush
// after it has succeeded with no flush failing since the pass began. Readers read records of any
// writer meanwhile and check each against what its writer has flushed: never a pass below the last
// flushed one, never one the writer has not begun. Then every record is read back whole and
// checked once more. A writer's passes go on from the highest its blocks hold at the start, so a
// boot after one that lost its cache (the guest started over) goes on over the same blocks.
struct Churn {
  static constexpr char kMagic[8] = {'K', 'O', 'V', 'R', 'A', 'C', 'H', '1'};
  int writers = 4;
  int readers = 4;
  uint64_t blocks = 64;
  std::vector<std::atomic<uint64_t>> begun;    // per writer: the pass it writes (0: none yet)
  std::vector<std::atomic<uint64_t>> flushed;  // per writer: the last pass whose flush succeeded
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::mutex flush_mu;         // one flush at a time
  uint64_t flushes_failed = 0;  // under flush_mu
  // The disk: every read, write and flush is a user of it; a reset waits for the users to leave
  // and holds new ones off until it is done (a reset waiting is never starved by busy readers).
  std::mutex disk_mu;
  std::condition_variable disk_cv;
  int disk_users = 0;
  bool resetting = false;
  std::string disk;
  int fd = -1;

  uint64_t offset(int w, uint64_t b) const { return (1 + static_cast<uint64_t>(w) * blocks + b) * plan::kBlock; }
  static uint64_t key(int w, uint64_t pass) { return plan::mix(0xc4 + static_cast<uint64_t>(w) * 0x10001 + pass); }
  void encode(int w, uint64_t b, uint64_t pass, uint8_t* block) const {
    plan::fill(key(w, pass), offset(w, b), block, plan::kBlock);
    std::memcpy(block, kMagic, 8);
    const uint64_t words[3] = {static_cast<uint64_t>(w), pass, plan::mix(key(w, pass) ^ offset(w, b))};
    std::memcpy(block + 8, words, sizeof words);
  }
  // The pass of a record of writer w's block b (0 for a block never written), or a reason.
  const char* decode(int w, uint64_t b, const uint8_t* block, uint64_t& pass, bool whole) const {
    pass = 0;
    if (plan::detail::all_zero(block, plan::kBlock)) return nullptr;
    if (std::memcmp(block, kMagic, 8) != 0) return "no record";
    uint64_t words[3];
    std::memcpy(words, block + 8, sizeof words);
    if (words[0] != static_cast<uint64_t>(w)) return "another writer's record";
    if (words[2] != plan::mix(key(w, words[1]) ^ offset(w, b))) return "a record of another block";
    pass = words[1];
    if (whole) {
      std::vector<uint8_t> want(plan::kBlock);
      encode(w, b, pass, want.data());
      if (std::memcmp(want.data(), block, plan::kBlock) != 0) return "a damaged record";
    }
    return nullptr;
  }
  // Runs `io` on the disk's descriptor as one of its users.
  template <typename Io>
  bool use(Io io) {
    int d;
    {
      std::unique_lock lock(disk_mu);
      disk_cv.wait(lock, [&] { return !resetting; });
      ++disk_users;
      d = fd;
    }
    const bool ok = d >= 0 && io(d);
    {
      std::lock_guard lock(disk_mu);
      --disk_users;
    }
    disk_cv.notify_all();
    return ok;
  }
  bool write(const uint8_t* p, size_t n, uint64_t off) {
    return use([&](int d) { return full_pwrite(d, p, n, off); });
  }
  bool read(uint8_t* p, size_t n, uint64_t off) {
    return use([&](int d) { return full_pread(d, p, n, off); });
  }
  bool flush() {
    return use([](int d) { return ::fdatasync(d) == 0; });
  }
  void fail(const char* fmt, ...) {
    if (failed.exchange(true)) return;
    va_list ap;
    va_start(ap, fmt);
    say_verdict_fail(fmt, ap);
    va_end(ap);
    stop = true;
  }
};

void churn_writer(Churn& c, int w) {
  Buffer block(plan::kBlock);
  if (block.data == nullptr) return c.fail("writer %d: out of memory", w);
  // Writes the pass and flushes; true when the pass is durable: the flush succeeded and none
  // failed since the pass began (`failures`: the count when it began).
  auto write_pass = [&](uint64_t pass, uint64_t failures) {
    for (uint64_t b = 0; b < c.blocks; ++b) {
      c.encode(w, b, pass, block.data);
      if (!c.write(block.data, plan::kBlock, c.offset(w, b))) {
        say("churn write failed w=%d pass=%llu: %s; writing the pass again", w, ull(pass), std::strerror(errno));
        return false;
      }
    }
    std::lock_guard lock(c.flush_mu);
    if (c.flushes_failed == 0 && !c.flush()) {
      ++c.flushes_failed;
      say("churn flush failed w=%d pass=%llu: %s; the disk's volatile cache was lost, and no writer writes until "
          "the guest has started over",
          w, ull(pass), std::strerror(errno));
    }
    if (c.flushes_failed != failures) {
      say("churn flush w=%d pass=%llu came after a failed one; writing the pass again", w, ull(pass));
      return false;
    }
    return true;
  };
  for (uint64_t pass = c.begun[w] + 1; !c.stop; ++pass) {
    for (int tries = 1;; ++tries) {
      uint64_t failures;
      {
        std::lock_guard lock(c.flush_mu);
        failures = c.flushes_failed;
      }
      // The cache was lost: nothing more is written until the guest has started over.
      if (failures != 0) return;
      c.begun[w] = pass;
      if (write_pass(pass, failures) || c.stop) break;
      if (tries == kFlushTries) return c.fail("writer %d pass %llu: no durable pass in %d tries", w, ull(pass), tries);
      ::usleep(100000);
    }
    if (c.stop) break;
    c.flushed[w] = pass;
    say("churn w=%d pass=%llu", w, ull(pass));
  }
}

void churn_reader(Churn& c, int r) {
  Buffer buf(4 * plan::kBlock);
  if (buf.data == nullptr) return c.fail("reader %d: out of memory", r);
  uint64_t rng = plan::mix(0x5eed + static_cast<uint64_t>(r));
  while (!c.stop) {
    rng = plan::mix(rng);
    const int w = static_cast<int>(rng % static_cast<uint64_t>(c.writers));
    const uint64_t n = 1 + (rng >> 8) % 4;
    const uint64_t first = (rng >> 16) % (c.blocks - n + 1);
    const uint64_t floor = c.flushed[w];
    if (!c.read(buf.data, n * plan::kBlock, c.offset(w, first)))
      return c.fail("reader %d: read of writer %d's blocks %llu+%llu: %s", r, w, ull(first), ull(n), std::strerror(errno));
    const uint64_t ceiling = c.begun[w];
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t pass = 0;
      if (const char* why = c.decode(w, first + i, buf.data + i * plan::kBlock, pass, false))
        return c.fail("writer %d block %llu holds %s", w, ull(first + i), why);
      if (pass < floor || pass > ceiling)
        return c.fail("writer %d block %llu holds pass %llu; flushed %llu, begun %llu", w, ull(first + i), ull(pass),
                      ull(floor), ull(ceiling));
    }
  }
}

int mode_churn(const Args& a) {
  Churn c;
  c.disk = arg(a, "disk", "/dev/vda");
  c.writers = std::max(1, std::atoi(arg(a, "writers", "4").c_str()));
  c.readers = std::max(1, std::atoi(arg(a, "readers", "4").c_str()));
  c.blocks = std::max<uint64_t>(4, std::strtoull(arg(a, "blocks", "64").c_str(), nullptr, 10));
  c.begun = std::vector<std::atomic<uint64_t>>(static_cast<size_t>(c.writers));
  c.flushed = std::vector<std::atomic<uint64_t>>(static_cast<size_t>(c.writers));
  uint64_t size = 0;
  c.fd = open_disk(c.disk, size);
  if (c.fd < 0) return 1;
  if (size < c.offset(c.writers, 0)) {
    say("result fail disk of %llu bytes is too small", ull(size));
    return 1;
  }
  // Each writer goes on from the highest pass its blocks hold (none on a new disk).
  {
    Buffer block(plan::kBlock);
    for (int w = 0; w < c.writers; ++w)
      for (uint64_t b = 0; b < c.blocks; ++b) {
        uint64_t pass = 0;
        const char* why = c.read(block.data, plan::kBlock, c.offset(w, b)) ? c.decode(w, b, block.data, pass, true)
                                                                          : "nothing readable";
        if (why != nullptr) {
          say("result fail writer %d block %llu at the start: %s", w, ull(b), why);
          return 1;
        }
        c.begun[static_cast<size_t>(w)] = std::max<uint64_t>(c.begun[static_cast<size_t>(w)], pass);
      }
  }
  say("churn writers=%d readers=%d blocks=%llu", c.writers, c.readers, ull(c.blocks));
  std::vector<std::thread> ts;
  for (int w = 0; w < c.writers; ++w) ts.emplace_back(churn_writer, std::ref(c), w);
  for (int r = 0; r < c.readers; ++r) ts.emplace_back(churn_reader, std::ref(c), r);
  // Until a line on the console (or a failure).
  std::thread console([&] {
    while (!c.stop) {
      pollfd p{0, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) break;
    }
    c.stop = true;
  });
  for (auto& t : ts) t.join();
  console.join();
  if (c.failed) {
    say("result fail churn");
    return 1;
  }
  // Every record whole, none below its writer's last flushed pass.
  Buffer block(plan::kBlock);
  for (int w = 0; w < c.writers; ++w)
    for (uint64_t b = 0; b < c.blocks; ++b) {
      uint64_t pass = 0;
      const char* why = c.read(block.data, plan::kBlock, c.offset(w, b)) ? c.decode(w, b, block.data, pass, true)
                                                                        : "nothing readable";
      if (why != nullptr || pass < c.flushed[w]) {
        say("result fail writer %d block %llu: %s, pass %llu, flushed %llu", w, ull(b), why ? why : "a lost write",
            ull(pass), ull(c.flushed[w].load()));
        return 1;
      }
    }
  uint64_t passes = 0;
  for (const auto& f : c.flushed) passes += f;
  say("verdict verified passes=%llu", ull(passes));
  ::close(c.fd);
  say("result ok");
  return 0;
}

// The ext4 modes, over a disk that holds an ext4 file system made beforehand (its modules loaded
// by /init). ext4: mounts it at /mnt and writes files until a line arrives on the console: file n
// ("/mnt/f<n>", kFileBytes of a pattern seeded with n) is written, fsync'd, and its directory
// fsync'd, and only then reported ("fs fsynced n=<n>"); one every 100 ms. Then it unmounts the
// file system ("fs written files=<n>"). ext4-verify (kovra.files=<n>): mounts it and checks files
// 1 to n whole ("fs verified files=<n>"), then writes, fsyncs and removes one more file (the file
// system is writable). A failed mount, create, write, fsync or check ends either with "result
// fail"; the kernel's own complaints (I/O errors, an aborted journal, a file system remounted
// read-only) are on the console for the test to find.
constexpr size_t kFileBytes = 8192;
constexpr const char* kMount = "/mnt";

std::string file_path(uint64_t n) { return std::string(kMount) + "/f" + std::to_string(n); }

bool mount_ext4(const std::string& disk) {
  ::mkdir(kMount, 0755);
  if (::mount(disk.c_str(), kMount, "ext4", 0, "") != 0) {
    say("result fail mount %s: %s", disk.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Writes file n and makes it durable (file and directory entry); false with a report.
bool write_durable_file(uint64_t n) {
  std::vector<uint8_t> bytes(kFileBytes);
  plan::fill(n, 0, bytes.data(), bytes.size());
  const std::string path = file_path(n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    say("result fail create %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (!ok) say("result fail write %s: %s", path.c_str(), std::strerror(errno));
  if (ok && ::fsync(fd) != 0) {
    say("result fail fsync %s: %s", path.c_str(), std::strerror(errno));
    ok = false;
  }
  ::close(fd);
  if (!ok) return false;
  int dir = ::open(kMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    say("result fail fsync %s: %s", kMount, std::strerror(errno));
    if (dir >= 0) ::close(dir);
    return false;
  }
  ::close(dir);
  return true;
}

int mode_ext4(const Args& a) {
  const std::string disk = arg(a, "disk", "/dev/vda");
  uint64_t size = 0;
  int probe = open_disk(disk, size);  // waits for the disk to come up
  if (probe < 0) return 1;
  ::close(probe);
  if (!mount_ext4(disk)) return 1;
  say("fs mounted");
  uint64_t n = 0;
  for (bool stop = false; !stop;) {
    if (!write_durable_file(n + 1)) return 1;
    ++n;
    say("fs fsynced n=%llu", ull(n));
    pollfd p{0, POLLIN, 0};
    stop = ::poll(&p, 1, 100) > 0;
  }
  if (::umount(kMount) != 0) {
    say("result fail umount: %s", std::strerror(errno));
    return 1;
  }
  say("fs written files=%llu", ull(n));
  say("result ok");
  return 0;
}

int mode_ext4_verify(const Args& a) {
  const std::string disk = arg(a, "disk", "/dev/vda");
  const uint64_t files = std::strtoull(arg(a, "files", "0").c_str(), nullptr, 10);
  uint64_t size = 0;
  int probe = open_disk(disk, size);
  if (probe < 0) return 1;
  ::close(probe);
  if (!mount_ext4(disk)) return 1;
  std::vector<uint8_t> want(kFileBytes), got(kFileBytes + 1);
  for (uint64_t n = 1; n <= files; ++n) {
    const std::string path = file_path(n);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      say("result fail file %llu of %llu: open: %s", ull(n), ull(files), std::strerror(errno));
      return 1;
    }
    const ssize_t r = ::read(fd, got.data(), got.size());
    ::close(fd);
    plan::fill(n, 0, want.data(), want.size());
    if (r != static_cast<ssize_t>(kFileBytes) || std::memcmp(got.data(), want.data(), kFileBytes) != 0) {
      say("result fail file %llu of %llu: %zd bytes, not what was written", ull(n), ull(files), r);
      return 1;
    }
  }
  say("fs verified files=%llu", ull(files));
  if (!write_durable_file(files + 1)) return 1;
  if (::unlink(file_path(files + 1).c_str()) != 0 || ::umount(kMount) != 0) {
    say("result fail after the check: %s", std::strerror(errno));
    return 1;
  }
  say("result ok");
  return 0;
}

// The file-system soak mode (kovra.mode=fs-soak), one boot of the guest soak (the host's
// kovra-guest-soak): with kovra.mkfs=1 it first makes a new ext4 file system on the disk
// (/sbin/mke2fs, at its defaults but for the journal's size when kovra.journal names one: the
// kernel zeroes the inode tables lazily while the files are written). Then it mounts the file system (the journal is replayed), unmounts it, runs
// `e2fsck -fn` (its words "fsck| <line>", then "fs-soak fsck exit=<code>"), mounts it again and
// reads back every file of kovra.files, each whole ("fs-soak lost n=<n> <why>" for one that is
// not, "fs-soak checked files=<count> lost=<count>"). Then it writes files from kovra.next on until
// a line "stop" arrives on the console: file n (fs_soak_path) gets fs_soak_size(n) bytes of a
// pattern seeded with n and is fsync'd, and so is its directory; only then is it reported
// ("fs-soak fsynced n=<n>"). A failed step ends the writing ("fs-soak failed n=<n> <step>: <error>",
// then "fs-soak idle"): after a failed fsync the file system has lost what it was told was
// written back, and its journal is aborted. "pause" stops the writing after the file under way
// ("fs-soak paused next=<n>"), "resume" goes on. On "stop" it unmounts the file system when it is
// still whole and powers off.
constexpr const char* kSoakTag = "fs-soak";

std::string fs_soak_dir(uint64_t n) { return std::string(kMount) + "/d" + std::to_string(n / 500); }
std::string fs_soak_path(uint64_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "/f%06llu", static_cast<unsigned long long>(n));
  return fs_soak_dir(n) + name;
}
// From 512 bytes to 24 KiB: some files fit an inline block, others take several.
size_t fs_soak_size(uint64_t n) { return 512 * (1 + plan::mix(n ^ 0x50a4) % 48); }

// Runs a host program packed in the initramfs; its output goes to the console line by line after
// "<tag>| "; its exit status, or -1 when it could not run.
int run_program(const std::vector<std::string>& argv, const char* tag) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return -1;
  }
  FILE* in = ::fdopen(out[0], "r");
  char line[512];
  while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
    line[std::strcspn(line, "\n")] = 0;
    say("%s| %s", tag, line);
  }
  if (in != nullptr) std::fclose(in);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// "a-b,c-d,e" as the numbers it names.
std::vector<std::pair<uint64_t, uint64_t>> parse_ranges(const std::string& text) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = text.substr(at, comma - at);
    const size_t dash = part.find('-');
    const uint64_t a = std::strtoull(part.c_str(), nullptr, 10);
    const uint64_t b = dash == std::string::npos ? a : std::strtoull(part.c_str() + dash + 1, nullptr, 10);
    if (!part.empty() && a <= b) out.emplace_back(a, b);
    at = comma + 1;
  }
  return out;
}

// Reads file n back; why not whole, or nullptr.
const char* fs_soak_check(uint64_t n, std::vector<uint8_t>& want, std::vector<uint8_t>& got) {
  const size_t size = fs_soak_size(n);
  int fd = ::open(fs_soak_path(n).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? "missing" : "cannot be opened";
  got.resize(size + 1);
  size_t have = 0;
  for (;;) {
    const ssize_t r = ::read(fd, got.data() + have, got.size() - have);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
    if (have == got.size()) break;
  }
  const int err = errno;
  ::close(fd);
  if (have != size) return have < size && err == EIO ? "unreadable" : "of another length";
  want.resize(size);
  plan::fill(n, 0, want.data(), size);
  return std::memcmp(want.data(), got.data(), size) == 0 ? nullptr : "holds other bytes";
}

// fsync of a path opened read-only (a directory); false with errno set.
bool fsync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// Writes file n durably (its directory made first when new); the failed step, or nullptr.
const char* fs_soak_write(uint64_t n, std::vector<uint8_t>& bytes) {
  const std::string dir = fs_soak_dir(n);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir";
    if (!fsync_path(kMount)) return "fsync of the mount point";
  }
  bytes.resize(fs_soak_size(n));
  plan::fill(n, 0, bytes.data(), bytes.size());
  int fd = ::open(fs_soak_path(n).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "create";
  const char* failed = nullptr;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) failed = "write";
  else if (::fsync(fd) != 0) failed = "fsync";
  const int err = errno;
  ::close(fd);
  errno = err;
  if (failed != nullptr) return failed;
  if (!fsync_path(dir)) return "fsync of the directory";
  return nullptr;
}

// A console line, if one has come (waits up to `ms`).
std::optional<std::string> console_line(int ms) {
  static std::string buffered;
  for (;;) {
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      return line;
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    char buf[256];
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r <= 0) return std::nullopt;
    buffered.append(buf, static_cast<size_t>(r));
    ms = 0;
  }
}

int mode_fs_soak(const Args& a) {
  const std::string disk = arg(a, "disk", "/dev/vda");
  uint64_t size = 0;
  int probe = open_disk(disk, size);  // waits for the disk to come up
  if (probe < 0) return 1;
  ::close(probe);
  if (arg(a, "mkfs", "0") == "1") {
    std::vector<std::string> mkfs{"/sbin/mke2fs", "-q", "-F", "-t", "ext4"};
    if (a.contains("journal")) {
      mkfs.push_back("-J");
      mkfs.push_back("size=" + a.at("journal"));
    }
    mkfs.push_back(disk);
    const int made = run_program(mkfs, "mkfs");
    say("%s mkfs exit=%d", kSoakTag, made);
    if (made != 0) {
      say("result fail mkfs");
      return 1;
    }
  }
  ::mkdir(kMount, 0755);
  if (::mount(disk.c_str(), kMount, "ext4", 0, "") != 0) {
    say("%s mount failed: %s", kSoakTag, std::strerror(errno));
    say("%s fsck exit=%d", kSoakTag, run_program({"/sbin/e2fsck", "-fn", disk}, "fsck"));
    say("result fail mount");
    return 1;
  }
  if (::umount(kMount) != 0) {
    say("%s umount failed: %s", kSoakTag, std::strerror(errno));
    say("result fail umount");
    return 1;
  }
  say("%s fsck exit=%d", kSoakTag, run_program({"/sbin/e2fsck", "-fn", disk}, "fsck"));
  if (::mount(disk.c_str(), kMount, "ext4", 0, "") != 0) {
    say("%s mount failed: %s", kSoakTag, std::strerror(errno));
    say("result fail mount");
    return 1;
  }
  uint64_t checked = 0, lost = 0;
  std::vector<uint8_t> want, got;
  for (const auto& [from, to] : parse_ranges(arg(a, "files", ""))) {
    for (uint64_t n = from; n <= to; ++n) {
      ++checked;
      if (const char* why = fs_soak_check(n, want, got)) {
        if (++lost <= 64) say("%s lost n=%llu %s", kSoakTag, ull(n), why);
      }
    }
  }
  say("%s checked files=%llu lost=%llu", kSoakTag, ull(checked), ull(lost));
  uint64_t n = std::strtoull(arg(a, "next", "1").c_str(), nullptr, 10);
  say("%s writing next=%llu", kSoakTag, ull(n));
  bool writing = true, whole = true;
  std::vector<uint8_t> bytes;
  for (;;) {
    auto line = console_line(writing ? 0 : 200);
    if (line == "stop") break;
    if (line == "pause" && writing) {
      writing = false;
      say("%s paused next=%llu", kSoakTag, ull(n));
    } else if (line == "resume" && whole && !writing) {
      writing = true;
      say("%s resumed next=%llu", kSoakTag, ull(n));
    }
    if (!writing) continue;
    if (const char* step = fs_soak_write(n, bytes)) {
      say("%s failed n=%llu %s: %s", kSoakTag, ull(n), step, std::strerror(errno));
      say("%s idle", kSoakTag);
      writing = whole = false;
      continue;
    }
    say("%s fsynced n=%llu", kSoakTag, ull(n));
    ++n;
  }
  if (whole && ::umount(kMount) != 0) say("%s umount failed: %s", kSoakTag, std::strerror(errno));
  say("%s stopped next=%llu", kSoakTag, ull(n));
  say("result ok");
  return 0;
}

// The suspend mode: what a guest does around a kill of its disk's back end and a suspend. Block
// 1000 gets A, flushed, then B (completed, not flushed); "suspend ready" says so, and the mode waits
// for a line on the console (the host kills the agent and starts it again meanwhile). Then block
// 2000 gets C (completed and read back) and a flush; the guest suspends to idle for a few seconds
// with the kernel's device test (/sys/power/pm_test "devices": every device is frozen, which resets
// the disk, and restored, which lays its rings out anew; memory carries on); then another flush
// and the blocks read back. Reports "suspend flush=<0|errno> after=<0|errno> c=<0|1> a=<0|1>
// b=<0|1>": the flush before and after the suspend, whether block 2000 reads C, block 1000 A or B.
int mode_suspend(const Args& a) {
  uint64_t size = 0;
  const std::string disk = arg(a, "disk", "/dev/vda");
  int fd = open_disk(disk, size);
  if (fd < 0) return 1;
  Buffer block(plan::kBlock);
  if (block.data == nullptr || size < 2001 * plan::kBlock) {
    say("result fail no buffer, or a disk too small");
    return 1;
  }
  auto put = [&](uint64_t at, uint8_t v) {
    std::memset(block.data, v, plan::kBlock);
    return full_pwrite(fd, block.data, plan::kBlock, at * plan::kBlock);
  };
  auto holds = [&](uint64_t at, uint8_t v) {
    if (!full_pread(fd, block.data, plan::kBlock, at * plan::kBlock)) return false;
    for (size_t i = 0; i < plan::kBlock; ++i)
      if (block.data[i] != v) return false;
    return true;
  };
  auto flush = [&] { return ::fdatasync(fd) == 0 ? 0 : errno; };
  if (!put(1000, 0xa1) || flush() != 0 || !put(1000, 0xb2)) {
    say("result fail the writes before the kill: %s", std::strerror(errno));
    return 1;
  }
  say("suspend ready");
  char line[128];
  if (std::fgets(line, sizeof line, stdin) == nullptr) {
    say("result fail console closed while waiting");
    return 1;
  }
  if (!put(2000, 0xc3) || !holds(2000, 0xc3)) {
    say("result fail the write after the kill: %s", std::strerror(errno));
    return 1;
  }
  const int before = flush();
  if (!write_file("/sys/power/pm_test", "devices") || !write_file("/sys/power/state", "freeze")) {
    say("result fail suspend: %s", std::strerror(errno));
    return 1;
  }
  const int after = flush();
  const bool c = holds(2000, 0xc3);
  const bool has_a = holds(1000, 0xa1);
  const bool has_b = holds(1000, 0xb2);
  say("suspend flush=%d after=%d c=%d a=%d b=%d", before, after, c ? 1 : 0, has_a ? 1 : 0, has_b ? 1 : 0);
  ::close(fd);
  say("result ok");
  return 0;
}

struct Mode {
  const char* name;
  int (*run)(const Args&);
};
constexpr Mode kModes[] = {
    {"pattern", mode_pattern},
    {"bench", mode_bench},
    {"hydrated", mode_hydrated},
    {"by-disk", mode_by_disk},
    {"churn", mode_churn},
    {"ext4", mode_ext4},
    {"ext4-verify", mode_ext4_verify},
    {"fs-soak", mode_fs_soak},
    {"suspend", mode_suspend},
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      if (!take_order(argv[i], args)) {
        std::fprintf(stderr, "kovra-guest-disk: '%s' is no order of the form kovra.<key>=<value>\n%s", argv[i], kRefusal);
        return 2;
      }
    }
    if (!args.contains("disk")) {
      std::fputs(kRefusal, stderr);
      return 2;
    }
  } else if (in_test_guest()) {
    args = read_cmdline();
  } else {
    std::fputs(kRefusal, stderr);
    return 2;
  }
  const std::string mode = arg(args, "mode", "by-disk");
  for (const auto& m : kModes)
    if (mode == m.name) {
      say("mode %s", m.name);
      return m.run(args);
    }
  say("result fail unknown mode '%s'", mode.c_str());
  return 2;
}
