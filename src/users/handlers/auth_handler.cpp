/*
 * Decodes the auth.* message payloads into small request structs, calls the users Service and
 * replies to the asking client. Every handler follows the same order: unmarshal, stopping when
 * that yields nothing; call the service; then either SendError with a mapped code or a success
 * reply. Bootstrap, login and resume share Establish, which installs the user snapshot and token
 * on the client before sending the response, so the session is in place when the reply leaves. The
 * status query installs a session only for a token that resolves to a user, and logout deletes the
 * stored session and clears the connection's state.
 */
#include "users/handlers/auth_handler.h"

#include <boost/json/object.hpp>

#include "messaging/reply.h"
#include "users/handlers/user_json.h"

namespace orvik::users {
namespace {

using messaging::ErrorCode;

struct TokenRequest {
  std::string token;
};
void DecodePayload(messaging::PayloadReader& in, TokenRequest& out) { in.Read("token", out.token); }

struct BootstrapRequest {
  std::string login;
  std::string name;
  std::string password;
};
void DecodePayload(messaging::PayloadReader& in, BootstrapRequest& out) {
  in.Read("login", out.login);
  in.Read("name", out.name);
  in.Read("password", out.password);
}

struct LoginRequest {
  std::string login;
  std::string password;
};
void DecodePayload(messaging::PayloadReader& in, LoginRequest& out) {
  in.Read("login", out.login);
  in.Read("password", out.password);
}

// Logout carries nothing but the optional requestId.
struct EmptyRequest {};
void DecodePayload(messaging::PayloadReader&, EmptyRequest&) {}

}  // namespace

// The checks run in order and the first match wins; any unlisted error becomes kAuthError, and an
// invalid password is reported as kWeakPassword.
ErrorCode AuthErrorCode(const Error& err) {
  if (err.Is(kErrInvalidCredentials)) return ErrorCode::kInvalidCredentials;
  if (err.Is(kErrUserDisabled)) return ErrorCode::kUserDisabled;
  if (err.Is(kErrInvalidToken)) return ErrorCode::kInvalidToken;
  if (err.Is(kErrAdminExists)) return ErrorCode::kAdminExists;
  if (err.Is(kErrLoginExists)) return ErrorCode::kLoginExists;
  if (err.Is(kErrUserNotFound)) return ErrorCode::kNotFound;
  if (err.Is(kErrInvalidPassword)) return ErrorCode::kWeakPassword;
  return ErrorCode::kAuthError;
}

// Unlike AuthErrorCode it knows nothing of disabled users, tokens or an existing admin, adds demo
// mode, and falls back to kValidationError.
ErrorCode UserErrorCode(const Error& err) {
  if (err.Is(kErrInvalidCredentials)) return ErrorCode::kInvalidCredentials;
  if (err.Is(kErrLoginExists)) return ErrorCode::kLoginExists;
  if (err.Is(kErrUserNotFound)) return ErrorCode::kNotFound;
  if (err.Is(kErrInvalidPassword)) return ErrorCode::kWeakPassword;
  if (err.Is(kErrDemoMode)) return ErrorCode::kDemoMode;
  return ErrorCode::kValidationError;
}

AuthHandler::AuthHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<Service> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

Status AuthHandler::RegisterRoutes(dispatch::MessageHandler& dispatcher) {
  // Every bound route holds `self`, keeping the handler alive as long as the dispatcher;
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns this object.
  auto self = shared_from_this();
  // All five handlers share HandleLogin's signature, so one member-pointer type describes the
  // whole table.
  const std::pair<const char*, decltype(&AuthHandler::HandleLogin)> routes[] = {
      {"auth.query.status", &AuthHandler::HandleStatusQuery},
      {"auth.command.bootstrap", &AuthHandler::HandleBootstrap},
      {"auth.command.login", &AuthHandler::HandleLogin},
      {"auth.command.resume", &AuthHandler::HandleResume},
      {"auth.command.logout", &AuthHandler::HandleLogout},
  };
  for (const auto& [type, method] : routes) {
    // Registration stops at the first failure; routes registered before it stay registered.
    if (auto st = dispatcher.RegisterRoute(type, dispatch::Bind(self, method)); !st.ok()) return st;
  }
  return OkStatus();
}

void AuthHandler::Establish(messaging::Client& client, std::string reply_type, LoginResponse r,
                            const std::string& request_id) {
  // The user is copied into an immutable shared snapshot and stored together with the token before
  // the reply is sent.
  client.SetUser(std::make_shared<const UserDTO>(r.user), r.token);
  messaging::SendResponse(*logger_, client, std::move(reply_type), r, request_id);
}

void AuthHandler::HandleStatusQuery(const Context& ctx, messaging::Client& client,
                                    const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<TokenRequest>(*logger_, client, msg);
  if (!req) return;
  auto status = service_->Status(ctx, req->value.token);
  if (!status.ok()) {
    // Any service failure here is reported as kAuthError with its message, without the mapping
    // that AuthErrorCode applies to the other handlers.
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kAuthError,
                         status.error().Message());
    return;
  }
  // Both conditions are needed: an unauthenticated answer, or one without a user, leaves the
  // connection's current session untouched, yet the status is still sent.
  if (status->authenticated && status->user) {
    client.SetUser(std::make_shared<const UserDTO>(*status->user), req->value.token);
  }
  messaging::SendResponse(*logger_, client, "auth.response.status", *status, req->request_id);
}

void AuthHandler::HandleBootstrap(const Context& ctx, messaging::Client& client,
                                  const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<BootstrapRequest>(*logger_, client, msg);
  if (!req) return;
  auto r = service_->Bootstrap(ctx, req->value.login, req->value.name, req->value.password);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, AuthErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  // Only the login is logged, never the name or password.
  logger_->Info("First admin created", {{"login", r->user.login}});
  Establish(client, "auth.response.bootstrap", std::move(*r), req->request_id);
}

void AuthHandler::HandleLogin(const Context& ctx, messaging::Client& client,
                              const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<LoginRequest>(*logger_, client, msg);
  if (!req) return;
  auto r = service_->Login(ctx, req->value.login, req->value.password);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, AuthErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  Establish(client, "auth.response.login", std::move(*r), req->request_id);
}

void AuthHandler::HandleResume(const Context& ctx, messaging::Client& client,
                               const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<TokenRequest>(*logger_, client, msg);
  if (!req) return;
  auto r = service_->ValidateToken(ctx, req->value.token);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, AuthErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  Establish(client, "auth.response.resume", std::move(*r), req->request_id);
}

void AuthHandler::HandleLogout(const Context& ctx, messaging::Client& client,
                               const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<EmptyRequest>(*logger_, client, msg);
  if (!req) return;
  // An empty token means the connection has no session, so the store is not touched.
  if (std::string token = client.Token(); !token.empty()) {
    // Logging out always succeeds; a store failure only leaves the session
    // to expire on its own.
    (void)service_->store().DeleteSession(ctx, token);
  }
  // The connection's session is cleared whether or not the stored session could be deleted.
  client.ClearSession();
  // The reply body is always {"ok": true}.
  messaging::SendResponse(*logger_, client, "auth.response.logout",
                          boost::json::value(boost::json::object{{"ok", true}}), req->request_id);
}

}  // namespace orvik::users
