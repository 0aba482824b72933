// SQLite access shared by every database of the program.
//
// SqliteDb behaves like a connection pool of size one: it opens no file until
// first used, hands its single connection to one caller at a time (others
// wait, bounded by their Context), and replaces the connection once it is
// older than its lifetime (5 s by default) so that files replaced on disk are
// picked up. Queries observe the caller's Context: a deadline or cancellation
// interrupts a running statement through a progress handler, and the call
// returns the context's error wrapped in the SQLite one.
//
// Thread safety: SqliteDb is safe for concurrent use. A SqliteConn and the
// Stmts prepared on it belong to the caller inside WithConn only.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace orvik {

/// A prepared statement. Move-only; finalised on destruction.
class Stmt {
 public:
  Stmt() = default;
  /// `ctx_slot` points at the lending connection's current context, so an
  /// interrupted step can report why it was interrupted.
  explicit Stmt(sqlite3_stmt* s, const Context* const* ctx_slot = nullptr)
      : stmt_(s), ctx_slot_(ctx_slot) {}
  Stmt(Stmt&& o) noexcept : stmt_(o.stmt_), ctx_slot_(o.ctx_slot_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding, 1-based as in SQLite.
  Stmt& Bind(int i, int64_t v);
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, double v);
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& BindNull(int i);
  Stmt& BindBlob(int i, std::string_view bytes);

  /// Steps once: true when a row is available, false when done. When the
  /// caller's context ended the statement, its error is in the chain.
  Result<bool> Step();
  /// Steps to completion (for INSERT/UPDATE/DELETE).
  Status Run();
  Status Reset();

  // Columns, 0-based.
  int ColumnCount() const;
  bool IsNull(int i) const;
  int ColumnType(int i) const;
  int64_t Int64(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;
  std::string_view ColumnName(int i) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  const Context* const* ctx_slot_ = nullptr;
};

/// One open connection, lent to a caller by SqliteDb::WithConn.
class SqliteConn {
 public:
  Status Exec(std::string_view sql);
  Result<Stmt> Prepare(std::string_view sql);
  int64_t LastInsertRowId() const;
  int Changes() const;
  sqlite3* raw() const { return db_; }
  /// The SQLite error of the last call on this connection as an Error, with
  /// the context's error in the chain when it interrupted the call.
  Error LastError(std::string_view what) const;

 private:
  friend class SqliteDb;
  sqlite3* db_ = nullptr;
  const Context* ctx_ = nullptr;  // the caller's context while lent out
};

class SqliteDb {
 public:
  struct Options {
    /// Create the file when it does not exist (never its folder).
    bool create = true;
    /// Age after which the connection is closed and a new one opened.
    std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(5);
    /// sqlite3_busy_timeout in ms; 0 leaves no busy handler.
    int busy_timeout_ms = 0;
  };

  SqliteDb(std::string path, Options options);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  /// Lends the connection to `fn`, opening or replacing it as needed. Waits
  /// while another caller holds it, until `ctx` ends.
  Status WithConn(const Context& ctx, const std::function<Status(SqliteConn&)>& fn);

  /// Runs `fn` inside BEGIN IMMEDIATE … COMMIT; rolls back when it fails.
  Status WithTransaction(const Context& ctx, const std::function<Status(SqliteConn&)>& fn);

  /// Closes the connection; later calls reopen it. Fails while it is lent out.
  Status Close();

  const std::string& path() const { return path_; }

 private:
  Status EnsureOpenLocked();
  void CloseConnLocked();

  const std::string path_;
  const Options options_;

  // mu_ guards conn_, opened_at_ and busy_.
  std::mutex mu_;
  std::condition_variable cv_;
  SqliteConn conn_;
  std::chrono::steady_clock::time_point opened_at_{};
  bool busy_ = false;
};

/// Opens one of the program's own databases: the file as given (created when
/// missing, its folder never), one connection replaced once 5 s old; no
/// statement is run.
std::unique_ptr<SqliteDb> OpenSQLite(const std::string& path);

}  // namespace orvik
