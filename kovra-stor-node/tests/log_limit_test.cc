#include "kovra/stor_node/net/log_limit.h"

#include <gtest/gtest.h>

#include <thread>

namespace kovra::stor_node {
namespace {

TEST(LogLimit, PassesABurstPerWindowAndCountsWhatItHeldBack) {
  LogLimit hour(3, std::chrono::hours(1));
  EXPECT_EQ(hour.admit(), 0u);
  EXPECT_EQ(hour.admit(), 0u);
  EXPECT_EQ(hour.admit(), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(hour.admit().has_value());

  // Once the window has passed, the first event tells how many were held back.
  LogLimit brief(1, std::chrono::milliseconds(1));
  EXPECT_EQ(brief.admit(), 0u);
  EXPECT_FALSE(brief.admit().has_value());
  EXPECT_FALSE(brief.admit().has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(brief.admit(), 2u);
}

}  // namespace
}  // namespace kovra::stor_node
