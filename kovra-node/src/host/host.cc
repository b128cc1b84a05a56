/*
 * Samples the load of a Linux host from procfs, and also supplies the host name, the agent's
 * version line and the number of usable CPUs. HostSampler::sample reads its files below root_, and
 * one that cannot be read leaves its fields at their initial values. The CPU busy share is the
 * change between two calls, carried in previous_, so the same sampler has to be reused.
 * usable_cpus ignores root_ and reads the running system.
 */
#include "kovra/node_agent/host/host.h"

#include <sched.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#ifndef KOVRA_SOURCE_REVISION
#define KOVRA_SOURCE_REVISION "unknown"
#endif

namespace kovra::node_agent {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Reads to the end of the stream, because procfs files report a size of 0. An empty file sets
  // the fail bit on out only, so it yields an empty string and not nullopt.
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The returned views point into s, so the text behind it must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// from_chars takes no leading "+", so one is stripped first. The whole word must be digits:
// "12kB", "+-5" and a value past 64 bits all give nullopt.
std::optional<uint64_t> parse_u64(std::string_view w) {
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty() || w.front() == '+' || w.front() == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view w) {
  if (w.empty()) return std::nullopt;
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string text(w);
  // strtod accepts a leading "+", "inf" and "nan", as the kernel files never contain.
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

// Turns "1.25" into 1250. Unreadable, NaN and negative input gives 0, and infinity gives the
// largest uint32_t.
uint32_t load_milli(std::string_view word) {
  auto v = parse_f64(word);
  if (!v || std::isnan(*v)) return 0;
  double milli = std::round(*v * 1000.0);  // halves away from zero
  // Both bounds are applied before the cast, since converting an out-of-range double to an integer
  // is undefined.
  if (milli <= 0) return 0;
  if (milli >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(milli);
}

HostSample HostSampler::sample() {
  HostSample s;
  s.cpus = usable_cpus();

  // CPU busy share from the summary line of /proc/stat.
  if (auto stat = read_text(root_ / "proc/stat")) {
    std::string_view line = first_line(*stat);
    // The space after "cpu" tells the summary line from per-CPU lines such as "cpu0".
    if (line.size() > 3 && line.starts_with("cpu ")) {
      std::vector<uint64_t> nums;
      auto ws = words(line);
      for (size_t i = 1; i < ws.size(); ++i) {
        if (auto n = parse_u64(ws[i])) nums.push_back(*n);
      }
      if (nums.size() >= 4) {
        uint64_t total = 0;
        for (uint64_t n : nums) total += n;
        // The fourth counter is idle time and the fifth is time waiting for I/O; both count as not
        // busy.
        uint64_t idle = nums[3] + (nums.size() > 4 ? nums[4] : 0);
        // The first call has nothing to compare with and leaves the percentage unset. Requiring a
        // larger total also keeps span from wrapping or being the zero divisor below.
        if (previous_ && total > previous_->second) {
          uint64_t span = total - previous_->second;
          uint64_t idle_span = idle > previous_->first ? idle - previous_->first : 0;
          uint64_t busy = span > idle_span ? span - idle_span : 0;
          // Adding half the span rounds to the nearest percent: span 300 with 100 idle leaves 200
          // busy, and (20000 + 150) / 300 is 67 where plain division gives 66.
          uint64_t pct = (busy * 100 + span / 2) / span;
          s.cpu_busy_percent = static_cast<uint32_t>(pct > 100 ? 100 : pct);
        }
        // Stored even when no percentage came out, so that the next call measures from this
        // reading.
        previous_ = std::make_pair(idle, total);
      }
    }
  }

  if (auto loadavg = read_text(root_ / "proc/loadavg")) {
    auto ws = words(*loadavg);
    uint32_t* fields[] = {&s.load1_milli, &s.load5_milli, &s.load15_milli};
    for (size_t i = 0; i < 3 && i < ws.size(); ++i) *fields[i] = load_milli(ws[i]);
  }

  if (auto meminfo = read_text(root_ / "proc/meminfo")) {
    uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
    std::string_view rest = *meminfo;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto ws = words(line);
      if (ws.empty()) continue;
      uint64_t value = ws.size() > 1 ? parse_u64(ws[1]).value_or(0) : 0;
      if (ws[0] == "MemTotal:") total = value;
      else if (ws[0] == "MemAvailable:") available = value;
      else if (ws[0] == "SwapTotal:") swap_total = value;
      else if (ws[0] == "SwapFree:") swap_free = value;
    }
    s.memory_total_mib = total / 1024;
    // Subtracting before dividing loses less: 2048 kB total with 1025 available is 0 MiB used,
    // while dividing each first would give 1. The comparison keeps the unsigned difference from
    // wrapping.
    s.memory_used_mib = total >= available ? (total - available) / 1024 : 0;
    s.swap_total_mib = swap_total / 1024;
    s.swap_used_mib = swap_total >= swap_free ? (swap_total - swap_free) / 1024 : 0;
  }

  if (auto uptime = read_text(root_ / "proc/uptime")) {
    auto ws = words(*uptime);
    if (!ws.empty()) {
      if (auto v = parse_f64(ws[0]); v && !std::isnan(*v) && *v > 0) {
        // The constant is 2^64, the first double too large for uint64_t; casting it or anything
        // above would be undefined.
        s.uptime_secs = *v >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(*v);
      }
    }
  }

  if (auto release = read_text(root_ / "proc/sys/kernel/osrelease")) s.kernel_release = std::string(trim(*release));
  return s;
}

std::string hostname(const std::filesystem::path& root) {
  auto text = read_text(root / "proc/sys/kernel/hostname");
  return text ? std::string(trim(*text)) : std::string();
}

std::string version_line(std::string_view revision) {
  std::string line(kAgentVersion);
  line += " (rev ";
  line += revision.substr(0, 12);
  line += ")";
  return line;
}

const std::string& version_line() {
  // Built once on the first call, which is thread-safe, so the returned reference stays usable
  // afterwards.
  static const std::string line = version_line(KOVRA_SOURCE_REVISION);
  return line;
}

// Returns 0 when the affinity mask cannot be read, so callers must not take the result to be at
// least 1.
uint32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  auto cpus = static_cast<uint32_t>(CPU_COUNT(&set));

  // A cgroup v2 CPU quota ("max" or "<quota> <period>") bounds the usable CPUs further.
  if (auto self = read_text("/proc/self/cgroup")) {
    std::string_view line = first_line(*self);
    if (line.starts_with("0::")) {
      std::filesystem::path dir = "/sys/fs/cgroup";
      // The substring keeps its leading "/", so it is appended with +=; the / operator would treat
      // it as absolute and discard "/sys/fs/cgroup".
      dir += std::string(line.substr(3));
      if (auto max = read_text(dir / "cpu.max")) {
        auto ws = words(*max);
        if (ws.size() == 2 && ws[0] != "max") {
          auto quota = parse_u64(ws[0]);
          auto period = parse_u64(ws[1]);
          if (quota && period && *period > 0) {
            // Rounds up to whole CPUs: a quota of 150000 per 100000 gives 2. The quota can only
            // lower the affinity count, never raise it.
            uint64_t limit = (*quota + *period - 1) / *period;
            if (limit == 0) limit = 1;
            if (limit < cpus) cpus = static_cast<uint32_t>(limit);
          }
        }
      }
    }
  }
  return cpus;
}

}  // namespace kovra::node_agent
