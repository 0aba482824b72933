/*
 * Applies the user rules on top of the Store. It validates logins, roles, cashier bindings and
 * passwords, hashes passwords at the configured bcrypt cost, then issues the store writes in a set
 * order. Login, Bootstrap and ValidateToken build a LoginResponse from a store session, and
 * LoadAccess fills in the user's permissions and binding. A cashier binding ties a user to one
 * fiscal number and replaces that user's permissions with sections 1 and 2 of it. Writes are
 * separate store calls, so a failure part-way leaves the earlier ones in place.
 */
#include "users/service.h"

#include <utility>

namespace orvik::users {
namespace {

constexpr const char* kDefaultAdminLogin = "admin";
constexpr const char* kDefaultAdminName = "Адміністратор";

// Keeps kErrInvalidPassword as the cause, so callers matching that error still see it, and appends
// the failed policy rule to its text.
Error InvalidPassword(const Error& reason) {
  return Error::WithCause(kErrInvalidPassword.Message() + ": " + reason.Message(),
                          kErrInvalidPassword);
}

// Only the admin and user roles exist; any other string, including an empty one, is refused.
bool IsKnownRole(const std::string& role) { return role == kRoleAdmin || role == kRoleUser; }

Error UnknownRole() { return Error::New("невідома роль", ErrorKind::kInvalidArgument); }
Error BindingWithoutRegister() {
  return Error::New("касир має бути прив'язаний до каси", ErrorKind::kInvalidArgument);
}
Error BindingNeedsUserRole() {
  return Error::New("касиром може бути лише звичайний користувач", ErrorKind::kInvalidArgument);
}

// The unique index on login reports a concurrent duplicate this way.
bool IsDuplicateLogin(const Error& e) {
  // Depends on the exact wording of the store's error text; with other wording a duplicate insert
  // surfaces as the raw store error instead of kErrLoginExists.
  return e.Message().find("UNIQUE constraint failed: users.login") != std::string::npos;
}

}  // namespace

// Strips leading and trailing ASCII whitespace: "  bob\t" gives "bob", and an all-space string
// gives an empty one.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

Service::Service(std::shared_ptr<Store> store, bool demo_mode, int bcrypt_cost)
    : store_(std::move(store)), demo_mode_(demo_mode), bcrypt_cost_(bcrypt_cost) {}

Result<std::string> Service::CheckAndHash(std::string_view password) const {
  if (auto st = ValidatePasswordComplexity(password); !st.ok()) return InvalidPassword(st.error());
  return HashPassword(password, bcrypt_cost_);
}

// Assigns only after both reads succeed, so on failure user keeps its earlier permissions and
// binding.
orvik::Status Service::LoadAccess(const Context& ctx, UserDTO& user) {
  auto perms = store_->ListPermissions(ctx, user.id);
  if (!perms.ok()) return perms.error();
  auto binding = store_->GetCashierBinding(ctx, user.id);
  if (!binding.ok()) return binding.error();
  user.permissions = std::move(*perms);
  user.binding = std::move(*binding);
  return OkStatus();
}

// A store failure fails the call, but a token that ValidateToken refuses only leaves authenticated
// false.
Result<AuthStatus> Service::Status(const Context& ctx, const std::string& token) {
  AuthStatus status;
  auto any = store_->HasAnyUser(ctx);
  if (!any.ok()) return any.error();
  // True once any user exists, whatever its role.
  status.has_admin = *any;
  status.demo_mode = demo_mode_;
  if (!token.empty()) {
    auto session = ValidateToken(ctx, token);
    if (session.ok()) {
      status.authenticated = true;
      status.user = std::move(session->user);
    }
  }
  return status;
}

Result<LoginResponse> Service::Bootstrap(const Context& ctx, const std::string& login,
                                         const std::string& name, const std::string& password) {
  // The lock makes the existing-user check and the creation one step, so two concurrent bootstraps
  // cannot both create an administrator.
  std::lock_guard lock(bootstrap_mu_);
  auto any = store_->HasAnyUser(ctx);
  if (!any.ok()) return any.error();
  if (*any) return kErrAdminExists;
  std::string trimmed = TrimSpace(login);
  auto hash = CheckAndHash(password);
  if (!hash.ok()) return hash.error();
  // An empty or all-space login falls back to the default login and an empty name to the default
  // name; the name is not trimmed.
  auto user =
      store_->CreateUser(ctx, trimmed.empty() ? kDefaultAdminLogin : trimmed,
                         name.empty() ? kDefaultAdminName : name, *hash, kRoleAdmin, "", "", "");
  if (!user.ok()) return user.error();
  auto session = store_->CreateSession(ctx, user->id);
  if (!session.ok()) return session.error();
  return LoginResponse{std::move(session->token), std::move(*user), std::move(session->expires_at)};
}

orvik::Status Service::EnsureDemoAdmin(const Context& ctx, const std::string& login,
                                       const std::string& name, const std::string& password) {
  // Repeat calls are harmless: an existing user whose password already matches is left alone, one
  // with another password gets a new hash, and a missing one is created as administrator.
  std::string trimmed = TrimSpace(login);
  if (trimmed.empty()) trimmed = kDefaultAdminLogin;
  if (auto st = ValidatePasswordComplexity(password); !st.ok()) return InvalidPassword(st.error());
  auto existing = store_->GetUserByLogin(ctx, trimmed);
  if (!existing.ok()) return existing.error();
  if (*existing) {
    if (CheckPassword(password, (*existing)->password_hash)) return OkStatus();
    auto hash = HashPassword(password, bcrypt_cost_);
    if (!hash.ok()) return hash.error();
    return store_->UpdatePasswordHash(ctx, (*existing)->user.id, *hash);
  }
  auto hash = HashPassword(password, bcrypt_cost_);
  if (!hash.ok()) return hash.error();
  auto user = store_->CreateUser(ctx, trimmed, name.empty() ? kDefaultAdminName : name, *hash,
                                 kRoleAdmin, "", "", "");
  if (!user.ok()) return user.error();
  return OkStatus();
}

Result<LoginResponse> Service::Login(const Context& ctx, const std::string& login,
                                     const std::string& password) {
  auto found = store_->GetUserByLogin(ctx, login);
  if (!found.ok()) return found.error();
  // An unknown login and a wrong password give the same error; a disabled account is reported
  // before the password is checked.
  if (!*found) return kErrInvalidCredentials;
  StoredUser& stored = **found;
  if (stored.user.disabled) return kErrUserDisabled;
  if (!CheckPassword(password, stored.password_hash)) return kErrInvalidCredentials;
  if (auto st = LoadAccess(ctx, stored.user); !st.ok()) return st.error();
  auto session = store_->CreateSession(ctx, stored.user.id);
  if (!session.ok()) return session.error();
  return LoginResponse{std::move(session->token), std::move(stored.user),
                       std::move(session->expires_at)};
}

Result<LoginResponse> Service::ValidateToken(const Context& ctx, const std::string& token) {
  if (token.empty()) return kErrInvalidToken;
  auto session = store_->LookupSession(ctx, token);
  if (!session.ok()) return session.error();
  if (!*session) return kErrInvalidToken;
  auto found = store_->GetUserByID(ctx, (*session)->user_id);
  if (!found.ok()) return found.error();
  // A session whose user is gone or disabled is deleted and treated as invalid; a failure of that
  // delete is ignored.
  if (!*found || (*found)->user.disabled) {
    (void)store_->DeleteSession(ctx, token);
    return kErrInvalidToken;
  }
  UserDTO user = std::move((*found)->user);
  if (auto st = LoadAccess(ctx, user); !st.ok()) return st.error();
  // Each successful validation takes its expiry from TouchSession, and that expiry is what the
  // reply carries.
  auto expires = store_->TouchSession(ctx, token);
  if (!expires.ok()) return expires.error();
  return LoginResponse{token, std::move(user), std::move(*expires)};
}

Result<std::vector<DevicePermission>> Service::ApplyBinding(const Context& ctx, int64_t id,
                                                            const CashierBinding& binding) {
  // Trims only to test for emptiness; the fiscal number is stored as given.
  if (TrimSpace(binding.fiscal_number).empty()) return BindingWithoutRegister();
  if (auto st = store_->SetCashierBinding(ctx, id, binding); !st.ok()) return st.error();
  // The binding replaces all permissions with sections 1 and 2 of its register: fiscal number "X"
  // gives {X,1} and {X,2}.
  std::vector<DevicePermission> rights = {{binding.fiscal_number, 1}, {binding.fiscal_number, 2}};
  if (auto st = store_->SetPermissions(ctx, id, rights); !st.ok()) return st.error();
  return rights;
}

Result<CreatedUser> Service::CreateUser(const Context& ctx, const NewUser& request) {
  std::string login = TrimSpace(request.login);
  if (login.empty()) return Error::New("логін не може бути порожнім", ErrorKind::kInvalidArgument);
  if (!IsKnownRole(request.role)) return UnknownRole();
  if (request.binding && request.role != kRoleUser) return BindingNeedsUserRole();
  // Checked before anything is written, so a refused binding leaves no user behind.
  if (request.binding && TrimSpace(request.binding->fiscal_number).empty()) {
    return BindingWithoutRegister();
  }
  // An empty password is replaced by a generated one, which still goes through the policy and is
  // returned in CreatedUser.
  std::string password = request.password;
  if (password.empty()) {
    auto generated = GeneratePassword();
    if (!generated.ok()) return generated.error();
    password = std::move(*generated);
  }
  if (auto st = ValidatePasswordComplexity(password); !st.ok()) return InvalidPassword(st.error());
  // This pre-check catches ordinary duplicates; an insert that races past it is caught below by
  // IsDuplicateLogin.
  auto existing = store_->GetUserByLogin(ctx, login);
  if (!existing.ok()) return existing.error();
  if (*existing) return kErrLoginExists;
  auto hash = HashPassword(password, bcrypt_cost_);
  if (!hash.ok()) return hash.error();
  // An empty name defaults to the trimmed login.
  auto user = store_->CreateUser(ctx, login, request.name.empty() ? login : request.name, *hash,
                                 request.role, request.email, request.phone, request.notes);
  if (!user.ok()) {
    if (IsDuplicateLogin(user.error())) return kErrLoginExists;
    return user.error();
  }
  // From here on the user exists; a failure below is still reported.
  if (request.binding) {
    // A binding wins over the requested permissions, which are then ignored.
    auto rights = ApplyBinding(ctx, user->id, *request.binding);
    if (!rights.ok()) return rights.error();
    user->permissions = std::move(*rights);
    user->binding = request.binding;
  } else if (request.role == kRoleUser && !request.permissions.empty()) {
    // Requested permissions are written only for the user role; for an administrator they are
    // dropped.
    if (auto st = store_->SetPermissions(ctx, user->id, request.permissions); !st.ok()) {
      return st.error();
    }
    user->permissions = request.permissions;
  }
  return CreatedUser{std::move(*user), std::move(password)};
}

Result<UserDTO> Service::UpdateUser(const Context& ctx, int64_t id, const UserUpdate& update) {
  if (!IsKnownRole(update.role)) return UnknownRole();
  if (update.binding && update.role != kRoleUser) return BindingNeedsUserRole();
  // Checked before the profile is overwritten, so a refused binding changes nothing.
  if (update.binding && TrimSpace(update.binding->fiscal_number).empty()) {
    return BindingWithoutRegister();
  }
  // Checked first so that no rights or binding are ever written for an id
  // that a later user could receive.
  auto existing = store_->GetUserByID(ctx, id);
  if (!existing.ok()) return existing.error();
  if (!*existing) return kErrUserNotFound;
  // Every field of update is written, so callers must send the full profile and not just the
  // changed parts.
  if (auto st = store_->UpdateUserProfile(ctx, id, update.name, update.email, update.disabled,
                                          update.phone, update.notes, update.role);
      !st.ok()) {
    return st.error();
  }
  if (update.binding) {
    auto rights = ApplyBinding(ctx, id, *update.binding);
    if (!rights.ok()) return rights.error();
  } else {
    // An update without a binding removes an existing binding and, with it, clears all
    // permissions; a user that never had a binding keeps its permissions.
    auto had = store_->GetCashierBinding(ctx, id);
    if (!had.ok()) return had.error();
    if (*had) {
      if (auto st = store_->DeleteCashierBinding(ctx, id); !st.ok()) return st.error();
      if (auto st = store_->SetPermissions(ctx, id, {}); !st.ok()) return st.error();
    }
  }
  // The user is re-read after the writes, so the result shows the stored profile with its
  // permissions and binding.
  auto found = store_->GetUserByID(ctx, id);
  if (!found.ok()) return found.error();
  if (!*found) return kErrUserNotFound;
  UserDTO user = std::move((*found)->user);
  if (auto st = LoadAccess(ctx, user); !st.ok()) return st.error();
  return user;
}

Result<UserDTO> Service::SetPermissions(const Context& ctx, int64_t id,
                                        const std::vector<DevicePermission>& permissions) {
  // Checked first for the same reason as in UpdateUser.
  auto existing = store_->GetUserByID(ctx, id);
  if (!existing.ok()) return existing.error();
  if (!*existing) return kErrUserNotFound;
  if (auto st = store_->SetPermissions(ctx, id, permissions); !st.ok()) return st.error();
  auto found = store_->GetUserByID(ctx, id);
  if (!found.ok()) return found.error();
  if (!*found) return kErrUserNotFound;
  UserDTO user = std::move((*found)->user);
  auto binding = store_->GetCashierBinding(ctx, id);
  if (!binding.ok()) return binding.error();
  user.binding = std::move(*binding);
  // The returned permissions are the ones passed in, not re-read from the store; only the binding
  // is re-read.
  user.permissions = permissions;
  return user;
}

orvik::Status Service::ChangePassword(const Context& ctx, int64_t id, const std::string& current,
                                      const std::string& new_password) {
  if (demo_mode_) return kErrDemoMode;
  auto found = store_->GetUserByID(ctx, id);
  if (!found.ok()) return found.error();
  if (!*found) return kErrUserNotFound;
  // The current password must match before the new one is validated, so a wrong current password
  // is reported even when the new one breaks the policy.
  if (!CheckPassword(current, (*found)->password_hash)) return kErrInvalidCredentials;
  auto hash = CheckAndHash(new_password);
  if (!hash.ok()) return hash.error();
  return store_->UpdatePasswordHash(ctx, id, *hash);
}

Result<std::string> Service::ResetPassword(const Context& ctx, int64_t id,
                                           const std::string& new_password) {
  // Needs no current password. An empty new_password is replaced by a generated one, and the plain
  // password that was set is returned to the caller.
  if (demo_mode_) return kErrDemoMode;
  std::string password = new_password;
  if (password.empty()) {
    auto generated = GeneratePassword();
    if (!generated.ok()) return generated.error();
    password = std::move(*generated);
  }
  auto hash = CheckAndHash(password);
  if (!hash.ok()) return hash.error();
  if (auto st = store_->UpdatePasswordHash(ctx, id, *hash); !st.ok()) return st.error();
  return password;
}

}  // namespace orvik::users
