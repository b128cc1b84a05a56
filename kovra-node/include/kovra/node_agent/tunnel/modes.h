// The two tunnel modes of kovra-node: the mutual-TLS tunnel from the identity in the
// state directory (the default mode, and the continuation of --bootstrap) and the
// plain-TCP development tunnel (--cplane).
//
// Both build the NodeAgentService (which starts its own tasks), then run the dial loop
// on the calling thread until `stop` is requested or a background task of the service
// fails: each returns an error for a set-up failure, before anything was started, and for
// a failed task (after an ERROR line naming it), and success once stopped.
//
// The mutual-TLS tunnel reads its identity files again before every attempt, so a
// renewed certificate is presented from the next connection on; files that make no
// usable identity then leave the last usable one in use (with a warning).
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

#include "kovra/node_agent/agent/agent.h"
#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/tunnel/settings.h"

namespace kovra::node_agent {


// The parts every tunnel mode plugs into its service: the reconcile loop; the stored
// control-plane endpoint set follows every kept assignment; the log shipper runs from the
// start; the journal followers start with the state directory (so never in the development
// tunnel, which has none).
AgentParts tunnel_parts();

std::expected<void, ErrorChain> run_mtls_tunnel(Daemons daemons, const std::filesystem::path& state_dir, bool gc,
                                                AgentParts parts, const TunnelTiming& timing, std::stop_token stop);

std::expected<void, ErrorChain> run_tunnel(Daemons daemons, const std::string& cplane, const std::string& node_id,
                                           bool gc, AgentParts parts, const TunnelTiming& timing, std::stop_token stop);

}  // namespace kovra::node_agent
