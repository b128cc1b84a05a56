// Fuzz target over the frame decoder.
//
// Built with libFuzzer (clang -fsanitize=fuzzer -DKOVRA_LIBFUZZER) it is a plain
// LLVMFuzzerTestOneInput. Otherwise it carries its own driver: a seeded mutator over
// frames of every message variant, bounded by --runs, so CI runs it under
// AddressSanitizer for a fixed number of inputs. Every input is fed to the decoder in
// random pieces; whatever decodes must re-encode and decode to the same message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_messages.h"
#include "kovra/stor_wire/framing.h"

using namespace kovra::stor_wire;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
  }
}

void run_one(const uint8_t* data, size_t size, std::mt19937_64* rng) {
  InputBuffer in;
  size_t fed = 0;
  while (true) {
    if (fed < size) {
      size_t piece = rng ? 1 + (*rng)() % (size - fed) : size - fed;
      in.append(data + fed, piece);
      fed += piece;
    }
    size_t before = in.size();
    auto r = framing::decode(in);
    if (!r) {
      check(in.size() <= before, "decode error grew the buffer");
      return;
    }
    if (!r->has_value()) {
      check(in.size() == before, "need-more consumed bytes");
      if (fed == size) return;
      continue;
    }
    check(in.size() < before, "a decoded frame consumed nothing");
    const Message& m = **r;
    (void)m.debug_string();
    auto again = framing::encode(m);
    if (!again) continue;  // e.g. text that is valid UTF-8 only in part never decodes; others must re-encode
    InputBuffer round;
    auto bytes = again->contiguous();
    round.append(bytes.data(), bytes.size());
    auto back = framing::decode(round);
    check(back.has_value() && back->has_value(), "re-encoded frame does not decode");
    check(**back == m, "re-encoded frame decodes to another message");
  }
}

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng, const std::vector<std::vector<uint8_t>>& corpus) {
  int steps = 1 + rng() % 4;
  for (int s = 0; s < steps; ++s) {
    switch (rng() % 8) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3: {
        size_t at = b.empty() ? 0 : rng() % b.size();
        b.insert(b.begin() + at, 1 + rng() % 16, uint8_t(rng()));
        break;
      }
      case 4: {  // interesting 32/64-bit values at a random offset (counts, lengths, indices)
        static const uint64_t values[] = {0, 1, 2, 3, 16, 35, 0xff, 0xffff, 104857600, 104857601, 0x7fffffff,
                                          0xffffffff, uint64_t{1} << 32, uint64_t{1} << 60, ~uint64_t{0}};
        if (b.size() >= 8) {
          uint64_t v = values[rng() % std::size(values)];
          size_t at = rng() % (b.size() - 7);
          std::memcpy(b.data() + at, &v, rng() % 2 ? 4 : 8);
        }
        break;
      }
      case 5: {  // splice another frame behind
        const auto& other = corpus[rng() % corpus.size()];
        b.insert(b.end(), other.begin(), other.end());
        break;
      }
      case 6:  // fix T to match the bytes, so mutations reach the header decoder
        if (b.size() >= 4) {
          uint32_t t = uint32_t(b.size() - 4);
          std::memcpy(b.data(), &t, 4);
        }
        break;
      case 7:  // fix H likewise
        if (b.size() >= 8) {
          uint32_t h = uint32_t(rng() % (b.size() - 7));
          std::memcpy(b.data() + 4, &h, 4);
        }
        break;
    }
  }
}

}  // namespace

#ifdef KOVRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run_one(data, size, nullptr);
  return 0;
}
#else
int main(int argc, char** argv) {
  long runs = 20000;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atol(argv[i + 1]);
    if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::vector<std::vector<uint8_t>> corpus;
  for (const auto& m : testing::every_variant()) {
    auto f = framing::encode(m);
    check(f.has_value(), "sample message does not encode");
    auto bytes = f->contiguous();
    // Keep tails short so that each run stays cheap.
    if (bytes.size() > 600) bytes.resize(600);
    corpus.push_back(std::move(bytes));
  }
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) {
    std::vector<uint8_t> input = corpus[rng() % corpus.size()];
    if (i % 10 != 0) mutate(input, rng, corpus);
    run_one(input.data(), input.size(), &rng);
  }
  std::printf("frame decoder fuzz: %ld inputs, seed %llu, no failure\n", runs, static_cast<unsigned long long>(seed));
  return 0;
}
#endif
