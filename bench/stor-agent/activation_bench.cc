// What activations that stamp cost, then and afterwards. Over three kovra-stor-noded processes, a
// fresh kovra-stor-agentd for every activation (as after a restart) ensures a sparse volume with
// one 4 KiB block written in every chunk: a healthy activation (the reference), two with the third
// node down (each stamps every chunk on the other two), the node's return, and a healthy activation
// after them. Prints each EnsureVolume's time, their ratios to the healthy one before (the healthy
// one after must stay within 1.5), and what the stamps added on a node that took them (index files
// and bytes).
//
//   kovra_stor_agent_activation_bench [agent binary, default this tree's] [volume sizes in GiB, default 16 256 1024]
//
// KOVRA_NODED=<binary> runs another build's storage nodes (the stamps' cost is theirs).
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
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
using kovra::stor_agent::testing::NodeCluster;
using kovra::stor_agent::testing::Proc;
using kovra::stor_agent::testing::TempDir;

constexpr uint64_t kChunkBytes = uint64_t{4} << 30;
constexpr double kBound = 1.5;

struct Usage {
  size_t index_files = 0;
  uint64_t bytes = 0;
};
Usage usage(const fs::path& store) {
  Usage u;
  for (const auto& entry : fs::recursive_directory_iterator(store)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    u.bytes += uint64_t(st.st_blocks) * 512;
    if (entry.path().extension() == ".idx") ++u.index_files;
  }
  return u;
}

class Bench {
 public:
  Bench(std::string agent, NodeCluster& nodes, uint64_t gib) : agent_(std::move(agent)), nodes_(nodes), gib_(gib) {
    fs::create_directories(dir_.path() / "store");
  }

  // A fresh agent ensures the volume; the seconds it took, or a negative number after a failure.
  double activate(bool write_blocks = false) {
    proc_.reset();
    const std::string listen = "127.0.0.1:" + std::to_string(kovra::testing::free_port());
    proc_ = std::make_unique<Proc>(agent_,
                                   std::vector<std::string>{(dir_.path() / "store").string(), listen,
                                                            (dir_.path() / "run").string()},
                                   dir_.path());
    if (!proc_->wait_for_out("kovra-stor-agentd: serving StorAgentService", 10s)) {
      fmt::print(stderr, "the agent did not start:\n{}\n", proc_->err());
      return -1;
    }
    auto channel = grpc::CreateChannel(listen, grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() + 10s);
    kovra::storage::StorAgentServiceClient client(channel);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.ensure_volume(request());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) {
      fmt::print(stderr, "EnsureVolume failed: {}\n", r.error().error_message());
      return -1;
    }
    if (write_blocks && !write_a_block_a_chunk(r->path().substr(std::string("vhost-user:").size()))) return -1;
    proc_->kill();
    return secs;
  }

 private:
  uint64_t chunks() const { return gib_ * (uint64_t{1} << 30) / kChunkBytes; }
  kovra::storage::EnsureVolumeRequest request() const {
    kovra::storage::EnsureVolumeRequest req;
    req.set_volume_id(id_.to_string());
    req.set_size_bytes(gib_ << 30);
    req.set_generation(1);
    for (uint64_t i = 0; i < chunks(); ++i) {
      auto* chunk = req.add_chunks();
      chunk->set_epoch(1);
      for (size_t n = 0; n < nodes_.size(); ++n) chunk->add_replicas(nodes_.addr(n));
    }
    return req;
  }
  bool write_a_block_a_chunk(const std::string& socket) {
    auto fe = kovra::testing::VhostFrontend::connect(socket, 64 << 20);
    if (!fe || !(*fe)->handshake()) return false;
    for (uint64_t i = 0; i < chunks(); ++i) {
      auto w = (*fe)->run({.type = 1, .sector = (i * kChunkBytes + 7 * 4096) / 512,
                           .out = std::vector<uint8_t>(4096, static_cast<uint8_t>(i + 1))});
      if (!w || w->status != 0) return false;
    }
    auto f = (*fe)->run({.type = 4});
    return f && f->status == 0;
  }

  std::string agent_;
  NodeCluster& nodes_;
  uint64_t gib_;
  TempDir dir_;
  std::unique_ptr<Proc> proc_;
  const kovra::Uuid id_ = kovra::Uuid::v4();
};

}  // namespace

int main(int argc, char** argv) {
  std::string agent = KOVRA_STOR_AGENTD;
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
      sizes.push_back(std::stoull(arg));
    } else {
      agent = arg;
    }
  }
  if (sizes.empty()) sizes = {16, 256, 1024};
  const char* noded = kovra::stor_agent::testing::noded_binary();
  fmt::print("agent {}\nstorage nodes {}\n\n", agent, noded);
  fmt::print("{:>8} {:>9} {:>9} {:>9} {:>9} {:>9} | {:>7} {:>7} {:>7} | {:>11} {:>11}\n", "volume", "healthy", "stamp 1",
             "stamp 2", "return", "healthy'", "stamp/h", "return/h", "after/h", "idx files", "bytes added");
  bool within = true;
  for (uint64_t gib : sizes) {
    NodeCluster nodes(3);
    Bench bench(agent, nodes, gib);
    if (bench.activate(true) < 0) return 1;  // the blocks written
    const double healthy = bench.activate();
    nodes.kill(2);
    const Usage before = usage(nodes.store(0));
    const double stamp1 = bench.activate();
    const double stamp2 = bench.activate();
    const Usage after = usage(nodes.store(0));
    if (!nodes.restart(2)) return 1;
    const double back = bench.activate();
    const double later = bench.activate();
    if (healthy <= 0 || stamp1 < 0 || stamp2 < 0 || back < 0 || later < 0) return 1;
    fmt::print("{:>5} GiB {:>8.2f}s {:>8.2f}s {:>8.2f}s {:>8.2f}s {:>8.2f}s | {:>7.2f} {:>7.2f} {:>7.2f} | {:>5} -> {:<5} {:>9.1f} MiB\n",
               gib, healthy, stamp1, stamp2, back, later, std::max(stamp1, stamp2) / healthy, back / healthy,
               later / healthy, before.index_files, after.index_files,
               (double(after.bytes) - double(before.bytes)) / (1 << 20));
    std::fflush(stdout);
    within = within && later / healthy <= kBound;
  }
  fmt::print("\nthe healthy activation after the stamps {} within {:.1f}x of the one before them\n",
             within ? "stays" : "does NOT stay", kBound);
  return 0;
}
