// Hosting a control-plane replica on this node: the unit "kovra-cplane.service" runs it,
// configured through "control-plane.env" and enabled by the marker
// "control-plane.enabled" in the state directory; its secrets and its status file live
// in the control-plane data directory.
//
// - Adoption (once per host): begin_adoption makes an X25519 sealing key and a P-256
//   raft key with a certificate request; install_adoption unseals the deployment's KEK
//   (X25519, HKDF-SHA256, AES-256-GCM under kAdoptionLabel), checks its fingerprint and
//   installs the CA, the raft certificate and key and the KEK.
// - Activation (every assignment and every pass): apply converges the unit to the
//   placement: environment file, marker, "systemctl restart --no-block", or, without a
//   placement, marker removed and "systemctl stop --no-block".
// - Observation (metrics): observe reads "replica-status.json" when the unit is enabled.
//
// Every refusal comes before any change: a host without the adoption material, a KEK
// that is not the placement's (or cannot be read while the placement names one), and a
// placement whose addresses or fingerprint would not make a sound environment file
// change nothing.
//
// Crash guarantee: "control-plane.env" is replaced atomically. The four adoption files
// are replaced as a set: all four are written to fresh temporaries (mode exact, synced),
// a commit marker is made durable, then they are renamed; a kill at any step leaves the
// old set or, once finish_interrupted_adoption has run (at start-up and before every
// install and apply), the new one.
//
// Threading: CplaneHost is a small value. apply, install_adoption and
// finish_interrupted_adoption run under one process-wide lock, so concurrent callers
// (the ApplyAssignment stream, the reconcile loop, the adoption handler) never
// interleave their file work; observe, adopted and kek_fingerprint only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kovra/node.pb.h"
#include "kovra/node_agent/tunnel/stream.h"

namespace kovra::node_agent {

inline constexpr std::string_view kCplaneUnit = "kovra-cplane.service";
inline constexpr std::string_view kCplaneEnvFile = "control-plane.env";
inline constexpr std::string_view kCplaneEnabledFile = "control-plane.enabled";
inline constexpr std::string_view kReplicaStatusFile = "replica-status.json";
inline constexpr std::string_view kRaftTlsDir = "raft-tls";
inline constexpr std::string_view kKekFile = "secret-kek.key";
// Present while a set of adoption files is being renamed into place.
inline constexpr std::string_view kAdoptionCommitFile = "adoption.commit";

// The hosted replica's state, with its index.
enum class ReplicaState { Active = 0, Unadopted = 1, Parked = 2, Inactive = 3 };

// "replica-status.json" as the replica writes it.
struct ReplicaStatus {
  ReplicaState state = ReplicaState::Unadopted;
  uint64_t raft_id = 0;
  uint64_t applied_index = 0;
  std::string version;
  bool is_leader = false;
  std::string rest_url;
};

// One JSON object: the five required keys of their types ("raftId" and "appliedIndex"
// unsigned 64-bit integers, "state" one of the four names), "restUrl" optional; other
// keys ignored; a repeated key, a null or anything after the object refused.
std::optional<ReplicaStatus> parse_replica_status(std::string_view text);

// The replica as the metrics report shows it.
struct CplaneObservation {
  ReplicaState state = ReplicaState::Inactive;
  uint64_t raft_id = 0;
  uint64_t applied_index = 0;
  std::string version;
  bool is_leader = false;
  bool adopted = false;
  std::string rest_url;
};

// The control-plane facet of NodeMetrics: the state's index plus one, rest_url present.
kovra::node::ControlPlaneFacet to_facet(const CplaneObservation& observation);

// The fingerprint of a KEK: the first 16 bytes of the BLAKE3 hash of
// kKekFingerprintLabel followed by the KEK, as 32 lowercase hexadecimal characters.
std::string kek_fingerprint(std::string_view kek);

// The adoption in flight: the private halves of the sealing and raft keys, in memory only.
struct PendingAdoption {
  PkeyPtr sealing_key;
  std::string raft_key_pem;
  uint64_t raft_id = 0;
};

// What begin_adoption hands back: the pending adoption to keep, and the answer.
struct AdoptionOffer {
  PendingAdoption pending;
  std::string seal_pubkey;  // 32 bytes
  std::string raft_csr_pem;
};

// The slot of the adoption in flight; its lock is held only to replace or take the value.
class AdoptionSlot {
 public:
  void replace(PendingAdoption pending);
  std::optional<PendingAdoption> take();

 private:
  std::mutex mu_;
  std::optional<PendingAdoption> pending_;
};

// The 32-byte sealing key from an X25519 shared secret: HKDF-SHA256 with kAdoptionLabel
// as salt and as info.
std::expected<std::string, std::string> derive(std::string_view shared_secret);

// The four adoption files, as they are installed.
struct AdoptionFiles {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::string kek;  // raw bytes; stored in standard base64
};

// Installs the set (see the crash guarantee above). `before_step`, when given, is called
// with the name of every step before it is taken ("write ca.pem", ..., "commit",
// "rename ca.pem", ..., "done"); tests stop the process there.
std::expected<void, std::string> install_adoption_files(const std::filesystem::path& data_dir,
                                                        const AdoptionFiles& files,
                                                        const std::function<void(std::string_view)>& before_step = {});

// Completes a set whose commit marker is present, or removes the temporaries of a set
// that was never committed. True when there was anything to do.
bool finish_interrupted_adoption(const std::filesystem::path& data_dir);

// How long one systemctl call may take before it is killed.
inline constexpr std::chrono::milliseconds kSystemctlLimit{std::chrono::seconds(30)};

// Runs the systemctl program with three arguments and waits for it (at most `limit`,
// or until stop). An error when it cannot start, is killed or exits unsuccessfully.
std::expected<void, std::string> systemctl(std::string_view a, std::string_view b, std::string_view c,
                                           std::chrono::milliseconds limit = kSystemctlLimit,
                                           std::stop_token stop = {});

class CplaneHost {
 public:
  CplaneHost(std::filesystem::path data_dir, std::filesystem::path state_dir)
      : data_dir_(std::move(data_dir)), state_dir_(std::move(state_dir)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // Converges the host to `placement` (nullptr: none). True when a file or the unit
  // changed; an error only for a file operation that failed. A systemctl failure is
  // logged and ignored; a stop request ends a systemctl call early.
  std::expected<bool, std::string> apply(const kovra::node::ControlPlaneAssignment* placement,
                                         std::stop_token stop = {}) const;

  // The replica's observation at `now`; never fails.
  CplaneObservation observe(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // Whether the four adoption files all exist.
  bool adopted() const;

  // The fingerprint of the stored KEK; none when it cannot be read or is not standard
  // base64 once surrounding white space is removed.
  std::optional<std::string> kek_fingerprint() const;

  std::expected<AdoptionOffer, std::string> begin_adoption(uint64_t raft_id) const;
  std::expected<void, std::string> install_adoption(PendingAdoption pending,
                                                    const kovra::node::InstallControlPlaneAdoptionRequest& request) const;

  // Time limit of each systemctl call; tests shorten it.
  std::chrono::milliseconds systemctl_limit = kSystemctlLimit;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path state_dir_;
};

// The text of "control-plane.env" for a placement whose KEK lives in `data_dir`.
std::string cplane_env_text(const std::filesystem::path& data_dir, const kovra::node::ControlPlaneAssignment& placement);

// Why a placement would not make a sound environment file: a fingerprint that is not
// empty or 32 lowercase hexadecimal characters, or an address (the bind address, a
// peer's address) that is not host:port of letters, digits, ".", "-", "_" or a bracketed
// IPv6 address with a port from 1 to 65535. None when it is sound.
std::optional<std::string> placement_problem(const kovra::node::ControlPlaneAssignment& placement);

}  // namespace kovra::node_agent
