/*
 * Starts from the defaults in TunnelTiming and lets environment variables replace single values;
 * one that is unset or unusable leaves its default in place without a message.
 */
#include "kovra/node_agent/tunnel/settings.h"

#include <cstdlib>

#include "kovra/node_agent/interval.h"

namespace kovra::node_agent {
namespace {

void override_from(const char* name, milliseconds& value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  // Accepts 1 ms to 86,400,000 ms (24 h). Zero must stay out, since a zero tick would keep the
  // catch-up loop in serve_one_watched from ending.
  if (auto ms = parse_interval_secs(text); ms && *ms > 0 && *ms <= 24ull * 3600 * 1000) value = milliseconds(*ms);
}

}  // namespace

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
