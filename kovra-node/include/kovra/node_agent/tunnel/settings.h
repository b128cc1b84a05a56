// Time settings of the control-plane tunnel. Each has the fleet's value as default and
// can be changed through a KOVRA_TUNNEL_* environment variable holding milliseconds
// (an unsigned decimal number with an optional leading "+"; 0, anything else or an
// unset variable keeps the default), so that tests can run the timing scaled down.
#pragma once

#include <chrono>
#include <cstdint>

namespace kovra::node_agent {

using std::chrono::milliseconds;

struct SessionTiming {
  milliseconds tick{5000};         // KOVRA_TUNNEL_TICK_MS: watchdog period
  milliseconds idle_bound{30000};  // KOVRA_TUNNEL_IDLE_MS: longest silence a session may keep
  milliseconds grace{5000};        // KOVRA_TUNNEL_GRACE_MS: time an idle session gets to finish
};

struct DialTiming {
  milliseconds first_delay{1000};  // KOVRA_TUNNEL_RETRY_FIRST_MS: first wait; also the wait after a clean end
  milliseconds max_delay{30000};   // KOVRA_TUNNEL_RETRY_MAX_MS: ceiling of the doubling waits
  milliseconds connect_limit{15000};  // KOVRA_TUNNEL_CONNECT_MS: connect plus TLS handshake
};

struct TunnelTiming {
  SessionTiming session;
  DialTiming dial;

  // The defaults, each overridden by its variable when that is set to a usable value.
  static TunnelTiming from_env();
};

}  // namespace kovra::node_agent
