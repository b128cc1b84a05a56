// What idle served volumes cost the storage agent: kovra-stor-agentd serves 100 one-chunk volumes
// replicated over three kovra-stor-noded processes (EnsureVolume each), then nothing happens; the
// agent's threads and the context switches of all of them per second are read from /proc over a
// quiet period, first with no front end connected, then with a test front end connected to every
// volume and left idle. The reference: qemu-storage-daemon exporting 100 plain files over
// vhost-user, measured the same way in the same run. Prints the figures, the busiest threads, and
// the bounds (at most 300 threads and 60 context switches per second for the 100 volumes).
//
//   kovra_stor_agent_idle_bench [agent binary, default this tree's] [volumes, default 100] [seconds, default 10]
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kovra/daemon_protos/storage_services.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/ports.h"
#include "kovra/testing/vhost_frontend.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovra::stor_agent::testing::Proc;

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr size_t kThreadBound = 300;
constexpr double kSwitchBound = 60;

// Context switches of every thread of `pid`, and the thread count, at one moment.
struct Sample {
  size_t threads = 0;
  uint64_t switches = 0;
  std::map<std::string, uint64_t> by_name;   // switches
  std::map<std::string, size_t> threads_by_name;
};

Sample sample(pid_t pid) {
  Sample s;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(task.path() / "status");
    uint64_t n = 0;
    for (std::string line; std::getline(status, line);) {
      for (std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.rfind(key, 0) == 0) n += std::stoull(line.substr(key.size()));
      }
    }
    ++s.threads;
    s.switches += n;
    s.by_name[name] += n;
    ++s.threads_by_name[name];
  }
  return s;
}

struct Figures {
  size_t threads = 0;
  double switches_per_s = 0;
  std::vector<std::pair<double, std::string>> busiest;  // switches/s, "name xN"
};

// The quiet period: `secs` seconds between two samples (threads that came or went meanwhile count
// with what they did while both samples saw them).
Figures measure(pid_t pid, double secs) {
  Sample a = sample(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  Sample b = sample(pid);
  Figures f;
  f.threads = b.threads;
  uint64_t total = 0;
  for (const auto& [name, n] : b.by_name) {
    uint64_t before = a.by_name.contains(name) ? a.by_name.at(name) : 0;
    uint64_t d = n > before ? n - before : 0;
    total += d;
    f.busiest.emplace_back(static_cast<double>(d) / secs, fmt::format("{} x{}", name, b.threads_by_name[name]));
  }
  std::sort(f.busiest.rbegin(), f.busiest.rend());
  if (f.busiest.size() > 5) f.busiest.resize(5);
  f.switches_per_s = static_cast<double>(total) / secs;
  return f;
}

void print(const char* what, const Figures& f, size_t volumes, bool bounds) {
  std::printf("%-44s %5zu threads (%.2f a volume)   %7.1f switches/s (%.2f a volume)%s\n", what, f.threads,
              static_cast<double>(f.threads) / static_cast<double>(volumes), f.switches_per_s,
              f.switches_per_s / static_cast<double>(volumes),
              bounds ? fmt::format("   bounds: {} threads {}, {} switches/s {}", kThreadBound,
                                   f.threads <= kThreadBound ? "met" : "MISSED", kSwitchBound,
                                   f.switches_per_s <= kSwitchBound ? "met" : "MISSED")
                           .c_str()
                     : "");
  for (const auto& [rate, name] : f.busiest) std::printf("    %7.1f/s  %s\n", rate, name.c_str());
}

// Test front ends on every socket, handshaken and idle; nothing when one cannot connect.
std::vector<std::unique_ptr<kovra::testing::VhostFrontend>> connect_all(const std::vector<fs::path>& sockets) {
  std::vector<std::unique_ptr<kovra::testing::VhostFrontend>> out;
  for (const auto& s : sockets) {
    auto fe = kovra::testing::VhostFrontend::connect(s.string(), 1 << 20);
    if (!fe || !(*fe)->handshake()) {
      std::fprintf(stderr, "front end cannot connect to %s\n", s.c_str());
      return {};
    }
    out.push_back(std::move(*fe));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KOVRA_STOR_AGENTD
  std::string agentd = KOVRA_STOR_AGENTD;
#else
  std::string agentd;
#endif
  if (argc > 1 && std::string(argv[1]) != "-") agentd = argv[1];
  const size_t volumes = argc > 2 ? std::stoul(argv[2]) : 100;
  const double secs = argc > 3 ? std::atof(argv[3]) : 10.0;
  if (kovra::stor_agent::testing::kNoded == nullptr || agentd.empty()) {
    std::fprintf(stderr, "kovra-stor-noded or kovra-stor-agentd is not built in this tree\n");
    return 1;
  }
  kovra::stor_agent::testing::NodeCluster nodes(3);
  kovra::stor_agent::testing::TempDir dir;
  fs::create_directories(dir.path() / "store");
  fs::create_directories(dir.path() / "run");

  // The agent, and 100 volumes served by it.
  const std::string listen = fmt::format("127.0.0.1:{}", kovra::testing::free_port());
  Proc agent(agentd, {(dir.path() / "store").string(), listen, (dir.path() / "run").string()}, dir.path());
  if (!agent.wait_for_out("kovra-stor-agentd: serving StorAgentService", 10s)) {
    std::fprintf(stderr, "the agent did not start:\n%s", agent.err().c_str());
    return 1;
  }
  auto channel = grpc::CreateChannel(listen, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) return 1;
  kovra::storage::StorAgentServiceClient client(channel);
  std::vector<fs::path> sockets;
  for (size_t i = 0; i < volumes; ++i) {
    kovra::storage::EnsureVolumeRequest req;
    req.set_volume_id(kovra::Uuid::v4().to_string());
    req.set_size_bytes(kVolumeBytes);
    req.set_generation(1);
    auto* chunk = req.add_chunks();
    chunk->set_epoch(1);
    for (size_t n = 0; n < nodes.size(); ++n) chunk->add_replicas(nodes.addr(n));
    auto r = client.ensure_volume(req);
    if (!r) {
      std::fprintf(stderr, "EnsureVolume %zu: %s\n%s", i, r.error().error_message().c_str(), agent.err().c_str());
      return 1;
    }
    sockets.push_back(r->path().substr(std::string("vhost-user:").size()));
  }
  channel.reset();  // an idle gRPC connection is none of the volumes' cost

  // The reference: qemu-storage-daemon with as many exports of plain files.
  std::unique_ptr<Proc> qsd;
  std::vector<fs::path> ref_sockets;
  {
    std::vector<std::string> args;
    for (size_t i = 0; i < volumes; ++i) {
      const fs::path file = nodes.root() / fmt::format("reference-{}.raw", i);
      { std::ofstream(file).close(); }
      fs::resize_file(file, kVolumeBytes);
      ref_sockets.push_back(dir.path() / fmt::format("ref-{}.sock", i));
      args.push_back("--blockdev");
      args.push_back(fmt::format("driver=file,node-name=f{},filename={},cache.direct=on,aio=io_uring", i, file.string()));
      args.push_back("--export");
      args.push_back(fmt::format("type=vhost-user-blk,id=e{},node-name=f{},addr.type=unix,addr.path={},writable=on", i,
                                 i, ref_sockets.back().string()));
    }
    qsd = std::make_unique<Proc>("/usr/bin/qemu-storage-daemon", args, dir.path());
    for (int i = 0; i < 400 && !fs::exists(ref_sockets.back()); ++i) std::this_thread::sleep_for(25ms);
    if (!fs::exists(ref_sockets.back())) {
      std::fprintf(stderr, "qemu-storage-daemon made no socket (reference left out):\n%s", qsd->err().c_str());
      qsd.reset();
    }
  }

  std::printf("%zu volumes of 1 GiB, each one chunk on 3 storage nodes; %.0f s quiet periods\n", volumes, secs);
  // What settling there is (helpers ending, first repair cycles) passes before the measurement.
  std::this_thread::sleep_for(5s);
  print("agent, served volumes, no front end", measure(agent.pid(), secs), volumes, true);
  if (qsd) print("reference, exports, no front end", measure(qsd->pid(), secs), volumes, false);

  auto fes = connect_all(sockets);
  if (fes.empty()) return 1;
  std::this_thread::sleep_for(5s);
  print("agent, served volumes, idle front ends", measure(agent.pid(), secs), volumes, true);
  fes.clear();
  if (qsd) {
    auto ref_fes = connect_all(ref_sockets);
    if (!ref_fes.empty()) {
      std::this_thread::sleep_for(5s);
      print("reference, exports, idle front ends", measure(qsd->pid(), secs), volumes, false);
    }
  }
  return 0;
}
