/*
 * Runs the node agent in its two serving modes, both of which dial out and then serve gRPC over
 * the connection they opened. run_mtls_tunnel works from a state directory and presents a
 * certificate, while run_tunnel dials one given address without TLS. Each builds the identity,
 * spawns the service, joins the reasons to stop in a ServingStop and gives hooks to run_dial_loop,
 * which blocks while the node serves. serving_outcome then turns a failed background task into an
 * error. tunnel_parts supplies the background work that a caller can pass in as AgentParts.
 */
#include "kovra/node_agent/tunnel/modes.h"

#include <fmt/format.h>

#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/host/host.h"
#include "kovra/node_agent/host_settings.h"
#include "kovra/base/fs.h"
#include "kovra/base/host_port.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/journald/journald.h"
#include "kovra/node_agent/logship/logship.h"
#include "kovra/node_agent/onboard/identity.h"
#include "kovra/node_agent/reconcile/loop.h"
#include "kovra/node_agent/tunnel/cplane.h"
#include "kovra/node_agent/tunnel/dialer.h"
#include "kovra/node_agent/tunnel/session.h"
#include "kovra/tracing/tlslog.h"
#include "kovra/tracing/tracing.h"
#include "kovra/node_agent/onboard/node_state.h"

namespace kovra::node_agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kovra_node";
// The same target as in dialer.cc, so that retry messages written here and the dialer's own are
// filtered together.
constexpr std::string_view kDialerTarget = "kovra_node::dialer";

// The returned function keeps a bare pointer into the service, so it must not outlive it. It turns
// the stored milliseconds back into a point in time by adding them to the clock's start.
LastCall last_call_of(const NodeAgentService& service) {
  const ActivityClock* clock = &service.activity();
  return [clock] { return clock->start() + std::chrono::milliseconds(clock->last_ms()); };
}

// Needs the daemons to probe storage, so it must run before they are moved into the service.
NodeIdentity identity_for(Daemons& daemons, const std::string& node_id) {
  auto facet = probe_storage_facet(daemons);
  HostSampler sampler;
  return make_identity(node_id, hostname(), std::move(facet), sampler.sample());
}

std::expected<std::string, ErrorChain> read_identity_file(const std::filesystem::path& dir, std::string_view name) {
  auto text = kovra::read_file(dir / name);
  if (!text) return std::unexpected(ErrorChain(fmt::format("reading {}", name), {text.error().message()}));
  // Checks only that the bytes are text. Whether they hold a usable certificate or key is decided
  // later by client_config.
  if (!kovra::text::valid_utf8(*text)) {
    return std::unexpected(ErrorChain(fmt::format("reading {}", name), {"stream did not contain valid UTF-8"}));
  }
  return std::move(*text);
}

// The TLS configuration from "ca.pem", "cert.pem" and "key.pem" as they are now.
std::expected<std::shared_ptr<const TlsClientConfig>, ErrorChain> load_client_config(const std::filesystem::path& dir) {
  auto ca = read_identity_file(dir, kCaFile);
  if (!ca) return std::unexpected(ca.error());
  auto cert = read_identity_file(dir, kCertFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = read_identity_file(dir, kKeyFile);
  if (!key) return std::unexpected(key.error());
  auto config = client_config(*ca, *cert, *key);
  if (!config) return std::unexpected(ErrorChain(config.error()));
  return std::move(*config);
}

// The token is copied into the hook. Callers pass the joined ServingStop token, not their own, so
// that a failed background task also cuts a retry delay short.
DialLoopHooks common_hooks(std::stop_token stop) {
  DialLoopHooks hooks;
  hooks.sleep = [stop](milliseconds d) { return sleep_for(d, stop); };
  return hooks;
}

// The stop of a serving mode: raised by the caller's stop, or when a background task of
// the service fails, which leaves the node unable to do its work while it still answers.
class ServingStop {
 public:
  ServingStop(std::stop_token stop, const NodeAgentService& service)
      : on_stop_(std::move(stop), Raise{source_.get()}), on_failure_(service.tasks_stop_token(), Raise{source_.get()}) {}
  std::stop_token token() const { return source_->get_token(); }

 private:
  // Holds a bare pointer to the source, so a callback must not outlive it; the order of the
  // members below sees to that.
  struct Raise {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  // Must stay the first member: both callbacks take its address while they are built, and one may
  // fire at once if its token is already stopped. Being declared first, it is also destroyed last,
  // after the callbacks are unregistered.
  std::unique_ptr<std::stop_source> source_ = std::make_unique<std::stop_source>();
  std::stop_callback<Raise> on_stop_;
  std::stop_callback<Raise> on_failure_;
};

// How a serving mode ends once stopped: with the failure of a background task, so that
// the process exits 1 and its service manager restarts it; otherwise normally.
std::expected<void, ErrorChain> serving_outcome(const NodeAgentService& service) {
  auto failure = service.task_failure();
  if (!failure) return {};
  kovra::tracing::error(kTarget, "a background task failed; ending the node so that it is restarted",
                        {{"task", failure->task}, {"error", failure->message}});
  return std::unexpected(ErrorChain(fmt::format("the {} task failed", failure->task), {failure->message}));
}

}  // namespace

AgentParts tunnel_parts() {
  AgentParts parts;
  parts.reconcile_loop = [](ReconcileLoopContext ctx) { reconcile_loop(std::move(ctx)); };
  parts.assignment_effects = [](const kovra::node::NodeAssignment& held,
                                const std::optional<std::filesystem::path>& state_dir) {
    // Done before the state directory check, so the list of control-plane nodes is passed on even
    // without one.
    cplane::receive(state_dir, held.control_plane_nodes());
    if (!state_dir) return;  // a node without a state directory hosts no control plane
    CplaneHost host(cplane_data_dir_setting(), *state_dir);
    // A null pointer tells the host that this assignment places no control plane here.
    auto applied = host.apply(held.has_control_plane() ? &held.control_plane() : nullptr);
    // A failure is logged and goes no further. On success the value says whether anything changed,
    // so applying the same placement again writes no message.
    if (!applied) {
      kovra::tracing::warn("kovra_node::agent", "could not apply the control-plane placement",
                          {{"error", applied.error()}});
    } else if (*applied) {
      kovra::tracing::info("kovra_node::agent", "control-plane placement changed on this host",
                          {{"assigned", held.has_control_plane()}});
    }
  };
  parts.log_shipper = [](LogShipperContext ctx) { log_ship_loop(std::move(ctx)); };
  parts.journal_followers = [](JournalContext ctx, sync::TaskGroup& tasks) { spawn_followers(std::move(ctx), tasks); };
  return parts;
}

// Everything that can be refused (state file, endpoint, TLS files, server name) is checked before
// the service is spawned, and such an error returns at once. After that point a failed connection
// is retried, and the function ends only through a stop or a failed background task.
std::expected<void, ErrorChain> run_mtls_tunnel(Daemons daemons, const std::filesystem::path& state_dir, bool gc,
                                                AgentParts parts, const TunnelTiming& timing, std::stop_token stop) {
  // A renewal that a crash interrupted is finished (or dropped) before the files are read.
  switch (finish_interrupted_swap(state_dir)) {
    case SwapRecovery::Finished:
      kovra::tracing::warn(kTarget, "finished a certificate renewal that was interrupted");
      break;
    case SwapRecovery::Discarded:
      kovra::tracing::warn(kTarget, "discarded a certificate renewal that was interrupted before it took effect");
      break;
    case SwapRecovery::Nothing: break;
  }
  if (finish_interrupted_adoption(cplane_data_dir_setting())) {
    kovra::tracing::warn(kTarget, "finished a control-plane adoption that was interrupted");
  }
  // Read after the recovery steps above, which may still change what is on disk.
  auto state = read_node_state(state_dir);
  if (!state) return std::unexpected(state.error());
  // Refused before anything runs, as a typo on the command line is.
  if (auto address = kovra::split_host_port(state->tunnel_endpoint); !address) {
    return std::unexpected(ErrorChain(fmt::format("bad tunnel endpoint in state.toml: {}", address.error())));
  }
  // Unusable files end the run here, because there is no earlier configuration to fall back on.
  // Later attempts do have one.
  auto config = load_client_config(state_dir);
  if (!config) return std::unexpected(config.error());
  // The split above has already shown that the endpoint has a port, which endpoint_host needs to
  // cut in the right place.
  std::string host = endpoint_host(state->tunnel_endpoint);
  auto server_name = parse_server_name(host);
  if (!server_name) return std::unexpected(ErrorChain(fmt::format("bad tunnel host {}: {}", host, server_name.error())));

  auto identity = identity_for(daemons, state->node_id);
  NodeAgentService service =
      NodeAgentService::spawn_with(std::move(daemons), std::move(identity), gc, std::move(parts)).with_state_dir(state_dir);
  kovra::tracing::info(kTarget, "dialing cplane over the mTLS reverse tunnel",
                      {{"tunnel", state->tunnel_endpoint}, {"node_id", state->node_id}, {"gc", gc}});

  // Declared after the service, so it is destroyed first and its callback is gone before the
  // service it listens to.
  const ServingStop serving(stop, service);
  // From here on `stop` is the joined token. The hooks must be made after this line, or a failed
  // background task would not end the dial loop.
  stop = serving.token();
  DialLoopHooks hooks = common_hooks(stop);
  // Called before each attempt, so control-plane records that arrive while the node runs are taken
  // up without a restart. The captured references are good because run_dial_loop runs within this
  // function.
  hooks.candidates = [&] { return candidates(state->tunnel_endpoint, *server_name, state_dir); };
  // The last configuration that worked. It lives outside the hook so that it carries over from one
  // attempt to the next.
  std::shared_ptr<const TlsClientConfig> tls = std::move(*config);
  hooks.attempt = [&](const Candidate& c) -> std::expected<void, std::string> {
    // Built afresh for every attempt, so a certificate that InstallCert put in place is
    // presented from the next connection on. Files that do not make a usable identity
    // (a pair caught between its two renames) leave the last good one in use.
    if (auto fresh = load_client_config(state_dir)) {
      tls = std::move(*fresh);
    } else {
      kovra::tracing::warn(kDialerTarget, "tunnel TLS identity unusable; dialling with the last usable one",
                          {{"error", fresh.error().joined()}});
    }
    // One deadline for both steps: with a limit of 10 s, a TCP connect that takes 3 s leaves 7 s
    // for the handshake. Reading the files above does not count against it.
    auto deadline = Clock::now() + timing.dial.connect_limit;
    auto fd = dial_tcp(c.endpoint, deadline, stop);
    if (!fd) return std::unexpected(fd.error());
    auto stream = tls_connect(std::move(*fd), *tls, c.server_name, deadline, stop);
    if (!stream) return std::unexpected(stream.error());
    kovra::tracing::tlslog::log_handshake("reverse-tunnel", "client", (*stream)->ssl());
    // The result of the session is the result of the attempt: success makes run_dial_loop come
    // back to this endpoint, an error makes it try the next one.
    return serve_one_watched("mTLS", std::move(*stream), service.grpc_service(), last_call_of(service), timing.session,
                             stop);
  };
  hooks.failed = [](const Candidate& c, const std::string& error, milliseconds wait) {
    kovra::tracing::warn(kDialerTarget, fmt::format("mTLS reverse tunnel to {} failed: {}", c.endpoint, error),
                        {{"retry_in_ms", static_cast<uint64_t>(wait.count())}});
  };
  run_dial_loop(hooks, timing.dial, stop);
  // The loop ends the same way for a caller's stop and for a failed task, so the service is asked
  // which it was.
  return serving_outcome(service);
}

// Unlike run_mtls_tunnel it uses no state directory: the service gets none, no control-plane
// records are loaded, and the node id comes from the caller.
std::expected<void, ErrorChain> run_tunnel(Daemons daemons, const std::string& cplane, const std::string& node_id,
                                           bool gc, AgentParts parts, const TunnelTiming& timing, std::stop_token stop) {
  kovra::tracing::warn(kTarget,
                      fmt::format("the development tunnel (--cplane) is neither encrypted nor authenticated: whoever "
                                  "answers at {} can drive this node; use it only on a trusted test network",
                                  cplane));
  auto identity = identity_for(daemons, node_id);
  NodeAgentService service = NodeAgentService::spawn_with(std::move(daemons), std::move(identity), gc, std::move(parts));
  kovra::tracing::info(kTarget, "dialing cplane; hosting NodeAgent over the inverted tunnel",
                      {{"cplane", cplane}, {"node_id", node_id}, {"gc", gc}});

  const ServingStop serving(stop, service);
  stop = serving.token();
  DialLoopHooks hooks = common_hooks(stop);
  // A single candidate, so moving on after a failure leads back to the same address, only later.
  // Its server name stays empty because no certificate is checked in this mode.
  hooks.candidates = [&] { return std::vector<Candidate>{{cplane, {}}}; };
  hooks.attempt = [&](const Candidate&) -> std::expected<void, std::string> {
    // The limit covers the TCP connect alone, as no handshake follows.
    auto fd = dial_tcp(cplane, Clock::now() + timing.dial.connect_limit, stop);
    if (!fd) return std::unexpected(fd.error());
    return serve_one_watched("inverted", plain_stream(std::move(*fd)), service.grpc_service(), last_call_of(service),
                             timing.session, stop);
  };
  hooks.failed = [&](const Candidate&, const std::string& error, milliseconds wait) {
    kovra::tracing::warn(kDialerTarget, fmt::format("reverse tunnel to {} failed: {}", cplane, error),
                        {{"retry_in_ms", static_cast<uint64_t>(wait.count())}});
  };
  run_dial_loop(hooks, timing.dial, stop);
  return serving_outcome(service);
}

}  // namespace kovra::node_agent
