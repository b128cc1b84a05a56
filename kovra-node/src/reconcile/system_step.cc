/*
 * Passes the desired system version and one-off actions to a separate systemd unit through files
 * in a directory, and reports what that unit has written back. Both files are written before the
 * unit is started, at most once per call, so a single start can pick up both. The start does not
 * wait for the work to finish; results come from the status file and the action ledger, often on a
 * later call. Requests that stay unanswered and failed updates lead to another start.
 */
#include "kovra/node_agent/reconcile/system_step.h"

#include <fmt/format.h>

#include "kovra/node_agent/command.h"
#include "kovra/node_agent/host_settings.h"
#include "kovra/node_agent/systemupdate/files.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {
namespace {

namespace su = systemupdate;
using std::chrono::seconds;

constexpr std::string_view kTarget = "kovra_node::reconcile";
constexpr int64_t kRetryAfterSecs = 600;
constexpr auto kUnansweredAfter = seconds(60);
constexpr auto kSystemctlLimit = seconds(30);

su::UpdateRequest request_of(const kovra::node::SystemSpec& spec) {
  su::UpdateRequest r;
  r.version = spec.version();
  r.artifact_url = spec.artifact_url();
  r.sha256 = spec.sha256();
  for (const auto& [name, content] : spec.files()) r.files.emplace(name, content);
  r.host_name = spec.host_name();
  return r;
}

// `a - b` without overflow.
int64_t saturating_sub(int64_t a, int64_t b) {
  // An overflow gives the nearest limit. If `b` is INT64_MIN and `a` is a current time, the result
  // is INT64_MAX, so such a timestamp counts as long past.
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// A file without a readable time is not old; an age of exactly 60 seconds is.
bool older_than(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  auto at = su::modified_at(path);
  return at && now - *at >= kUnansweredAfter;
}

// The request on disk equals `wanted`, was written a while ago, and no status was
// written since.
bool request_unanswered(const std::filesystem::path& dir, const su::UpdateRequest& wanted,
                        std::chrono::system_clock::time_point now) {
  const auto request_path = dir / su::kRequestFile;
  auto held = su::read_request(dir);
  if (!held || *held != wanted || !older_than(request_path, now)) return false;
  auto status_at = su::modified_at(dir / su::kStatusFile);
  // Equal times count as unanswered, so a status from the same instant as the request is not taken
  // for its answer.
  return !status_at || *status_at <= *su::modified_at(request_path);
}

// The action on disk is this one, was written a while ago, and the ledger does not name it.
bool action_unanswered(const std::filesystem::path& dir, const su::ActionRequest& wanted,
                       std::chrono::system_clock::time_point now) {
  auto held = su::read_action(dir);
  if (!held || *held != wanted || !older_than(dir / su::kActionFile, now)) return false;
  auto done = su::read_action_done(dir);
  return !done || done->id != wanted.id;
}

// With --no-block, systemctl returns once the job is queued, so success here says nothing about
// the update itself. A failure is only logged; the unanswered checks can start the unit again
// after a minute.
void start_unit(std::stop_token stop) {
  CommandOptions options;
  options.time_limit = kSystemctlLimit;
  auto ran = run_command({systemctl_program(), "start", "--no-block", std::string(kSystemUpdateUnit)}, options, stop);
  std::optional<std::string> error;
  if (!ran) {
    error = ran.error();
  } else if (ran->timed_out) {
    error = fmt::format("systemctl did not exit within {} s and was killed", kSystemctlLimit.count());
  } else if (!ran->success()) {
    error = fmt::format("systemctl exited {}", describe_wait_status(ran->wait_status));
  }
  if (error) kovra::tracing::warn(kTarget, "could not start kovra-system-update.service", {{"error", *error}});
}

}  // namespace

std::optional<SystemObserved> system_step(const std::filesystem::path& dir, const kovra::node::SystemSpec* system,
                                          const kovra::node::SystemAction* action, std::stop_token stop,
                                          SystemStepClock clock) {
  bool action_written = false;
  bool action_pending = false;
  if (action != nullptr) {
    // Kind 0 becomes "activate" and 1 "rollback"; any other kind is logged and writes nothing, and
    // an empty id is passed over silently.
    if (action->kind() != 0 && action->kind() != 1) {
      kovra::tracing::warn(kTarget, "unknown system action kind — ignoring", {{"kind", action->kind()}});
    } else if (!action->id().empty()) {
      su::ActionRequest wanted{action->id(), action->kind() == 0 ? "activate" : "rollback", action->generation()};
      auto written = su::write_action(dir, wanted);
      if (!written) {
        kovra::tracing::warn(kTarget, "could not write the system action", {{"error", written.error()}});
      } else {
        action_written = *written;
      }
      // A fresh write starts the unit anyway, so the age check matters only when nothing was
      // written.
      action_pending = !action_written && action_unanswered(dir, wanted, clock.now);
    }
  }

  bool request_written = false;
  bool retry_due = false;
  bool request_pending = false;
  if (system != nullptr) {
    const su::UpdateRequest wanted = request_of(*system);
    auto written = su::write_request(dir, wanted);
    if (!written) {
      kovra::tracing::warn(kTarget, "could not write the system update request", {{"error", written.error()}});
    } else {
      request_written = *written;
    }
    const int64_t now = std::chrono::duration_cast<seconds>(clock.now.time_since_epoch()).count();
    if (auto status = su::read_status(dir)) {
      // Only a failure of the wanted version is retried. With an attempt at 1000, a call at 1599
      // waits and one at 1600 starts the unit.
      retry_due = status->version == system->version() && status->phase == su::Phase::Failed &&
                  saturating_sub(now, status->attempted_at) >= kRetryAfterSecs;
    }
    request_pending = !request_written && request_unanswered(dir, wanted, clock.now);
  }

  if (action_written || request_written || retry_due || action_pending || request_pending) start_unit(stop);

  // The status is read again because the unit may have moved on since the retry check.
  auto status = su::read_status(dir);
  auto done = su::read_action_done(dir);
  auto running = su::current_system();
  if (system == nullptr && !status && !done && (!running || running->empty())) return std::nullopt;

  SystemObserved o;
  if (system != nullptr) {
    // A status for another version says nothing about this one, so the step reports Downloading
    // and leaves version, error and generation unset.
    if (status && status->version == system->version()) {
      o.version = status->version;
      o.error = status->error;
      o.generation = status->generation;
      o.phase = static_cast<uint8_t>(status->phase);
    } else {
      o.phase = static_cast<uint8_t>(su::Phase::Downloading);
    }
  } else if (status && status->phase == su::Phase::Staged) {
    // With no desired system, a staged update is still reported; every other phase becomes Idle.
    o.version = status->version;
    o.generation = status->generation;
    o.phase = static_cast<uint8_t>(su::Phase::Staged);
  } else {
    o.phase = static_cast<uint8_t>(su::Phase::Idle);
  }
  o.current_system = running.value_or("");
  if (done) {
    o.action_id = done->id;
    o.action_error = done->error;
  }
  return o;
}

}  // namespace kovra::node_agent
