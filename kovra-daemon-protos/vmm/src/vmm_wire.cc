/*
 * Turns state and mode numbers into names for text output, and normalises negative zeros in two
 * message types. The name functions share one bounds-checked table lookup, and the clean-up
 * functions share one pair of zero helpers. Clean-up changes the message in place, so it has to
 * run before encoding.
 */
#include "kovra/daemon_protos/vmm_wire.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kovra::vmm_wire {
namespace {

template <std::size_t N>
std::string name_or_number(const std::array<std::string_view, N>& names, std::int32_t value) {
  // With five names, 3 gives "Running", while 5 gives "5" and -1 gives "-1".
  if (value >= 0 && static_cast<std::size_t>(value) < N) return std::string(names[value]);
  return fmt::format("{}", value);
}

// −0.0 compares equal to 0.0; returning a literal zero drops the sign bit.
inline float unsigned_zero(float v) { return v == 0.0f ? 0.0f : v; }
// NaN compares unequal to zero and so passes through unchanged.
inline double unsigned_zero(double v) { return v == 0.0 ? 0.0 : v; }

}  // namespace

std::string vm_state_name(std::int32_t state) {
  static constexpr std::array<std::string_view, 5> kNames = {"Unspecified", "Stopped", "Starting",
                                                             "Running", "Stopping"};
  return name_or_number(kNames, state);
}

std::string boot_mode_name(std::int32_t mode) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unspecified", "Disk", "Kernel"};
  return name_or_number(kNames, mode);
}

void clear_negative_zeros(SystemInfo& info) {
  info.set_load_avg_1(unsigned_zero(info.load_avg_1()));
  info.set_load_avg_5(unsigned_zero(info.load_avg_5()));
  info.set_load_avg_15(unsigned_zero(info.load_avg_15()));
  // Without this check mutable_cpu() would create an empty cpu message, which is then written.
  if (info.has_cpu()) {
    for (auto& core : *info.mutable_cpu()->mutable_per_cpu()) {
      core.set_usage_percent(unsigned_zero(core.usage_percent()));
    }
  }
}

void clear_negative_zeros(PodMetrics& metrics) {
  metrics.set_load1(unsigned_zero(metrics.load1()));
  metrics.set_load5(unsigned_zero(metrics.load5()));
  metrics.set_load15(unsigned_zero(metrics.load15()));
  metrics.set_uptime_secs(unsigned_zero(metrics.uptime_secs()));
}

}  // namespace kovra::vmm_wire
