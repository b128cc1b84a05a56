#include "kovra/base/blake3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovra/base/text.h"

namespace kovra {
namespace {

std::string hex_of(const Blake3::Digest& d) { return text::hex(d.data(), d.size()); }

// The input pattern of the published test vectors: byte i is i mod 251.
std::string pattern(size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// b3sum's digest of `data`, through a file; empty when b3sum cannot run.
std::string b3sum(const std::string& data) {
  auto path = std::filesystem::path(::testing::TempDir()) / ("blake3-input-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::string cmd = "b3sum --no-names '" + path.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(path);
  return std::string(text::trim(out));
}

TEST(Blake3, KnownAnswerForTheEmptyInput) {
  EXPECT_EQ(hex_of(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Lengths around the block (64) and chunk (1024) edges and across several tree levels.
TEST(Blake3, EqualsB3sum) {
  if (b3sum("").empty()) GTEST_FAIL() << "b3sum is not installed (scripts/install-deps.sh installs it)";
  for (size_t len : {0ul, 1ul, 63ul, 64ul, 65ul, 1023ul, 1024ul, 1025ul, 2048ul, 3073ul, 65536ul, 1048577ul}) {
    std::string data = pattern(len);
    EXPECT_EQ(hex_of(blake3(data)), b3sum(data)) << "length " << len;
  }
}

TEST(Blake3, AnySplitOfTheInputGivesTheSameDigest) {
  const std::string data = pattern(1048577);
  const auto whole = blake3(data);
  for (size_t piece : {1ul, 63ul, 64ul, 1000ul, 1024ul, 4097ul}) {
    Blake3 h;
    for (size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(h.finalize(), whole) << "pieces of " << piece;
  }
  // Finalising does not end the hasher.
  Blake3 h;
  h.update(std::string_view(data).substr(0, 5000));
  (void)h.finalize();
  h.update(std::string_view(data).substr(5000));
  EXPECT_EQ(h.finalize(), whole);
}

}  // namespace
}  // namespace kovra
