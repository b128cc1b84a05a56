// The replicated data path against fio on the same file system: 4 KiB random writes (QD1 and
// QD16) and 1 MiB sequential writes through BlockDev over three kovra-stor-noded processes on
// loopback, whose stores share one loop-mounted XFS (a temp directory when no mount is
// possible); fio writes the same pattern as three copies at once (three jobs, one file each) on
// that file system. Prints IOPS or MiB/s, p50/p99 latency and the ratio (above 1: the data path
// is faster than writing the three copies locally). Also prints the agent's CPU time per MiB
// written (this process is the agent: BlockDev, volume, replicated store and ring) and the
// wake-ups per second of an idle volume's ring thread.
//
// The "warm" cases write the same blocks three times (each pass ends with a flush, and the pass
// after a flush writes the other copy of each block) and time the third pass: both copies are
// prepared then, as on a volume in use, so no write pays for preparing space that fio's own
// file layout gets before its timed run.
//
//   kovra_stor_agent_bench [case...]   (cases: idle flush-each flush-each-warm qd1 qd1-warm solo solo-warm qd16 qd16-warm seq;
//                                       default all)
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/resource.h>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/xfs.h"

using namespace kovra::stor_agent;
using Clock = std::chrono::steady_clock;
using kovra::testing::device_counts;
using kovra::testing::per_op;

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kRandomSpan = 256 << 20;  // random writes land in the first 256 MiB
constexpr uint64_t kSeqBytes = 256 << 20;

struct Measured {
  double rate = 0;  // IOPS or MiB/s
  double p50_us = 0;
  double p99_us = 0;
};

// fio with three jobs (three copies) of the given options, one file each; rate of one copy.
Measured fio(const std::string& dir, const std::string& opts, bool mib) {
  const std::string cmd = fmt::format(
      "fio --name=ref --directory={} --numjobs=3 --direct=1 --ioengine=io_uring --randrepeat=1 "
      "--output-format=json {} 2>/dev/null",
      dir, opts);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("jobs") || j["jobs"].empty()) return {};
  Measured m;
  double worst = 1e300;
  for (const auto& job : j["jobs"]) {
    const auto& w = job["write"];
    double rate = mib ? w["bw_bytes"].get<double>() / (1 << 20) : w["iops"].get<double>();
    worst = std::min(worst, rate);  // three copies are done when the slowest is
    const auto& pct = w["clat_ns"]["percentile"];
    m.p50_us = std::max(m.p50_us, pct.value("50.000000", 0.0) / 1e3);
    m.p99_us = std::max(m.p99_us, pct.value("99.000000", 0.0) / 1e3);
  }
  m.rate = worst;
  return m;
}

double percentile_us(std::vector<double> lat, double q) {
  if (lat.empty()) return 0;
  std::sort(lat.begin(), lat.end());
  return lat[std::min(lat.size() - 1, static_cast<size_t>(q * static_cast<double>(lat.size())))] * 1e6;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Context switches (voluntary and not) of every thread of this process named `comm`.
uint64_t switches_of(const std::string& comm) {
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream c(task.path() / "comm");
    std::string name;
    std::getline(c, name);
    if (name != comm.substr(0, 15)) continue;  // thread names are cut to 15 characters
    std::ifstream st(task.path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// `threads` writers, each with its own random sequence, `per_thread` 4 KiB writes (each followed
// by a flush when `flush_each`), then a flush.
Measured random_writes(BlockDev& dev, int threads, int per_thread, bool flush_each = false) {
  std::vector<std::vector<double>> lats(threads);
  std::atomic<int> failed{0};
  auto began = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(1234 + t);
      std::vector<uint8_t> block(kVolumeBlockSize);
      for (auto& b : block) b = static_cast<uint8_t>(rng());
      for (int i = 0; i < per_thread; ++i) {
        uint64_t off = (rng() % (kRandomSpan / kVolumeBlockSize)) * kVolumeBlockSize;
        auto s = Clock::now();
        if (!dev.write_bytes(off, block)) ++failed;
        if (flush_each && !dev.flush()) ++failed;
        lats[t].push_back(std::chrono::duration<double>(Clock::now() - s).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  if (!dev.flush()) ++failed;
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  if (failed) std::fprintf(stderr, "%d operations failed\n", failed.load());
  std::vector<double> all;
  for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
  return {static_cast<double>(all.size()) / secs, percentile_us(all, 0.5), percentile_us(all, 0.99)};
}

Measured sequential(BlockDev& dev) {
  std::vector<uint8_t> piece(1 << 20);
  std::mt19937_64 rng(99);
  for (auto& b : piece) b = static_cast<uint8_t>(rng());
  std::vector<double> lat;
  auto began = Clock::now();
  for (uint64_t off = kRandomSpan; off < kRandomSpan + kSeqBytes; off += piece.size()) {
    auto s = Clock::now();
    if (!dev.write_bytes(off, piece)) std::fprintf(stderr, "write at %llu failed\n", static_cast<unsigned long long>(off));
    lat.push_back(std::chrono::duration<double>(Clock::now() - s).count());
  }
  if (!dev.flush()) std::fprintf(stderr, "flush failed\n");
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  return {static_cast<double>(kSeqBytes >> 20) / secs, percentile_us(lat, 0.5), percentile_us(lat, 0.99)};
}

void line(const char* what, const Measured& agent, const Measured& ref, const char* unit) {
  std::printf("%-28s agent %9.1f %-5s p50 %8.1f us p99 %8.1f us | fio x3 %9.1f %-5s p50 %8.1f us p99 %8.1f us | ratio %.2f\n",
              what, agent.rate, unit, agent.p50_us, agent.p99_us, ref.rate, unit, ref.p50_us, ref.p99_us,
              ref.rate > 0 ? agent.rate / ref.rate : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto wanted = [&](std::string_view name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  if (kovra::stor_agent::testing::kNoded == nullptr) {
    std::fprintf(stderr, "kovra-stor-noded is not built in this tree\n");
    return 1;
  }
  kovra::stor_agent::testing::NodeCluster nodes(3);
  if (nodes.size() != 3) return 1;
  std::printf("file system: %s%s\n", nodes.root().c_str(), nodes.on_xfs() ? " (loop-mounted XFS)" : " (no XFS mount)");
  std::vector<kovra::stor_wire::SocketAddr> addrs;
  for (size_t i = 0; i < nodes.size(); ++i) addrs.push_back(*kovra::stor_wire::SocketAddr::parse(nodes.addr(i)));
  auto id = kovra::Uuid::v4();
  auto attached = attach_volume({id, kVolumeBytes, 1, {ChunkReplicas{addrs, 1}}});
  if (!attached) {
    std::fprintf(stderr, "cannot attach the replicated volume: %s\n%s", attached.error().message().c_str(),
                 nodes.logs().c_str());
    return 1;
  }
  BlockDev dev(attached->volume);

  const std::string fio_dir = (nodes.root() / "fio").string();
  std::filesystem::create_directories(fio_dir);

  if (wanted("idle")) {
    // An idle volume: how often its ring thread wakes up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint64_t before = switches_of("kovra-stor-uring");
    const auto t = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double secs = std::chrono::duration<double>(Clock::now() - t).count();
    std::printf("%-28s %.1f wake-ups/s\n", "idle volume ring thread", (switches_of("kovra-stor-uring") - before) / secs);
  }

  // `passes` passes of 1,000 4 KiB random writes, each followed by a flush, over the same
  // blocks; the last is timed. fio likewise: its files are laid out first, and with more than
  // one pass it writes the same blocks once untimed before its timed run (it repeats its
  // offsets), so that both sides overwrite written blocks. The device's cache flushes per
  // operation bound both sides: fio's fdatasync is one flush per copy over written blocks and
  // two where it converts a block of its preallocated file (the file system's log batches
  // those across the copies), a commit at least two per replica (its data durable before the
  // index page that names it is written, and that page durable before the answer).
  auto flush_each = [&](const char* what, int passes) {
    for (int pass = 1; pass < passes; ++pass) (void)random_writes(dev, 1, 1000, true);
    const auto dev0 = device_counts(nodes.root());
    auto qd1f = random_writes(dev, 1, 1000, true);
    const auto dev1 = device_counts(nodes.root());
    const std::string fio_opts =
        fmt::format("--rw=randwrite --bs=4k --iodepth=1 --size={} --number_ios=1000 --fdatasync=1", kRandomSpan);
    const std::string layout = fmt::format("fio --name=ref --directory={} --numjobs=3 --direct=1 --ioengine=io_uring "
                                           "{} --create_only=1 >/dev/null 2>&1 && sync -f {}",
                                           fio_dir, fio_opts, fio_dir);
    if (std::system(layout.c_str()) != 0) std::fprintf(stderr, "fio could not lay out its files\n");
    if (passes > 1) (void)fio(fio_dir, fio_opts, false);
    const auto dev2 = device_counts(nodes.root());
    auto fio_qd1f = fio(fio_dir, fio_opts, false);
    const auto dev3 = device_counts(nodes.root());
    line(what, qd1f, fio_qd1f, "IOPS");
    std::printf("  device per write + flush: agent %s; fio x3 %s\n", per_op(dev0, dev1, 1000).c_str(),
                per_op(dev2, dev3, 1000).c_str());
  };
  if (wanted("flush-each")) flush_each("4 KiB random, flush each", 1);
  if (wanted("flush-each-warm")) flush_each("4 KiB flush each, 3rd pass", 3);

  if (wanted("qd1")) {
    auto qd1 = random_writes(dev, 1, 4000);
    auto fio_qd1 = fio(fio_dir, fmt::format("--rw=randwrite --bs=4k --iodepth=1 --size={} --number_ios=4000 --end_fsync=1",
                                            kRandomSpan), false);
    line("4 KiB random write, QD1", qd1, fio_qd1, "IOPS");
  }

  if (wanted("qd1-warm")) {
    Measured warm;
    for (int pass = 0; pass < 3; ++pass) warm = random_writes(dev, 1, 4000);
    auto fio_warm = fio(fio_dir, fmt::format("--rw=randwrite --bs=4k --iodepth=1 --size={} --number_ios=4000 --end_fsync=1",
                                             kRandomSpan), false);
    line("4 KiB random QD1, 3rd pass", warm, fio_warm, "IOPS");
  }

  // The same over one node alone: how much of the QD1 latency is a single node's round trip.
  if (wanted("solo") || wanted("solo-warm")) {
    auto solo_id = kovra::Uuid::v4();
    if (auto solo = attach_volume({solo_id, kVolumeBytes, 1, {ChunkReplicas{{addrs[0]}, 1}}})) {
      BlockDev solo_dev(solo->volume);
      auto one = random_writes(solo_dev, 1, 4000);
      std::printf("%-28s agent %9.1f IOPS  p50 %8.1f us p99 %8.1f us\n", "  (one node, no replication)", one.rate,
                  one.p50_us, one.p99_us);
      if (wanted("solo-warm")) {
        (void)random_writes(solo_dev, 1, 4000);
        auto warm = random_writes(solo_dev, 1, 4000);
        std::printf("%-28s agent %9.1f IOPS  p50 %8.1f us p99 %8.1f us\n", "  (one node, 3rd pass)", warm.rate,
                    warm.p50_us, warm.p99_us);
      }
    }
  }

  if (wanted("qd16")) {
    auto qd16 = random_writes(dev, 16, 1000);
    auto fio_qd16 = fio(fio_dir, fmt::format("--rw=randwrite --bs=4k --iodepth=16 --size={} --number_ios=16000 --end_fsync=1",
                                             kRandomSpan), false);
    line("4 KiB random write, QD16", qd16, fio_qd16, "IOPS");
  }

  if (wanted("qd16-warm")) {
    Measured warm;
    for (int pass = 0; pass < 3; ++pass) warm = random_writes(dev, 16, 1000);
    // fio repeats its offsets: an untimed run first, so that the timed one overwrites written blocks.
    const std::string opts =
        fmt::format("--rw=randwrite --bs=4k --iodepth=16 --size={} --number_ios=16000 --end_fsync=1", kRandomSpan);
    (void)fio(fio_dir, opts, false);
    auto fio_warm = fio(fio_dir, opts, false);
    line("4 KiB random QD16, 3rd pass", warm, fio_warm, "IOPS");
  }

  if (!wanted("seq")) return 0;
  const double cpu0 = cpu_seconds();
  auto seq = sequential(dev);
  const double cpu_ms_per_mib = (cpu_seconds() - cpu0) * 1e3 / static_cast<double>(kSeqBytes >> 20);
  auto fio_seq = fio(fio_dir, fmt::format("--rw=write --bs=1M --iodepth=1 --size={} --end_fsync=1", kSeqBytes), true);
  line("1 MiB sequential write", seq, fio_seq, "MiB/s");
  std::printf("%-28s %.2f ms CPU per MiB written\n", "agent (1 MiB sequential)", cpu_ms_per_mib);
  return 0;
}
