/*
 * Checks crc32c against fixed answers, and that extending a checksum over a second piece equals
 * one pass over the whole.
 */
#include "kovra/base/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra {
namespace {

TEST(Crc32c, KnownAnswers) {
  struct Case {
    std::string input;
    uint32_t crc;
  };
  const Case cases[] = {
      {"", 0x00000000},
      {"a", 0xC1D04330},
      {"123456789", 0xE3069283},
      {std::string(32, '\0'), 0x8A9136AA},
      {std::string(32, '\xff'), 0x62A8AB43},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32c(c.input.data(), c.input.size()), c.crc) << c.input;
}

TEST(Crc32c, ExtendEqualsWholeOverAnySplit) {
  std::vector<uint8_t> block(4096);
  // An odd factor makes the byte run through all 256 values before it repeats.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t whole = crc32c(block.data(), block.size());
  // Splits 0 and 4096 leave one piece empty, which must not alter the result.
  for (size_t split : {0ul, 1ul, 63ul, 2048ul, 4095ul, 4096ul}) {
    uint32_t part = crc32c(block.data(), split);
    EXPECT_EQ(crc32c_extend(part, block.data() + split, block.size() - split), whole) << split;
  }
}

}  // namespace
}  // namespace kovra
