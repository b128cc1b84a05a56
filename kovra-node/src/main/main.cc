// kovra-node: start-up in a fixed order (logging, TLS library, options, version line),
// then exactly one mode. A mode that ends with an error prints "Error: ..." with its
// chain of causes on standard error and exits 1.
#include <openssl/ssl.h>
#include <signal.h>

#include <expected>
#include <iostream>
#include <memory>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "kovra/node_agent/main/args.h"
#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/host/host.h"
#include "kovra/tracing/tracing.h"
#include "kovra/node_agent/onboard/node_state.h"
#include "kovra/node_agent/onboard/onboarding.h"
#include "kovra/node_agent/slice/direct.h"
#include "kovra/node_agent/systemupdate/run.h"
#include "kovra/node_agent/tunnel/modes.h"
#include "kovra/base/sync/task_group.h"

namespace kovra::node_agent {
namespace {

// SIGTERM and SIGINT end the serving modes in order: they are blocked in every thread
// and taken by one thread that requests the modes' stop.
class StopOnSignal {
 public:
  StopOnSignal() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // before any other thread exists
    // Without the thread, signals stay blocked and pending: nothing else takes them.
    (void)tasks_.spawn("kovra-signals", [this](std::stop_token st) {
      const timespec slice{0, 200'000'000};
      while (!st.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &slice) > 0) {
          kovra::tracing::info("kovra_node", "stopping on a signal");
          source_->request_stop();
          return;
        }
      }
    });
  }
  std::stop_token token() const { return token_; }

 private:
  sigset_t set_{};
  // On the heap: GCC 12 warns falsely about a stop_source member built inline in main.
  std::unique_ptr<std::stop_source> source_ = std::make_unique<std::stop_source>();
  std::stop_token token_ = source_->get_token();
  kovra::sync::TaskGroup tasks_;  // declared last: stopped and joined first
};

std::expected<Daemons, ErrorChain> connect_daemons(const Args& args) {
  auto daemons = Daemons::connect(args.vmm, args.storage, args.net);
  if (!daemons) return std::unexpected(ErrorChain("connecting to the daemons", {daemons.error()}));
  if (auto set = daemons->set_stor_node(args.stor_node); !set) return std::unexpected(ErrorChain(set.error()));
  return std::move(*daemons);
}

std::expected<void, ErrorChain> run(const Args& args, std::stop_token stop) {
  const bool gc = !args.no_gc;

  if (args.system_update) return systemupdate::run_system_update(args.state_dir);
  const auto timing = TunnelTiming::from_env();
  if (args.bootstrap) {
    OnboardOptions options{*args.bootstrap, args.token, args.token_file, args.join_timeout, args.state_dir};
    if (auto onboarded = onboard(options, stop); !onboarded) return onboarded;
    if (args.onboard_only) return {};
    auto daemons = connect_daemons(args);
    if (!daemons) return std::unexpected(daemons.error());
    return run_mtls_tunnel(std::move(*daemons), args.state_dir, gc, tunnel_parts(), timing, stop);
  }

  kovra::tracing::info("kovra_node", "connecting to daemons",
                      {{"vmm", args.vmm}, {"storage", args.storage}, {"net", args.net}, {"stor_node", args.stor_node}});
  auto daemons = connect_daemons(args);
  if (!daemons) return std::unexpected(daemons.error());

  if (args.cplane && args.slice) return std::unexpected(ErrorChain("--slice and --cplane are mutually exclusive"));
  if (args.cplane) {
    return run_tunnel(std::move(*daemons), *args.cplane, args.node_id, gc, tunnel_parts(), timing, stop);
  }
  if (args.slice) {
    DirectOptions options{*args.slice, args.once, args.interval, gc, {}};
    return run_direct(std::move(*daemons), options, stop);
  }
  if (!is_onboarded(args.state_dir)) {
    return std::unexpected(ErrorChain(fmt::format(
        "not onboarded: no identity in {} — run the join command `kovra-node --bootstrap <cplane-host:port> --token "
        "<token> --onboard-only` first (--token-file <path> reads the token from disk instead; or pass --slice / "
        "--cplane for direct/dev modes)",
        args.state_dir)));
  }
  return run_mtls_tunnel(std::move(*daemons), args.state_dir, gc, tunnel_parts(), timing, stop);
}

}  // namespace
}  // namespace kovra::node_agent

int main(int argc, char** argv) {
  using namespace kovra::node_agent;
  StopOnSignal signals;
  kovra::tracing::init("info");
  // The TLS library's process-wide set-up, before anything can open a connection.
  OPENSSL_init_ssl(0, nullptr);

  auto parsed = parse_args(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    std::cout << exit->out;
    std::cerr << exit->err;
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);
  kovra::tracing::info("kovra_node", "kovra-node", {{"version", version_line()}});
  if (args.token_from_command_line) {
    kovra::tracing::warn("kovra_node",
                        "--token on the command line is visible to other local users in the process list; prefer "
                        "--token-file or KOVRA_ONBOARDING_TOKEN_FILE");
  }

  auto result = run(args, signals.token());
  if (!result) {
    std::cerr << result.error().report();
    return 1;
  }
  return 0;
}
