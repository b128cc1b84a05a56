/*
 * Serves one gRPC service over a single stream that is already connected, and decides when that
 * session is over. Pump::start takes the stream and fills in a local descriptor, which the gRPC
 * server then adopts as a connection. The calling thread stays in a loop, waking for a tick, a
 * stop request or the end of the pump. Each way out of that loop shuts the server down first and
 * stops the pump second. A stop or an orderly end returns success, while an idle session or a
 * failed pump returns a text for the caller.
 */
#include "kovra/node_agent/tunnel/session.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <algorithm>

#include <fmt/format.h>

#include "kovra/node_agent/tunnel/pump.h"
#include "kovra/rpc/server.h"

namespace kovra::node_agent {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
int64_t whole_seconds(milliseconds d) { return (d.count() + 500) / 1000; }

}  // namespace

std::string idle_close_text(std::string_view label, milliseconds idle, milliseconds bound) {
  return fmt::format(
      "{} tunnel session produced no inbound call for {}s of a {}s bound — it is attached but unserviced; closed it "
      "so the dial loop rotates (#180)",
      label, whole_seconds(idle), whole_seconds(bound));
}

std::expected<void, std::string> serve_one_watched(std::string_view label, std::unique_ptr<Stream> stream,
                                                   std::unique_ptr<grpc::Service> service, const LastCall& last_call,
                                                   const SessionTiming& timing, std::stop_token stop) {
  const auto started = Clock::now();
  kovra::UniqueFd local;
  auto pump_or = Pump::start(std::move(stream), local);
  if (!pump_or) return std::unexpected(fmt::format("serve {} tunnel: {}", label, pump_or.error()));
  std::unique_ptr<Pump> pump = std::move(*pump_or);

  grpc::ServerBuilder builder;
  kovra::rpc::configure_server(builder);
  // The control plane may keep the connection alive with pings while it makes no call.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Pings that arrive faster than this without data count against the peer, and too many make gRPC
  // drop the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The builder keeps only the raw pointer. The service is a parameter, so it is destroyed after
  // the local server.
  builder.RegisterService(service.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return std::unexpected(fmt::format("serve {} tunnel: the gRPC server did not start", label));
  grpc::AddInsecureChannelFromFd(server.get(), local.release());  // gRPC owns and closes it

  auto close_server = [&](Clock::duration grace) {
    server->Shutdown(std::chrono::system_clock::now() + grace);
    server->Wait();
  };

  auto next_tick = started;  // the first tick is immediate
  for (;;) {
    if (pump->wait_until(next_tick, stop)) break;
    if (stop.stop_requested()) {
      close_server(Clock::duration::zero());
      pump->stop();
      return {};
    }
    auto now = Clock::now();
    if (now < next_tick) continue;
    // A call may land after `now` was read, which would make the difference negative.
    auto since_call = std::max(now - last_call(), Clock::duration::zero());
    // Idle time cannot exceed the age of this session: with the last call 300s ago and a start 20s
    // ago, it is 20s.
    auto idle = std::chrono::duration_cast<milliseconds>(std::min(since_call, now - started));
    if (idle > timing.idle_bound) {
      close_server(timing.grace);
      pump->stop();
      return std::unexpected(idle_close_text(label, idle, timing.idle_bound));
    }
    // Missed ticks are skipped, not made up.
    while (next_tick <= now) next_tick += timing.tick;
  }

  // The connection ended: whatever calls were open have lost their transport.
  close_server(Clock::duration::zero());
  pump->stop();
  if (pump->end() == Pump::End::Failed) return std::unexpected(fmt::format("serve {} tunnel: {}", label, pump->error()));
  return {};
}

}  // namespace kovra::node_agent
