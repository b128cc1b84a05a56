// Encode and decode of a 1 MiB Write frame against a plain memcpy of the same bytes.
// The ratio shows what framing costs on top of moving the bytes once.
#include <benchmark/benchmark.h>

#include <cstring>

#include "kovra/base/crc32c.h"
#include "kovra/stor_wire/framing.h"

using namespace kovra::stor_wire;

namespace {

constexpr size_t kBlocks = 256;  // 1 MiB

Write make_write() {
  std::vector<uint8_t> data(kBlocks * kBlockSize, 0x5a);
  Write w;
  w.session = SessionId{1};
  w.job = JobId{2};
  w.start_block = 0;
  for (size_t i = 0; i < kBlocks; ++i) w.ctxs.push_back(BlockCtx{kovra::crc32c(data.data() + i * kBlockSize, kBlockSize), {}});
  w.data = Bytes::from_vector(std::move(data));
  return w;
}

// Sender and receiver the way the node does it: encode, join into one send buffer,
// append into the input buffer, decode.
void BM_WriteFrameRoundTrip(benchmark::State& state) {
  Message w = make_write();
  InputBuffer in(2 << 20);
  for (auto _ : state) {
    auto f = framing::encode(w);
    auto bytes = f->contiguous();
    in.append(bytes.data(), bytes.size());
    auto m = framing::decode(in);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlocks * kBlockSize));
}
BENCHMARK(BM_WriteFrameRoundTrip);

// Reference: the two copies of 1 MiB that the path above cannot avoid.
void BM_Memcpy2x(benchmark::State& state) {
  std::vector<uint8_t> a(kBlocks * kBlockSize, 0x5a), b(a.size()), c(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(c.data(), b.data(), b.size());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_Memcpy2x);

}  // namespace

BENCHMARK_MAIN();
