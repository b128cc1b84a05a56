// VmStore: the VM manager's persistent state in "kovra.db" in the data directory: one `vms` row
// per VM (definition, state, stop reason) and one `vm_runtime` row per hypervisor process this
// manager started and has not cleaned up. A VmStore is a cheap handle; copies share one pool of
// at most 5 connections. No operation wraps its statements in a transaction and none retries.
// Callers get named operations only; no statement text crosses this interface.
//
// Files: the database and its WAL and shared-memory files are owner-only (0600): they hold
// user data. Crash safety is SQLite's (WAL, synchronous=NORMAL: a committed statement survives a
// process crash; the last ones may be lost on a power cut).
//
// Threading: every operation may be called from any thread; each borrows a pooled connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/vmm/store/config_doc.h"
#include "kovra/vmm/store/error.h"
#include "kovra/vmm/store/sqlite.h"

namespace kovra::vmm {

// The wire VmState numbers.
enum class VmState : int32_t { Unspecified = 0, Stopped = 1, Starting = 2, Running = 3, Stopping = 4 };

// "stopped", "starting", "running", "stopping"; everything else is "unspecified".
std::string_view state_word(VmState state);
// Exact, case-sensitive match; unlisted words read as Unspecified.
VmState state_from_word(std::string_view word);
// The display name used in log events ("Running").
std::string_view state_name(VmState state);

// Why a VM last left the running state (the wire stop_reason numbers).
enum StopReason : int32_t { kStopUnspecified = 0, kStopGuestShutdown = 1, kStopCrash = 2, kStopOperator = 3 };

// One decoded `vms` row.
struct VmEntry {
  std::string id;
  std::optional<std::string> name;
  VmState state = VmState::Unspecified;
  kovra::VmConfig config;
  int64_t created_at = 0;
  std::optional<int64_t> started_at;
  int32_t stop_reason = 0;
  // A pod's micro-VM (not shown on the wire).
  bool microvm = false;

  // The wire Vm, field for field.
  kovra::Vm to_proto() const;
};

// One decoded `vm_runtime` row.
struct RuntimeRecord {
  uint32_t pid = 0;
  std::string api_socket;
  std::string serial_socket;
};

// One embedded schema migration.
struct Migration {
  int64_t version;
  std::string_view description;
  std::string_view sql;
};
// The migrations in ascending version order.
const std::vector<Migration>& migrations();
// The bookkeeping table that records applied migrations.
inline constexpr std::string_view kMigrationsTable = "_kovra_migrations";

class VmStore {
 public:
  // Opens "kovra.db" under `data_dir` (which must exist), creating it when missing, and applies
  // the pending migrations.
  static Result<VmStore, StoreErrorKind> open(const std::filesystem::path& data_dir);

  // "sqlite:" + path + "?mode=rwc".
  static std::string url_for(const std::filesystem::path& data_dir);

  Result<std::optional<VmEntry>, StoreErrorKind> get(std::string_view id) const;
  Result<std::optional<RuntimeRecord>, StoreErrorKind> get_runtime(std::string_view vm_id) const;
  // Regular VMs only, newest first.
  Result<std::vector<VmEntry>, StoreErrorKind> list() const;
  // Pod micro-VMs included, newest first.
  Result<std::vector<VmEntry>, StoreErrorKind> list_all() const;
  // Inserts a stopped VM, or replaces only the name and configuration of an existing one.
  Result<VmEntry, StoreErrorKind> create_internal(std::string_view id, const std::optional<std::string>& name,
                                                  const kovra::VmConfig& config, bool microvm) const;
  Result<std::optional<VmEntry>, StoreErrorKind> update_state(std::string_view id, VmState state) const;
  // Absent when no row has that id.
  Result<std::optional<VmEntry>, StoreErrorKind> update_state_with_reason(std::string_view id, VmState state,
                                                                          int32_t stop_reason) const;
  Result<void, StoreErrorKind> set_config(std::string_view id, const kovra::VmConfig& config) const;
  // Records (or replaces) the hypervisor process that now runs the VM.
  Result<void, StoreErrorKind> record_runtime(std::string_view vm_id, uint32_t pid, std::string_view api_socket,
                                              std::string_view serial_socket) const;
  // Deletes the runtime row; succeeds when there is none.
  Result<void, StoreErrorKind> clear_runtime(std::string_view vm_id) const;
  // Deletes the `vms` row only (not its runtime row); answers whether a row was deleted.
  Result<bool, StoreErrorKind> delete_vm(std::string_view id) const;
  // Resets the stop reason to 0; answers whether a row has that id.
  Result<bool, StoreErrorKind> clear_stop_reason(std::string_view id) const;

 private:
  explicit VmStore(std::shared_ptr<sql::Pool> pool) : pool_(std::move(pool)) {}
  Result<int64_t, StoreErrorKind> execute(std::string_view sql, const std::vector<sql::Value>& params) const;
  Result<std::vector<VmEntry>, StoreErrorKind> query_entries(std::string_view sql,
                                                             const std::vector<sql::Value>& params) const;

  std::shared_ptr<sql::Pool> pool_;
};

// Wall-clock seconds since the Unix epoch (0 for a clock set before the epoch).
int64_t unix_now();

}  // namespace kovra::vmm
