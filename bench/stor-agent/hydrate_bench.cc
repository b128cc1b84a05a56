// Background hydration from a signature-checking S3 server (moto_server) onto volumes replicated
// over three kovra-stor-noded processes:
//   - throttle accuracy: the sweep's measured bytes per second over a 256 MiB image against its
//     configured rate, at 64 MiB/s and at 16 MiB/s (which moto outruns); target 0.9 to 1.1;
//   - for reference, the volume's write path alone (the sweep's writes without downloads);
//   - with the throttle lifted, a resumed hydration of a volume that misses one block in every
//     chunk against a fresh one of an empty volume; target: the resumed one at least twice as
//     fast;
//   - the first read of a block that has not arrived (read-through of its 4 MiB image chunk)
//     against a bare GET and decode of the same object in the same run; target at most 1.5.
//
//   kovra_stor_agent_hydrate_bench
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kovra/repo/chunker.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/reader.h"
#include "kovra/stor_agent/data/attach.h"
#include "kovra/stor_agent/restore/hydrate.h"
#include "kovra/stor_agent/testing/node_cluster.h"
#include "kovra/testing/s3_server.h"
#include "repo_bench_env.h"

using namespace kovra::stor_agent;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kChunk = 4 * kMiB;
constexpr uint64_t kImage = 256 * kMiB;
constexpr int kFirstReads = 16;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> chunk_content(uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint8_t> out(kChunk);
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t r = gen();
    std::memcpy(out.data() + i, &r, 8);
  }
  return out;
}

// A fresh volume over the three nodes.
std::shared_ptr<Volume> fresh_volume(const kovra::stor_agent::testing::NodeCluster& nodes) {
  auto store = activate_placement({kovra::Uuid::v4(), kImage, 1, {ChunkReplicas{nodes.addrs(), 1}}});
  if (!store) {
    std::fprintf(stderr, "attach: %s\n", store.error().message().c_str());
    return nullptr;
  }
  auto volume = Volume::open((*store)->volume_id(), kImage, *store);
  if (!volume) return nullptr;
  (*volume)->seed_flush_state((*store)->flush_seed(), (*store)->generation());
  return *volume;
}

// Seconds a whole sweep of `volume` at `rate` takes; negative when it does not complete.
double timed_sweep(const kovra::repo::S3Client& client, const kovra::repo::Manifest& manifest,
                   const std::shared_ptr<Volume>& volume, uint64_t rate) {
  auto hydration = Hydration::with_rate(volume->id(), client, manifest, rate);
  volume->set_source_fill(hydration);
  auto exited = std::make_shared<std::atomic<bool>>(false);
  bool completed = false;
  auto t = Clock::now();
  run_sweep(hydration, volume, {exited, {}}, [&] { completed = true; });
  double secs = seconds_since(t);
  if (!completed) std::fprintf(stderr, "sweep did not complete: %s\n", hydration->status().error.c_str());
  return completed ? secs : -1;
}

}  // namespace

int main() {
  auto env = kovra::bench::start_repo_bench_env();
  if (!env) return 1;
  auto& server = env->server;
  auto& nodes = *env->nodes;
  auto client = *kovra::repo::S3Client::create(server->target());

  kovra::repo::Manifest manifest;
  manifest.chunk_size = kChunk;
  manifest.logical_size = kImage;
  manifest.created_at = "bench";
  for (uint64_t idx = 0; idx < kImage / kChunk; ++idx) {
    auto blob = kovra::repo::encode_blob(chunk_content(static_cast<uint32_t>(idx)));
    if (!blob || !kovra::repo::put_content_blob(client, "", blob->digest, blob->stored)) {
      std::fprintf(stderr, "upload failed\n");
      return 1;
    }
    manifest.chunks.push_back(blob->entry(idx));
  }
  std::printf("image: %llu MiB in %zu chunks of 4 MiB (raw)\n", static_cast<unsigned long long>(kImage / kMiB),
              manifest.chunks.size());

  // What the volume's write path alone gives: every chunk written with write-unwritten in one
  // piece, as the sweep writes it, then a flush. A sweep cannot be faster than this.
  {
    auto volume = fresh_volume(nodes);
    if (!volume) return 1;
    std::vector<std::vector<uint8_t>> contents;
    for (uint64_t idx = 0; idx < kImage / kChunk; ++idx) contents.push_back(chunk_content(static_cast<uint32_t>(idx)));
    auto t = Clock::now();
    for (uint64_t idx = 0; idx < contents.size(); ++idx) {
      if (!volume->write_unwritten_bytes(idx * kChunk, contents[idx])) return 1;
    }
    if (!volume->flush()) return 1;
    std::printf("write path alone (write-unwritten of 4 MiB pieces, flush): %7.1f MiB/s\n",
                kImage / kMiB / seconds_since(t));
  }

  // Throttle accuracy. The first chunk goes on the bucket's burst, so the rate is measured over
  // the others: from the first chunk's reservation to the sweep's end.
  for (uint64_t rate : {64 * kMiB, 16 * kMiB}) {
    auto volume = fresh_volume(nodes);
    if (!volume) return 1;
    double elapsed = timed_sweep(client, manifest, volume, rate);
    if (elapsed < 0) return 1;
    double measured = static_cast<double>(kImage - kChunk) / elapsed;
    std::printf("sweep at %4llu MiB/s: %7.1f MiB/s measured   ratio %.3f (target 0.9 to 1.1)\n",
                static_cast<unsigned long long>(rate / kMiB), measured / kMiB, measured / static_cast<double>(rate));
  }

  // Resumed against fresh, the throttle lifted: the store and the repository bound both.
  {
    constexpr uint64_t kLifted = uint64_t{1} << 40;
    constexpr uint64_t kMissing = 517;  // the block of every chunk the resumed volume lacks
    auto fresh = fresh_volume(nodes);
    auto resumed = fresh_volume(nodes);
    if (!fresh || !resumed) return 1;
    for (uint64_t idx = 0; idx < kImage / kChunk; ++idx) {
      auto content = std::make_shared<const std::vector<uint8_t>>(chunk_content(static_cast<uint32_t>(idx)));
      const uint64_t first = idx * kChunk / 4096;
      std::span<const uint8_t> all(*content);
      if (!resumed->write_shared(first, all.first(kMissing * 4096), content) ||
          !resumed->write_shared(first + kMissing + 1, all.subspan((kMissing + 1) * 4096), content)) {
        std::fprintf(stderr, "cannot write the resumed volume\n");
        return 1;
      }
    }
    if (!resumed->flush()) return 1;
    double fresh_secs = timed_sweep(client, manifest, fresh, kLifted);
    double resumed_secs = timed_sweep(client, manifest, resumed, kLifted);
    if (fresh_secs < 0 || resumed_secs < 0) return 1;
    std::printf("throttle lifted: fresh hydration %7.1f MiB/s, resumed (one block missing per chunk) %7.1f MiB/s   "
                "ratio %.2f (target >= 2)\n",
                kImage / kMiB / fresh_secs, kImage / kMiB / resumed_secs, fresh_secs / resumed_secs);
  }

  // First read of an unfilled block against a bare GET + decode of the same object.
  {
    auto volume = fresh_volume(nodes);
    if (!volume) return 1;
    auto hydration = Hydration::with_rate(volume->id(), client, manifest, 64 * kMiB);
    volume->set_source_fill(hydration);
    double read_total = 0, get_total = 0;
    std::vector<uint8_t> buffer;
    buffer.reserve(kChunk);
    for (int i = 0; i < kFirstReads; ++i) {
      const auto& entry = manifest.chunks[static_cast<size_t>(i) * 3];
      auto t = Clock::now();
      buffer.clear();
      if (auto r = kovra::repo::fetch_chunk_into(client, entry, buffer); !r) return 1;
      get_total += seconds_since(t);
      t = Clock::now();
      auto read = volume->read(entry.idx * kChunk / 4096 + 17, 1);
      read_total += seconds_since(t);
      if (!read || read->front().data != std::vector<uint8_t>(buffer.begin() + 17 * 4096, buffer.begin() + 18 * 4096)) {
        std::fprintf(stderr, "read-through returned other bytes\n");
        return 1;
      }
    }
    std::printf("first read of an unfilled block: %6.1f ms; bare GET + decode of its 4 MiB object %6.1f ms   ratio %.2f "
                "(target <= 1.5)\n",
                read_total / kFirstReads * 1e3, get_total / kFirstReads * 1e3, read_total / get_total);
  }
  return 0;
}
