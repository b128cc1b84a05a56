// Checkpoint time against volume size: a volume of 32 chunks (128 GiB) written only in chunk 0
// against a volume of one chunk written the same way, both over three kovra-stor-noded processes
// on loopback. A checkpoint visits only the chunks that exist, so the two should take about the
// same time. Prints the median checkpoint time of each and their ratio.
//
//   kovra_stor_agent_checkpoint_bench [rounds]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/testing/node_cluster.h"

using namespace kovra::stor_agent;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
  std::shared_ptr<Volume> volume;
  std::vector<double> ms;
};

std::shared_ptr<Volume> written_volume(const std::vector<kovra::stor_wire::SocketAddr>& addrs, uint32_t chunks) {
  std::vector<ChunkReplicas> placement(chunks, ChunkReplicas{addrs, 1});
  auto attached = attach_volume({kovra::Uuid::v4(), uint64_t{chunks} * kChunkSizeBytes, 1, placement});
  if (!attached) {
    std::fprintf(stderr, "cannot attach a %u-chunk volume: %s\n", chunks, attached.error().message().c_str());
    std::exit(1);
  }
  auto block = kovra::stor::BlockWithCtx::make(std::vector<uint8_t>(kVolumeBlockSize, 0x5A), kovra::stor::EncCtx{});
  if (!attached->volume->write(0, {*block}) || !attached->volume->flush()) {
    std::fprintf(stderr, "cannot write the %u-chunk volume\n", chunks);
    std::exit(1);
  }
  return attached->volume;
}

double checkpoint_ms(Volume& volume) {
  auto began = Clock::now();
  auto taken = volume.checkpoint(kovra::Uuid::v4());
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (!taken) {
    std::fprintf(stderr, "checkpoint failed: %s\n", taken.error().message().c_str());
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (kovra::stor_agent::testing::kNoded == nullptr) {
    std::fprintf(stderr, "kovra-stor-noded is not built in this tree\n");
    return 1;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  kovra::stor_agent::testing::NodeCluster nodes(3);
  std::printf("file system: %s%s\n", nodes.root().c_str(), nodes.on_xfs() ? " (loop-mounted XFS)" : " (no XFS mount)");
  std::vector<kovra::stor_wire::SocketAddr> addrs;
  for (size_t i = 0; i < nodes.size(); ++i) addrs.push_back(*kovra::stor_wire::SocketAddr::parse(nodes.addr(i)));

  Timed one{written_volume(addrs, 1), {}};
  Timed many{written_volume(addrs, 32), {}};
  // Interleaved, so that the machine's mood weighs on both alike.
  for (int i = 0; i < rounds; ++i) {
    one.ms.push_back(checkpoint_ms(*one.volume));
    many.ms.push_back(checkpoint_ms(*many.volume));
  }
  double m1 = median(one.ms), m32 = median(many.ms);
  std::printf("checkpoint, 1 chunk:                  median %8.2f ms over %d rounds\n", m1, rounds);
  std::printf("checkpoint, 32 chunks (1 written):    median %8.2f ms over %d rounds\n", m32, rounds);
  std::printf("ratio 32-chunk / 1-chunk: %.2f\n", m32 / m1);
  return 0;
}
