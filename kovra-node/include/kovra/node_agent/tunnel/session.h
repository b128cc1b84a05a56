// One tunnel session: NodeAgent served over one established connection to the control
// plane, under an idle watchdog.
//
// The connection goes through a Pump into a gRPC server that has no listening port.
// The watchdog ticks at once and then every `tick`; on a tick the idle time is the
// smaller of the time since the last inbound call (never negative) and the time since
// the session started, and a session idle for strictly more than `idle_bound` is closed:
// the server gets `grace` to finish its calls and the session ends with the idle error.
// Only the start of a call counts as activity (the service's handlers stamp it).
//
// Threading: blocks the calling thread for the whole session; the pump thread and the
// gRPC server's threads are started and joined inside.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <grpcpp/impl/service_type.h>

#include "kovra/node_agent/tunnel/settings.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {

// The instant of the most recent inbound call.
using LastCall = std::function<std::chrono::steady_clock::time_point()>;

// "{label} tunnel session produced no inbound call for {idle} of a {bound} bound — ...",
// the durations as whole seconds followed by "s".
std::string idle_close_text(std::string_view label, std::chrono::milliseconds idle, std::chrono::milliseconds bound);

// Serves `service` (fresh for this session: a gRPC service belongs to one server) on
// `stream` until the peer closes the connection (success), the transport or server
// fails ("serve {label} tunnel: {error}"), the watchdog closes an idle session (the idle
// text above) or `stop` is requested (success).
std::expected<void, std::string> serve_one_watched(std::string_view label, std::unique_ptr<Stream> stream,
                                                   std::unique_ptr<grpc::Service> service, const LastCall& last_call,
                                                   const SessionTiming& timing, std::stop_token stop);

}  // namespace kovra::node_agent
