// Names of VM states and boot modes, and −0.0 clean-up before encoding.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kovra/daemon_protos/testing/vmm_wire_bytes.h"
#include "kovra/daemon_protos/vmm_wire.h"

namespace kovra::vmm_wire {
namespace {

using vmm_wire::testing::encode_hex;

// Boot modes have names only up to 2 and states up to 4, so 3 gives "Running" but "3". A value
// without a name, including -1, comes back as its decimal text.
TEST(Names, VmStatesAndBootModes) {
  struct Case {
    int value;
    const char* state;
    const char* boot;
  };
  for (const Case& c : {Case{0, "Unspecified", "Unspecified"}, Case{1, "Stopped", "Disk"},
                        Case{2, "Starting", "Kernel"}, Case{3, "Running", "3"},
                        Case{4, "Stopping", "4"}, Case{5, "5", "5"}, Case{-1, "-1", "-1"}}) {
    EXPECT_EQ(vm_state_name(c.value), c.state) << c.value;
    EXPECT_EQ(boot_mode_name(c.value), c.boot) << c.value;
  }
}

TEST(NegativeZero, PodMetricsNegativeZeroIsNotWrittenNanAndValuesStay) {
  PodMetrics metrics;
  metrics.set_load1(-0.0);
  metrics.set_load5(std::numeric_limits<double>::quiet_NaN());
  metrics.set_load15(0.5);
  metrics.set_uptime_secs(-0.0);
  clear_negative_zeros(metrics);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the clean-up ran.
  EXPECT_FALSE(std::signbit(metrics.load1()));
  // Tag 39 is field 7 (load5, the NaN) and tag 41 is field 8 (load15, 0.5), both little-endian
  // doubles. The cleaned load1 and uptime_secs leave no bytes.
  EXPECT_EQ(encode_hex(metrics), "39 00 00 00 00 00 00 f8 7f 41 00 00 00 00 00 00 e0 3f");
}

TEST(NegativeZero, SystemInfoLoadsAndCoreUsage) {
  SystemInfo info;
  info.set_load_avg_1(-0.0f);
  info.set_load_avg_5(-0.0f);
  info.set_load_avg_15(2.0f);
  info.mutable_cpu()->add_per_cpu()->set_usage_percent(-0.0f);
  clear_negative_zeros(info);
  // 3d is field 7 with 2.0f. 5a 02 holds the cpu message, whose 32 00 is an empty per_cpu entry:
  // the usage value goes, the entry stays.
  EXPECT_EQ(encode_hex(info), "3d 00 00 00 40 5a 02 32 00");

  SystemInfo without_cpu;
  without_cpu.set_load_avg_1(-0.0f);
  clear_negative_zeros(without_cpu);
  EXPECT_FALSE(without_cpu.has_cpu());  // the clean-up creates no sub-message
  EXPECT_EQ(encode_hex(without_cpu), "");
}

}  // namespace
}  // namespace kovra::vmm_wire
