// AuthHandler: the session messages — status, first-administrator bootstrap,
// login, resume and logout. Sets and clears the session snapshot of the
// asking connection (Client::SetUser), which the dispatcher consults for
// every later message of that connection.
//
// Threads: called on the asking client's handler task; bcrypt work of the
// service therefore never runs on a network thread.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "dispatch/message_handler.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "messaging/message.h"
#include "users/service.h"

namespace orvik::users {

/// The reply code for an error of bootstrap, login or resume.
messaging::ErrorCode AuthErrorCode(const Error& err);
/// The reply code for an error of user administration and passwords.
messaging::ErrorCode UserErrorCode(const Error& err);

class AuthHandler : public std::enable_shared_from_this<AuthHandler> {
 public:
  AuthHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<Service> service);

  /// Routes the five auth.* types of the catalogue to this handler (which
  /// must be owned by a shared_ptr: the routes keep it alive).
  Status RegisterRoutes(dispatch::MessageHandler& dispatcher);

  void HandleStatusQuery(const Context& ctx, messaging::Client& client,
                         const messaging::Message& msg);
  void HandleBootstrap(const Context& ctx, messaging::Client& client,
                       const messaging::Message& msg);
  void HandleLogin(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleResume(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleLogout(const Context& ctx, messaging::Client& client, const messaging::Message& msg);

 private:
  /// Makes `r` the connection's session and replies with it.
  void Establish(messaging::Client& client, std::string reply_type, LoginResponse r,
                 const std::string& request_id);

  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<Service> service_;
};

}  // namespace orvik::users
