// LogLimit: a rate limit for log events that a peer can provoke at will (a bad checksum in every
// write, a refused connection per connect), so that a hostile or broken peer cannot flood the log.
// At most `burst` events pass per `window`; the first event that passes after others were held
// back reports how many were.
//
//   static LogLimit limit;
//   if (auto held = limit.admit()) tracing::warn(target, "...", {..., {"suppressed", *held}});
//
// Threading: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kovra::stor_node {

class LogLimit {
 public:
  explicit LogLimit(uint32_t burst = 5, std::chrono::milliseconds window = std::chrono::seconds(10))
      : burst_(burst), window_(window) {}

  // When this event may be written: the number of events held back since the last one written.
  std::optional<uint64_t> admit();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mu_;
  uint32_t burst_;
  std::chrono::milliseconds window_;
  Clock::time_point window_start_{};
  uint32_t in_window_ = 0;
  uint64_t held_ = 0;
};

}  // namespace kovra::stor_node
