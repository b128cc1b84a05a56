// Host facts from the kernel's /proc files: CPU count and busy share, load, memory,
// swap, uptime, kernel release and host name; and the agent's version line.
//
// Every reader takes the root to read below ("/" on a live host) so that tests can
// point it at fixture files. Nothing here fails: an unreadable or unusable file gives
// 0 or an empty text for the fields it feeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::node_agent {

inline constexpr std::string_view kAgentVersion = "0.14.17";

struct HostSample {
  std::string kernel_release;
  uint64_t memory_total_mib = 0;
  uint64_t memory_used_mib = 0;
  uint64_t swap_total_mib = 0;
  uint64_t swap_used_mib = 0;
  uint64_t uptime_secs = 0;
  uint32_t cpus = 0;
  uint32_t cpu_busy_percent = 0;
  uint32_t load1_milli = 0;
  uint32_t load5_milli = 0;
  uint32_t load15_milli = 0;
};

// Takes one sample at a time, keeping the previous CPU counters so that each sample
// reports the busy share since the last usable one.
class HostSampler {
 public:
  explicit HostSampler(std::filesystem::path root = "/") : root_(std::move(root)) {}

  HostSample sample();

 private:
  std::filesystem::path root_;
  std::optional<std::pair<uint64_t, uint64_t>> previous_;  // (idle, total)
};

// Content of <root>/proc/sys/kernel/hostname without surrounding white space.
std::string hostname(const std::filesystem::path& root = "/");

// "0.14.17 (rev <first 12 characters of revision>)".
std::string version_line(std::string_view revision);
// The version line of this build.
const std::string& version_line();

// The number of CPUs this process may use (affinity, bounded by a cgroup CPU quota);
// 0 when it cannot be determined.
uint32_t usable_cpus();

// Load average text to thousandths: rounded half away from zero, saturating to the
// 32-bit range, 0 for negative, unparsable or not-a-number input.
uint32_t load_milli(std::string_view word);

}  // namespace kovra::node_agent
