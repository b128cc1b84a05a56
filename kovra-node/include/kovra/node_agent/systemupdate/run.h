// The one-shot system update run (kovra-node --system-update): one piece of NixOS
// system work for the long-running agent, then the process ends.
//
// - A pending action ("system-action.json" whose id is not in the ledger): "activate"
//   reboots into the staged system, "rollback" makes the previous system the default
//   boot entry (nixos-rebuild boot --rollback) and reboots. The ledger entry is written
//   first; without it nothing is rebooted. A refused action is recorded and not retried.
// - Otherwise the staging request ("system-update.json"): the work directory is made
//   afresh, the declaration files are written into it (names that would leave it are
//   refused), the artifact is fetched over HTTP or HTTPS (redirects too) and its SHA-256
//   checked while it streams in (nothing of it is kept), and only then is the system
//   built as the default boot entry (nixos-rebuild boot --flake). Each phase goes to
//   "system-update-status.json". Staging never reboots.
// - A request that changes while it is being staged is staged again in the same run,
//   so none is left behind unstaged when the run ends.
//
// Commands run with standard input from the null device, NIX_CONFIG enabling flakes,
// no time limit, and the last 20 lines of standard error in their failure text.
//
// Threading: runs on the calling thread; one run at a time (fixed file and directory
// names).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kovra/node_agent/error.h"
#include "kovra/node_agent/systemupdate/files.h"

namespace kovra::node_agent::systemupdate {

struct RunOptions {
  // The whole exchange with the artifact server (connection, answer, body).
  std::chrono::milliseconds fetch_limit{std::chrono::seconds(600)};
};

// The run: the pending action, else the staging request, else nothing.
std::expected<void, ErrorChain> run_system_update(const std::filesystem::path& state_dir,
                                                  const RunOptions& options = {});

// One action: the ledger entry, then the reboot unless it was refused.
std::expected<void, ErrorChain> run_action(const std::filesystem::path& state_dir, const ActionRequest& action);

// One staging attempt, ending with a "staged" or "failed" status; the error is that of
// the final status write.
std::expected<void, ErrorChain> run_stage(const std::filesystem::path& state_dir, const UpdateRequest& request,
                                          const RunOptions& options = {});

// Runs "nixos-rebuild" or "systemctl" (the programs of host_settings.h) with `args`;
// "<program> failed (<how it ended>): <standard error tail>" when it does not exit 0.
std::expected<void, ErrorChain> run(const std::string& program, const std::vector<std::string>& args);

// The environment of every command: ours with NIX_CONFIG set to our NIX_CONFIG, a line
// feed and "experimental-features = nix-command flakes" (that line alone when ours is
// unset, empty, only white space or not UTF-8).
std::vector<std::string> command_environment();

// The last 20 lines of a command's standard error, as its failure text shows them.
std::string stderr_tail(std::string_view err);

// Fetches `url` and checks its SHA-256 against `expected_sha256` (white space around it
// and letter case do not matter), hashing the body as it streams in. The number of bytes
// received on success.
std::expected<uint64_t, ErrorChain> verify_artifact(const std::string& url, const std::string& expected_sha256,
                                                    std::chrono::milliseconds limit);

}  // namespace kovra::node_agent::systemupdate
