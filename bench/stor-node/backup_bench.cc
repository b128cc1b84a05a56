// Backup of one 4 GiB chunk that is 25% written (one 16 MiB slice in every four, about half
// compressible), shipped to a signature-checking S3 server on loopback (moto_server), against
// `zstd -3` plus `sha256sum` of the same written bytes from a file on the same file system.
// Prints reference/backup time ratio (above 1: the backup is faster than compressing and
// hashing alone).
//
//   cmake --build build --target kovra_backup_bench
//   (or by hand: build/bench/stor_node/kovra_backup_bench_bin [dir])
#include <cstring>
#include <fstream>
#include <random>

#include "common.h"
#include "kovra/repo/s3.h"
#include "kovra/stor_node/backup/backup.h"
#include "kovra/stor_node/backup/local_store.h"
#include "kovra/testing/s3_server.h"

using namespace kovra::bench;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it happens
  Scratch scratch(argc, argv, 8ull << 30);
  auto server = kovra::testing::S3TestServer::start();
  if (!server) {
    fmt::print("cannot start the S3 test server: {}\n", server.error());
    return 1;
  }
  auto client = kovra::repo::S3Client::create((*server)->target());
  if (!client) {
    fmt::print("S3 client: {}\n", client.error().message());
    return 1;
  }
  auto store_dir = scratch.path() / "store";
  std::filesystem::create_directories(store_dir);
  auto store = kovra::stor_node::xfs_store_opener()(store_dir);
  if (!store) {
    fmt::print("store: {}\n", store.error().message());
    return 1;
  }
  auto id = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
  if (auto c = (*store)->create(id, uint64_t{1} << 32); !c) {
    fmt::print("create: {}\n", c.error().message());
    return 1;
  }
  auto handle = (*store)->open(id);
  if (!handle) return 1;

  // Slice k of every four is written: 64 slices of 16 MiB, 1 GiB in all.
  constexpr uint64_t kSliceBlocks = (16u << 20) / kovra::stor::kBlockSize;
  auto ref_path = scratch.path() / "written.dat";
  std::ofstream ref(ref_path, std::ios::binary);
  std::mt19937_64 rng(42);
  for (uint64_t slice = 0; slice < 256; slice += 4) {
    std::vector<kovra::stor::BlockWithCtx> blocks;
    blocks.reserve(kSliceBlocks);
    for (uint64_t b = 0; b < kSliceBlocks; ++b) {
      std::vector<uint8_t> data(kovra::stor::kBlockSize, 0);
      for (size_t i = 0; i < data.size() / 2; i += 8) {
        uint64_t r = rng();
        std::memcpy(data.data() + i, &r, 8);
      }
      ref.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      blocks.push_back(*kovra::stor::BlockWithCtx::make(std::move(data), kovra::stor::EncCtx{}));
    }
    if (auto w = (*store)->write(*handle, slice * kSliceBlocks, blocks); !w) {
      fmt::print("write: {}\n", w.error().message());
      return 1;
    }
  }
  ref.close();
  if (auto f = (*store)->flush(*handle, 1, 1); !f) {
    fmt::print("flush: {}\n", f.error().message());
    return 1;
  }

  std::vector<kovra::stor_node::SliceChange> changes;
  auto t = Clock::now();
  auto shipped = kovra::stor_node::backup_open(**store, *handle, 0, {}, *client, "bench", changes);
  double backup_s = seconds_since(t);
  (void)(*store)->close(*handle);
  if (!shipped) {
    fmt::print("backup: {}\n", shipped.error().message());
    return 1;
  }

  t = Clock::now();
  run(fmt::format("zstd -3 -T1 -q -c {} > /dev/null", ref_path.string()));
  double zstd_s = seconds_since(t);
  t = Clock::now();
  run(fmt::format("sha256sum {} > /dev/null", ref_path.string()));
  double sha_s = seconds_since(t);
  double ref_s = zstd_s + sha_s;

  fmt::print("backup of a 4 GiB chunk, 25% written: {:.2f} s, {} extents, {:.0f} MiB stored\n", backup_s,
             shipped->extents_shipped, shipped->bytes_shipped / double(1 << 20));
  fmt::print("zstd -3 {:.2f} s + sha256sum {:.2f} s of the written 1 GiB: {:.2f} s\n", zstd_s, sha_s, ref_s);
  fmt::print("ratio (reference / backup): {:.2f}\n", backup_s > 0 ? ref_s / backup_s : 0.0);
  return 0;
}
