/*
 * Admits up to burst_ log lines per window_ and hands the next admitted caller the number held
 * back since the last admission.
 */
#include "kovra/stor_node/net/log_limit.h"

namespace kovra::stor_node {

std::optional<uint64_t> LogLimit::admit() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (in_window_ == 0 || now - window_start_ >= window_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++held_;
    return std::nullopt;
  }
  ++in_window_;
  uint64_t held = held_;
  held_ = 0;
  return held;
}

}  // namespace kovra::stor_node
