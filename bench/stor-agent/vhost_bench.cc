// The vhost-user block back end's overhead: the same loads through the test front end (a
// vhost-user connection with its own rings, served by serve_volume) and straight to BlockDev, on
// one volume replicated over three kovra-stor-noded processes on loopback. 4 KiB random and 1 MiB
// sequential writes and reads, at queue depth 1 and 32 (32 threads for BlockDev, 32 chains in
// flight for the front end). Each load alternates the two paths in short slices (8 of each), so
// that the drift of a shared machine weighs on both alike. Prints rates and the ratio front end /
// BlockDev (target >= 0.8; for the 4 KiB loads at queue depth 1, which run after the 1 MiB loads at
// depth 32 have grown the back end's request helpers, at least 0.7), and beside them the agent's
// CPU time per MiB on each path (this process but for its main thread, which drives the front end).
//
//   kovra_stor_agent_vhost_bench [seconds per load and path, default 4] [only loads whose name contains this]
#define VIRTIO_RING_NO_LEGACY  // its legacy helpers are C only
#include <linux/virtio_blk.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/serve/serve.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/vhost_frontend.h"

using namespace kovra::stor_agent;
using kovra::testing::VhostFrontend;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kVolumeBytes = uint64_t{1} << 30;
constexpr uint64_t kSpan = 256 << 20;

struct Load {
  const char* name;
  bool write;
  bool random;
  uint64_t bs;
};

// Byte offsets of one load: random blocks of the span, or consecutive ones wrapping in it.
class Offsets {
 public:
  Offsets(const Load& l, uint64_t seed) : load_(l), rng_(seed) {}
  uint64_t next() {
    const uint64_t blocks = kSpan / load_.bs;
    return (load_.random ? rng_() % blocks : seq_++ % blocks) * load_.bs;
  }

 private:
  Load load_;
  std::mt19937_64 rng_;
  uint64_t seq_ = 0;
};

struct Rate {
  double ops_per_s = 0;
  double mib_per_s = 0;
  uint64_t failed = 0;
  double secs = 0;
  double cpu = 0;  // the agent's CPU seconds over the slices

  // Sums slices: rates weighted by their time.
  Rate& operator+=(const Rate& o) {
    const double t = secs + o.secs;
    if (t > 0) {
      ops_per_s = (ops_per_s * secs + o.ops_per_s * o.secs) / t;
      mib_per_s = (mib_per_s * secs + o.mib_per_s * o.secs) / t;
    }
    failed += o.failed;
    cpu += o.cpu;
    secs = t;
    return *this;
  }
};

// CPU seconds of this process but for the calling thread.
double agent_cpu() {
  rusage self{}, me{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_THREAD, &me);
  auto secs = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  return secs(self) - secs(me);
}

Rate direct(BlockDev& dev, const Load& l, int qd, double secs) {
  std::atomic<uint64_t> ops{0}, failed{0};
  std::atomic<uint64_t> seq{0};
  const auto deadline = Clock::now() + std::chrono::duration<double>(secs);
  const auto began = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < qd; ++t)
    ts.emplace_back([&, t] {
      Offsets offs(l, 77 + t);
      std::vector<uint8_t> buf(l.bs, static_cast<uint8_t>(t));
      uint64_t n = 0;
      while (Clock::now() < deadline) {
        uint64_t off = l.random ? offs.next() : (seq++ % (kSpan / l.bs)) * l.bs;
        bool ok = l.write ? dev.write_bytes(off, buf).has_value() : dev.read_bytes(off, l.bs).has_value();
        failed += ok ? 0 : 1;
        ++n;
      }
      ops += n;
    });
  for (auto& t : ts) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - began).count();
  if (l.write) (void)dev.flush();
  return {ops / s, ops * static_cast<double>(l.bs) / s / (1 << 20), failed, s};
}

Rate frontend(VhostFrontend& fe, const Load& l, int qd, double secs) {
  struct Slot {
    uint64_t hdr, data, status;
  };
  auto& mem = fe.mem();
  const uint64_t mark = mem.mark();
  std::vector<Slot> slots(qd);
  for (auto& s : slots) {
    s.hdr = mem.alloc(sizeof(virtio_blk_outhdr));
    s.data = mem.alloc(l.bs, 4096);
    s.status = mem.alloc(1);
    std::memset(mem.host(s.data), 0x5a, l.bs);
  }
  std::vector<int> slot_of(fe.queue_size(), -1);
  Offsets offs(l, 99);
  auto submit = [&](int i) {
    const Slot& s = slots[i];
    virtio_blk_outhdr h{l.write ? uint32_t{VIRTIO_BLK_T_OUT} : uint32_t{VIRTIO_BLK_T_IN}, 0, offs.next() / 512};
    std::memcpy(mem.host(s.hdr), &h, sizeof h);
    auto head = fe.add_chain({{s.hdr, sizeof h, false}, {s.data, static_cast<uint32_t>(l.bs), !l.write}, {s.status, 1, true}});
    slot_of[*head] = i;
  };
  uint64_t ops = 0, failed = 0, outstanding = 0;
  const auto deadline = Clock::now() + std::chrono::duration<double>(secs);
  const auto began = Clock::now();
  for (int i = 0; i < qd; ++i) submit(i);
  outstanding = qd;
  fe.kick();
  while (outstanding > 0) {
    auto used = fe.wait_used(1, std::chrono::seconds(30));
    if (used.empty()) {
      std::fprintf(stderr, "front end: no completion for 30 s\n");
      break;
    }
    const bool more = Clock::now() < deadline;
    for (const auto& u : used) {
      const int i = slot_of[u.id];
      failed += *mem.host(slots[i].status) != 0;
      ++ops;
      if (more) submit(i);
      else --outstanding;
    }
    if (more) fe.kick();
  }
  const double s = std::chrono::duration<double>(Clock::now() - began).count();
  fe.reset_descs();
  mem.release(mark);
  return {static_cast<double>(ops) / s, static_cast<double>(ops) * static_cast<double>(l.bs) / s / (1 << 20), failed,
          s};
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 4.0;
  if (kovra::stor_agent::testing::kNoded == nullptr) {
    std::fprintf(stderr, "kovra-stor-noded is not built in this tree\n");
    return 1;
  }
  kovra::stor_agent::testing::NodeCluster nodes(3);
  auto attached = attach_volume({kovra::Uuid::v4(), kVolumeBytes, 1, {ChunkReplicas{nodes.addrs(), 1}}});
  if (!attached) {
    std::fprintf(stderr, "cannot attach the replicated volume: %s\n%s", attached.error().message().c_str(),
                 nodes.logs().c_str());
    return 1;
  }
  auto dev = std::make_shared<BlockDev>(attached->volume);

  kovra::stor_agent::testing::TempDir dir;
  const auto sock = dir.path() / "vol.sock";
  auto handle = serve_volume(dev, sock, true, [] {});
  if (!handle) return 1;
  for (int i = 0; i < 400 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto fe = VhostFrontend::connect(sock.string(), 96 << 20);
  if (!fe || !(*fe)->handshake()) {
    std::fprintf(stderr, "front end cannot connect\n");
    return 1;
  }
  std::printf("file system: %s%s; %.1f s per load\n", nodes.root().c_str(),
              nodes.on_xfs() ? " (loop-mounted XFS)" : " (no XFS mount)", secs);
  std::printf("%-26s %3s | %12s | %12s | %-5s | %s\n", "load", "QD", "BlockDev", "front end", "ratio",
              "agent CPU BlockDev / front end");
  const Load loads[] = {{"1 MiB sequential write", true, false, 1 << 20},
                        {"1 MiB sequential read", false, false, 1 << 20},
                        {"4 KiB random write", true, true, 4096},
                        {"4 KiB random read", false, true, 4096}};
  const std::string only = argc > 2 ? argv[2] : "";
  for (const auto& l : loads)
    for (int qd : {1, 32}) {
      if (!only.empty() && std::string(l.name).find(only) == std::string::npos) continue;
      Rate d, f;
      for (int slice = 0; slice < 8; ++slice) {
        double c = agent_cpu();
        Rate ds = direct(*dev, l, qd, secs / 8);
        ds.cpu = agent_cpu() - c;
        c = agent_cpu();
        Rate fs = frontend(**fe, l, qd, secs / 8);
        fs.cpu = agent_cpu() - c;
        d += ds;
        f += fs;
      }
      auto ms_per_mib = [](const Rate& r) { return r.mib_per_s > 0 ? r.cpu * 1e3 / (r.mib_per_s * r.secs) : 0.0; };
      const bool mib = l.bs >= (1 << 20);
      std::printf("%-26s %3d | %8.1f %-5s| %8.1f %-5s| %.2f  | CPU %6.2f / %6.2f ms/MiB%s\n", l.name, qd,
                  mib ? d.mib_per_s : d.ops_per_s, mib ? "MiB/s" : "IOPS", mib ? f.mib_per_s : f.ops_per_s,
                  mib ? "MiB/s" : "IOPS", d.ops_per_s > 0 ? f.ops_per_s / d.ops_per_s : 0.0, ms_per_mib(d), ms_per_mib(f),
                  d.failed + f.failed > 0 ? fmt::format("  ({} failed)", d.failed + f.failed).c_str() : "");
    }
  fe->reset();
  handle->stop_and_join();
  return 0;
}
