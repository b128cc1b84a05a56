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
// It then idles; it never ends by itself, and /init does not power off after it in this mode.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

// The by-disk mode's verdicts; after one, the program idles.
[[noreturn]] void idle() {
  for (;;) ::pause();
}

[[noreturn]] void fail(const char* fmt, ...) {
  char reason[400];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  say("verdict fail %s", reason);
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
    if (::fdatasync(fd) != 0) fail("counter flush n=%llu: %s", ull(n), std::strerror(errno));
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

struct Mode {
  const char* name;
  int (*run)(const Args&);
};
constexpr Mode kModes[] = {
    {"pattern", mode_pattern},
    {"bench", mode_bench},
    {"hydrated", mode_hydrated},
    {"by-disk", mode_by_disk},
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
