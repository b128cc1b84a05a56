// A Linux guest (QEMU, software emulation) benchmarking its disk with O_DIRECT, on two back ends in
// the same run: a volume replicated over three kovra-stor-noded processes served by serve_volume,
// and qemu-storage-daemon exporting a plain file on the same file system over vhost-user. Jobs: 1 MiB
// sequential writes and reads, 4 KiB random writes and reads with one and with four threads; on the
// replicated volume, 4 KiB random writes again with one storage node stopped (SIGSTOP). The
// reference runs before and after the replicated volume and its figures are averaged, so that the
// drift of a shared machine weighs on both sides alike. Prints each figure and the ratios (targets:
// 4 KiB >= 0.5 and random reads with one thread >= 0.6, sequential writes >= 0.33, sequential
// reads >= 0.5, one node stopped >= 0.8 of healthy).
//
//   kovra_stor_agent_guest_bench [seconds per job, default 3]
#include <signal.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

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

std::string jobs(double secs, bool with_stop) {
  std::string j = fmt::format(
      "seqwrite,1m,1,{0};seqread,1m,1,{0};randwrite,4k,1,{0};randwrite,4k,4,{0};randread,4k,1,{0};randread,4k,4,{0}",
      secs);
  if (with_stop) j += fmt::format(";pause,stop-node;randwrite,4k,1,{};pause,resume-node", secs);
  return j;
}

// Job results in order: "seqwrite-1048576-1" -> figure (MiB/s for 1 MiB jobs, IOPS otherwise); the
// job after the stop is keyed with a "stopped-" prefix.
using Figures = std::map<std::string, double>;

// Boots the guest on `opts`, answering its pauses with `on_pause`, and collects its figures.
bool run_guest(const kovra::testing::GuestTools& tools, const fs::path& initramfs, kovra::testing::GuestOptions opts,
               const std::function<void(const std::string&)>& on_pause, Figures& out) {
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
      } else if (line.rfind("result ", 0) == 0) {
        const bool ok = line == "result ok";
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
    return run_guest(*tools, *initramfs, o, [](const std::string&) {}, out);
  };
  Figures ref_before, ref_after;
  if (!reference(0, ref_before)) return 1;

  // The replicated volume.
  Figures ours;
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
    auto on_pause = [&](const std::string& label) {
      if (label == "stop-node") nodes.signal(2, SIGSTOP);
      if (label == "resume-node") nodes.signal(2, SIGCONT);
    };
    if (!run_guest(*tools, *initramfs, o, on_pause, ours)) return 1;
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
  return 0;
}
