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
//
// Then the same with node agents (a keep-set pushed to every node, from before the volume existed)
// for a sparse volume with one block written: the activation with the third node away (the
// stamp), and that node's return: how long until it holds every chunk (its cold restores, at most
// ten minutes), how many bytes it read meanwhile (its /proc io: the peers' answers, and its own
// store), and the files and bytes it keeps against a peer's.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/chunk_id.h"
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

size_t files_in(const fs::path& store) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

// Bytes a process has read or written (files and sockets alike), from /proc: `key` "rchar:" or
// "wchar:".
uint64_t io_of(pid_t pid, std::string_view wanted) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/io", pid).c_str(), "r");
  if (!f) return 0;
  char key[64];
  unsigned long long value = 0;
  uint64_t out = 0;
  while (std::fscanf(f, "%63s %llu", key, &value) == 2) {
    if (std::string_view(key) == wanted) out = value;
  }
  std::fclose(f);
  return out;
}

class Bench {
 public:
  Bench(std::string agent, NodeCluster& nodes, uint64_t gib) : agent_(std::move(agent)), nodes_(nodes), gib_(gib) {
    fs::create_directories(dir_.path() / "store");
  }

  // Each node's node agent: a first push from before the volume existed, then every chunk of the
  // volume with the other nodes as its repair peers.
  bool push_keep_sets() {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      kovra::storage::StorNodeServiceClient control(
          grpc::CreateChannel(nodes_.control_addr(n), grpc::InsecureChannelCredentials()));
      kovra::storage::OwnChunksRequest first;
      auto* other = first.add_chunks();
      other->set_chunk_id(kovra::ChunkId::of(kovra::Uuid::v4(), 0).to_string());
      other->set_epoch(1);
      kovra::storage::OwnChunksRequest keep;
      for (uint64_t i = 0; i < chunks(); ++i) {
        auto* chunk = keep.add_chunks();
        chunk->set_chunk_id(kovra::ChunkId::of(id_, static_cast<uint32_t>(i)).to_string());
        chunk->set_epoch(1);
        chunk->set_generation(1);
        chunk->set_replica_count(static_cast<uint32_t>(nodes_.size()));
        for (size_t p = 0; p < nodes_.size(); ++p) {
          if (p != n) chunk->add_repair_peers(nodes_.repair_addr(p));
        }
      }
      if (!control.own_chunks(first) || !control.own_chunks(keep)) return false;
    }
    return true;
  }
  // How many chunks of the volume node `n` holds.
  size_t held_on(size_t n) const {
    size_t held = 0;
    for (uint64_t i = 0; i < chunks(); ++i)
      held += fs::exists(nodes_.store(n) / kovra::ChunkId::of(id_, static_cast<uint32_t>(i)).to_string() / "super");
    return held;
  }
  uint64_t chunks() const { return gib_ * (uint64_t{1} << 30) / kChunkBytes; }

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
    for (uint64_t i = 0; i < (sparse_ ? 1 : chunks()); ++i) {
      auto w = (*fe)->run({.type = 1, .sector = (i * kChunkBytes + 7 * 4096) / 512,
                           .out = std::vector<uint8_t>(4096, static_cast<uint8_t>(i + 1))});
      if (!w || w->status != 0) return false;
    }
    auto f = (*fe)->run({.type = 4});
    return f && f->status == 0;
  }

 public:
  bool sparse_ = false;  // one block written in the first chunk only

 private:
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

  fmt::print("\nwith node agents, one block written in a sparse volume\n");
  fmt::print("{:>8} {:>9} {:>9} | {:>9} {:>9} {:>12} | {:>12} {:>12}\n", "volume", "healthy", "away", "returned",
             "restored", "node 2 read", "files 2/0", "MiB 2/0");
  for (uint64_t gib : sizes) {
    NodeCluster nodes(3);
    Bench bench(agent, nodes, gib);
    bench.sparse_ = true;
    if (!bench.push_keep_sets()) return 1;
    if (bench.activate(true) < 0) return 1;
    const double healthy = bench.activate();
    nodes.kill(2);
    const double away = bench.activate();
    if (healthy <= 0 || away < 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    if (!nodes.restart(2)) return 1;
    while (bench.held_on(2) < bench.chunks() && std::chrono::steady_clock::now() - start < std::chrono::minutes(10))
      std::this_thread::sleep_for(20ms);
    const double restored = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t read = io_of(nodes.pid(2), "rchar:");
    const Usage mine = usage(nodes.store(2)), theirs = usage(nodes.store(0));
    fmt::print("{:>5} GiB {:>8.2f}s {:>8.2f}s | {:>4}/{:<4} {:>8.2f}s {:>9.1f} MiB | {:>5}/{:<6} {:>5.1f}/{:<6.1f}\n",
               gib, healthy, away, bench.held_on(2), bench.chunks(), restored, double(read) / (1 << 20),
               files_in(nodes.store(2)), files_in(nodes.store(0)), double(mine.bytes) / (1 << 20),
               double(theirs.bytes) / (1 << 20));
    std::fflush(stdout);
  }
  return 0;
}
