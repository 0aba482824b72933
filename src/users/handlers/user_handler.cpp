/*
 * Serves the eight user.* messages. Each handler decodes the payload into one of the request
 * structs below and calls the user Service, or its Store directly for list and delete. It then
 * answers the same client with a user.response.* reply or an error, both tagged with the request's
 * request_id. Service failures go through UserErrorCode, while direct store failures are sent as
 * kDbError. RegisterRoutes binds every handler through a shared_ptr to this object, so the handler
 * lives as long as its routes.
 */
#include "users/handlers/user_handler.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "messaging/reply.h"
#include "users/handlers/auth_handler.h"
#include "users/handlers/user_json.h"

namespace orvik::users {
namespace {

namespace json = boost::json;
using messaging::ErrorCode;

// Decodes nothing, so list and generate-password still go through UnmarshalPayload and get a
// request_id for their reply while reading no payload fields.
struct EmptyRequest {};
void DecodePayload(messaging::PayloadReader&, EmptyRequest&) {}

// Payload of user.command.create. An empty password asks the Service to generate one, and a
// binding there takes precedence over the permissions.
struct CreateRequest {
  std::string login, name, password, role, email, phone, notes;
  std::vector<DevicePermission> permissions;
  std::optional<CashierBinding> binding;
};
void DecodePayload(messaging::PayloadReader& in, CreateRequest& out) {
  in.Read("login", out.login);
  in.Read("name", out.name);
  in.Read("password", out.password);
  in.Read("role", out.role);
  in.Read("email", out.email);
  in.Read("phone", out.phone);
  in.Read("notes", out.notes);
  in.Read("permissions", out.permissions);
  in.Read("binding", out.binding);
}

// Payload of user.command.update. Every field is passed on as read, so the Service writes the
// whole profile, and an absent binding removes any existing one.
struct UpdateRequest {
  int64_t id = 0;
  std::string name, email, phone, notes, role;
  bool disabled = false;
  std::optional<CashierBinding> binding;
};
void DecodePayload(messaging::PayloadReader& in, UpdateRequest& out) {
  in.Read("id", out.id);
  in.Read("name", out.name);
  in.Read("email", out.email);
  in.Read("phone", out.phone);
  in.Read("notes", out.notes);
  in.Read("role", out.role);
  in.Read("disabled", out.disabled);
  in.Read("binding", out.binding);
}

struct IdRequest {
  int64_t id = 0;
};
void DecodePayload(messaging::PayloadReader& in, IdRequest& out) { in.Read("id", out.id); }

struct SetPermissionsRequest {
  int64_t id = 0;
  std::vector<DevicePermission> permissions;
};
void DecodePayload(messaging::PayloadReader& in, SetPermissionsRequest& out) {
  in.Read("id", out.id);
  in.Read("permissions", out.permissions);
}

// Carries no id: the target is always the signed-in client's own user, taken from the connection.
struct ChangePasswordRequest {
  std::string current_password, new_password;
};
void DecodePayload(messaging::PayloadReader& in, ChangePasswordRequest& out) {
  in.Read("currentPassword", out.current_password);
  in.Read("newPassword", out.new_password);
}

// An empty password asks the Service to generate one, which is then returned in the reply.
struct ResetPasswordRequest {
  int64_t id = 0;
  std::string password;
};
void DecodePayload(messaging::PayloadReader& in, ResetPasswordRequest& out) {
  in.Read("id", out.id);
  in.Read("password", out.password);
}

json::value Ok() { return json::object{{"ok", true}}; }

}  // namespace

UserHandler::UserHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<Service> service)
    : logger_(std::move(logger)), service_(std::move(service)) {}

// shared_from_this needs this object to be owned by a std::shared_ptr already, otherwise it throws
// std::bad_weak_ptr. The array's element type is taken from HandleList, which works because every
// handler has the same signature.
Status UserHandler::RegisterRoutes(dispatch::MessageHandler& dispatcher) {
  auto self = shared_from_this();
  const std::pair<const char*, decltype(&UserHandler::HandleList)> routes[] = {
      {"user.query.list", &UserHandler::HandleList},
      {"user.command.create", &UserHandler::HandleCreate},
      {"user.command.update", &UserHandler::HandleUpdate},
      {"user.command.delete", &UserHandler::HandleDelete},
      {"user.command.set-permissions", &UserHandler::HandleSetPermissions},
      {"user.command.change-password", &UserHandler::HandleChangePassword},
      {"user.command.reset-password", &UserHandler::HandleResetPassword},
      {"user.command.generate-password", &UserHandler::HandleGeneratePassword},
  };
  // Stops at the first route the dispatcher refuses and returns its status; routes registered
  // before it stay registered.
  for (const auto& [type, method] : routes) {
    if (auto st = dispatcher.RegisterRoute(type, dispatch::Bind(self, method)); !st.ok()) return st;
  }
  return OkStatus();
}

void UserHandler::HandleList(const Context& ctx, messaging::Client& client,
                             const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<EmptyRequest>(*logger_, client, msg);
  if (!req) return;
  // Reads the store directly rather than through a Service method, so a failure is reported as
  // kDbError.
  auto users = service_->store().ListUsers(ctx);
  if (!users.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kDbError,
                         users.error().Message());
    return;
  }
  json::array list;
  // Each user becomes an object through the UserDTO overload of value_from, so empty email, phone
  // and notes are left out.
  for (const auto& u : *users) list.push_back(json::value_from(u));
  messaging::SendResponse(*logger_, client, "user.response.list",
                          json::value(json::object{{"users", std::move(list)}}), req->request_id);
}

void UserHandler::HandleCreate(const Context& ctx, messaging::Client& client,
                               const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<CreateRequest>(*logger_, client, msg);
  if (!req) return;
  CreateRequest& in = req->value;
  NewUser nu{in.login,
             in.name,
             in.password,
             in.role,
             in.email,
             in.phone,
             in.notes,
             std::move(in.permissions),
             std::move(in.binding)};
  // The Service trims the login, checks the role and binding, generates a password when none was
  // given and hashes it.
  auto r = service_->CreateUser(ctx, nu);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, UserErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  logger_->Info("User created", {{"login", r->user.login}, {"role", r->user.role}});
  json::object reply;
  reply["user"] = json::value_from(r->user);
  // The plain password, given or generated, is sent back here so it can be handed to the user;
  // only its hash is stored.
  reply["password"] = r->password;
  messaging::SendResponse(*logger_, client, "user.response.create", json::value(std::move(reply)),
                          req->request_id);
}

void UserHandler::HandleUpdate(const Context& ctx, messaging::Client& client,
                               const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<UpdateRequest>(*logger_, client, msg);
  if (!req) return;
  UpdateRequest& in = req->value;
  // The braces fill UserUpdate by position, in the order name, email, disabled, phone, notes,
  // role, binding, which differs from the payload order. Reordering UserUpdate's fields would
  // silently swap values of the same type.
  auto r = service_->UpdateUser(
      ctx, in.id, {in.name, in.email, in.disabled, in.phone, in.notes, in.role, in.binding});
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, UserErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.update", *r, req->request_id);
}

void UserHandler::HandleDelete(const Context& ctx, messaging::Client& client,
                               const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<IdRequest>(*logger_, client, msg);
  if (!req) return;
  // A signed-in client may not delete its own account; the id in the payload is compared with the
  // connection's user.
  if (auto me = client.User(); me && me->id == req->value.id) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kValidationError,
                         "Не можна видалити власний обліковий запис");
    return;
  }
  if (auto st = service_->store().DeleteUser(ctx, req->value.id); !st.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kDbError,
                         st.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.delete", Ok(), req->request_id);
}

void UserHandler::HandleSetPermissions(const Context& ctx, messaging::Client& client,
                                       const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<SetPermissionsRequest>(*logger_, client, msg);
  if (!req) return;
  // The Service refuses an unknown id with kErrUserNotFound before writing, then returns the user
  // with the new permissions.
  auto r = service_->SetPermissions(ctx, req->value.id, req->value.permissions);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, UserErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.set-permissions", *r, req->request_id);
}

void UserHandler::HandleChangePassword(const Context& ctx, messaging::Client& client,
                                       const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ChangePasswordRequest>(*logger_, client, msg);
  if (!req) return;
  // The target id comes from the connection, never from the payload, so this can only change the
  // caller's own password.
  auto me = client.User();
  if (!me) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kUnauthenticated,
                         std::string(messaging::kTextUnauthenticated));
    return;
  }
  // The Service refuses in demo mode, then checks the current password before it validates and
  // hashes the new one.
  auto st =
      service_->ChangePassword(ctx, me->id, req->value.current_password, req->value.new_password);
  if (!st.ok()) {
    messaging::SendError(*logger_, client, req->request_id, UserErrorCode(st.error()),
                         st.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.change-password", Ok(), req->request_id);
}

void UserHandler::HandleResetPassword(const Context& ctx, messaging::Client& client,
                                      const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<ResetPasswordRequest>(*logger_, client, msg);
  if (!req) return;
  // No current password is needed here; the reply carries the plain password that was set, given
  // or generated.
  auto r = service_->ResetPassword(ctx, req->value.id, req->value.password);
  if (!r.ok()) {
    messaging::SendError(*logger_, client, req->request_id, UserErrorCode(r.error()),
                         r.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.reset-password",
                          json::value(json::object{{"password", *r}}), req->request_id);
}

void UserHandler::HandleGeneratePassword(const Context&, messaging::Client& client,
                                         const messaging::Message& msg) {
  auto req = messaging::UnmarshalPayload<EmptyRequest>(*logger_, client, msg);
  if (!req) return;
  // Only produces a password and stores nothing, so the Context goes unused; a failure is reported
  // as kAuthError.
  auto pw = Service::GeneratePassword();
  if (!pw.ok()) {
    messaging::SendError(*logger_, client, req->request_id, ErrorCode::kAuthError,
                         pw.error().Message());
    return;
  }
  messaging::SendResponse(*logger_, client, "user.response.generate-password",
                          json::value(json::object{{"password", *pw}}), req->request_id);
}

}  // namespace orvik::users
