/*
 * Carries out system updates and one-off actions on a NixOS host, with the files in the state
 * directory as input and result. run_system_update takes an action not yet in the ledger first;
 * otherwise it stages the stored request through run_stage. Staging fills a fresh work directory,
 * verifies the artifact, builds with nixos-rebuild and records the outcome as a status. Staging
 * itself does not reboot: that happens in run_action, and only after the ledger entry is written.
 */
#include "kovra/node_agent/systemupdate/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kovra/base/text.h"
#include "kovra/base/unique_fd.h"
#include "kovra/node_agent/command.h"
#include "kovra/node_agent/host_settings.h"
#include "kovra/tracing/tracing.h"

extern char** environ;

namespace kovra::node_agent::systemupdate {
namespace {

constexpr std::string_view kTarget = "kovra_node::systemupdate";
constexpr std::string_view kFlakesLine = "experimental-features = nix-command flakes";
constexpr size_t kTailLines = 20;

// A failure of the staging attempt: its error chain, outermost first.
using StageError = ErrorChain;

// Swaps the two default names for the programs set for this host. Callers pass the default name,
// and run keeps using it in its messages.
std::string program_path(const std::string& program) {
  if (program == kDefaultNixosRebuild) return nixos_rebuild_program();
  if (program == kDefaultSystemctl) return systemctl_program();
  return program;
}

// The range from tab to carriage return takes in newline, vertical tab and form feed. An empty
// string counts as only space.
bool only_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A declaration file name that stays inside the work directory: relative, and no part
// between slashes is "." or "..". Empty parts are harmless.
bool stays_inside(std::string_view name) {
  // Joining an absolute name to the work directory would discard the work directory altogether.
  if (name.starts_with('/')) return false;
  size_t at = 0;
  // Walks the parts one by one: "a/../b" gives "a" and then "..", which is refused, while "a..b"
  // is a single part and passes.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    std::string_view part = name.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// Creates or truncates `path` (never through a link) and writes `content`.
std::expected<void, std::string> write_plain(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    // A signal arrived before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // A write may take only part of the buffer; the loop goes on with what is left.
    content.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because some file systems report a write error only at this point. release()
  // gives up ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// The caller fills in error, generation and attempted_at where they apply.
UpdateStatus status_of(const UpdateRequest& request, Phase phase) {
  UpdateStatus s;
  s.version = request.version;
  s.phase = phase;
  return s;
}

std::expected<void, StageError> write_phase(const std::filesystem::path& dir, const UpdateStatus& status) {
  if (auto written = write_status(dir, status); !written) return std::unexpected(StageError(written.error()));
  return {};
}

// Steps 2 to 11 of an attempt; the default profile's text when the system is staged.
std::expected<std::string, StageError> stage(const std::filesystem::path& dir, const UpdateRequest& request,
                                             const RunOptions& options) {
  // Both checks come before the work directory is touched, so a refused request leaves it as it
  // was.
  if (text::trim(request.sha256).empty()) {
    return std::unexpected(
        StageError("the desired system carries no artifact hash — refusing to build from bytes nothing vouched for"));
  }
  if (text::trim(request.host_name).empty()) {
    return std::unexpected(StageError("the desired system does not say which host in the declaration this machine is"));
  }
  const auto work = dir / kWorkDir;
  std::error_code ec;
  // Files of an earlier request that this one no longer names would otherwise become part of the
  // build.
  std::filesystem::remove_all(work, ec);  // usually absent
  std::filesystem::create_directories(work, ec);
  if (ec) return std::unexpected(StageError("create work dir", {ec.message()}));
  // Progress is recorded as the attempt goes; if the status cannot be written, the attempt ends.
  if (auto w = write_phase(dir, status_of(request, Phase::Downloading)); !w) return std::unexpected(w.error());

  for (const auto& [name, content] : request.files) {
    if (!stays_inside(name)) {
      return std::unexpected(
          StageError(fmt::format("refusing to write {} — it escapes the build directory", text::quoted(name))));
    }
    const auto path = work / name;
    std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the write
    if (auto written = write_plain(path, content); !written) {
      return std::unexpected(StageError(fmt::format("write {}", name), {written.error()}));
    }
  }

  // Nothing is built before the artifact's bytes are vouched for.
  auto verified = verify_artifact(request.artifact_url, request.sha256, options.fetch_limit);
  if (!verified) return std::unexpected(verified.error());
  if (auto w = write_phase(dir, status_of(request, Phase::Building)); !w) return std::unexpected(w.error());

  // The part after # picks the host's configuration from the flake in the work directory, so work
  // directory /s/w and host h give /s/w#h.
  const std::string flake = fmt::format("{}#{}", work.string(), request.host_name);
  // "boot" makes the new system the default for the next start and leaves the running one alone.
  // That is why the result is read from the profile link below and why activation needs a reboot.
  if (auto built = run(std::string(kDefaultNixosRebuild), {"boot", "--flake", flake}); !built) {
    return std::unexpected(std::move(built.error()).context("nixos-rebuild boot"));
  }
  auto staged = booted_default();
  if (!staged || staged->empty()) {
    return std::unexpected(StageError("nixos-rebuild reported success but no default system profile is readable"));
  }
  // A build that ends up at the running system counts as a failure, since a reboot would change
  // nothing. If the current link cannot be read, this check is skipped.
  if (auto running = current_system(); running && *running == *staged) {
    return std::unexpected(StageError("the built system is the one already running — nothing was staged"));
  }
  return *staged;
}

}  // namespace

// Copies this process's environment with one change: NIX_CONFIG always ends with the line that
// enables flakes. An inherited "cores = 2" is kept as the line before it.
std::vector<std::string> command_environment() {
  std::vector<std::string> env;
  std::optional<std::string> ours;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("NIX_CONFIG=")) {
      // 11 is the length of "NIX_CONFIG=". The entry is held back from the copy so that the child
      // sees a single definition.
      ours = std::string(entry.substr(11));
      continue;
    }
    env.emplace_back(entry);
  }
  // An inherited value that is blank or not valid UTF-8 is dropped, and the flakes line stands
  // alone.
  if (ours && text::valid_utf8(*ours) && !only_space(*ours)) {
    env.push_back(fmt::format("NIX_CONFIG={}\n{}", *ours, kFlakesLine));
  } else {
    env.push_back(fmt::format("NIX_CONFIG={}", kFlakesLine));
  }
  return env;
}

std::string stderr_tail(std::string_view err) {
  std::string text = text::utf8_lossy(err);
  std::vector<std::string_view> lines;
  // The collected lines are views into text, which must stay unchanged until they are joined.
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a newline, nl is npos and substr takes the whole rest. A final newline leaves rest
    // empty, so it adds no blank line.
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t first = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  std::string joined;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return std::string(text::trim(joined));
}

// Tells a program that could not be started ("spawn ...") from one that ran and failed, where the
// message carries its wait status and the end of its stderr. Its stdout is discarded.
std::expected<void, ErrorChain> run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandOptions options;
  options.env = command_environment();
  options.inherit_stdout = false;  // discarded
  options.collect_stderr = true;
  auto ran = run_command(argv, options);
  if (!ran) return std::unexpected(ErrorChain(fmt::format("spawn {}", program), {ran.error()}));
  if (!ran->success()) {
    return std::unexpected(ErrorChain(fmt::format("{} failed ({}): {}", program, describe_wait_status(ran->wait_status),
                                                  stderr_tail(ran->err_tail))));
  }
  return {};
}

// Turns the outcome of stage into the final status. A failed staging is a recorded result and not
// an error here; only a status that cannot be written is returned as one.
std::expected<void, ErrorChain> run_stage(const std::filesystem::path& dir, const UpdateRequest& request,
                                          const RunOptions& options) {
  auto staged = stage(dir, request, options);
  UpdateStatus status = status_of(request, Phase::Staged);
  if (staged) {
    kovra::tracing::info(kTarget, "system staged", {{"version", request.version}, {"generation", *staged}});
    status.generation = *staged;
  } else {
    const std::string chain = staged.error().joined();
    kovra::tracing::error(kTarget, "system staging failed", {{"version", request.version}, {"error", chain}});
    status.phase = Phase::Failed;
    status.error = chain;
  }
  status.attempted_at = now_secs();
  if (auto written = write_status(dir, status); !written) return std::unexpected(ErrorChain(written.error()));
  return {};
}

// Reasons not to reboot are gathered in refusal, so that accepted and refused actions pass through
// the same ledger write.
std::expected<void, ErrorChain> run_action(const std::filesystem::path& dir, const ActionRequest& action) {
  std::optional<ErrorChain> refusal;
  if (action.kind == "activate") {
    auto staged = booted_default();
    auto running = current_system();
    if (!staged || staged->empty()) {
      refusal = ErrorChain("this host has no default system profile to boot into");
    } else if (!action.generation.empty() && action.generation != *staged) {
      refusal = ErrorChain(fmt::format("refusing to activate: the control plane expected {} but this host has {} staged",
                                       action.generation, *staged));
    } else if (running && *running == *staged) {
      refusal = ErrorChain("the staged system is the one already running — nothing to activate");
    }
  } else if (action.kind == "rollback") {
    // This only makes the previous generation the boot default; the reboot below brings it into
    // use. A failure here is recorded as a refusal.
    if (auto rolled = run(std::string(kDefaultNixosRebuild), {"boot", "--rollback"}); !rolled) {
      refusal = std::move(rolled.error()).context("nixos-rebuild boot --rollback");
    }
  } else {
    refusal = ErrorChain(fmt::format("unknown system action {}", text::quoted(action.kind)));
  }

  // The ledger must be written before the reboot. run_system_update skips an action whose id it
  // finds there; without the entry, the next start would find the same action open and could
  // reboot again and again.
  ActionDone done{action.id, now_secs(), refusal ? refusal->joined() : std::string()};
  if (auto recorded = write_action_done(dir, done); !recorded) {
    return std::unexpected(ErrorChain(
        fmt::format("could not record the action ledger ({}) — refusing to reboot without it", recorded.error())));
  }
  if (refusal) {
    kovra::tracing::error(kTarget, "system action refused",
                         {{"id", action.id}, {"kind", action.kind}, {"error", refusal->joined()}});
    // Success, because the refusal is already in the ledger with its reason and the action will
    // not be tried again.
    return {};
  }
  kovra::tracing::warn(kTarget, "rebooting on operator request", {{"id", action.id}, {"kind", action.kind}});
  if (auto rebooted = run(std::string(kDefaultSystemctl), {"reboot"}); !rebooted) {
    return std::unexpected(std::move(rebooted.error()).context("reboot"));
  }
  return {};
}

std::expected<void, ErrorChain> run_system_update(const std::filesystem::path& dir, const RunOptions& options) {
  // An open action takes up the whole call, and a waiting request is left for a later one. Only
  // the id decides whether the action is done.
  if (auto action = read_action(dir)) {
    auto done = read_action_done(dir);
    if (!done || done->id != action->id) return run_action(dir, *action);
  }
  auto request = read_request(dir);
  if (!request) {
    kovra::tracing::info(kTarget, "no system update requested");
    return {};
  }
  for (;;) {
    // A staging recorded as failed does not return here, so a corrected request that arrived
    // meanwhile is still picked up.
    if (auto staged = run_stage(dir, *request, options); !staged) return staged;
    // A request written while this one was staged is staged now rather than left behind.
    auto newer = read_request(dir);
    // A request that is unchanged, gone or unreadable ends the loop, so one that failed is not
    // retried within this call.
    if (!newer || *newer == *request) return {};
    kovra::tracing::info(kTarget, "the system update request changed while it was staged; staging the new one",
                        {{"version", newer->version}});
    request = std::move(newer);
  }
}

}  // namespace kovra::node_agent::systemupdate
