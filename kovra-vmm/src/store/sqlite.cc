/*
 * Wraps SQLite in a prepared statement, a connection and a size-limited pool of connections. A
 * call to the pool's execute takes a lease, prepares the SQL, binds the values, steps until no row
 * is left and hands the connection back when the lease is destroyed. A failing open, prepare, bind
 * or step becomes a Database error with SQLite's message, while waiting too long for a connection
 * gives PoolTimeout. The idle list and the open count are shared between threads under one mutex,
 * but connections are opened without SQLite's own mutex, so a lease must be used by one thread at
 * a time.
 */
#include "kovra/vmm/store/sqlite.h"

#include <fmt/format.h>

namespace kovra::vmm::sql {
namespace {

// How long one statement waits for a lock held by another writer before SQLite gives up. Writers
// hold the lock for single statements (or one migration), so this is never reached in practice.
constexpr int kBusyTimeoutMs = 60'000;

}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }

Statement::~Statement() {
  // A moved-from statement holds null, so the handle is finalized once, by its last owner.
  if (stmt_) sqlite3_finalize(stmt_);
}

Result<void, StoreErrorKind> Statement::bind(const std::vector<Value>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] is bound at index 1.
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(params[i])) {
      rc = sqlite3_bind_null(stmt_, idx);
    } else if (auto* n = std::get_if<int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else if (auto* s = std::get_if<std::string>(&params[i])) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so params may be gone before
      // step runs.
      rc = sqlite3_bind_text64(stmt_, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(params[i]).bytes;
      rc = sqlite3_bind_blob64(stmt_, idx, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) {
      return fail(StoreErrorKind::Database, fmt::format("binding parameter {}: {}", idx, sqlite3_errmsg(db_)));
    }
  }
  return {};
}

Result<bool, StoreErrorKind> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(StoreErrorKind::Database, fmt::format("error returned from database: {}", sqlite3_errmsg(db_)));
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
std::string Statement::text(int col) const {
  // Fetch the pointer before the length: reading as text may convert the value, and the byte count
  // must describe the converted form. NULL reads as an empty string, so callers that care ask
  // is_null first.
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::string Statement::blob(int col) const {
  const auto* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// ---------------------------------------------------------------- Connection

Result<std::unique_ptr<Connection>, StoreErrorKind> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // The path is passed as a plain file name, never as a URI, so no character of it is interpreted.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle, which carries the message and must be closed;
    // closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(StoreErrorKind::Database, fmt::format("error returned from database: {} ({})", msg, file.string()));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // WAL lets readers run beside the one writer; NORMAL sync is durable at each checkpoint.
  if (auto r = conn->execute_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !r) {
    return std::unexpected(r.error());
  }
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

std::unexpected<StoreError> Connection::error(std::string_view context) const {
  return fail(StoreErrorKind::Database, fmt::format("{}: {}", context, sqlite3_errmsg(db_)));
}

Result<Statement, StoreErrorKind> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Just the first
  // statement in the text is compiled, so several statements need execute_script.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return error("error returned from database");
  return Statement(db_, stmt);
}

Result<int64_t, StoreErrorKind> Connection::execute(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(params); !r) return std::unexpected(r.error());
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  // This counts rows of the latest INSERT, UPDATE or DELETE; after other statements, such as
  // CREATE TABLE, it still holds the earlier count.
  return sqlite3_changes64(db_);
}

Result<void, StoreErrorKind> Connection::execute_script(const std::string& sql) {
  char* err = nullptr;
  // Statements run in order up to the first failure, and those already done stay unless the script
  // runs inside a transaction.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return fail(StoreErrorKind::Database, fmt::format("error returned from database: {}", msg));
  }
  return {};
}

// ---------------------------------------------------------------- Pool

Pool::Pool(std::filesystem::path file, Options options) : file_(std::move(file)), options_(options) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

Result<Pool::Lease, StoreErrorKind> Pool::acquire() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  for (;;) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ < options_.max_size) {
      // The slot is reserved before the lock is dropped, so a slow open blocks nobody and max_size
      // still holds: with a limit of 2 and one open, the count becomes 2 and a third caller waits.
      ++open_;
      lock.unlock();
      auto conn = Connection::open(file_);
      if (!conn) {
        lock.lock();
        // Give the slot back and wake a waiter, which can then try to open a connection itself.
        --open_;
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      return Lease(this, std::move(*conn));
    }
    // A timeout alone is not a failure, since a connection may come back right at the deadline.
    // The deadline is fixed before the loop, so early wakeups do not extend the wait.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= options_.max_size) {
      return fail(StoreErrorKind::PoolTimeout);
    }
  }
}

void Pool::release(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

Result<int64_t, StoreErrorKind> Pool::execute(std::string_view sql, const std::vector<Value>& params) {
  auto lease = acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->execute(sql, params);
}

}  // namespace kovra::vmm::sql
