// A Linux guest (QEMU, software emulation) benchmarking its disk with O_DIRECT, on two back ends in
// the same run: a volume replicated over three kovra-stor-noded processes served by serve_volume,
// and qemu-storage-daemon exporting a plain file on the same file system over vhost-user. Jobs: 1 MiB
// sequential writes (three rounds) and reads, 4 KiB random writes and reads with one and with four
// threads; on the replicated volume, 4 KiB random writes again with one storage node stopped
// (SIGSTOP). The reference runs before and after the replicated volume and its figures are averaged,
// so that the drift of a shared machine weighs on both sides alike. Prints each figure and the
// ratios (targets: 4 KiB >= 0.5 and random reads with one thread >= 0.6, sequential writes >= 0.33,
// sequential reads >= 0.5, one node stopped >= 0.8 of healthy).
//
// Also the CPU time the agent (this process, but for its main thread, which only watches the
// guest, and for the floor's threads) spends per MiB of the guest's sequential writes, and its
// minor page faults per MiB, in each write round, against a floor measured in the same run beside
// each round: one thread copying each MiB once and writing it to three loopback TCP sockets (whose
// far ends another thread reads; on loopback the receive runs in the sender's context, so the
// floor pays it as the agent does). Targets: at most 1.5 times the floor, under 10 minor
// faults per MiB in every round.
// qemu-storage-daemon's figures for the same rounds are printed beside them.
//
//   kovra_stor_agent_guest_bench [seconds per job, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/guest.h"

using namespace kovra::stor_agent;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;

constexpr int kCpuRounds = 3;

// The write rounds first, each between two "cpu" pauses at which the host takes its measurements.
std::string jobs(double secs, bool with_stop) {
  std::string j = "pause,cpu";
  for (int r = 0; r < kCpuRounds; ++r) j += fmt::format(";seqwrite,1m,1,{};pause,cpu", secs);
  j += fmt::format(";seqread,1m,1,{0};randwrite,4k,1,{0};randwrite,4k,4,{0};randread,4k,1,{0};randread,4k,4,{0}", secs);
  if (with_stop) j += fmt::format(";pause,stop-node;randwrite,4k,1,{};pause,resume-node", secs);
  return j;
}

// CPU seconds and minor page faults.
struct Usage {
  double cpu = 0;
  uint64_t faults = 0;
  Usage operator-(const Usage& o) const { return {cpu - o.cpu, faults - o.faults}; }
};

Usage of(const rusage& ru) {
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<uint64_t>(ru.ru_minflt)};
}

// This process but for the calling thread (the main thread, which only watches the guest).
Usage agent_usage() {
  rusage self{}, me{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_THREAD, &me);
  return of(self) - of(me);
}

// Another process, from /proc (clock-tick resolution).
Usage process_usage(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> v;
  for (std::string w; rest >> w;) v.push_back(w);
  // From field 3 (state) on: minflt is field 10, utime 14, stime 15.
  if (v.size() < 13) return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(v[11]) + std::stod(v[12])) / tick, std::stoull(v[7])};
}

// The floor: one thread copies each MiB once (from a source buffer, as out of guest memory, into a
// buffer of its own) and writes it to three loopback TCP sockets; another thread reads their far
// ends and drops the bytes. It runs beside each write round, paced at kFloorRate, so that it meets
// the machine as the agent does (the guest's QEMU, the storage nodes and the agent busy); the
// writer's own CPU seconds and minor faults per MiB are the floor, and both threads' usage is kept
// apart from the agent's.
struct FloorFigure {
  double ms_per_mib = 0;
  double faults_per_mib = 0;
};

constexpr double kFloorRate = 128.0;  // MiB/s

class Floor {
 public:
  // Connects the sockets and starts the threads; false when it cannot.
  bool start() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener, 4) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    for (int i = 0; ok && i < 3; ++i) {
      out_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ok = ::connect(out_[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           (in_[i] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
    }
    if (listener >= 0) ::close(listener);
    if (!ok) return false;
    sink_ = std::thread([this] {
      std::vector<uint8_t> buf(256 << 10);
      pollfd fds[3];
      for (int i = 0; i < 3; ++i) fds[i] = {in_[i], POLLIN, 0};
      for (int open = 3; open > 0;) {
        if (::poll(fds, 3, 1000) <= 0) continue;
        for (auto& p : fds) {
          if (p.revents != 0 && ::read(p.fd, buf.data(), buf.size()) <= 0) {
            p.fd = -1;
            --open;
          }
        }
      }
      rusage ru{};
      ::getrusage(RUSAGE_THREAD, &ru);
      sink_usage_ = of(ru);
    });
    writer_ = std::thread([this] {
      std::vector<uint8_t> source(1 << 20), copy(1 << 20);
      for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
      std::memset(copy.data(), 0, copy.size());
      rusage r0{}, r1{};
      ::getrusage(RUSAGE_THREAD, &r0);
      const auto step = std::chrono::duration<double>(1.0 / kFloorRate);
      auto next = std::chrono::steady_clock::now();
      bool ok = true;
      while (ok && !stop_) {
        std::memcpy(copy.data(), source.data(), copy.size());
        for (int s : out_) {
          for (size_t at = 0; ok && at < copy.size();) {
            ssize_t n = ::write(s, copy.data() + at, copy.size() - at);
            ok = n > 0;
            at += ok ? static_cast<size_t>(n) : 0;
          }
        }
        ++mib_;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
        std::this_thread::sleep_until(next);
      }
      ::getrusage(RUSAGE_THREAD, &r1);
      for (int s : out_) ::shutdown(s, SHUT_WR);
      ok_ = ok;
      measured_ = of(r1) - of(r0);
      writer_usage_ = of(r1);
    });
    return true;
  }

  ~Floor() {
    Usage ignored;
    (void)stop(ignored);
  }

  // Stops it: the floor, and the usage of its threads over their lives.
  std::optional<FloorFigure> stop(Usage& threads) {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (sink_.joinable()) sink_.join();
    for (int i = 0; i < 3; ++i) {
      if (out_[i] >= 0) ::close(std::exchange(out_[i], -1));
      if (in_[i] >= 0) ::close(std::exchange(in_[i], -1));
    }
    threads = {writer_usage_.cpu + sink_usage_.cpu, writer_usage_.faults + sink_usage_.faults};
    if (!ok_ || mib_ == 0) return std::nullopt;
    const double mib = static_cast<double>(mib_);
    return FloorFigure{measured_.cpu * 1e3 / mib, static_cast<double>(measured_.faults) / mib};
  }

 private:
  int out_[3] = {-1, -1, -1}, in_[3] = {-1, -1, -1};
  std::thread writer_, sink_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  uint64_t mib_ = 0;
  Usage measured_, writer_usage_, sink_usage_;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One write round of one back end: MiB written, and the back end's usage over the round.
struct WriteRound {
  double mib = 0;
  double rate = 0;  // MiB/s
  Usage usage;
};

// Job results in order: "seqwrite-1048576-1" -> figure (MiB/s for 1 MiB jobs, IOPS otherwise); the
// job after the stop is keyed with a "stopped-" prefix.
using Figures = std::map<std::string, double>;

// Boots the guest on `opts`, answering its pauses with `on_pause`, and collects its figures; the
// sequential write rounds go to `rounds` (MiB and rate) as well.
bool run_guest(const kovra::testing::GuestTools& tools, const fs::path& initramfs, kovra::testing::GuestOptions opts,
               const std::function<void(const std::string&)>& on_pause, Figures& out,
               std::vector<WriteRound>& rounds) {
  auto g = kovra::testing::Guest::start(tools, initramfs, opts);
  if (!g) {
    std::fprintf(stderr, "guest: %s\n", g.error().c_str());
    return false;
  }
  size_t seen = 0;
  bool stopped = false;
  // Lines the guest has ended: one still being written is looked at once it is whole.
  auto whole_lines = [&] {
    const std::string serial = (*g)->serial();
    return kovra::testing::guest_lines(std::string_view(serial).substr(0, serial.rfind('\n') + 1));
  };
  for (;;) {
    const auto lines = whole_lines();
    for (; seen < lines.size(); ++seen) {
      const auto& line = lines[seen];
      if (line.rfind("pause ", 0) == 0) {
        const std::string label = line.substr(6);
        on_pause(label);
        stopped = label == "stop-node";
        (*g)->send_line("go");
      } else if (line.rfind("bench ", 0) == 0) {
        auto f = kovra::testing::fields(line);
        const bool mib = f["bs"] == "1048576";
        out[fmt::format("{}{}-{}-{}", stopped ? "stopped-" : "", f["job"], f["bs"], f["threads"])] =
            std::stod(mib ? f["mibs"] : f["iops"]);
        if (f["job"] == "seqwrite") {
          rounds.push_back({std::stod(f["ops"]) * std::stod(f["bs"]) / (1 << 20), std::stod(f["mibs"]), {}});
        }
      } else if (line.rfind("result ", 0) == 0) {
        const bool ok = line == "result ok";
        std::vector<double> rates;
        for (const auto& r : rounds) rates.push_back(r.rate);
        if (!rates.empty()) out["seqwrite-1048576-1"] = median(rates);
        if (!ok) std::fprintf(stderr, "guest: %s\n", line.c_str());
        (*g)->wait_exit();
        return ok;
      }
    }
    if (!(*g)->alive() && whole_lines().size() == seen) {
      std::fprintf(stderr, "guest ended without a result:\n%s\n", (*g)->serial().c_str());
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  auto tools = kovra::testing::GuestTools::find();
  if (!tools) {
    std::fprintf(stderr, "%s\n", tools.error().c_str());
    return 1;
  }
  if (kovra::stor_agent::testing::kNoded == nullptr) {
    std::fprintf(stderr, "kovra-stor-noded is not built in this tree\n");
    return 1;
  }
  kovra::stor_agent::testing::TempDir dir;
  auto initramfs = kovra::testing::build_initramfs(*tools, KOVRA_GUEST_PROGRAM, dir.path());
  if (!initramfs) {
    std::fprintf(stderr, "%s\n", initramfs.error().c_str());
    return 1;
  }
  kovra::stor_agent::testing::NodeCluster nodes(3);
  std::printf("file system: %s%s; %.1f s per job\n", nodes.root().c_str(),
              nodes.on_xfs() ? " (loop-mounted XFS)" : " (no XFS mount)", secs);

  // The reference: qemu-storage-daemon on a plain file beside the storage nodes' stores.
  const fs::path ref_file = nodes.root() / "reference.raw";
  { std::ofstream(ref_file).close(); }
  fs::resize_file(ref_file, kVolumeBytes);
  // Usage samples taken at the guest's "cpu" pauses, each as the pause began and as it ended (the
  // floor runs in between, so its threads count in neither round): round r lies between the end of
  // pause r and the beginning of pause r + 1.
  struct Pause {
    Usage began, ended;
  };
  auto attribute = [](std::vector<WriteRound>& rounds, const std::vector<Pause>& pauses) {
    for (size_t r = 0; r < rounds.size() && r + 1 < pauses.size(); ++r)
      rounds[r].usage = pauses[r + 1].began - pauses[r].ended;
  };
  std::vector<WriteRound> ref_rounds;
  auto reference = [&](int run, Figures& out) {
    const fs::path sock = dir.path() / fmt::format("ref{}.sock", run);
    auto qsd = kovra::testing::ReferenceExport::start(*tools, ref_file, sock, dir.path() / fmt::format("qsd{}.log", run));
    if (!qsd) {
      std::fprintf(stderr, "%s\n", qsd.error().c_str());
      return false;
    }
    kovra::testing::GuestOptions o;
    o.vhost_socket = sock.string();
    o.smp = 4;
    o.args = fmt::format("kovra.mode=bench kovra.jobs={}", jobs(secs, false));
    o.deadline = std::chrono::seconds(static_cast<int>(120 + 10 * secs));
    o.log = dir.path() / fmt::format("ref{}-serial.log", run);
    std::vector<Pause> pauses;
    std::vector<WriteRound> rounds;
    const pid_t pid = (*qsd)->pid();
    auto on_pause = [&](const std::string& label) {
      if (label != "cpu") return;
      const Usage now = process_usage(pid);
      pauses.push_back({now, now});
    };
    if (!run_guest(*tools, *initramfs, o, on_pause, out, rounds)) return false;
    attribute(rounds, pauses);
    ref_rounds.insert(ref_rounds.end(), rounds.begin(), rounds.end());
    return true;
  };
  Figures ref_before, ref_after;
  if (!reference(0, ref_before)) return 1;

  // The replicated volume.
  Figures ours;
  std::vector<WriteRound> our_rounds;
  std::vector<FloorFigure> floors;
  {
    auto attached = attach_volume({kovra::Uuid::v4(), kVolumeBytes, 1, {ChunkReplicas{nodes.addrs(), 1}}});
    if (!attached) {
      std::fprintf(stderr, "cannot attach the replicated volume: %s\n%s", attached.error().message().c_str(),
                   nodes.logs().c_str());
      return 1;
    }
    const fs::path sock = dir.path() / "vol.sock";
    auto handle = serve_volume(std::make_shared<BlockDev>(attached->volume), sock, true, [] {});
    if (!handle) return 1;
    for (int i = 0; i < 400 && !fs::exists(sock); ++i) std::this_thread::sleep_for(5ms);
    kovra::testing::GuestOptions o;
    o.vhost_socket = sock.string();
    o.smp = 4;
    o.args = fmt::format("kovra.mode=bench kovra.jobs={}", jobs(secs, true));
    o.deadline = std::chrono::seconds(static_cast<int>(120 + 12 * secs));
    o.log = dir.path() / "vol-serial.log";
    std::vector<Pause> pauses;
    std::optional<Floor> floor;
    auto on_pause = [&](const std::string& label) {
      if (label == "stop-node") nodes.signal(2, SIGSTOP);
      if (label == "resume-node") nodes.signal(2, SIGCONT);
      if (label != "cpu") return;
      // The floor that ran beside the round that just ended; its threads' usage is not the agent's.
      Usage threads;
      if (floor) {
        floors.push_back(floor->stop(threads).value_or(FloorFigure{}));
        floor.reset();
      }
      Pause p;
      p.began = agent_usage() - threads;
      p.ended = agent_usage();
      if (pauses.size() < static_cast<size_t>(kCpuRounds)) {
        floor.emplace();
        if (!floor->start()) floor.reset();
      }
      pauses.push_back(p);
    };
    if (!run_guest(*tools, *initramfs, o, on_pause, ours, our_rounds)) return 1;
    attribute(our_rounds, pauses);
    handle->stop_and_join();
  }
  if (!reference(1, ref_after)) return 1;
  Figures ref;
  for (const auto& [key, value] : ref_before) ref[key] = (value + ref_after[key]) / 2;

  struct Row {
    const char* name;
    const char* key;
    const char* unit;
    double target;
  };
  const Row rows[] = {{"1 MiB sequential write", "seqwrite-1048576-1", "MiB/s", 0.33},
                      {"1 MiB sequential read", "seqread-1048576-1", "MiB/s", 0.5},
                      {"4 KiB random write, 1 thread", "randwrite-4096-1", "IOPS", 0.5},
                      {"4 KiB random write, 4 threads", "randwrite-4096-4", "IOPS", 0.5},
                      {"4 KiB random read, 1 thread", "randread-4096-1", "IOPS", 0.6},
                      {"4 KiB random read, 4 threads", "randread-4096-4", "IOPS", 0.5}};
  std::printf("%-32s | %14s | %14s | %-6s (target)\n", "guest job", "replicated", "qemu-storage-d", "ratio");
  for (const auto& r : rows) {
    const double a = ours[r.key], b = ref[r.key];
    std::printf("%-32s | %8.1f %-5s | %8.1f %-5s | %.2f   (>= %.2f)\n", r.name, a, r.unit, b, r.unit, b > 0 ? a / b : 0.0,
                r.target);
  }
  const double healthy = ours["randwrite-4096-1"], stopped = ours["stopped-randwrite-4096-1"];
  std::printf("%-32s | %8.1f %-5s | %8.1f %-5s | %.2f   (>= 0.80, against healthy)\n", "4 KiB write, one node stopped",
              stopped, "IOPS", healthy, "IOPS", healthy > 0 ? stopped / healthy : 0.0);

  std::printf("\nCPU per MiB of the guest's 1 MiB sequential writes, round by round, against the floor (one thread "
              "copying each MiB once and writing it to three loopback TCP sockets) measured beside each round:\n");
  std::printf("%-6s | %9s %9s %13s | %12s | %-6s | %s\n", "round", "MiB", "agent", "faults/MiB", "floor",
              "ratio", "qemu-storage-d (ms/MiB, faults/MiB)");
  std::vector<double> ratios, agent_ms, ref_ms;
  double worst_faults = 0;
  for (size_t r = 0; r < our_rounds.size(); ++r) {
    const WriteRound& w = our_rounds[r];
    const double ms = w.mib > 0 ? w.usage.cpu * 1e3 / w.mib : 0;
    const double faults = w.mib > 0 ? static_cast<double>(w.usage.faults) / w.mib : 0;
    const double fl = r < floors.size() ? floors[r].ms_per_mib : 0;
    agent_ms.push_back(ms);
    worst_faults = std::max(worst_faults, faults);
    if (fl > 0) ratios.push_back(ms / fl);
    std::string qsd = "-";
    if (r < ref_rounds.size() && ref_rounds[r].mib > 0) {
      const double qms = ref_rounds[r].usage.cpu * 1e3 / ref_rounds[r].mib;
      ref_ms.push_back(qms);
      qsd = fmt::format("{:.2f}, {:.1f}", qms, static_cast<double>(ref_rounds[r].usage.faults) / ref_rounds[r].mib);
      if (r + kCpuRounds < ref_rounds.size() && ref_rounds[r + kCpuRounds].mib > 0) {
        const auto& a = ref_rounds[r + kCpuRounds];
        ref_ms.push_back(a.usage.cpu * 1e3 / a.mib);
        qsd += fmt::format(" / {:.2f}, {:.1f}", a.usage.cpu * 1e3 / a.mib, static_cast<double>(a.usage.faults) / a.mib);
      }
    }
    std::printf("%-6zu | %9.0f %6.2f ms %13.1f | %6.2f ms/MiB | %.2f   | %s\n", r + 1, w.mib, ms, faults, fl,
                fl > 0 ? ms / fl : 0.0, qsd.c_str());
  }
  if (!ratios.empty()) {
    std::printf("agent / floor: median %.2f (%.2f to %.2f)   (target <= 1.50); minor faults per MiB at most %.1f   "
                "(target < 10 in every round); agent / qemu-storage-daemon: median %.2f\n",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), worst_faults,
                median(ref_ms) > 0 ? median(agent_ms) / median(ref_ms) : 0.0);
  }
  return 0;
}
