// The user store: users, their per-register rights, their sessions and the
// cashier bindings in one SQLite file (users.db in the Tarvel data folder).
//
// A thin layer of single-statement operations plus two small transactions
// (replacing rights, changing a password); every rule about who may do what
// lives in the authentication Service. Absence is never an error here:
// lookups return std::nullopt.
//
// Session tokens are secrets: the table keeps only the SHA-256 of each token
// (lower-case hex) and looks sessions up by that hash, so a copy of users.db
// does not give away live sessions. Callers see and pass the plain token.
//
// Thread safety: safe for concurrent use; the single connection of SqliteDb
// serialises statements.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sqlite.h"
#include "core/timefmt.h"
#include "users/user_types.h"

namespace orvik::users {

/// A user together with its stored bcrypt hash (never sent to clients).
struct StoredUser {
  UserDTO user;  ///< without rights and binding
  std::string password_hash;
};

/// A new session: the plain token (shown to the client once) and its expiry.
struct NewSession {
  std::string token;       ///< 64 lower-case hex characters
  std::string expires_at;  ///< local "YYYY-MM-DD HH:MM:SS"
};

/// A session found by LookupSession.
struct SessionInfo {
  int64_t user_id = 0;
  std::string expires_at;
};

/// Source of the current time; replaceable so tests can move the clock.
using NowFunc = std::function<SysTime()>;

/// Lifetime of a session after its creation or last touch.
inline constexpr std::chrono::hours kSessionLifetime{24};
/// Time limit of every store operation, on top of the caller's context.
inline constexpr std::chrono::seconds kStoreOpTimeout{10};

/// SHA-256 of a session token as 64 lower-case hex characters: the form the
/// `token` column holds.
std::string HashSessionToken(std::string_view token);

class Store;

/// Opens users.db at `path` (the file is created, its folder never) and
/// applies the schema; fails with "apply schema: <cause>" (a folder that does
/// not exist shows up here, as the file is first opened then). `now` defaults
/// to the system clock.
Result<std::unique_ptr<Store>> OpenStore(const std::string& path, NowFunc now = nullptr);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  orvik::Status Close();

  Result<bool> HasAnyUser(const Context& ctx);
  /// Inserts an enabled user; returns it with its new id, no rights, no binding.
  Result<UserDTO> CreateUser(const Context& ctx, const std::string& login, const std::string& name,
                             const std::string& password_hash, const std::string& role,
                             const std::string& email, const std::string& phone,
                             const std::string& notes);
  Result<std::optional<StoredUser>> GetUserByID(const Context& ctx, int64_t id);
  /// Case-insensitive for ASCII letters.
  Result<std::optional<StoredUser>> GetUserByLogin(const Context& ctx, const std::string& login);
  /// All users ordered by login (case-insensitive), with rights and bindings.
  Result<std::vector<UserDTO>> ListUsers(const Context& ctx);
  /// Ordered by fiscal number, then section.
  Result<std::vector<DevicePermission>> ListPermissions(const Context& ctx, int64_t user_id);
  /// Replaces all rights of the user in one transaction.
  orvik::Status SetPermissions(const Context& ctx, int64_t user_id,
                               const std::vector<DevicePermission>& permissions);
  Result<std::optional<CashierBinding>> GetCashierBinding(const Context& ctx, int64_t user_id);
  orvik::Status SetCashierBinding(const Context& ctx, int64_t user_id,
                                  const CashierBinding& binding);
  orvik::Status DeleteCashierBinding(const Context& ctx, int64_t user_id);
  orvik::Status UpdateUserProfile(const Context& ctx, int64_t id, const std::string& name,
                                  const std::string& email, bool disabled, const std::string& phone,
                                  const std::string& notes, const std::string& role);
  /// Sets the hash and ends every session of the user, in one transaction.
  orvik::Status UpdatePasswordHash(const Context& ctx, int64_t id, const std::string& hash);
  /// Deletes the user row only (identifiers are never reused, so rows left
  /// behind never match another user).
  orvik::Status DeleteUser(const Context& ctx, int64_t id);

  Result<NewSession> CreateSession(const Context& ctx, int64_t user_id);
  /// Finds a live session; an expired one is deleted and reported as absent.
  Result<std::optional<SessionInfo>> LookupSession(const Context& ctx, const std::string& token);
  /// Prolongs a session by kSessionLifetime from now; returns the new expiry.
  Result<std::string> TouchSession(const Context& ctx, const std::string& token);
  orvik::Status DeleteSession(const Context& ctx, const std::string& token);

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(const std::string& path, NowFunc now);
  Store(std::unique_ptr<SqliteDb> db, NowFunc now);
  std::string NowText() const;

  std::unique_ptr<SqliteDb> db_;
  NowFunc now_;
};

}  // namespace orvik::users
