/*
 * Turns a token into a stored node identity, once per state directory. onboard returns at once
 * when the directory already holds an identity; otherwise join wires the real clock, sleep and
 * bootstrap into join_loop, which repeats run_bootstrap with growing delays until it succeeds, the
 * deadline passes or the sleep is cut short. Each attempt reads the token anew, runs the bootstrap
 * exchange and writes its result to disk. Errors travel up as ErrorChain values, and the last
 * attempt's error is the one returned.
 */
#include "kovra/node_agent/onboard/onboarding.h"

#include <fmt/format.h>

#include "kovra/node_agent/host/host.h"
#include "kovra/node_agent/interval.h"
#include "kovra/base/fs.h"
#include "kovra/node_agent/onboard/identity.h"
#include "kovra/node_agent/tunnel/dialer.h"
#include "kovra/tracing/tracing.h"
#include "kovra/node_agent/onboard/node_state.h"

namespace kovra::node_agent {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kovra_node";
constexpr milliseconds kFirstJoinDelay{1000};
constexpr milliseconds kMaxJoinDelay{15000};

// Both ends are found before cutting, so inner whitespace survives: for two spaces, "abc" and a
// newline, b is 2 and e is 4, giving length 3. Once b is found, e cannot be npos.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Orders the causes from the outside in: the bootstrap message first, then its underlying cause if
// there is one.
ErrorChain bootstrap_chain(const BootstrapError& e) {
  std::vector<std::string> causes{e.message()};
  if (e.cause()) causes.push_back(*e.cause());
  return ErrorChain("onboarding bootstrap", std::move(causes));
}

}  // namespace

// A token given directly wins, and the file is then not read. Since this runs on every attempt, a
// token file written or replaced between attempts is picked up by the next one.
std::expected<std::string, ErrorChain> resolve_token(const OnboardOptions& options) {
  if (options.token) return trim(*options.token);
  if (options.token_file) {
    auto text = kovra::read_file(*options.token_file);
    if (!text) return std::unexpected(ErrorChain(fmt::format("reading token file {}", *options.token_file), {text.error().message()}));
    std::string token = trim(*text);
    if (token.empty()) return std::unexpected(ErrorChain(fmt::format("token file {} is empty", *options.token_file)));
    return token;
  }
  return std::unexpected(ErrorChain("--bootstrap requires --token or --token-file"));
}

// Stops at the first failed write, so the node state is written only after key, certificate and CA
// have all succeeded. Keep that order when adding files.
std::expected<void, ErrorChain> write_identity(const std::filesystem::path& dir, const OnboardingResult& result) {
  auto io = [](const std::error_code& ec) { return std::unexpected(ErrorChain(ec.message())); };
  if (auto r = write_secret_file(dir / kKeyFile, result.key_pem); !r) return io(r.error());
  if (auto r = write_public_file(dir / kCertFile, result.cert_pem); !r) return io(r.error());
  if (auto r = write_public_file(dir / kCaFile, result.ca_pem); !r) return io(r.error());
  // Written last: its presence means the node is onboarded.
  return write_node_state(
      dir, {result.node_id, result.cluster, result.tunnel_endpoint, result.cert_not_after});
}

std::expected<void, ErrorChain> run_bootstrap(const OnboardOptions& options, const RequestBudget& budget) {
  auto token = resolve_token(options);
  if (!token) return std::unexpected(token.error());
  HostFacts host;
  host.hostname = hostname();
  if (host.hostname.empty()) host.hostname = "node";
  host.address = env_text("KOVRA_NODE_ADDRESS").value_or("");
  host.agent_version = std::string(kAgentVersion);
  kovra::tracing::info(kTarget, "onboarding: keypair + CSR, fetch+pin CA, redeem", {{"endpoint", options.endpoint}});

  auto result = bootstrap::run(options.endpoint, *token, host, budget);
  if (!result) return std::unexpected(bootstrap_chain(result.error()));
  kovra::tracing::info(kTarget, "onboarded",
                      {{"node_id", result->node_id}, {"cluster", result->cluster}, {"tunnel", result->tunnel_endpoint}});

  std::error_code ec;
  // An existing directory is not an error here: ec stays clear, so a retry passes this step.
  std::filesystem::create_directories(options.state_dir, ec);
  if (ec) return std::unexpected(ErrorChain(fmt::format("creating {}", options.state_dir.string()), {ec.message()}));
  if (auto written = write_identity(options.state_dir, *result); !written) return written;
  kovra::tracing::info(kTarget, fmt::format("onboarded as {} in cluster {} → tunnel {} (key/cert/ca persisted to {})",
                                            result->node_id, result->cluster, result->tunnel_endpoint,
                                            options.state_dir.string()));
  return {};
}

// Time, sleep and the attempt come in through hooks, so the retry policy depends on no real clock.
// When attempts fail, the waits are 1, 2, 4, 8 and then 15 seconds each.
std::expected<void, ErrorChain> join_loop(const JoinHooks& hooks, milliseconds timeout) {
  const auto deadline = hooks.now() + timeout;
  milliseconds delay = kFirstJoinDelay;
  for (;;) {
    // Clamped because the sleep is not shortened to fit the deadline. With a 10 s timeout and
    // attempts that fail at once, tries start at 0, 1, 3, 7 and 15 s, the last with 0 ms left.
    auto left = std::max(std::chrono::duration_cast<milliseconds>(deadline - hooks.now()), milliseconds(0));
    auto attempt = hooks.attempt(left);
    if (attempt) return {};
    // Tested after the attempt, so even a zero timeout gets one try.
    if (hooks.now() >= deadline) return attempt;
    kovra::tracing::warn(kTarget, "join attempt failed",
                        {{"error", attempt.error().joined()}, {"retry_in_secs", static_cast<uint64_t>(delay.count() / 1000)}});
    if (!hooks.sleep(delay)) return attempt;
    delay = std::min(delay * 2, kMaxJoinDelay);
  }
}

std::expected<void, ErrorChain> join(const OnboardOptions& options, std::stop_token stop) {
  JoinHooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [stop](milliseconds d) { return sleep_for(d, stop); };
  // The remaining time becomes an absolute deadline again for this one attempt. Capturing options
  // by reference is fine because join_loop finishes before join returns.
  hooks.attempt = [&](milliseconds left) { return run_bootstrap(options, {Clock::now() + left, kMinRequestTime}); };
  // Seconds beyond what a steady clock can add are as good as forever.
  uint64_t secs = std::min<uint64_t>(options.join_timeout_secs, 100ull * 365 * 24 * 3600);
  // The cap of 3,153,600,000 s is about 3.2e18 ns, which still fits a signed 64-bit nanosecond
  // count with room for the current clock reading.
  return join_loop(hooks, std::chrono::duration_cast<milliseconds>(std::chrono::seconds(secs)));
}

std::expected<void, ErrorChain> onboard(const OnboardOptions& options, std::stop_token stop) {
  if (is_onboarded(options.state_dir)) {
    kovra::tracing::info(kTarget, "identity already present; skipping token redeem",
                        {{"state_dir", options.state_dir.string()}});
    return {};
  }
  return join(options, stop);
}

}  // namespace kovra::node_agent
