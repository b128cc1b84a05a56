// Activation and observation of the hosted control-plane replica.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal.h"
#include "kovra/base/blake3.h"
#include "kovra/base/fs.h"
#include "kovra/base/text.h"
#include "kovra/node_agent/command.h"
#include "kovra/node_agent/cplanehost/cplanehost.h"
#include "kovra/node_agent/cplanehost/labels.h"
#include "kovra/node_agent/host_settings.h"
#include "kovra/node_agent/onboard/token.h"
#include "kovra/tracing/tracing.h"

namespace kovra::node_agent {

using cplanehost_detail::kTarget;
using cplanehost_detail::os_error;

namespace cplanehost_detail {

// One mutex for the whole process, shared by installation, recovery and CplaneHost::apply(), so
// that activation does not read a half-renamed set. As a function-local static it is initialised
// on first use, thread-safely.
std::mutex& files_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace cplanehost_detail

namespace {

constexpr auto kStatusFreshness = std::chrono::seconds(60);

// Does not follow symbolic links: a dangling link counts as present. With the error code passed
// in, a failed lookup gives false and no exception.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// True for an empty string, so callers have to check the length themselves, as placement_problem()
// does.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Leaves out white space, line breaks, '=', ',' and '@', which would break a line or the peer list
// of the environment file. The cast is needed because isalnum is undefined for negative char
// values.
bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// host:port with a plain host name or address, or [IPv6]:port; the port 1 to 65535.
bool sound_address(std::string_view addr) {
  // The last colon separates the port, so "[::1]:7000" gives "[::1]" and "7000". An unbracketed
  // "::1:7000" gives the host "::1", which fails the host_char test at the end.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // At most five digits means std::stoi can neither overflow nor throw: the largest value is
  // 99999, and the range check rejects that.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = std::stoi(std::string(port));
  if (value < 1 || value > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::string_view zone;
    // A zone such as the "eth0" in "[fe80::1%eth0]:7000" is split off and checked as a name, since
    // it may hold letters that are not hexadecimal.
    if (size_t pct = inner.find('%'); pct != std::string_view::npos) {
      zone = inner.substr(pct + 1);
      inner = inner.substr(0, pct);
      if (zone.empty() || !std::all_of(zone.begin(), zone.end(), host_char)) return false;
    }
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), host_char);
}

// Creates an empty file (it may exist already) and makes its name durable.
std::expected<void, std::string> create_marker(const std::filesystem::path& path) {
  // Without O_EXCL a marker that is already there is accepted. O_NOFOLLOW makes the call fail when
  // the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error("create", path, {errno, std::system_category()}));
  ::close(fd);
  if (auto synced = sync_dir(path.parent_path()); !synced) {
    return std::unexpected(os_error("sync the directory of", path, synced.error()));
  }
  return {};
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error("create", dir, ec));
  return {};
}

}  // namespace

// Hashes the label and then the key, and keeps the first 16 bytes of the digest. Those become 32
// hexadecimal characters, the length that placement_problem() demands of a fingerprint.
std::string kek_fingerprint(std::string_view kek) {
  Blake3 h;
  h.update(kKekFingerprintLabel).update(kek);
  auto digest = h.finalize();
  return text::hex(digest.data(), 16);
}

kovra::node::ControlPlaneFacet to_facet(const CplaneObservation& o) {
  kovra::node::ControlPlaneFacet facet;
  // The message's numbering is one higher than that of ReplicaState: enumerator value 0 is sent as
  // 1. Reordering ReplicaState therefore changes what the receiver reads.
  facet.set_state(static_cast<int32_t>(o.state) + 1);
  facet.set_raft_id(o.raft_id);
  facet.set_applied_index(o.applied_index);
  facet.set_version(o.version);
  facet.set_is_leader(o.is_leader);
  facet.set_adopted(o.adopted);
  facet.set_rest_url(o.rest_url);
  return facet;
}

// Values are written without quoting or escaping, so the placement must have passed
// placement_problem() first. The peer list leaves out this replica: for raft id 2 and peers 1, 2
// and 3 it reads "1@a:7000,3@c:7000". Peers keep the order of the message, and since apply()
// compares the whole text, a mere reordering counts as a change and leads to a restart.
std::string cplane_env_text(const std::filesystem::path& data_dir, const kovra::node::ControlPlaneAssignment& p) {
  std::string peers;
  for (const auto& peer : p.peers()) {
    if (peer.raft_id() == p.raft_id()) continue;
    if (!peers.empty()) peers += ',';
    peers += fmt::format("{}@{}", peer.raft_id(), peer.raft_addr());
  }
  return fmt::format(
      "KOVRA_DATA_DIR={}\nKOVRA_CPLANE_RAFT_NODE_ID={}\nKOVRA_CPLANE_RAFT_BIND={}\nKOVRA_CPLANE_RAFT_PEERS={}\n"
      "KOVRA_CPLANE_JOIN_MODE={}\nKOVRA_CPLANE_KEK_FINGERPRINT={}\n",
      data_dir.string(), p.raft_id(), p.raft_bind(), peers, p.join_mode() ? 1 : 0, p.kek_fingerprint());
}

// Returns the first reason why the placement must not be written, or nothing when it passes. An
// empty fingerprint is allowed and means that none was stated.
std::optional<std::string> placement_problem(const kovra::node::ControlPlaneAssignment& p) {
  const std::string& fp = p.kek_fingerprint();
  if (!fp.empty() && (fp.size() != 32 || !is_lower_hex(fp))) {
    return fmt::format("the KEK fingerprint {} is not 32 lowercase hexadecimal characters", text::quoted(fp));
  }
  if (!sound_address(p.raft_bind())) {
    return fmt::format("the raft bind address {} is not host:port", text::quoted(p.raft_bind()));
  }
  for (const auto& peer : p.peers()) {
    if (peer.raft_id() == p.raft_id()) continue;  // not written
    if (!sound_address(peer.raft_addr())) {
      return fmt::format("the raft address {} of peer {} is not host:port", text::quoted(peer.raft_addr()),
                         peer.raft_id());
    }
  }
  return std::nullopt;
}

// Runs systemctl with exactly three arguments and waits for it, up to the limit or a stop request.
// Failure to start, running out of time and a bad exit each give their own message.
std::expected<void, std::string> systemctl(std::string_view a, std::string_view b, std::string_view c,
                                           std::chrono::milliseconds limit, std::stop_token stop) {
  CommandOptions options;
  options.time_limit = limit;
  auto ran = run_command({systemctl_program(), std::string(a), std::string(b), std::string(c)}, options, stop);
  if (!ran) return std::unexpected(ran.error());
  // Tested before success(), because a command killed at its limit also has a failing wait status
  // and would be reported as an ordinary failure.
  if (ran->timed_out) {
    return std::unexpected(fmt::format("systemctl {} {} {} did not finish within {} ms and was killed", a, b, c,
                                       limit.count()));
  }
  if (!ran->success()) {
    return std::unexpected(fmt::format("systemctl {} {} {} failed ({})", a, b, c, describe_wait_status(ran->wait_status)));
  }
  return {};
}

// Checks that the four adoption files exist, not what they hold. Whether the KEK is usable shows
// only in kek_fingerprint().
bool CplaneHost::adopted() const {
  const auto tls = data_dir_ / kRaftTlsDir;
  return present(tls / "ca.pem") && present(tls / "cert.pem") && present(tls / "key.pem") && present(data_dir_ / kKekFile);
}

// A missing file, an unreadable one and text that is not valid base64 all give nothing. The key is
// decoded first because the fingerprint covers the raw bytes, as in install_adoption(). The
// qualified call is needed: inside the class the plain name finds this member.
std::optional<std::string> CplaneHost::kek_fingerprint() const {
  auto text = read_file(data_dir_ / kKekFile);
  if (!text) return std::nullopt;
  auto kek = base64_decode_strict(text::trim(*text));
  if (!kek) return std::nullopt;
  return node_agent::kek_fingerprint(*kek);
}

// Brings the host in line with the placement; null means that no replica belongs here. True means
// something was changed, false that nothing had to be done or the placement was refused with a log
// line, and an error that a file operation failed. A systemctl failure is only logged and does not
// alter the result.
std::expected<bool, std::string> CplaneHost::apply(const kovra::node::ControlPlaneAssignment* placement,
                                                   std::stop_token stop) const {
  std::lock_guard lock(cplanehost_detail::files_lock());
  if (cplanehost_detail::finish_interrupted_locked(data_dir_)) {
    kovra::tracing::warn(kTarget, "finished a control-plane adoption that was interrupted");
  }
  const auto marker = state_dir_ / kCplaneEnabledFile;
  auto run_systemctl = [&](const char* verb) {
    // With --no-block systemctl returns once the job is queued, so the lock is not held while the
    // unit stops or starts.
    if (auto ran = systemctl(verb, "--no-block", kCplaneUnit, systemctl_limit, stop); !ran) {
      kovra::tracing::warn(kTarget, "systemctl could not change the control-plane unit", {{"error", ran.error()}});
    }
  };

  if (placement == nullptr) {
    // No marker means already inactive, so repeated calls do not run systemctl again.
    if (!present(marker)) return false;
    std::error_code ec;
    // The marker goes before the unit is stopped. If it cannot be removed, the function returns
    // with the unit untouched.
    std::filesystem::remove(marker, ec);
    if (ec) return std::unexpected(os_error("remove", marker, ec));
    run_systemctl("stop");
    kovra::tracing::warn(kTarget, "control plane deactivated on this host — unit stopped and left unable to restart");
    return true;
  }

  const auto& p = *placement;
  // This check and the ones after it return before anything is written, so a refused placement
  // leaves an earlier environment file, marker and running unit as they are.
  if (!adopted()) {
    kovra::tracing::debug(kTarget, "control plane assigned here, but this host holds no adoption material yet",
                         {{"raft_id", p.raft_id()}});
    return false;
  }
  if (auto problem = placement_problem(p)) {
    kovra::tracing::error(kTarget, "refusing a control-plane placement that would not make a sound environment file",
                         {{"raft_id", p.raft_id()}, {"error", *problem}});
    return false;
  }
  if (!p.kek_fingerprint().empty()) {
    auto have = kek_fingerprint();
    if (!have) {
      kovra::tracing::error(kTarget, "this host's KEK cannot be read — refusing to start the control plane",
                           {{"want", p.kek_fingerprint()}});
      return false;
    }
    if (*have != p.kek_fingerprint()) {
      kovra::tracing::error(kTarget, "this host's KEK is not the deployment's — refusing to start the control plane",
                           {{"have", *have}, {"want", p.kek_fingerprint()}});
      return false;
    }
  }
  if (auto made = create_dirs(data_dir_); !made) return std::unexpected(made.error());
  if (auto made = create_dirs(state_dir_); !made) return std::unexpected(made.error());

  const auto env_path = state_dir_ / kCplaneEnvFile;
  const std::string text = cplane_env_text(data_dir_, p);
  // Starts as true so that a missing file counts as a change. Other read errors end the call
  // instead of overwriting a file whose content is unknown.
  bool env_changed = true;
  if (auto held = read_file(env_path)) {
    env_changed = *held != text;
  } else if (held.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(os_error("read", env_path, held.error()));
  }
  if (env_changed) {
    if (auto written = atomic_replace(env_path, text, {.mode = 0644}); !written) {
      return std::unexpected(os_error("write", env_path, written.error()));
    }
  }
  bool marker_created = false;
  // The marker is created after the environment file is in place, so on a first activation it
  // never appears without the settings that belong to it.
  if (!present(marker)) {
    if (auto made = create_marker(marker); !made) return std::unexpected(made.error());
    marker_created = true;
    kovra::tracing::info(kTarget, "control plane activated on this host",
                        {{"raft_id", p.raft_id()}, {"bind", p.raft_bind()}, {"join", p.join_mode()}});
  }
  // The same placement applied again ends here, so a running replica is not restarted for nothing.
  // An added peer changes the text and does cause a restart, although the marker already exists.
  if (!env_changed && !marker_created) return false;
  // Restart also starts a unit that is not running, so first activation and changed settings share
  // this one verb.
  run_systemctl("restart");
  return true;
}

// Reads the state from files alone and takes no lock. The adopted flag comes from the adoption
// files and is filled in even for an inactive host.
CplaneObservation CplaneHost::observe(std::chrono::system_clock::time_point now) const {
  CplaneObservation o;
  o.adopted = adopted();
  if (!present(state_dir_ / kCplaneEnabledFile)) {
    o.state = ReplicaState::Inactive;
    return o;
  }
  // The fallback for each early return below: a status file that is missing, out of date,
  // unreadable or not parseable leaves this state and the other fields at their defaults.
  o.state = ReplicaState::Unadopted;
  const auto path = data_dir_ / kReplicaStatusFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return o;
  const std::chrono::system_clock::time_point mtime{std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  // A status file with a time in the future is not believed either. An age of exactly 60 seconds
  // still counts as fresh, 61 does not.
  if (mtime > now || now - mtime > kStatusFreshness) return o;
  auto text = read_file(path);
  if (!text) return o;
  auto status = parse_replica_status(*text);
  if (!status) return o;
  // From here on the replica's own report replaces the fallback state, while adopted keeps the
  // value found on disk.
  o.state = status->state;
  o.raft_id = status->raft_id;
  o.applied_index = status->applied_index;
  o.version = std::move(status->version);
  o.is_leader = status->is_leader;
  o.rest_url = std::move(status->rest_url);
  return o;
}

}  // namespace kovra::node_agent
