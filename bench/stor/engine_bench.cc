// Chunk store engine against fio (and cp --reflink) with the same pattern, queue depth and sync cadence on the
// same file system (a loop-mounted XFS when possible, else the directory given as argv[1] or
// the temp directory). Prints engine/reference ratios (above 1: the engine is faster); also
// CRC-32C throughput per core.
//
//   kovra_stor_engine_bench [case...] [dir]
//   (cases: write-flush read seq snapshot crc; default all. An argument that names no case is
//   the directory.)
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kovra/base/crc32c.h"
#include "kovra/base/unique_fd.h"
#include "kovra/stor/engine.h"
#include "kovra/stor/index.h"
#include "kovra/stor/store.h"
#include "kovra/stor/uring.h"
#include "kovra/testing/xfs.h"

using namespace kovra::stor;
using Clock = std::chrono::steady_clock;
using kovra::testing::device_counts;
using kovra::testing::DeviceCounts;
using kovra::testing::per_op;

namespace {

std::filesystem::path store_dir(const std::filesystem::path& dir) { return dir / "store"; }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs fio with the given job options and returns (write or read) IOPS and bandwidth in MiB/s.
std::pair<double, double> fio(const std::string& file, const std::string& opts, bool read) {
  const std::string cmd = fmt::format(
      "fio --name=ref --filename={} --direct=1 --ioengine=io_uring --output-format=json {} 2>/dev/null", file, opts);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {0, 0};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("jobs")) return {0, 0};
  const auto& side = j["jobs"][0][read ? "read" : "write"];
  return {side["iops"].get<double>(), side["bw_bytes"].get<double>() / (1 << 20)};
}

std::vector<BlockWithCtx> data_blocks(size_t n, uint64_t seed) {
  std::vector<BlockWithCtx> out;
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> d(kBlockSize);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    out.push_back(*BlockWithCtx::make(std::move(d), EncCtx{}));
  }
  return out;
}

// Writes per second, by hand with plain system calls on one file system, of (first) a 4 KiB
// direct write at a random place in a 64 MiB data file followed by a data sync of that file,
// as fio does, and (second) the same followed by a 4 KiB direct write into a small index file
// and its data sync: the order every commit keeps. Both over files written whole first, in
// alternating rounds so that both see the same load.
std::pair<double, double> sync_rates(const std::filesystem::path& dir, int n) {
  const std::string data_path = (dir / "order-data").string(), index_path = (dir / "order-index").string();
  kovra::UniqueFd data(::open(data_path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644));
  kovra::UniqueFd index(::open(index_path.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0644));
  if (!data || !index) return {0, 0};
  AlignedBuf buf(1 << 20, 4096);
  std::memset(buf.data(), 0x5a, buf.size());
  for (uint64_t off = 0; off < (64u << 20); off += buf.size())
    if (::pwrite(data.get(), buf.data(), buf.size(), static_cast<off_t>(off)) < 0) return {0, 0};
  if (::pwrite(index.get(), buf.data(), buf.size(), 0) < 0 || ::fsync(data.get()) != 0 || ::fsync(index.get()) != 0)
    return {0, 0};
  std::mt19937_64 rng(11);
  double secs[2] = {0, 0};
  int done[2] = {0, 0};
  const int rounds = 8;
  for (int r = 0; r < 2 * rounds; ++r) {
    const int kind = r % 2;
    auto t = Clock::now();
    for (int i = 0; i < n / rounds; ++i) {
      const auto off = static_cast<off_t>(rng() % (64 * 256) * 4096);
      if (::pwrite(data.get(), buf.data(), 4096, off) != 4096 || ::fdatasync(data.get()) != 0) return {0, 0};
      if (kind == 1 &&
          (::pwrite(index.get(), buf.data(), 4096, (i % 64) * 4096) != 4096 || ::fdatasync(index.get()) != 0))
        return {0, 0};
    }
    secs[kind] += seconds_since(t);
    done[kind] += n / rounds;
  }
  std::filesystem::remove(data_path);
  std::filesystem::remove(index_path);
  return {done[0] / secs[0], done[1] / secs[1]};
}

void line(const char* what, double engine, double ref, const char* unit) {
  std::printf("%-34s engine %10.1f %-6s fio %10.1f %-6s ratio %.2f\n", what, engine, unit, ref, unit,
              ref > 0 ? engine / ref : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kCases[] = {"write-flush", "read", "seq", "snapshot", "takeover", "crc"};
  std::vector<std::string> only;
  std::filesystem::path dir;
  for (int i = 1; i < argc; ++i) {
    if (std::find(std::begin(kCases), std::end(kCases), argv[i]) != std::end(kCases)) only.emplace_back(argv[i]);
    else dir = argv[i];
  }
  auto wanted = [&](std::string_view name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::unique_ptr<kovra::testing::XfsMount> xfs;
  if (dir.empty()) {
    if (auto m = kovra::testing::XfsMount::create(8ull << 30)) {
      xfs = std::move(*m);
      dir = xfs->path();
      std::printf("file system: loop-mounted XFS at %s\n", dir.c_str());
    } else {
      dir = std::filesystem::temp_directory_path() / "kovra-stor-bench";
      std::printf("file system: %s (no XFS: %s)\n", dir.c_str(), m.error().c_str());
    }
  }
  const auto store = store_dir(dir);
  auto be = UringBackend::open(store);
  if (!be) {
    std::fprintf(stderr, "cannot open store: %s\n", be.error().text.c_str());
    return 1;
  }
  Engine engine(std::move(*be));
  const ChunkId chunk = ChunkId::of(kovra::Uuid::v4(), 0);
  if (!engine.create(chunk, 4ull << 30)) return 1;
  auto h = *engine.open(chunk);
  const std::string fio_file = (dir / "fio.dat").string();

  // QD1 4 KiB random write followed by a flush (engine) / fdatasync (fio), in alternating rounds
  // so that both see the same load of a shared disk.
  if (wanted("write-flush")) {
    const int n = 2000, rounds = 4;
    auto blocks = data_blocks(64, 1);
    std::mt19937_64 rng(7);
    double engine_secs = 0, fio_secs = 0;
    std::optional<DeviceCounts> engine_dev, fio_dev;
    auto add = [](std::optional<DeviceCounts>& sum, const std::optional<DeviceCounts>& a, const std::optional<DeviceCounts>& b) {
      if (!a || !b) return;
      if (!sum) sum = DeviceCounts{};
      sum->writes += b->writes - a->writes;
      sum->kib += b->kib - a->kib;
      sum->flushes += b->flushes - a->flushes;
    };
    for (int r = 0; r < rounds; ++r) {
      const int per = n / rounds;
      const auto dev0 = device_counts(dir);
      auto t = Clock::now();
      for (int i = r * per; i < (r + 1) * per; ++i) {
        uint64_t b = rng() % (64 * kExtentBlocks / 64);  // spread over one extent's worth of blocks
        if (!engine.write(h, b, std::span(&blocks[i % 64], 1)) || !engine.flush(h, i + 1, 1)) return 1;
      }
      engine_secs += seconds_since(t);
      const auto dev1 = device_counts(dir);
      // fio's own rate (its start and the laying out of its file are not counted).
      // Every round on a new file, as the engine writes into an extent it had not written: fio
      // then converts the file's preallocated blocks as it writes them, where on a file it has
      // written before it need not. A seed of its own per round all the same.
      std::filesystem::remove(fio_file);
      auto [round_iops, bw] = fio(fio_file, fmt::format("--rw=randwrite --bs=4k --iodepth=1 --fdatasync=1 --size=64M "
                                                        "--number_ios={} --randseed={}", per, r + 1),
                                  false);
      (void)bw;
      const auto dev2 = device_counts(dir);
      if (round_iops <= 0) return 1;
      fio_secs += per / round_iops;
      add(engine_dev, dev0, dev1);
      add(fio_dev, dev1, dev2);
    }
    const double iops = n / engine_secs, fio_iops = n / fio_secs;
    line("4 KiB write + flush, QD1", iops, fio_iops, "IOPS");
    if (engine_dev && fio_dev)
      std::printf("  device per op: engine %s; fio %s\n", per_op(DeviceCounts{}, engine_dev, n).c_str(),
                  per_op(DeviceCounts{}, fio_dev, n).c_str());
    // What the order every commit keeps allows (the block's file synced, and only then an index
    // page written and synced: two syncs one after the other, where fio waits for one), by
    // hand: the engine's ratio cannot pass the last figure.
    const auto [one_sync, two_syncs] = sync_rates(dir, n);
    std::printf("%-34s one sync %8.1f IOPS  two syncs %8.1f IOPS  ceiling %.2f\n", "  by hand, write + sync(s)",
                one_sync, two_syncs, one_sync > 0 ? two_syncs / one_sync : 0.0);
  }
  // QD1 4 KiB random read of written blocks.
  if (wanted("read")) {
    const int n = 20000;
    std::mt19937_64 rng(9);
    auto blocks = data_blocks(256, 2);
    for (uint64_t b = 0; b < 4096; b += 256)
      if (!engine.write(h, kExtentBlocks + b, blocks)) return 1;
    if (!engine.flush(h, 100000, 1)) return 1;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!engine.read(h, kExtentBlocks + rng() % 4096, 1)) return 1;
    const double iops = n / seconds_since(t);
    // fio reads the same blocks of the engine's own data file, so both see one layout.
    const std::string data_file = (store / chunk.to_string() / data_file_name(1)).string();
    auto [fio_iops, bw] = fio(data_file,
                              fmt::format("--readonly --rw=randread --bs=4k --iodepth=1 --size=16M --number_ios={}", n),
                              true);
    (void)bw;
    line("4 KiB read, QD1", iops, fio_iops, "IOPS");
  }
  // 1 MiB sequential writes, one flush at the end.
  if (wanted("seq")) {
    const int n = 512;  // 512 MiB
    auto blocks = data_blocks(256, 3);
    auto t = Clock::now();
    for (int i = 0; i < n; ++i)
      if (!engine.write(h, 2 * uint64_t{kExtentBlocks} + uint64_t(i) * 256, blocks)) return 1;
    if (!engine.flush(h, 200000, 1)) return 1;
    const double mib = n / seconds_since(t);
    auto [iops, fio_mib] = fio(fio_file, "--rw=write --bs=1M --iodepth=1 --size=512M --end_fsync=1", false);
    (void)iops;
    line("1 MiB sequential write", mib, fio_mib, "MiB/s");
  }
  // XfsChunkStore random 4 KiB reads at queue depth 32 (32 client threads, one block each)
  // against fio at iodepth 32 on the same blocks of the same data file (those the read case
  // wrote).
  engine.close(h);
  if (wanted("read")) {
    auto store = XfsChunkStore::open(store_dir(dir));
    if (!store) return 1;
    auto sh = *(*store)->open(chunk);
    const int threads = 32, per = 1500;
    auto t = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < threads; ++c)
      clients.emplace_back([&, c] {
        std::mt19937_64 rng(c);
        for (int i = 0; i < per; ++i) (void)(*store)->read(sh, kExtentBlocks + rng() % 4096, 1);
      });
    for (auto& th : clients) th.join();
    const double iops = threads * per / seconds_since(t);
    const std::string data_file = (store_dir(dir) / chunk.to_string() / data_file_name(1)).string();
    auto [fio_iops, bw] = fio(data_file,
                              fmt::format("--readonly --rw=randread --bs=4k --iodepth=32 --size=16M --number_ios={}",
                                          threads * per),
                              true);
    (void)bw;
    line("XfsChunkStore 4 KiB read, QD32", iops, fio_iops, "IOPS");
    (*store)->close(sh);
  }
  // Snapshot and restore of the chunk against cp --reflink=always of the same files.
  if (wanted("snapshot")) {
    Engine e2(std::move(*UringBackend::open(store_dir(dir))));
    auto h2 = *e2.open(chunk);
    if (!e2.flush(h2, 300000, 1)) return 1;
    const SnapId snap(kovra::Uuid::v4());
    auto t = Clock::now();
    if (!e2.snapshot(h2, snap, 300000)) return 1;
    const double snap_s = seconds_since(t);
    t = Clock::now();
    if (!e2.restore_snapshot(chunk, snap)) return 1;
    const double restore_s = seconds_since(t);
    const auto src = store_dir(dir) / chunk.to_string();
    const auto dst = dir / "cp-copy";
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(dst);
    t = Clock::now();
    const std::string cmd = fmt::format("cp --reflink=always {}/ext.* {}/ && sync", src.string(), dst.string());
    if (std::system(cmd.c_str()) != 0) std::printf("cp --reflink=always failed (no reflink support here?)\n");
    const double cp_s = seconds_since(t);
    std::printf("%-34s engine %10.2f ms     cp     %10.2f ms     ratio %.2f\n", "snapshot vs cp --reflink", snap_s * 1e3,
                cp_s * 1e3, cp_s / snap_s);
    std::printf("%-34s engine %10.2f ms     cp     %10.2f ms     ratio %.2f\n", "restore vs cp --reflink",
                restore_s * 1e3, cp_s * 1e3, cp_s / restore_s);
  }
  // A session taking a chunk over on a storage node: what an activation's first request costs
  // it (open and extent versions) with and without the removal of uncommitted files first, on a
  // 4 GiB chunk with every one of its 64 extents committed and on one with a single block written
  // (a sparse volume's chunk).
  if (wanted("takeover")) {
    Engine e2(std::move(*UringBackend::open(store_dir(dir))));
    auto one = data_blocks(1, 9);
    const uint32_t extents = (4ull << 30) / (uint64_t{kExtentBlocks} * kBlockSize);
    for (uint32_t written : {extents, 1u}) {
      const ChunkId c = ChunkId::of(kovra::Uuid::v4(), 0);
      if (!e2.create(c, 4ull << 30)) return 1;
      auto h2 = *e2.open(c);
      for (uint32_t e = 0; e < written; ++e)
        if (!e2.write(h2, uint64_t{e} * kExtentBlocks, std::span(one))) return 1;
      if (!e2.flush(h2, 1, 1)) return 1;
      e2.close(h2);
      const int n = 200;
      double plain_s = 0, sweep_s = 0;
      for (int round = 0; round < 4; ++round) {
        for (bool sweep : {false, true}) {
          auto t = Clock::now();
          for (int i = 0; i < n; ++i) {
            auto hh = e2.open(c);
            if (!hh || (sweep && !e2.remove_uncommitted(*hh)) || !e2.extent_versions(*hh)) return 1;
            e2.close(*hh);
          }
          (sweep ? sweep_s : plain_s) += seconds_since(t);
        }
      }
      const std::string what = fmt::format("takeover, {} extent(s) written", written);
      std::printf("%-34s with   %10.1f us     without %7.1f us     ratio %.2f\n", what.c_str(),
                  sweep_s / (4 * n) * 1e6, plain_s / (4 * n) * 1e6, sweep_s / plain_s);
    }
  }
  // CRC-32C per core.
  if (wanted("crc")) {
    std::vector<uint8_t> buf(1 << 20, 0x5A);
    uint32_t acc = 0;
    const int n = 4096;
    auto t = Clock::now();
    for (int i = 0; i < n; ++i) acc ^= kovra::crc32c(buf.data(), buf.size());
    const double gbs = double(n) * buf.size() / 1e9 / seconds_since(t);
    std::printf("CRC-32C                            %.1f GB/s per core (target 8) [%08x]\n", gbs, acc);
  }
  return 0;
}
