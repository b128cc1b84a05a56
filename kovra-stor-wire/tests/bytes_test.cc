/*
 * Checks the receive buffer from both ends: bytes appended or written in place at the back, and
 * slices taken or dropped at the front. The main concern is that a slice already handed out keeps
 * its contents whatever the buffer does next.
 */
#include "kovra/stor_wire/bytes.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kovra::stor_wire {
namespace {

// Slices handed out stay intact while the buffer keeps receiving, compacting and growing.
TEST(InputBuffer, HandedOutSlicesSurviveLaterAppends) {
  InputBuffer in(64);
  std::vector<Bytes> kept;
  std::vector<std::vector<uint8_t>> expect;
  uint8_t next = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> chunk(1 + (round * 37) % 300);
    for (auto& b : chunk) b = next++;
    in.append(chunk.data(), chunk.size());
    size_t take = in.size() / 2;
    if (round % 3 == 0) {
      // Copied before the take, so the expectation does not depend on the storage under test.
      // Round 0 holds one byte and takes 1 / 2 = 0, which covers an empty slice.
      std::vector<uint8_t> e(in.view().begin(), in.view().begin() + take);
      kept.push_back(in.take_front(take));
      expect.push_back(std::move(e));
    } else {
      in.drop_front(take);
    }
  }
  for (size_t i = 0; i < kept.size(); ++i)
    ASSERT_EQ(std::vector<uint8_t>(kept[i].data(), kept[i].data() + kept[i].size()), expect[i]) << i;
}

TEST(InputBuffer, PrepareAndCommit) {
  InputBuffer in;
  uint8_t* p = in.prepare(10);
  std::iota(p, p + 10, 0);
  // Ten bytes were written but only the committed four become readable.
  in.commit(4);
  ASSERT_EQ(in.size(), 4u);
  EXPECT_EQ(in.view()[3], 3);
}

}  // namespace
}  // namespace kovra::stor_wire
