// The foreground copy of a 1 GiB repository image (once compressible, stored as zstd; once
// incompressible, stored raw) from a signature-checking S3 server (moto_server) onto a volume
// replicated over three kovra-stor-noded processes, against two references measured in the same
// run: the GET and decode of the same objects alone, and the same bytes written through BlockDev
// alone (in 4 MiB writes, then a flush). The copy downloads the next chunk while it writes the
// current one, so the slower of the two references bounds it. Prints MiB/s and the copy's ratio to
// that bound (target: at least 0.9).
//
//   kovra_stor_agent_restore_bench
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kovra/repo/chunker.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/reader.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/data/blockdev.h"
#include "kovra/stor_agent/control/manager.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/s3_server.h"
#include "repo_bench_env.h"

using namespace kovra::stor_agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kChunk = 16 * kMiB;
constexpr uint64_t kImage = 1024 * kMiB;
constexpr uint64_t kPiece = 4 * kMiB;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One chunk's content: every byte drawn at random, or runs of a few values with a random byte in
// every eight (zstd keeps about a third of it).
std::vector<uint8_t> chunk_content(uint32_t seed, bool compressible) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> out(kChunk);
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t r = gen();
    if (compressible) r = (r & 0xff) | (uint64_t{(i >> 12) & 0xff} * 0x0101010101010100ULL);
    std::memcpy(out.data() + i, &r, 8);
  }
  return out;
}

struct Variant {
  const char* name;
  bool compressible;
};

}  // namespace

int main() {
  auto env = kovra::bench::start_repo_bench_env();
  if (!env) return 1;
  auto& server = env->server;
  auto& nodes = *env->nodes;
  auto client = *kovra::repo::S3Client::create(server->target());

  for (const Variant& v : {Variant{"zstd", true}, Variant{"raw", false}}) {
    // The image: 64 chunks of 16 MiB under "chunks/", its manifest under "<variant>/manifest.json".
    kovra::repo::Manifest manifest;
    manifest.chunk_size = kChunk;
    manifest.logical_size = kImage;
    manifest.created_at = "bench";
    std::vector<std::vector<uint8_t>> chunks;
    uint64_t stored = 0;
    for (uint64_t idx = 0; idx < kImage / kChunk; ++idx) {
      chunks.push_back(chunk_content(static_cast<uint32_t>(idx + (v.compressible ? 1000 : 0)), v.compressible));
      auto blob = kovra::repo::encode_blob(chunks.back());
      if (!blob || !kovra::repo::put_content_blob(client, "", blob->digest, blob->stored)) {
        std::fprintf(stderr, "upload failed\n");
        return 1;
      }
      stored += blob->stored.size();
      manifest.chunks.push_back(blob->entry(idx));
    }
    std::string json = manifest.to_json();
    std::string key = std::string(v.name) + "/manifest.json";
    if (!client.put(key, {json.begin(), json.end()})) return 1;
    std::printf("\n%s image: %llu MiB in %zu chunks of 16 MiB, %llu MiB stored\n", v.name,
                static_cast<unsigned long long>(kImage / kMiB), manifest.chunks.size(),
                static_cast<unsigned long long>(stored / kMiB));

    // Reference 1: GET and decode (with the digest check) of every chunk, nothing written.
    std::vector<uint8_t> buffer;
    buffer.reserve(kChunk);
    auto t = Clock::now();
    for (const auto& e : manifest.chunks) {
      buffer.clear();
      if (auto r = kovra::repo::fetch_chunk_into(client, e, buffer); !r) {
        std::fprintf(stderr, "fetch: %s\n", r.error().message().c_str());
        return 1;
      }
    }
    double fetch_rate = kImage / kMiB / seconds_since(t);

    // Reference 2: the same bytes through BlockDev onto a fresh replicated volume, then a flush.
    double write_rate = 0;
    {
      auto attached = attach_volume({kovra::Uuid::v4(), kImage, 1, {ChunkReplicas{nodes.addrs(), 1}}});
      if (!attached) {
        std::fprintf(stderr, "attach: %s\n", attached.error().message().c_str());
        return 1;
      }
      BlockDev dev(attached->volume);
      t = Clock::now();
      for (uint64_t idx = 0; idx < chunks.size(); ++idx) {
        for (uint64_t at = 0; at < kChunk; at += kPiece) {
          std::vector<uint8_t> piece(chunks[idx].begin() + at, chunks[idx].begin() + at + kPiece);
          if (auto r = dev.write_bytes(idx * kChunk + at, piece); !r) {
            std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
            return 1;
          }
        }
      }
      if (!dev.flush()) return 1;
      write_rate = kImage / kMiB / seconds_since(t);
    }
    chunks.clear();

    // The foreground copy onto another fresh volume.
    double copy_rate = 0;
    {
      auto store = activate_placement({kovra::Uuid::v4(), kImage, 1, {ChunkReplicas{nodes.addrs(), 1}}});
      if (!store) {
        std::fprintf(stderr, "attach: %s\n", store.error().message().c_str());
        return 1;
      }
      RepoScope scope;
      scope.target = server->target();
      scope.prefix = std::string(v.name) + "/";
      t = Clock::now();
      auto copied = VolumeManager::copy_repository_manifest((*store)->volume_id(), kImage, *store, (*store)->flush_seed(),
                                                            (*store)->generation(), scope, [] { return AgentResult<void>(); });
      if (!copied) {
        std::fprintf(stderr, "copy: %s\n", copied.error().message().c_str());
        return 1;
      }
      copy_rate = kImage / kMiB / seconds_since(t);
      (*store)->quiesce_background();
    }
    double slower = std::min(fetch_rate, write_rate);
    std::printf("  GET + decode alone          %8.1f MiB/s\n", fetch_rate);
    std::printf("  BlockDev write + flush      %8.1f MiB/s\n", write_rate);
    std::printf("  foreground copy             %8.1f MiB/s   ratio to the slower reference %.2f (target >= 0.9)\n",
                copy_rate, copy_rate / slower);
  }
  return 0;
}
