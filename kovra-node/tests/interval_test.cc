/*
 * Feeds the interval getters through real environment variables and checks that text which is not
 * a positive decimal within 64 bits falls back to the default, 30 seconds for resync and 5 for
 * metrics, then checks that a deadline built from a huge interval stays in the future.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "kovra/node_agent/interval.h"

namespace kovra::node_agent {
namespace {

TEST(Interval, EnvironmentValuesAndTheirFallback) {
  struct Case {
    const char* value;  // nullptr: unset
    uint64_t secs;
  };
  const Case cases[] = {
      {nullptr, 30},
      {"0", 30},
      {"-5", 30},
      {" 7", 30},
      {"7s", 30},
      {"+", 30},
      {"18446744073709551616", 30},  // one past the 64-bit range
      {"+7", 7},
      {"7", 7},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("KOVRA_RESYNC_INTERVAL_SECS", c.value, 1);
    } else {
      unsetenv("KOVRA_RESYNC_INTERVAL_SECS");
    }
    EXPECT_EQ(resync_interval_secs(), c.secs);
  }
  unsetenv("KOVRA_RESYNC_INTERVAL_SECS");
  setenv("KOVRA_METRICS_INTERVAL_SECS", "x", 1);
  EXPECT_EQ(metrics_interval_secs(), 5u);
  unsetenv("KOVRA_METRICS_INTERVAL_SECS");
}

TEST(Interval, LargestIntervalsGiveADeadlineInTheFuture) {
  auto now = std::chrono::steady_clock::now();
  // With a nanosecond clock even 2^40 seconds, about 1.1e21 ns, is past the signed 64-bit limit of
  // about 9.2e18, so the sum must saturate instead of wrapping into the past.
  for (uint64_t secs : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63, uint64_t{1} << 40}) {
    SCOPED_TRACE(secs);
    EXPECT_GT(deadline_after(now, secs), now);
  }
  EXPECT_EQ(deadline_after(now, std::numeric_limits<uint64_t>::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadline_after(now, 5), now + std::chrono::seconds(5));
}

}  // namespace
}  // namespace kovra::node_agent
