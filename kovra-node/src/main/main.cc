// kovra-node: start-up in a fixed order (logging, TLS library, options, version line),
// then exactly one mode. A mode that ends with an error prints "Error: ..." with its
// chain of causes on standard error and exits 1.
#include <openssl/ssl.h>

#include <expected>
#include <iostream>

#include <fmt/format.h>

#include "kovra/node_agent/main/args.h"
#include "kovra/node_agent/daemons/daemons.h"
#include "kovra/node_agent/error.h"
#include "kovra/node_agent/host/host.h"
#include "kovra/tracing/tracing.h"
#include "kovra/node_agent/onboard/node_state.h"

namespace kovra::node_agent {
namespace {

std::expected<void, ErrorChain> run(const Args& args) {
  const bool gc = !args.no_gc;
  (void)gc;  // handed to the reconciling modes

  if (args.system_update) {
    return std::unexpected(ErrorChain(
        "the one-shot system update (--system-update) is not part of this build: the system update runner is missing"));
  }
  if (args.bootstrap) {
    return std::unexpected(
        ErrorChain("onboarding (--bootstrap) is not part of this build: the onboarding client is missing"));
  }

  kovra::tracing::info("kovra_node", "connecting to daemons",
                      {{"vmm", args.vmm}, {"storage", args.storage}, {"net", args.net}, {"stor_node", args.stor_node}});
  auto daemons = Daemons::connect(args.vmm, args.storage, args.net);
  if (!daemons) return std::unexpected(ErrorChain("connecting to the daemons", {daemons.error()}));
  if (auto set = daemons->set_stor_node(args.stor_node); !set) return std::unexpected(ErrorChain(set.error()));

  if (args.cplane && args.slice) return std::unexpected(ErrorChain("--slice and --cplane are mutually exclusive"));
  if (args.cplane) {
    return std::unexpected(ErrorChain(
        "the plain-TCP development tunnel (--cplane) is not part of this build: the tunnel dialer and the reconcile "
        "loop are missing"));
  }
  if (args.slice) {
    return std::unexpected(ErrorChain(
        "the direct slice mode (--slice) is not part of this build: the slice reader and the reconcile pass are "
        "missing"));
  }
  if (!is_onboarded(args.state_dir)) {
    return std::unexpected(ErrorChain(fmt::format(
        "not onboarded: no identity in {} — run the join command `kovra-node --bootstrap <cplane-host:port> --token "
        "<token> --onboard-only` first (--token-file <path> reads the token from disk instead; or pass --slice / "
        "--cplane for direct/dev modes)",
        args.state_dir)));
  }
  return std::unexpected(ErrorChain(
      "the mutual-TLS tunnel is not part of this build: the tunnel dialer and the reconcile loop are missing"));
}

}  // namespace
}  // namespace kovra::node_agent

int main(int argc, char** argv) {
  using namespace kovra::node_agent;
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

  auto result = run(args);
  if (!result) {
    std::cerr << result.error().report();
    return 1;
  }
  return 0;
}
