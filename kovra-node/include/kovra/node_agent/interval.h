// Settings read from the environment where they are used, deadlines that never
// overflow, and sleeps that end early on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <stop_token>
#include <string>
#include <string_view>

#include "kovra/base/text.h"

namespace kovra::node_agent {

// The variable `name` as text; none when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

using kovra::text::valid_utf8;

// Parses an unsigned decimal number of seconds with an optional single leading "+".
// Anything else (spaces, a sign alone, "-", other characters, a value beyond 64 bits)
// is unparsable.
std::optional<uint64_t> parse_interval_secs(std::string_view text);

// The variable `name` read now as a number of seconds; `fallback` when it is unset,
// unparsable or 0.
uint64_t interval_from_env(const char* name, uint64_t fallback);

// `from` plus `secs` seconds, saturating at the clock's largest instant, so that even
// the largest interval gives a deadline in the future rather than wrapping into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, uint64_t secs);

// `from` plus `d` (a non-negative duration no finer than the clock's tick), saturating at
// the clock's largest instant in the same way.
template <typename Clock, typename Dur, typename Rep, typename Period>
std::chrono::time_point<Clock, Dur> saturating_after(std::chrono::time_point<Clock, Dur> from,
                                                     std::chrono::duration<Rep, Period> d) {
  static_assert(std::ratio_greater_equal_v<Period, typename Dur::period>, "finer than the clock's tick");
  using Point = std::chrono::time_point<Clock, Dur>;
  using D = std::chrono::duration<Rep, Period>;
  // Headroom to the clock's end, rounded down to whole units of `d`, so the sum fits.
  const Dur room = from.time_since_epoch() < Dur::zero() ? Dur::max() : Point::max() - from;
  if (d >= std::chrono::duration_cast<D>(room)) return Point::max();
  return from + std::chrono::duration_cast<Dur>(d);
}

// A duration in whole milliseconds, saturating at the largest one milliseconds hold.
std::chrono::milliseconds saturating_millis(std::chrono::seconds d);

// A sleep that ends early when `stop` is requested; false then.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop);

// The reconcile loop's resync period in seconds: KOVRA_RESYNC_INTERVAL_SECS, else 30.
uint64_t resync_interval_secs();

// The Report stream's metrics period in seconds: KOVRA_METRICS_INTERVAL_SECS, else 5.
uint64_t metrics_interval_secs();

}  // namespace kovra::node_agent
