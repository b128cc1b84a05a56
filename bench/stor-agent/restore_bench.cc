// The foreground copy of a 1 GiB repository image (once compressible, stored as zstd; once
// incompressible, stored raw) from a signature-checking S3 server (moto_server) onto volumes
// replicated over three kovra-stor-noded processes, against two references measured in the same
// run: the GET and decode of the same objects alone, and the same bytes written through BlockDev
// alone (in 4 MiB writes, then a flush). The copy downloads the next chunk while it writes the
// current one, so the slower of the two references bounds it.
//
// The image is measured in eight slices of 128 MiB (each with a manifest of its own), and each slice
// goes through the three measurements one after another, the write reference and the copy taking
// turns at going first, so that the drift of a shared machine weighs on all three alike. Prints
// each rate over the whole image and the copy's ratio to the bound (target: at least 0.9).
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
constexpr uint64_t kSlices = 8;
constexpr uint64_t kSlice = kImage / kSlices;
constexpr uint64_t kChunksPerSlice = kSlice / kChunk;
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

// Seconds spent by each measurement, summed over the slices.
struct Times {
  double get = 0, write = 0, copy = 0;
};

}  // namespace

int main() {
  auto env = kovra::bench::start_repo_bench_env();
  if (!env) return 1;
  auto& server = env->server;
  auto& nodes = *env->nodes;
  auto client = *kovra::repo::S3Client::create(server->target());

  for (const Variant& v : {Variant{"zstd", true}, Variant{"raw", false}}) {
    // The image: 64 chunks of 16 MiB under "chunks/"; slice s has its manifest under
    // "<variant>/<s>/manifest.json", listing its 8 chunks at the start of a 128 MiB volume.
    std::vector<kovra::repo::Manifest> manifests(kSlices);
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
      manifests[idx / kChunksPerSlice].chunks.push_back(blob->entry(idx % kChunksPerSlice));
    }
    for (uint64_t s = 0; s < kSlices; ++s) {
      manifests[s].chunk_size = kChunk;
      manifests[s].logical_size = kSlice;
      manifests[s].created_at = "bench";
      std::string json = manifests[s].to_json();
      if (!client.put(fmt::format("{}/{}/manifest.json", v.name, s), {json.begin(), json.end()})) return 1;
    }
    std::printf("\n%s image: %llu MiB in %zu chunks of 16 MiB, %llu MiB stored; %llu slices of %llu MiB\n", v.name,
                static_cast<unsigned long long>(kImage / kMiB), chunks.size(),
                static_cast<unsigned long long>(stored / kMiB), static_cast<unsigned long long>(kSlices),
                static_cast<unsigned long long>(kSlice / kMiB));

    Times t;
    for (uint64_t s = 0; s < kSlices; ++s) {
      // Reference 1: GET and decode (with the digest check) of the slice's chunks, nothing written.
      std::vector<uint8_t> buffer;
      buffer.reserve(kChunk);
      auto began = Clock::now();
      for (const auto& e : manifests[s].chunks) {
        buffer.clear();
        if (auto r = kovra::repo::fetch_chunk_into(client, e, buffer); !r) {
          std::fprintf(stderr, "fetch: %s\n", r.error().message().c_str());
          return 1;
        }
      }
      t.get += seconds_since(began);

      // Reference 2: the same bytes through BlockDev onto a fresh replicated volume, then a flush.
      auto write_ref = [&]() -> bool {
        auto attached = attach_volume({kovra::Uuid::v4(), kSlice, 1, {ChunkReplicas{nodes.addrs(), 1}}});
        if (!attached) {
          std::fprintf(stderr, "attach: %s\n", attached.error().message().c_str());
          return false;
        }
        BlockDev dev(attached->volume);
        auto w = Clock::now();
        for (uint64_t i = 0; i < kChunksPerSlice; ++i) {
          const auto& chunk = chunks[s * kChunksPerSlice + i];
          for (uint64_t at = 0; at < kChunk; at += kPiece) {
            std::vector<uint8_t> piece(chunk.begin() + at, chunk.begin() + at + kPiece);
            if (auto r = dev.write_bytes(i * kChunk + at, piece); !r) {
              std::fprintf(stderr, "write: %s\n", r.error().message().c_str());
              return false;
            }
          }
        }
        if (!dev.flush()) return false;
        t.write += seconds_since(w);
        attached->store->quiesce_background();
        return true;
      };
      // The foreground copy of the slice onto another fresh volume.
      auto copy = [&]() -> bool {
        auto store = activate_placement({kovra::Uuid::v4(), kSlice, 1, {ChunkReplicas{nodes.addrs(), 1}}});
        if (!store) {
          std::fprintf(stderr, "attach: %s\n", store.error().message().c_str());
          return false;
        }
        RepoScope scope;
        scope.target = server->target();
        scope.prefix = fmt::format("{}/{}/", v.name, s);
        auto c = Clock::now();
        auto copied = VolumeManager::copy_repository_manifest((*store)->volume_id(), kSlice, *store, (*store)->flush_seed(),
                                                              (*store)->generation(), scope,
                                                              [] { return AgentResult<void>(); });
        if (!copied) {
          std::fprintf(stderr, "copy: %s\n", copied.error().message().c_str());
          return false;
        }
        t.copy += seconds_since(c);
        (*store)->quiesce_background();
        return true;
      };
      bool ok = s % 2 == 0 ? write_ref() && copy() : copy() && write_ref();
      if (!ok) return 1;
    }
    const double mib = static_cast<double>(kImage / kMiB);
    const double get_rate = mib / t.get, write_rate = mib / t.write, copy_rate = mib / t.copy;
    std::printf("  GET + decode alone          %8.1f MiB/s\n", get_rate);
    std::printf("  BlockDev write + flush      %8.1f MiB/s\n", write_rate);
    std::printf("  foreground copy             %8.1f MiB/s   ratio to the slower reference %.2f (target >= 0.9)\n",
                copy_rate, copy_rate / std::min(get_rate, write_rate));
  }
  return 0;
}
