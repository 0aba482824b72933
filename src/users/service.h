// The authentication service: every rule about users. First-administrator
// bootstrap, login, session validation with sliding expiry, user
// administration with rights and cashier bindings, passwords, and the demo
// administrator of demo mode. Works on the Store; keeps no state of its own
// besides the store and the demo-mode flag, so it is safe for concurrent use
// (one lock only serialises first-administrator bootstraps).
//
// bcrypt runs synchronously in the calling thread; callers are the per-client
// handler threads of the messaging core, never network I/O threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "users/password.h"
#include "users/store.h"
#include "users/user_types.h"

namespace orvik::users {

// Errors of the service, recognised by identity (Error::Is) also when wrapped.
inline const Error kErrInvalidCredentials = Error::Sentinel("неправильний логін або пароль");
inline const Error kErrUserDisabled = Error::Sentinel("обліковий запис вимкнено");
inline const Error kErrInvalidToken = Error::Sentinel("сесію недійсно або вичерпано");
inline const Error kErrLoginExists = Error::Sentinel("користувач з таким логіном вже існує");
inline const Error kErrUserNotFound =
    Error::Sentinel("користувача не знайдено", ErrorKind::kNotFound);
inline const Error kErrAdminExists = Error::Sentinel("адміністратор вже існує");
inline const Error kErrInvalidPassword = Error::Sentinel("пароль не відповідає вимогам складності");
inline const Error kErrDemoMode =
    Error::Sentinel("зміна пароля недоступна в демонстраційному режимі");

/// What a connection learns about its session.
struct AuthStatus {
  bool has_admin = false;  ///< at least one user exists (of any role)
  bool authenticated = false;
  std::optional<UserDTO> user;  ///< set when authenticated
  bool demo_mode = false;
};

/// A session just opened or resumed.
struct LoginResponse {
  std::string token;  ///< plain 64-hex session token
  UserDTO user;       ///< with rights and binding
  std::string expires_at;
};

/// A user just created, with its password in plain text to show once.
struct CreatedUser {
  UserDTO user;
  std::string password;
};

/// Fields of a new user.
struct NewUser {
  std::string login;
  std::string name;
  std::string password;  ///< empty: generate one
  std::string role;
  std::string email;
  std::string phone;
  std::string notes;
  std::vector<DevicePermission> permissions;
  std::optional<CashierBinding> binding;
};

/// The whole editable profile of a user.
struct UserUpdate {
  std::string name;
  std::string email;
  bool disabled = false;
  std::string phone;
  std::string notes;
  std::string role;
  std::optional<CashierBinding> binding;
};

class Service {
 public:
  /// `bcrypt_cost` is kBcryptCost in the program; tests of other behaviour
  /// may pass a lower one to stay fast.
  Service(std::shared_ptr<Store> store, bool demo_mode, int bcrypt_cost = kBcryptCost);

  /// Status of the asking connection; a valid token prolongs its session.
  /// Only store failures are errors; a rejected token is not.
  Result<AuthStatus> Status(const Context& ctx, const std::string& token);
  /// Creates the first administrator and a session for it.
  Result<LoginResponse> Bootstrap(const Context& ctx, const std::string& login,
                                  const std::string& name, const std::string& password);
  /// Makes sure the demo administrator exists with exactly this password.
  orvik::Status EnsureDemoAdmin(const Context& ctx, const std::string& login,
                                const std::string& name, const std::string& password);
  Result<LoginResponse> Login(const Context& ctx, const std::string& login,
                              const std::string& password);
  /// Checks a session and prolongs it by 24 hours; the result carries the
  /// token given.
  Result<LoginResponse> ValidateToken(const Context& ctx, const std::string& token);
  Result<CreatedUser> CreateUser(const Context& ctx, const NewUser& request);
  Result<UserDTO> UpdateUser(const Context& ctx, int64_t id, const UserUpdate& update);
  Result<UserDTO> SetPermissions(const Context& ctx, int64_t id,
                                 const std::vector<DevicePermission>& permissions);
  orvik::Status ChangePassword(const Context& ctx, int64_t id, const std::string& current,
                               const std::string& new_password);
  /// Sets a new password (generated when empty) and returns it in plain text.
  Result<std::string> ResetPassword(const Context& ctx, int64_t id,
                                    const std::string& new_password);

  static Result<std::string> GeneratePassword() { return users::GeneratePassword(); }
  static orvik::Status ValidatePasswordComplexity(std::string_view password) {
    return users::ValidatePasswordComplexity(password);
  }

  /// Listing, deleting users and ending one session go straight to the store.
  Store& store() { return *store_; }
  bool demo_mode() const { return demo_mode_; }

 private:
  /// Hashes a password that passed the policy; a policy failure is returned
  /// as kErrInvalidPassword with the reason.
  Result<std::string> CheckAndHash(std::string_view password) const;
  /// Stores the binding and replaces the user's rights by sections 1 and 2
  /// of the bound register; returns those rights.
  Result<std::vector<DevicePermission>> ApplyBinding(const Context& ctx, int64_t id,
                                                     const CashierBinding& binding);
  /// Fills rights and binding from the store.
  orvik::Status LoadAccess(const Context& ctx, UserDTO& user);

  const std::shared_ptr<Store> store_;
  const bool demo_mode_;
  const int bcrypt_cost_;

  // Serialises Bootstrap from its "any user?" check to the insert, so that two
  // connections racing to create the first administrator cannot both succeed.
  std::mutex bootstrap_mu_;
};

/// Trims ASCII white space at both ends.
std::string TrimSpace(std::string_view s);

}  // namespace orvik::users
