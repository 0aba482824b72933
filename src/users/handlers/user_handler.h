// UserHandler: user administration and passwords. Which of these messages
// need an administrator is decided by the dispatcher; change-password is open
// to any signed-in user and acts on that user only.
//
// Threads: called on the asking client's handler task.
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

class UserHandler : public std::enable_shared_from_this<UserHandler> {
 public:
  UserHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<Service> service);

  /// Routes the eight user.* types of the catalogue to this handler (which
  /// must be owned by a shared_ptr: the routes keep it alive).
  Status RegisterRoutes(dispatch::MessageHandler& dispatcher);

  void HandleList(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleCreate(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleUpdate(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleDelete(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  void HandleSetPermissions(const Context& ctx, messaging::Client& client,
                            const messaging::Message& msg);
  void HandleChangePassword(const Context& ctx, messaging::Client& client,
                            const messaging::Message& msg);
  void HandleResetPassword(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);
  void HandleGeneratePassword(const Context& ctx, messaging::Client& client,
                              const messaging::Message& msg);

 private:
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<Service> service_;
};

}  // namespace orvik::users
