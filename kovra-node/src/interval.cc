#include "interval.h"

#include <cstdlib>
#include <limits>

namespace kovra_node {

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values beyond the Unicode range are invalid.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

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
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t interval_from_env(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  auto parsed = parse_interval_secs(raw);
  if (!parsed || *parsed == 0) return fallback;
  return *parsed;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point from, uint64_t secs) {
  using Clock = std::chrono::steady_clock;
  // Headroom to the clock's end, in whole seconds (rounded down, so the sum fits).
  auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - from).count();
  if (headroom < 0 || secs >= static_cast<uint64_t>(headroom)) return Clock::time_point::max();
  return from + std::chrono::seconds(static_cast<int64_t>(secs));
}

uint64_t resync_interval_secs() { return interval_from_env("KOVRA_RESYNC_INTERVAL_SECS", 30); }

uint64_t metrics_interval_secs() { return interval_from_env("KOVRA_METRICS_INTERVAL_SECS", 5); }

}  // namespace kovra_node
