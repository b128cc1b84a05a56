// The store history's cost at the sizes a node runs: a keep-set push naming 10,000 chunks the
// store has never seen, against the same push repeated (which records nothing); a push that
// forgets 9,999 of them against the same reference; and the node's start-up (opening the history)
// with 10,000 chunks in it, against reading the file alone. Prints each time and its ratio to the
// reference measured in the same run.
//
//   cmake --build build --target kovra_history_bench
//   (or by hand: build/bench/stor-node/kovra_history_bench_bin [dir])
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "common.h"
#include "kovra/base/chunk_id.h"
#include "kovra/stor_node/registry/store_history.h"

using namespace kovra::bench;
using kovra::stor_node::StoreHistory;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Scratch scratch(argc, argv, 1ull << 30);
  constexpr uint32_t kChunks = 10'000;
  const auto volume = kovra::Uuid::v4();
  const auto other = kovra::ChunkId::of(kovra::Uuid::v4(), 0);
  std::vector<std::pair<kovra::ChunkId, uint64_t>> named{{other, 1}};
  for (uint32_t i = 0; i < kChunks; ++i) named.emplace_back(kovra::ChunkId::of(volume, i), 2);
  auto nothing_on_disk = [](const kovra::ChunkId&) { return false; };

  auto opened = StoreHistory::open(scratch.path());
  if (!opened) {
    fmt::print("history: {}\n", opened.error());
    return 1;
  }
  auto history = *opened;
  // The store has seen a push before (a running fleet's), so the chunks named are new to it.
  if (auto r = history->note_keep_set({{other, 1}}, nothing_on_disk); !r) return fmt::print("{}\n", r.error()), 1;

  auto timed = [](auto&& f) {
    auto t = Clock::now();
    f();
    return seconds_since(t);
  };
  const double naming = timed([&] {
    if (auto r = history->note_keep_set(named, nothing_on_disk); !r) fmt::print("push: {}\n", r.error());
  });
  double repeated = 1e9;
  for (int i = 0; i < 5; ++i) {
    repeated = std::min(repeated, timed([&] {
      if (auto r = history->note_keep_set(named, nothing_on_disk); !r) fmt::print("push: {}\n", r.error());
    }));
  }
  const uint64_t file_bytes = std::filesystem::file_size(history->path());
  double start = 1e9, read_alone = 1e9;
  for (int i = 0; i < 5; ++i) {
    start = std::min(start, timed([&] {
      auto again = StoreHistory::open(scratch.path());
      if (!again) fmt::print("open: {}\n", again.error());
    }));
    read_alone = std::min(read_alone, timed([&] {
      std::ifstream in(history->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.empty()) fmt::print("empty history\n");
    }));
  }
  const double forgetting = timed([&] {
    if (auto r = history->note_keep_set({named[0], named[1]}, nothing_on_disk); !r) fmt::print("push: {}\n", r.error());
  });

  fmt::print("push naming {} new chunks: {:.4f} s; the same push repeated: {:.6f} s; ratio {:.1f}\n", kChunks, naming,
             repeated, naming / repeated);
  fmt::print("push forgetting {} chunks: {:.4f} s; ratio to the repeated push {:.1f}\n", kChunks - 1, forgetting,
             forgetting / repeated);
  fmt::print("start-up with a history of {} chunks ({} bytes): {:.4f} s; reading the file alone {:.6f} s; ratio "
             "{:.1f}\n",
             kChunks, file_bytes, start, read_alone, start / read_alone);
  return 0;
}
