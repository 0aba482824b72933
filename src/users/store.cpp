/*
 * Keeps users, their per-register rights, their sessions and their cashier bindings in one SQLite
 * database. Each public method sends its statements through Run, or RunTx where several statements
 * must take effect together; both derive a context limited by kStoreOpTimeout from the caller's
 * and borrow the SqliteDb connection. OpenStore builds the Store and applies the schema before
 * handing it out, so every later call can assume the tables exist. Session tokens pass through
 * HashSessionToken before any read or write, so the sessions table holds only digests. All
 * timestamps and expiries come from the injected now_, and a missing row comes back as an empty
 * optional rather than an error.
 */
#include "users/store.h"

#include <openssl/evp.h>

#include <unordered_map>
#include <utility>

#include "core/random.h"

namespace orvik::users {
namespace {

// Each statement uses IF NOT EXISTS, so the schema is applied again on every open without harm.
// The NOCASE collation on login makes the UNIQUE constraint case-insensitive for ASCII, so "Admin"
// and "admin" clash. The CHECKs limit role to admin or user and section to 1 through 4. The
// primary key of user_device_permissions rejects a repeated (user, register, section) triple.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  login TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('admin', 'user')),
  email TEXT,
  phone TEXT,
  notes TEXT,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS user_device_permissions (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  fiscal_number TEXT NOT NULL,
  section INTEGER NOT NULL CHECK (section IN (1, 2, 3, 4)),
  PRIMARY KEY (user_id, fiscal_number, section)
);
CREATE INDEX IF NOT EXISTS idx_perm_user ON user_device_permissions(user_id);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS cashier_bindings (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  fiscal_number TEXT NOT NULL,
  operator_id INTEGER,
  operator_inn TEXT,
  operator_name TEXT
);
)sql";

// The order of these columns must match the positions ReadUser reads, 0 to 10.
constexpr const char* kUserColumns =
    "id, login, name, password_hash, role, email, phone, notes, disabled, created_at, updated_at";

// Reads the current row by position. Any nonzero disabled value becomes true. Rights and binding
// stay empty, and only ListUsers fills them.
StoredUser ReadUser(const Stmt& s) {
  StoredUser u;
  u.user.id = s.Int64(0);
  u.user.login = s.Text(1);
  u.user.name = s.Text(2);
  u.password_hash = s.Text(3);
  u.user.role = s.Text(4);
  u.user.email = s.Text(5);
  u.user.phone = s.Text(6);
  u.user.notes = s.Text(7);
  u.user.disabled = s.Int64(8) != 0;
  u.user.created_at = s.Text(9);
  u.user.updated_at = s.Text(10);
  return u;
}

// `first` is the column where fiscal_number sits. It is 0 for GetCashierBinding's query and 1 in
// ListUsers, where user_id comes first. A NULL operator_id is read as 0.
CashierBinding ReadBinding(const Stmt& s, int first) {
  CashierBinding b;
  b.fiscal_number = s.Text(first);
  b.operator_id = s.IsNull(first + 1) ? 0 : s.Int64(first + 1);
  b.operator_inn = s.Text(first + 2);
  b.operator_name = s.Text(first + 3);
  return b;
}

// Runs `fn` on the connection under the store's own time limit.
template <typename Fn>
orvik::Status Run(SqliteDb& db, const Context& ctx, Fn&& fn) {
  // Derives the operation's context from the caller's, so the caller's cancellation still applies
  // while kStoreOpTimeout bounds the work.
  Context op = ctx.WithTimeout(kStoreOpTimeout);
  return db.WithConn(op, std::forward<Fn>(fn));
}

// Same as Run, but `fn` runs inside a transaction of SqliteDb. Use it where a partial result must
// not remain, as in SetPermissions and UpdatePasswordHash.
template <typename Fn>
orvik::Status RunTx(SqliteDb& db, const Context& ctx, Fn&& fn) {
  Context op = ctx.WithTimeout(kStoreOpTimeout);
  return db.WithTransaction(op, std::forward<Fn>(fn));
}

// `where` is a fixed fragment supplied by this file, and values reach it only through `bind`. Only
// the first row is read, and no row leaves `found` empty with an OK status.
Result<std::optional<StoredUser>> GetUserWhere(SqliteDb& db, const Context& ctx, const char* where,
                                               const std::function<void(Stmt&)>& bind) {
  std::optional<StoredUser> found;
  auto st = Run(db, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE " + where);
    if (!s.ok()) return s.error();
    bind(*s);
    auto row = s->Step();
    if (!row.ok()) return row.error();
    if (*row) found = ReadUser(*s);
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return found;
}

}  // namespace

// SHA-256 gives 32 bytes, which HexEncode turns into 64 characters. The same token always yields
// the same key, which lets LookupSession, TouchSession and DeleteSession find the row
// CreateSession wrote.
std::string HashSessionToken(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), digest, &len, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// A null `now` falls back to the system clock, so now_ is always callable after construction.
Store::Store(std::unique_ptr<SqliteDb> db, NowFunc now) : db_(std::move(db)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

// A destructor cannot report failure, so the status of Close is dropped.
Store::~Store() { (void)Close(); }

// `new` is used because the constructor is private and OpenStore is its friend. The schema runs
// under Context::Background, so only kStoreOpTimeout bounds it. On failure the database is closed
// before the wrapped error returns, and the half-built Store is then destroyed.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path, NowFunc now) {
  std::unique_ptr<Store> store(new Store(OpenSQLite(path), std::move(now)));
  auto st = Run(*store->db_, Context::Background(),
                [](SqliteConn& c) -> orvik::Status { return c.Exec(kSchema); });
  if (!st.ok()) {
    (void)store->db_->Close();
    return Error::Wrap("apply schema", st.error());
  }
  return store;
}

orvik::Status Store::Close() { return db_->Close(); }

// Formats now_ as local date-time text, the form every timestamp column holds.
std::string Store::NowText() const { return FormatLocalDateTime(now_()); }

// EXISTS always yields one row holding 0 or 1. The `*row &&` check still treats a missing row as
// "no user".
Result<bool> Store::HasAnyUser(const Context& ctx) {
  bool any = false;
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("SELECT EXISTS(SELECT 1 FROM users)");
    if (!s.ok()) return s.error();
    auto row = s->Step();
    if (!row.ok()) return row.error();
    any = *row && s->Int64(0) != 0;
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return any;
}

// created_at and updated_at receive the same text. disabled is fixed to 0, so a new user is always
// enabled. A login already present in any letter case fails the UNIQUE constraint, and that error
// is returned.
Result<UserDTO> Store::CreateUser(const Context& ctx, const std::string& login,
                                  const std::string& name, const std::string& password_hash,
                                  const std::string& role, const std::string& email,
                                  const std::string& phone, const std::string& notes) {
  UserDTO u;
  u.login = login;
  u.name = name;
  u.role = role;
  u.email = email;
  u.phone = phone;
  u.notes = notes;
  u.created_at = u.updated_at = NowText();
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "INSERT INTO users (login, name, password_hash, role, email, phone, notes, disabled, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
    if (!s.ok()) return s.error();
    s->Bind(1, login).Bind(2, name).Bind(3, password_hash).Bind(4, role).Bind(5, email);
    s->Bind(6, phone).Bind(7, notes).Bind(8, u.created_at).Bind(9, u.updated_at);
    if (auto r = s->Run(); !r.ok()) return r;
    // Read within the same callback as the insert, so the id belongs to this row and not to a
    // later statement on the connection.
    u.id = c.LastInsertRowId();
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return u;
}

Result<std::optional<StoredUser>> Store::GetUserByID(const Context& ctx, int64_t id) {
  return GetUserWhere(*db_, ctx, "id = ?", [&](Stmt& s) { s.Bind(1, id); });
}

Result<std::optional<StoredUser>> Store::GetUserByLogin(const Context& ctx,
                                                        const std::string& login) {
  // The column's NOCASE collation makes the comparison case-insensitive.
  return GetUserWhere(*db_, ctx, "login = ?", [&](Stmt& s) { s.Bind(1, login); });
}

// All three queries run in one connection callback: the users, then every right, then every
// binding. They are joined in memory by user id. For example, logins "bob" and "Alice" come out as
// Alice, then bob.
Result<std::vector<UserDTO>> Store::ListUsers(const Context& ctx) {
  std::vector<UserDTO> users;
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(std::string("SELECT ") + kUserColumns +
                       " FROM users ORDER BY login COLLATE NOCASE, id");
    if (!s.ok()) return s.error();
    for (;;) {
      auto row = s->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      users.push_back(ReadUser(*s).user);
    }
    auto p = c.Prepare(
        "SELECT user_id, fiscal_number, section FROM user_device_permissions "
        "ORDER BY user_id, fiscal_number, section");
    if (!p.ok()) return p.error();
    // The rows arrive sorted by user_id, fiscal_number and section, so each user's vector ends up
    // ordered by register, then section.
    std::unordered_map<int64_t, std::vector<DevicePermission>> perms;
    for (;;) {
      auto row = p->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      perms[p->Int64(0)].push_back({p->Text(1), static_cast<int>(p->Int64(2))});
    }
    auto b = c.Prepare(
        "SELECT user_id, fiscal_number, operator_id, operator_inn, operator_name "
        "FROM cashier_bindings");
    if (!b.ok()) return b.error();
    std::unordered_map<int64_t, CashierBinding> bindings;
    for (;;) {
      auto row = b->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      bindings[b->Int64(0)] = ReadBinding(*b, 1);
    }
    for (auto& u : users) {
      // Each map entry is used at most once, so its contents are moved. A right or binding whose
      // user_id is absent from `users` is dropped.
      if (auto it = perms.find(u.id); it != perms.end()) u.permissions = std::move(it->second);
      if (auto it = bindings.find(u.id); it != bindings.end()) u.binding = std::move(it->second);
    }
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return users;
}

// A user with no rights, or an id that does not exist, yields an empty vector and no error.
Result<std::vector<DevicePermission>> Store::ListPermissions(const Context& ctx, int64_t user_id) {
  std::vector<DevicePermission> perms;
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "SELECT fiscal_number, section FROM user_device_permissions WHERE user_id = ? "
        "ORDER BY fiscal_number, section");
    if (!s.ok()) return s.error();
    s->Bind(1, user_id);
    for (;;) {
      auto row = s->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      perms.push_back({s->Text(0), static_cast<int>(s->Int64(1))});
    }
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return perms;
}

// Deletes, then inserts, inside one transaction. An empty list therefore clears every right. A
// duplicate entry in `permissions` fails the primary key, and the whole call returns that error.
orvik::Status Store::SetPermissions(const Context& ctx, int64_t user_id,
                                    const std::vector<DevicePermission>& permissions) {
  return RunTx(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto d = c.Prepare("DELETE FROM user_device_permissions WHERE user_id = ?");
    if (!d.ok()) return d.error();
    d->Bind(1, user_id);
    if (auto r = d->Run(); !r.ok()) return r;
    auto ins = c.Prepare(
        "INSERT INTO user_device_permissions (user_id, fiscal_number, section) VALUES (?, ?, ?)");
    if (!ins.ok()) return ins.error();
    for (const auto& p : permissions) {
      // The prepared insert is reused, so it is reset before each new set of bindings.
      if (auto r = ins->Reset(); !r.ok()) return r;
      ins->Bind(1, user_id).Bind(2, p.fiscal_number).Bind(3, p.section);
      if (auto r = ins->Run(); !r.ok()) return r;
    }
    return OkStatus();
  });
}

// Returns an empty optional when the user has no binding row.
Result<std::optional<CashierBinding>> Store::GetCashierBinding(const Context& ctx,
                                                               int64_t user_id) {
  std::optional<CashierBinding> found;
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "SELECT fiscal_number, operator_id, operator_inn, operator_name FROM cashier_bindings "
        "WHERE user_id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, user_id);
    auto row = s->Step();
    if (!row.ok()) return row.error();
    if (*row) found = ReadBinding(*s, 0);
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  return found;
}

// An upsert keyed on user_id keeps at most one binding per user. A second call overwrites all four
// fields. operator_id is always bound as an integer, so 0 is stored as 0.
orvik::Status Store::SetCashierBinding(const Context& ctx, int64_t user_id,
                                       const CashierBinding& binding) {
  return Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "INSERT INTO cashier_bindings (user_id, fiscal_number, operator_id, operator_inn, "
        "operator_name) VALUES (?, ?, ?, ?, ?) ON CONFLICT(user_id) DO UPDATE SET "
        "fiscal_number = excluded.fiscal_number, operator_id = excluded.operator_id, "
        "operator_inn = excluded.operator_inn, operator_name = excluded.operator_name");
    if (!s.ok()) return s.error();
    s->Bind(1, user_id).Bind(2, binding.fiscal_number).Bind(3, binding.operator_id);
    s->Bind(4, binding.operator_inn).Bind(5, binding.operator_name);
    return s->Run();
  });
}

// When no binding exists, the DELETE matches no rows.
orvik::Status Store::DeleteCashierBinding(const Context& ctx, int64_t user_id) {
  return Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("DELETE FROM cashier_bindings WHERE user_id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, user_id);
    return s->Run();
  });
}

// Overwrites every profile column at once and stamps updated_at. A role other than admin or user
// fails the CHECK. An unknown id matches no row.
orvik::Status Store::UpdateUserProfile(const Context& ctx, int64_t id, const std::string& name,
                                       const std::string& email, bool disabled,
                                       const std::string& phone, const std::string& notes,
                                       const std::string& role) {
  std::string now = NowText();
  return Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "UPDATE users SET name = ?, email = ?, disabled = ?, phone = ?, notes = ?, role = ?, "
        "updated_at = ? WHERE id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, name).Bind(2, email).Bind(3, disabled ? 1 : 0).Bind(4, phone).Bind(5, notes);
    s->Bind(6, role).Bind(7, now).Bind(8, id);
    return s->Run();
  });
}

// The hash update and the session delete share a transaction. After a password change, every
// session of the user ends, including the one that made the change.
orvik::Status Store::UpdatePasswordHash(const Context& ctx, int64_t id, const std::string& hash) {
  std::string now = NowText();
  return RunTx(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, hash).Bind(2, now).Bind(3, id);
    if (auto r = s->Run(); !r.ok()) return r;
    auto d = c.Prepare("DELETE FROM sessions WHERE user_id = ?");
    if (!d.ok()) return d.error();
    d->Bind(1, id);
    return d->Run();
  });
}

// Removes the users row for `id`.
orvik::Status Store::DeleteUser(const Context& ctx, int64_t id) {
  return Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("DELETE FROM users WHERE id = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, id);
    return s->Run();
  });
}

// One reading of now_ serves created_at, last_seen_at and expires_at. A session created at
// 09:15:00 therefore expires at 09:15:00 the next day. The plain token goes only to the caller,
// and its hash goes into the row.
Result<NewSession> Store::CreateSession(const Context& ctx, int64_t user_id) {
  SysTime now = now_();
  NewSession session;
  session.token = SecureRandomHex(32);
  session.expires_at = FormatLocalDateTime(now + kSessionLifetime);
  std::string now_text = FormatLocalDateTime(now);
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare(
        "INSERT INTO sessions (token, user_id, created_at, expires_at, last_seen_at) "
        "VALUES (?, ?, ?, ?, ?)");
    if (!s.ok()) return s.error();
    s->Bind(1, HashSessionToken(session.token)).Bind(2, user_id).Bind(3, now_text);
    s->Bind(4, session.expires_at).Bind(5, now_text);
    return s->Run();
  });
  if (!st.ok()) return st.error();
  return session;
}

// Compares with a strict `>`, so a session whose expiry equals the current second is still live.
// Once the expiry has passed, the row is deleted and the session is reported absent.
Result<std::optional<SessionInfo>> Store::LookupSession(const Context& ctx,
                                                        const std::string& token) {
  const std::string key = HashSessionToken(token);
  std::optional<SessionInfo> found;
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("SELECT user_id, expires_at FROM sessions WHERE token = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, key);
    auto row = s->Step();
    if (!row.ok()) return row.error();
    if (*row) found = SessionInfo{s->Int64(0), s->Text(1)};
    return OkStatus();
  });
  if (!st.ok()) return st.error();
  if (!found) return found;
  // An expiry that does not parse counts as not expired.
  auto expires = ParseLocalDateTime(found->expires_at);
  if (expires.ok() && now_() > *expires) {
    (void)DeleteSession(ctx, token);
    return std::optional<SessionInfo>();
  }
  return found;
}

// The new expiry is always now plus kSessionLifetime, whatever the old one was. The computed
// expiry is returned whether or not a row matched the token.
Result<std::string> Store::TouchSession(const Context& ctx, const std::string& token) {
  SysTime now = now_();
  std::string now_text = FormatLocalDateTime(now);
  std::string expires = FormatLocalDateTime(now + kSessionLifetime);
  auto st = Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("UPDATE sessions SET last_seen_at = ?, expires_at = ? WHERE token = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, now_text).Bind(2, expires).Bind(3, HashSessionToken(token));
    return s->Run();
  });
  if (!st.ok()) return st.error();
  return expires;
}

// The plain token is hashed first. A token with no row matches nothing.
orvik::Status Store::DeleteSession(const Context& ctx, const std::string& token) {
  return Run(*db_, ctx, [&](SqliteConn& c) -> orvik::Status {
    auto s = c.Prepare("DELETE FROM sessions WHERE token = ?");
    if (!s.ok()) return s.error();
    s->Bind(1, HashSessionToken(token));
    return s->Run();
  });
}

}  // namespace orvik::users
