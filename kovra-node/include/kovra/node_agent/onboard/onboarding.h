// The onboarding mode (--bootstrap): join the fleet once with a token and leave the
// identity in the state directory.
//
// A state directory that holds "state.toml" is onboarded already: no token is looked at
// and no request is made. Otherwise `join` runs attempts until one succeeds or
// --join-timeout runs out (0: exactly one attempt), waiting 1 s doubling to 15 s
// between them. Each attempt resolves the token afresh, runs one exchange (every
// request bounded by the join time left when it starts, at least kMinRequestTime),
// writes key.pem, cert.pem, ca.pem and, last, state.toml, and logs "onboarded as ...".
//
// Threading: runs on the calling thread; waits end early when `stop` is requested.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "kovra/node_agent/error.h"
#include "kovra/node_agent/onboard/bootstrap.h"

namespace kovra::node_agent {


inline constexpr std::chrono::milliseconds kMinRequestTime{15000};

struct OnboardOptions {
  std::string endpoint;  // --bootstrap, host:port
  std::optional<std::string> token;
  std::optional<std::string> token_file;
  uint64_t join_timeout_secs = 0;
  std::filesystem::path state_dir;
};

// --token (trimmed), else the trimmed content of --token-file, else an error.
std::expected<std::string, ErrorChain> resolve_token(const OnboardOptions& options);

// key.pem (0600), cert.pem, ca.pem, then state.toml, each replaced atomically.
std::expected<void, ErrorChain> write_identity(const std::filesystem::path& dir, const OnboardingResult& result);

// One attempt, its requests bounded by `budget`.
std::expected<void, ErrorChain> run_bootstrap(const OnboardOptions& options, const RequestBudget& budget);

// The retry loop of `join`, apart so it can be driven with a fake clock.
struct JoinHooks {
  // One attempt, given the time left before the deadline (zero or more).
  std::function<std::expected<void, ErrorChain>(std::chrono::milliseconds left)> attempt;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits unless stopped first; false when stopped.
  std::function<bool(std::chrono::milliseconds)> sleep;
};
std::expected<void, ErrorChain> join_loop(const JoinHooks& hooks, std::chrono::milliseconds timeout);

std::expected<void, ErrorChain> join(const OnboardOptions& options, std::stop_token stop);

// The whole mode up to the tunnel: skips a node that is onboarded already, else joins.
std::expected<void, ErrorChain> onboard(const OnboardOptions& options, std::stop_token stop);

}  // namespace kovra::node_agent
