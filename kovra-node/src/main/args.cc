/*
 * Turns the command line and the KOVRA_ environment variables into an Args, or into an exit status
 * with the text to print. The options are declared first, then one pass over them attaches the
 * value checks, and only then is argv parsed. Options whose absence matters are read into local
 * strings and copied to Args when they were given, so a caller can tell a missing one from an
 * empty one. Nothing is printed and the process is not ended here; both are left to the caller.
 */
#include "kovra/node_agent/main/args.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <sstream>

#include "kovra/node_agent/endpoint.h"
#include "kovra/node_agent/host/host.h"
#include "kovra/node_agent/interval.h"

namespace kovra::node_agent {

std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& argv) {
  Args args;
  CLI::App app("Level-reconcile a declarative slice onto the local daemons", "kovra-node");
  app.set_version_flag("--version", fmt::format("kovra-node {}", version_line()));
  // Has to come before the options are added, since they take these defaults when created. It
  // makes the help text show the initial values held in `args`.
  app.option_defaults()->always_capture_default();

  // For options with an environment name, CLI11 uses the variable when the option is not on the
  // command line, so the command line wins.
  app.add_option("--vmm", args.vmm, "kovra-vmm (VmService) endpoint")->envname("KOVRA_VMM")->type_name("VMM");
  app.add_option("--storage", args.storage, "kovra-storage (StorageService) endpoint")
      ->envname("KOVRA_STORAGE")
      ->type_name("STORAGE");
  app.add_option("--net", args.net, "kovra-ebpf (NetService) endpoint")->envname("KOVRA_NET")->type_name("NET");
  app.add_option("--stor-node", args.stor_node,
                 "kovra-stor-noded control endpoint (StorNodeService, workplan M5) — the local stor-node's node-facing "
                 "gRPC, separate from the agent's StorageService. The node drives it (OwnChunks) the same way it drives "
                 "the other daemons")
      ->envname("KOVRA_STOR_NODE")
      ->type_name("STOR_NODE");

  // The options hold references to these strings, so they must stay alive until parsing is done.
  // An empty string alone would not show whether an option was given; the option pointers are kept
  // for their counts.
  std::string slice, cplane, bootstrap, token, token_file;
  auto* slice_opt = app.add_option("--slice", slice,
                                   "Direct mode: path to a JSON slice to converge toward (stands in for the cplane's "
                                   "push). Mutually exclusive with --cplane")
                        ->type_name("SLICE");
  auto* cplane_opt = app.add_option("--cplane", cplane,
                                    "Tunnel mode: dial this cplane address, host NodeAgent over the inverted "
                                    "connection, and receive the slice over the reverse tunnel (node-spec §4). "
                                    "Mutually exclusive with --slice")
                         ->type_name("CPLANE");
  app.add_option("--node-id", args.node_id,
                 "This node's id, announced to the cplane via Identify on the reverse tunnel (tunnel mode)")
      ->type_name("NODE_ID");
  app.add_flag("--once", args.once, "Reconcile once and exit (direct mode only; default: resync on a loop)");
  app.add_option("--interval", args.interval, "Resync interval in seconds when looping")->type_name("INTERVAL");
  app.add_flag("--no-gc", args.no_gc,
               "Skip GC — ensure-only, purely additive. Use against a host that already holds daemon state you must "
               "not delete");
  auto* bootstrap_opt =
      app.add_option("--bootstrap", bootstrap,
                     "Onboarding bootstrap mode (ADR-0006): redeem an onboarding token at this node-facing bootstrap "
                     "endpoint (`host:port`, HTTPS) — fetch + fingerprint-pin the CA, redeem, persist identity. With "
                     "--token or --token-file")
          ->type_name("BOOTSTRAP");
  auto* token_opt =
      app.add_option("--token", token, fmt::format("The onboarding token for --bootstrap (`{}`)", token_form()))
          ->envname("KOVRA_ONBOARDING_TOKEN")
          ->type_name("TOKEN");
  auto* token_file_opt =
      app.add_option("--token-file", token_file,
                     "Read the onboarding token from this file instead of argv (ADR-0071 D2/D5) — the bootstrap node's "
                     "self-join token written by its own cplane, or an operator-supplied (sops/agenix) token file for "
                     "a declarative join. Keeps the secret out of process listings")
          ->envname("KOVRA_ONBOARDING_TOKEN_FILE")
          ->type_name("TOKEN_FILE");
  // Works in both directions, and a value from the environment counts as given. So a token in
  // KOVRA_ONBOARDING_TOKEN together with --token-file is refused.
  token_file_opt->excludes(token_opt);
  app.add_option("--join-timeout", args.join_timeout,
                 "With --bootstrap: wait up to this many seconds for the join to succeed instead of failing on the "
                 "first attempt — the token source may not exist yet (the bootstrap node's cplane writes it from a "
                 "level tick) and the bootstrap endpoint may still be starting. 0 = one attempt")
      ->type_name("JOIN_TIMEOUT");
  app.add_option("--state-dir", args.state_dir,
                 "Where --bootstrap persists identity (ca.pem, cert.pem, key.pem, state.toml); also where the default "
                 "(no --slice/--cplane/--bootstrap) from-state tunnel mode reads it. A dev run can point this "
                 "elsewhere; the default is absolute so a join from any cwd lands where the service looks")
      ->type_name("STATE_DIR");
  app.add_flag("--system-update", args.system_update,
               "ADR-0072 D3 — run as the system-update oneshot (`kovra-system-update.service`): read the staging "
               "request the agent left in --state-dir, build that system, make it the default boot entry, and write "
               "the result back. Never reboots and never activates: that is a separate, explicit act. A separate "
               "process on purpose — the operation replaces this very binary");
  app.add_flag("--onboard-only", args.onboard_only,
               "With --bootstrap: redeem the token + persist the identity, then exit WITHOUT running the tunnel. The "
               "long-running tunnel is then owned by the persistent service (`kovra-node` with no mode flag = "
               "from-state tunnel). This is the operator-driven join command");

  // Every value option takes exactly one value; flags take none. Numbers are unsigned
  // decimal 64-bit values (a "+" may lead; "-5" is refused, not wrapped).
  const CLI::Validator unsigned_number(
      [](std::string& text) {
        // CLI11 takes an empty result as accepted and any other text as the error message. The
        // digits rule is the one shared with the interval variables, so "+5" passes and "-5" does
        // not.
        return parse_interval_secs(text) ? std::string() : fmt::format("{} is not an unsigned 64-bit number", text);
      },
      "");
  // Every address the node dials has a port from 0 to 65535: a missing one or a typo such as
  // 99999 (which a resolver wraps into another port) is refused here, before anything is
  // dialled, with the value named. Values from the environment are checked the same way.
  const CLI::Validator endpoint_url(
      [](std::string& text) {
        // Passes on the checker's own message; the address itself is not changed.
        auto checked = check_endpoint_port(text);
        return checked ? std::string() : checked.error();
      },
      "");
  // The control plane's addresses are dialled as well: port 0 and an IPv6 address without
  // brackets are refused with them.
  const CLI::Validator host_and_port(
      [](std::string& text) {
        auto checked = check_dial_address(text);
        return checked ? std::string() : checked.error();
      },
      "");
  // Runs after the last option has been added, because one declared later would miss these checks.
  for (CLI::Option* opt : app.get_options()) {
    // A type size of 0 marks a flag. With Throw, giving a value option twice, as in "--vmm a --vmm
    // b", is an error rather than one value quietly winning.
    if (opt->get_type_size() != 0 && opt->get_name() != "--help" && opt->get_name() != "--version") {
      opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    const std::string name = opt->get_name();
    if (name == "--interval" || name == "--join-timeout") opt->check(unsigned_number);
    // Options are matched by name here, so a renamed option or a new address option needs its
    // entry in these lists, or its value goes unchecked.
    if (name == "--vmm" || name == "--storage" || name == "--net" || name == "--stor-node") opt->check(endpoint_url);
    if (name == "--cplane" || name == "--bootstrap") opt->check(host_and_port);
  }

  // CLI11's vector form of parse expects the arguments in reverse order and takes them from the
  // back. For {"kovra-node", "--slice", "f"} the reversed list ends with the program name, which
  // pop_back removes, leaving "f", "--slice".
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  if (!reversed.empty()) reversed.pop_back();  // program name
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // Help and version requests arrive here as exceptions too. exit writes the text into the two
    // streams, so the caller decides where it goes; CLI11's own error numbers are replaced by
    // kUsageStatus.
    int status = app.exit(e, out, err);
    // --help and --version succeed; everything else is a refused command line.
    return ParseExit{status == 0 ? 0 : kUsageStatus, out.str(), err.str()};
  }

  // Copied only when given, so that an unused option leaves its field in Args as it was.
  if (slice_opt->count() > 0) args.slice = slice;
  if (cplane_opt->count() > 0) args.cplane = cplane;
  if (bootstrap_opt->count() > 0) args.bootstrap = bootstrap;
  if (token_opt->count() > 0) {
    args.token = token;
    // CLI11 counts a value taken from the environment too; look at argv itself.
    for (size_t i = 1; i < argv.size(); ++i) {
      // Covers both spellings, "--token x" and "--token=x". The "=" in the prefix keeps
      // "--token-file=x" from matching. A token that came from the environment leaves the flag
      // untouched.
      if (argv[i] == "--token" || argv[i].starts_with("--token=")) args.token_from_command_line = true;
    }
  }
  if (token_file_opt->count() > 0) args.token_file = token_file;
  return args;
}

}  // namespace kovra::node_agent
