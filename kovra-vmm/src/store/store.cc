/*
 * Keeps VM records and their runtime details in a SQLite database inside a data directory. Opening
 * a store first restricts the database files to their owner, then creates the pool and brings the
 * schema up to date on one leased connection. Entry reads share one column list and one row
 * decoder, so the order of the columns and the decoder's indexes must change together. Outside
 * migrations, writes are single statements on their own lease; methods that write and then return
 * an entry read it back with a second query, so a change made by another writer in between can
 * show up in the result.
 */
#include "kovra/vmm/store/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "kovra/base/unique_fd.h"

namespace kovra::vmm {

std::string_view describe(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Database: return "database error";
    case StoreErrorKind::PoolTimeout: return "pool timed out while waiting for an open connection";
    case StoreErrorKind::Migration: return "migration error";
    case StoreErrorKind::Document: return "invalid VM configuration document";
    case StoreErrorKind::MissingAfterUpsert: return "vm entry missing immediately after upsert";
  }
  return "store error";
}

// These words are stored in vms.state and state_from_word must accept the same spelling; changing
// one would make existing rows read as Unspecified.
std::string_view state_word(VmState state) {
  switch (state) {
    case VmState::Stopped: return "stopped";
    case VmState::Starting: return "starting";
    case VmState::Running: return "running";
    case VmState::Stopping: return "stopping";
    case VmState::Unspecified: break;
  }
  return "unspecified";
}

// The match is exact, so "running" is recognised but "Running" is not. Unknown text gives
// Unspecified instead of failing the read.
VmState state_from_word(std::string_view word) {
  if (word == "stopped") return VmState::Stopped;
  if (word == "starting") return VmState::Starting;
  if (word == "running") return VmState::Running;
  if (word == "stopping") return VmState::Stopping;
  return VmState::Unspecified;
}

// Capitalised form, which state_from_word does not accept, so it must not be written to the state
// column.
std::string_view state_name(VmState state) {
  switch (state) {
    case VmState::Stopped: return "Stopped";
    case VmState::Starting: return "Starting";
    case VmState::Running: return "Running";
    case VmState::Stopping: return "Stopping";
    case VmState::Unspecified: break;
  }
  return "Unspecified";
}

int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of a negative time.
  return secs.count() < 0 ? 0 : secs.count();
}

// ---------------------------------------------------------------- migrations

const std::vector<Migration>& migrations() {
  // Migrations run in list order, and the hash of the whole SQL text, comments and spaces
  // included, is stored when one is applied. Editing an applied entry therefore makes the next
  // open fail; change the schema by appending an entry with a higher version. The list is static,
  // so pointers into it stay valid.
  static const std::vector<Migration> all = {
      {20240101000000, "initial schema",
       "-- Initial schema for kovra-vmm\n"
       "CREATE TABLE IF NOT EXISTS vms (\n"
       "    id TEXT PRIMARY KEY,\n"
       "    name TEXT,\n"
       "    state TEXT NOT NULL DEFAULT 'stopped',\n"
       "    config_json TEXT NOT NULL,\n"
       "    created_at INTEGER NOT NULL,\n"
       "    started_at INTEGER\n"
       ");\n"
       "\n"
       "CREATE TABLE IF NOT EXISTS vm_runtime (\n"
       "    vm_id TEXT PRIMARY KEY REFERENCES vms(id) ON DELETE CASCADE,\n"
       "    pid INTEGER NOT NULL,\n"
       "    api_socket TEXT NOT NULL,\n"
       "    serial_socket TEXT NOT NULL\n"
       ");\n"},
      {20250127000000, "remove runtime fk",
       "-- Remove FOREIGN KEY from vm_runtime to allow pod VMs\n"
       "-- SQLite doesn't support ALTER TABLE for constraints, so recreate the table\n"
       "CREATE TABLE vm_runtime_new (\n"
       "    vm_id TEXT PRIMARY KEY,\n"
       "    pid INTEGER NOT NULL,\n"
       "    api_socket TEXT NOT NULL,\n"
       "    serial_socket TEXT NOT NULL\n"
       ");\n"
       "\n"
       "INSERT INTO vm_runtime_new SELECT * FROM vm_runtime;\n"
       "DROP TABLE vm_runtime;\n"
       "ALTER TABLE vm_runtime_new RENAME TO vm_runtime;\n"},
      {20250127000001, "add microvm flag",
       "-- Add microvm flag to distinguish pod VMs from regular VMs\n"
       "ALTER TABLE vms ADD COLUMN microvm BOOLEAN NOT NULL DEFAULT FALSE;\n"},
      {20260626000000, "add stop reason",
       "-- Track why a VM last left the Running state (VmStopReason proto enum, as i64).\n"
       "-- 0 = UNSPECIFIED, 1 = GUEST_SHUTDOWN, 2 = CRASH, 3 = OPERATOR.\n"
       "-- Old rows decode as 0 (UNSPECIFIED); the column is reset on StartVm.\n"
       "ALTER TABLE vms ADD COLUMN stop_reason INTEGER NOT NULL DEFAULT 0;\n"},
  };
  return all;
}

namespace {

// Returns the 48 raw digest bytes, not hex, which is the form stored in and compared with the
// checksum BLOB.
std::string sha384(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha384(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

const Migration* find_migration(int64_t version) {
  for (const auto& m : migrations()) {
    if (m.version == version) return &m;
  }
  return nullptr;
}

std::unexpected<StoreError> migration_error(std::string text) {
  return fail(StoreErrorKind::Migration, std::move(text));
}

// An empty optional means the version has not been recorded; an error means the lookup itself
// failed.
Result<std::optional<std::string>, StoreErrorKind> applied_checksum(sql::Connection& conn, int64_t version) {
  auto st = conn.prepare(fmt::format("SELECT checksum FROM {} WHERE version = ?", kMigrationsTable));
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind({version}); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->blob(0));
}

// Runs one migration and inserts its row in the same transaction, so either both are kept or
// neither is. No transaction may be open on conn when this is called.
Result<void, StoreErrorKind> apply_one(sql::Connection& conn, const Migration& m, const std::string& checksum) {
  // IMMEDIATE takes the write lock up front, so a concurrent opener waits here instead of
  // failing on a lock upgrade; it then finds the migration applied and only checks it.
  if (auto r = conn.execute_script("BEGIN IMMEDIATE"); !r) return r;
  // The error is built before this runs, so its message is already copied and the outcome of
  // ROLLBACK cannot replace it.
  auto rollback = [&](StoreError e) -> Result<void, StoreErrorKind> {
    (void)conn.execute_script("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  // The caller looked without holding the write lock, so another process may have applied this
  // version since. Looking again under the lock prevents running the SQL twice.
  auto existing = applied_checksum(conn, m.version);
  if (!existing) return rollback(existing.error());
  if (*existing) {
    (void)conn.execute_script("ROLLBACK");
    if (**existing != checksum) {
      return migration_error(fmt::format("migration {} was previously applied but has been modified", m.version));
    }
    return {};
  }
  auto start = std::chrono::steady_clock::now();
  if (auto r = conn.execute_script(std::string(m.sql)); !r) {
    return rollback(StoreError(StoreErrorKind::Database,
                               fmt::format("while executing migration {}: {}", m.version, r.error().message())));
  }
  // The time is not known until after the commit, so -1 is stored first. The TRUE flag becomes
  // visible to others just when the commit succeeds.
  auto ins = conn.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                      "VALUES (?, ?, TRUE, ?, -1)",
                                      kMigrationsTable),
                          {m.version, std::string(m.description), sql::Blob{checksum}});
  if (!ins) return rollback(ins.error());
  if (auto r = conn.execute_script("COMMIT"); !r) return rollback(r.error());
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Runs after the commit so that the measured time includes it. The migration is already recorded
  // by now, and a later run will skip it by its checksum.
  auto upd = conn.execute(fmt::format("UPDATE {} SET execution_time = ? WHERE version = ?", kMigrationsTable),
                          {static_cast<int64_t>(elapsed.count()), m.version});
  if (!upd) return std::unexpected(upd.error());
  return {};
}

// Creates the bookkeeping table, checks what it records, then applies what is missing. Both checks
// come before any migration runs, so a database that is refused keeps its schema. Calling this
// again on an up-to-date database changes nothing.
Result<void, StoreErrorKind> run_migrations(sql::Connection& conn) {
  auto created = conn.execute(fmt::format("CREATE TABLE IF NOT EXISTS {} (\n"
                                          "    version BIGINT PRIMARY KEY,\n"
                                          "    description TEXT NOT NULL,\n"
                                          "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                                          "    success BOOLEAN NOT NULL,\n"
                                          "    checksum BLOB NOT NULL,\n"
                                          "    execution_time BIGINT NOT NULL\n"
                                          ")",
                                          kMigrationsTable));
  if (!created) return std::unexpected(created.error());

  {
    // A row marked unsuccessful blocks opening until someone repairs the schema and removes it;
    // the lowest such version is the one reported.
    auto st = conn.prepare(fmt::format("SELECT version FROM {} WHERE success = FALSE ORDER BY version LIMIT 1",
                                       kMigrationsTable));
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      return migration_error(fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                                         st->int64(0), kMigrationsTable));
    }
  }
  {
    auto st = conn.prepare(fmt::format("SELECT version FROM {} ORDER BY version", kMigrationsTable));
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      // A recorded version that is not in the list means the schema was changed by a program with
      // other migrations, so this one refuses to work on it.
      if (!find_migration(st->int64(0))) {
        return migration_error(fmt::format(
            "migration {} was previously applied but is missing in the resolved migrations", st->int64(0)));
      }
    }
  }
  for (const auto& m : migrations()) {
    std::string checksum = sha384(m.sql);
    auto existing = applied_checksum(conn, m.version);
    if (!existing) return std::unexpected(existing.error());
    // On an up-to-date database each migration ends here after one read and a comparison, without
    // taking the write lock.
    if (*existing) {
      if (**existing != checksum) {
        return migration_error(fmt::format("migration {} was previously applied but has been modified", m.version));
      }
      continue;
    }
    if (auto r = apply_one(conn, m, checksum); !r) return r;
  }
  return {};
}

constexpr std::string_view kSelectColumns =
    "SELECT id, name, state, config_json, created_at, started_at, stop_reason, microvm FROM vms";

// Creates the database file owner-only before SQLite opens it (SQLite gives the WAL and
// shared-memory files the database file's mode), and restricts files an earlier version left
// readable by others.
Result<void, StoreErrorKind> make_private(const std::filesystem::path& db) {
  // The empty suffix is the database itself, which is created if absent. The two side files are
  // just tightened when they exist and skipped when they do not.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path p = db;
    p += suffix;
    const int create = *suffix == '\0' ? O_CREAT : 0;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so the mode
    // change below cannot land on a file elsewhere.
    UniqueFd fd(::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | create, 0600));
    if (!fd) {
      if (errno == ENOENT && create == 0) continue;
      return fail(StoreErrorKind::Database, fmt::format("cannot open {}: {}", p.string(), errno_text(errno)));
    }
    // The mode given to open applies to new files alone, so existing ones are narrowed here.
    // Working on the descriptor guarantees that the file changed is the one just opened.
    if (::fchmod(fd.get(), 0600) != 0) {
      return fail(StoreErrorKind::Database, fmt::format("cannot restrict {}: {}", p.string(), errno_text(errno)));
    }
  }
  return {};
}

// Indexes 0 to 7 follow the order of kSelectColumns. A config document that cannot be read fails
// the whole row, and with it the query that asked for it.
Result<VmEntry, StoreErrorKind> row_to_entry(const sql::Statement& st) {
  auto config = read_vm_config(st.text(3));
  if (!config) return std::unexpected(config.error());
  VmEntry e;
  e.id = st.text(0);
  // A NULL name stays unset, which keeps it distinct from an empty name.
  if (!st.is_null(1)) e.name = st.text(1);
  e.state = state_from_word(st.text(2));
  e.config = std::move(*config);
  e.created_at = st.int64(4);
  if (!st.is_null(5)) e.started_at = st.int64(5);
  // Only the low 32 bits count; unknown reasons read as unspecified.
  auto reason = static_cast<uint32_t>(static_cast<uint64_t>(st.int64(6)));
  // A stored 2 stays 2 and 4 becomes 0. A stored -1 has low bits 4294967295 and also becomes 0,
  // while 4294967298 is cut to 2 and is kept as 2.
  e.stop_reason = reason < 4 ? static_cast<int32_t>(reason) : 0;
  e.microvm = st.int64(7) != 0;
  return e;
}

}  // namespace

// ---------------------------------------------------------------- VmStore

kovra::Vm VmEntry::to_proto() const {
  kovra::Vm vm;
  vm.set_id(id);
  if (name) vm.set_name(*name);
  // The number is carried over unchanged, so the values of both state enums have to agree; the
  // same goes for the stop reason below.
  vm.set_state(static_cast<kovra::VmState>(state));
  *vm.mutable_config() = config;
  vm.set_created_at(created_at);
  if (started_at) vm.set_started_at(*started_at);
  vm.set_stop_reason(static_cast<kovra::VmStopReason>(stop_reason));
  return vm;
}

std::string VmStore::url_for(const std::filesystem::path& data_dir) {
  return "sqlite:" + (data_dir / "kovra.db").string() + "?mode=rwc";
}

Result<VmStore, StoreErrorKind> VmStore::open(const std::filesystem::path& data_dir) {
  // The URL names the file and asks for read-write access with creation; the file is opened by
  // path (never through URI parsing), with exactly those flags.
  std::string url = url_for(data_dir);
  constexpr std::string_view kPrefix = "sqlite:", kSuffix = "?mode=rwc";
  // Cuts the 7-character prefix and 9-character suffix off again: "sqlite:/data/kovra.db?mode=rwc"
  // has 30 characters, so 14 are taken from position 7, giving "/data/kovra.db".
  std::filesystem::path file = url.substr(kPrefix.size(), url.size() - kPrefix.size() - kSuffix.size());
  // This has to come before the first acquire, because SQLite would otherwise create the file
  // itself with its default mode.
  if (auto r = make_private(file); !r) return std::unexpected(r.error());

  auto pool = std::make_shared<sql::Pool>(file, sql::Pool::Options{});
  // The lease is declared after the pool, so it is destroyed first and its connection goes back to
  // a pool that still exists.
  auto lease = pool->acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto r = run_migrations(**lease); !r) return std::unexpected(r.error());
  return VmStore(std::move(pool));
}

// Each call takes its own lease, so two calls may use different connections and a transaction
// cannot span them.
Result<int64_t, StoreErrorKind> VmStore::execute(std::string_view sql, const std::vector<sql::Value>& params) const {
  return pool_->execute(sql, params);
}

Result<std::vector<VmEntry>, StoreErrorKind> VmStore::query_entries(std::string_view sql,
                                                                    const std::vector<sql::Value>& params) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(lease.error());
  // The statement is declared after the lease, so it is finalized before the connection returns to
  // the pool. An error at any row discards the entries collected so far.
  auto st = (*lease)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(params); !r) return std::unexpected(r.error());
  std::vector<VmEntry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto entry = row_to_entry(*st);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::optional<VmEntry>, StoreErrorKind> VmStore::get(std::string_view id) const {
  // The id is the primary key, so there is at most one row; none gives an empty optional, not an
  // error.
  auto rows = query_entries(fmt::format("{} WHERE id = ?", kSelectColumns), {std::string(id)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<VmEntry>();
  return std::optional<VmEntry>(std::move(rows->front()));
}

Result<std::vector<VmEntry>, StoreErrorKind> VmStore::list() const {
  // Leaves out entries flagged as microvm, which list_all includes. Times are whole seconds, so
  // entries created within the same second come in no fixed order.
  return query_entries(fmt::format("{} WHERE microvm = FALSE ORDER BY created_at DESC", kSelectColumns), {});
}

Result<std::vector<VmEntry>, StoreErrorKind> VmStore::list_all() const {
  return query_entries(fmt::format("{} ORDER BY created_at DESC", kSelectColumns), {});
}

Result<std::optional<RuntimeRecord>, StoreErrorKind> VmStore::get_runtime(std::string_view vm_id) const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(lease.error());
  auto st = (*lease)->prepare("SELECT pid, api_socket, serial_socket FROM vm_runtime WHERE vm_id = ?");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind({std::string(vm_id)}); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RuntimeRecord>();
  RuntimeRecord rec;
  // record_runtime widens the unsigned 32-bit pid to 64 bits, so narrowing it here gives back the
  // same value.
  rec.pid = static_cast<uint32_t>(static_cast<uint64_t>(st->int64(0)));
  rec.api_socket = st->text(1);
  rec.serial_socket = st->text(2);
  return std::optional<RuntimeRecord>(std::move(rec));
}

Result<VmEntry, StoreErrorKind> VmStore::create_internal(std::string_view id, const std::optional<std::string>& name,
                                                         const kovra::VmConfig& config, bool microvm) const {
  int64_t now = unix_now();
  std::string doc = write_vm_config(config);
  // For an existing id just the name and config are replaced; state, created_at, started_at,
  // stop_reason and microvm keep their values. Creating "a" at 100 and again at 200 leaves
  // created_at at 100. Passing no name clears the old one.
  auto r = execute(
      "INSERT INTO vms (id, name, state, config_json, created_at, microvm) VALUES (?, ?, 'stopped', ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, config_json = excluded.config_json",
      {std::string(id), name ? sql::Value(*name) : sql::null(), doc, now, int64_t{microvm ? 1 : 0}});
  if (!r) return std::unexpected(r.error());
  auto entry = get(id);
  if (!entry) return std::unexpected(entry.error());
  // The upsert and the read are separate statements, so a delete by another writer can fall
  // between them.
  if (!*entry) {
    return fail(StoreErrorKind::MissingAfterUpsert, fmt::format("vm entry {} missing immediately after upsert", id));
  }
  return std::move(**entry);
}

Result<std::optional<VmEntry>, StoreErrorKind> VmStore::update_state(std::string_view id, VmState state) const {
  // A state change made this way also overwrites any earlier stop reason with the unspecified one.
  return update_state_with_reason(id, state, kStopUnspecified);
}

Result<std::optional<VmEntry>, StoreErrorKind> VmStore::update_state_with_reason(std::string_view id, VmState state,
                                                                                 int32_t stop_reason) const {
  // Entering Running sets started_at to now. Other states bind NULL, and COALESCE then keeps the
  // old value: a VM started at 500 and later stopped still shows 500.
  sql::Value started = state == VmState::Running ? sql::Value(unix_now()) : sql::null();
  auto changed = execute("UPDATE vms SET state = ?, stop_reason = ?, started_at = COALESCE(?, started_at) WHERE id = ?",
                         {std::string(state_word(state)), int64_t{stop_reason}, started, std::string(id)});
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts matched rows even when their values do not change, so 0 means the id does not
  // exist.
  if (*changed == 0) return std::optional<VmEntry>();
  return get(id);
}

Result<void, StoreErrorKind> VmStore::set_config(std::string_view id, const kovra::VmConfig& config) const {
  // An unknown id matches no row and still counts as success.
  auto r = execute("UPDATE vms SET config_json = ? WHERE id = ?", {write_vm_config(config), std::string(id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void, StoreErrorKind> VmStore::record_runtime(std::string_view vm_id, uint32_t pid, std::string_view api_socket,
                                                     std::string_view serial_socket) const {
  // The vm_id is the primary key, so a second record for the same VM replaces the first. The
  // second migration dropped the foreign key, so no row in vms is required.
  auto r = execute("INSERT OR REPLACE INTO vm_runtime (vm_id, pid, api_socket, serial_socket) VALUES (?, ?, ?, ?)",
                   {std::string(vm_id), int64_t{pid}, std::string(api_socket), std::string(serial_socket)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void, StoreErrorKind> VmStore::clear_runtime(std::string_view vm_id) const {
  // Succeeds when there is no such row, so it can be called repeatedly.
  auto r = execute("DELETE FROM vm_runtime WHERE vm_id = ?", {std::string(vm_id)});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool, StoreErrorKind> VmStore::delete_vm(std::string_view id) const {
  // Touches the vms table alone. Since the foreign key was dropped, no cascade removes the
  // vm_runtime row; clear_runtime does that.
  auto r = execute("DELETE FROM vms WHERE id = ?", {std::string(id)});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Result<bool, StoreErrorKind> VmStore::clear_stop_reason(std::string_view id) const {
  auto r = execute("UPDATE vms SET stop_reason = 0 WHERE id = ?", {std::string(id)});
  if (!r) return std::unexpected(r.error());
  // True means the id exists, even if its reason was already 0.
  return *r > 0;
}

}  // namespace kovra::vmm
