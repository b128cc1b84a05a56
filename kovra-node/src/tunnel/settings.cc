#include "kovra/node_agent/tunnel/settings.h"

#include <charconv>
#include <cstdlib>

namespace kovra::node_agent {
namespace {

void override_from(const char* name, milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  if (auto ms = parse_unsigned(text); ms && *ms > 0 && *ms <= 24ull * 3600 * 1000) value = milliseconds(*ms);
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

TunnelTiming TunnelTiming::from_env() {
  TunnelTiming t;
  override_from("KOVRA_TUNNEL_TICK_MS", t.session.tick);
  override_from("KOVRA_TUNNEL_IDLE_MS", t.session.idle_bound);
  override_from("KOVRA_TUNNEL_GRACE_MS", t.session.grace);
  override_from("KOVRA_TUNNEL_RETRY_FIRST_MS", t.dial.first_delay);
  override_from("KOVRA_TUNNEL_RETRY_MAX_MS", t.dial.max_delay);
  override_from("KOVRA_TUNNEL_CONNECT_MS", t.dial.connect_limit);
  return t;
}

}  // namespace kovra::node_agent
