/*
 * Reads intervals from the environment and provides the time arithmetic and the stoppable sleep
 * that go with them. Values too large for the clock or the millisecond type are clamped to its
 * limit instead of overflowing.
 */
#include "kovra/node_agent/interval.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <limits>

namespace kovra::node_agent {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::optional<uint64_t> parse_interval_secs(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying: 18446744073709551615 passes, while a final 6 lowers
    // the bound to 1844674407370955160, one below the value so far.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t interval_from_env(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  auto parsed = parse_interval_secs(raw);
  // Zero counts as unusable, like text that does not parse.
  if (!parsed || *parsed == 0) return fallback;
  return *parsed;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  // Headroom to the clock's end, in whole seconds (rounded down, so the sum fits).
  auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from).count();
  // The sign is checked first, because a negative headroom would turn into a huge unsigned number.
  if (headroom < 0 || secs >= static_cast<uint64_t>(headroom)) return Clock::time_point::max();
  return from + std::chrono::seconds(static_cast<int64_t>(secs));
}

std::chrono::milliseconds saturating_millis(std::chrono::seconds d) {
  using std::chrono::milliseconds;
  // Compared in seconds, since converting a large d to milliseconds first could overflow.
  if (d >= std::chrono::duration_cast<std::chrono::seconds>(milliseconds::max())) return milliseconds::max();
  if (d <= std::chrono::duration_cast<std::chrono::seconds>(milliseconds::min())) return milliseconds::min();
  return std::chrono::duration_cast<milliseconds>(d);
}

bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Returns true after the full time and false once a stop is requested. The predicate never
  // holds, so a spurious wakeup just resumes the wait; wait_for therefore returns false either
  // way, and stop_requested decides the result.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

uint64_t resync_interval_secs() { return interval_from_env("KOVRA_RESYNC_INTERVAL_SECS", 30); }

uint64_t metrics_interval_secs() { return interval_from_env("KOVRA_METRICS_INTERVAL_SECS", 5); }

}  // namespace kovra::node_agent
