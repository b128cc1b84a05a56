// A small SQLite layer: connections, prepared statements with positional parameters only, and a
// bounded connection pool. Every connection runs in WAL mode with a busy timeout, so concurrent
// writers wait for each other instead of failing with "database is locked".
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kovra/vmm/store/error.h"

namespace kovra::vmm::sql {

// A BLOB parameter or column.
struct Blob {
  std::string bytes;
};

// One positional parameter.
using Value = std::variant<std::monostate, int64_t, std::string, Blob>;
inline Value null() { return std::monostate{}; }

class Connection;

// A prepared statement; parameters are bound by position in the order given.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Result<void, StoreErrorKind> bind(const std::vector<Value>& params);
  // Advances to the next row: true with a row, false when done.
  Result<bool, StoreErrorKind> step();

  bool is_null(int col) const;
  int64_t int64(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating when missing, as "mode=rwc" asks) the database file read-write.
  static Result<std::unique_ptr<Connection>, StoreErrorKind> open(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Statement, StoreErrorKind> prepare(std::string_view sql);
  // Runs one statement to completion; answers the number of rows it changed.
  Result<int64_t, StoreErrorKind> execute(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a text of several statements without parameters (migration texts).
  Result<void, StoreErrorKind> execute_script(const std::string& sql);

  std::unexpected<StoreError> error(std::string_view context) const;
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// At most `max_size` connections, opened on demand and kept for reuse. A caller that finds every
// connection in use waits up to `acquire_timeout`, then gets a `PoolTimeout` error.
class Pool {
 public:
  struct Options {
    size_t max_size = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
  };

  Pool(std::filesystem::path file, Options options);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  Result<Lease, StoreErrorKind> acquire();

  // Convenience: borrows a connection for one statement.
  Result<int64_t, StoreErrorKind> execute(std::string_view sql, const std::vector<Value>& params = {});

 private:
  void release(std::unique_ptr<Connection> conn);

  const std::filesystem::path file_;
  const Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // connections open, idle or leased
};

}  // namespace kovra::vmm::sql
