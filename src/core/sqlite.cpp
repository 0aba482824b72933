/*
 * Implements a single-connection pool. SqliteDb keeps one SqliteConn under mu_, and WithConn waits
 * for it, opens or replaces it, records the caller's Context in conn_.ctx_ and runs the callback
 * outside the lock. The progress handler and every Stmt prepared on the connection hold the
 * address of conn_.ctx_, so they see whichever caller holds the connection at that moment. When
 * that context ends, the handler interrupts the running statement, and Step or LastError attach
 * the context's error as the cause.
 */
#include "core/sqlite.h"

#include <fmt/format.h>

namespace orvik {
namespace {

// The progress handler checks the lent-out caller's context every this many
// virtual machine steps: often enough to stop within milliseconds, rare
// enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

// arg is the address of conn_.ctx_ and is read afresh on each call; a nonzero return makes SQLite
// stop the statement with SQLITE_INTERRUPT.
int ProgressHandler(void* arg) {
  const auto* conn_ctx = static_cast<const Context* const*>(arg);
  const Context* ctx = *conn_ctx;
  return (ctx != nullptr && ctx->Done()) ? 1 : 0;
}

}  // namespace

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement this object already owns is finalised before it takes over the other one, so
    // the old statement is not leaked.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    ctx_slot_ = o.ctx_slot_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}
Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end as soon as the call returns.
  sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}
Stmt& Stmt::BindBlob(int i, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  std::string msg = sqlite3_errmsg(db);
  // A context error is attached as the cause only on an interrupt while a caller's context is
  // recorded; other failures give the plain SQLite message.
  if (rc == SQLITE_INTERRUPT && ctx_slot_ != nullptr && *ctx_slot_ != nullptr) {
    if (auto cerr = (*ctx_slot_)->Err()) return Error::WithCause(std::move(msg), *cerr);
  }
  return Error::New(std::move(msg));
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return OkStatus();
  }
}

Status Stmt::Reset() {
  sqlite3_reset(stmt_);
  // Bindings are cleared as well, so a reused statement starts with every parameter NULL instead
  // of keeping the last run's values.
  sqlite3_clear_bindings(stmt_);
  return OkStatus();
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }
bool Stmt::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
int Stmt::ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }
int64_t Stmt::Int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Stmt::Double(int i) const { return sqlite3_column_double(stmt_, i); }
std::string Stmt::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // A NULL column reads as "", and IsNull tells it apart from empty text; the explicit byte count
  // keeps any embedded NUL bytes.
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::string_view Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view();
}

Error SqliteConn::LastError(std::string_view what) const {
  int code = sqlite3_errcode(db_);
  std::string msg = fmt::format("{}: {}", what, sqlite3_errmsg(db_));
  if (code == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (auto cerr = ctx_->Err()) return Error::WithCause(std::move(msg), *cerr);
  }
  return Error::New(std::move(msg));
}

Status SqliteConn::Exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, hence the copy. Its own message is freed because
  // LastError reads the connection's error instead.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) return LastError("exec");
  return OkStatus();
}

Result<Stmt> SqliteConn::Prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return LastError("prepare");
  }
  return Stmt(s, &ctx_);
}

int64_t SqliteConn::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int SqliteConn::Changes() const { return sqlite3_changes(db_); }

SqliteDb::SqliteDb(std::string path, Options options) : path_(std::move(path)), options_(options) {}

SqliteDb::~SqliteDb() {
  std::lock_guard lock(mu_);
  CloseConnLocked();
}

void SqliteDb::CloseConnLocked() {
  if (conn_.db_) {
    sqlite3_close_v2(conn_.db_);
    conn_.db_ = nullptr;
  }
}

Status SqliteDb::EnsureOpenLocked() {
  auto now = std::chrono::steady_clock::now();
  // An open connection younger than max_lifetime is reused; an older one is closed and reopened
  // from path_.
  if (conn_.db_ && now - opened_at_ < options_.max_lifetime) return OkStatus();
  CloseConnLocked();
  // The connection is lent to one caller at a time (busy_), and nothing calls
  // into it from another thread, so SQLite's own per-call mutex is not needed;
  // with it every column read took and released a lock.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options_.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  // A name starting with "file:" would be read as a URI (Debian's SQLite has
  // URIs on), whose parameters can change the open mode; "./" keeps it a
  // plain relative file name.
  std::string name = path_.rfind("file:", 0) == 0 ? "./" + path_ : path_;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Error::New(fmt::format("unable to open database file {}: {}", path_, msg));
  }
  if (options_.busy_timeout_ms > 0) sqlite3_busy_timeout(db, options_.busy_timeout_ms);
  // With extended codes off, steps return primary codes, so Step and LastError can compare
  // directly against SQLITE_INTERRUPT.
  sqlite3_extended_result_codes(db, 0);
  // The handler is registered with the slot's address rather than with a context, so one
  // registration serves every later loan of this connection.
  sqlite3_progress_handler(db, kProgressSteps, &ProgressHandler, &conn_.ctx_);
  conn_.db_ = db;
  opened_at_ = now;
  return OkStatus();
}

Status SqliteDb::WithConn(const Context& ctx, const std::function<Status(SqliteConn&)>& fn) {
  {
    std::unique_lock lock(mu_);
    while (busy_) {
      if (ctx.Done()) return *ctx.Err();
      // Waits in 20 ms slices, so a deadline is noticed even when no release notifies this waiter.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (ctx.Done()) return *ctx.Err();
    if (auto st = EnsureOpenLocked(); !st.ok()) return st;
    // busy_ is set before the lock is dropped, so fn runs without holding mu_ while other callers
    // wait and Close refuses.
    busy_ = true;
    conn_.ctx_ = &ctx;
  }
  Status result;
  try {
    result = fn(conn_);
  } catch (const std::exception& e) {
    result = Error::New(fmt::format("database operation failed: {}", e.what()));
  }
  {
    std::lock_guard lock(mu_);
    conn_.ctx_ = nullptr;
    busy_ = false;
  }
  cv_.notify_one();
  return result;
}

Status SqliteDb::WithTransaction(const Context& ctx, const std::function<Status(SqliteConn&)>& fn) {
  return WithConn(ctx, [&](SqliteConn& c) -> Status {
    // BEGIN IMMEDIATE takes the write lock at the start, so contention with another writer shows
    // up here rather than at the first write.
    if (auto st = c.Exec("BEGIN IMMEDIATE"); !st.ok())
      return Error::Wrap("begin transaction", st.error());
    Status st = fn(c);
    if (!st.ok()) {
      (void)c.Exec("ROLLBACK");
      return st;
    }
    if (auto cst = c.Exec("COMMIT"); !cst.ok()) {
      (void)c.Exec("ROLLBACK");
      return Error::Wrap("commit transaction", cst.error());
    }
    return OkStatus();
  });
}

Status SqliteDb::Close() {
  std::lock_guard lock(mu_);
  if (busy_) return Error::New("close database: connection in use");
  CloseConnLocked();
  return OkStatus();
}

std::unique_ptr<SqliteDb> OpenSQLite(const std::string& path) {
  return std::make_unique<SqliteDb>(path, SqliteDb::Options{});
}

}  // namespace orvik
