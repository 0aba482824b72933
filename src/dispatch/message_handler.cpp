/*
 * Keeps routes in a map guarded by a shared mutex: RegisterRoute takes the exclusive lock, and
 * HasRoute, UnroutedTypes and HandleMessage take shared locks. HandleMessage authorizes first and
 * answers a refused message with an error reply. Only then does it copy the route out under the
 * shared lock and call it after releasing the lock, so a handler never runs while mu_ is held.
 */
#include "dispatch/message_handler.h"

#include <mutex>
#include <utility>

#include "dispatch/authz.h"
#include "messaging/reply.h"

namespace orvik::dispatch {

MessageHandler::MessageHandler(std::shared_ptr<logging::Logger> logger,
                               std::shared_ptr<messaging::Hub> hub)
    : logger_(std::move(logger)), hub_(std::move(hub)) {
  // Inserted without the lock, as no other thread can see the object yet; registering ping later
  // fails with kAlreadyExists.
  routes_.emplace(std::string(messaging::kPingType),
                  [](const Context&, messaging::Client&, const messaging::Message&) {});
}

Status MessageHandler::RegisterRoute(std::string_view type, RouteFn fn) {
  // Both argument checks run before the lock is taken, so a bad call never blocks readers.
  if (FindCatalogueEntry(type) == nullptr) {
    return Error::New("register route: unknown message type " + std::string(type),
                      ErrorKind::kInvalidArgument);
  }
  if (!fn) {
    return Error::New("register route: empty handler for " + std::string(type),
                      ErrorKind::kInvalidArgument);
  }
  std::unique_lock lock(mu_);
  // emplace never replaces an existing handler; the first registration stays in force.
  auto [it, inserted] = routes_.emplace(std::string(type), std::move(fn));
  if (!inserted) {
    return Error::New("register route: " + std::string(type) + " already has a handler",
                      ErrorKind::kAlreadyExists);
  }
  return OkStatus();
}

bool MessageHandler::HasRoute(std::string_view type) const {
  std::shared_lock lock(mu_);
  return routes_.find(std::string(type)) != routes_.end();
}

std::vector<std::string> MessageHandler::UnroutedTypes() const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& entry : Catalogue()) {
    std::string type(entry.type);
    if (routes_.find(type) == routes_.end()) out.push_back(std::move(type));
  }
  return out;
}

void MessageHandler::HandleMessage(const Context& ctx, messaging::Client& client,
                                   const messaging::Message& message) {
  logger_->Debug("Handling message", {{"client_id", client.Id()}, {"message_type", message.type}});

  // The session snapshot is read once per message.
  std::shared_ptr<const users::UserDTO> user = client.User();
  // Authorization comes before the route lookup, so a refused message gets its error reply even
  // when no handler exists.
  switch (CheckAuthz(user.get(), message)) {
    case AuthzResult::kAllowed:
      break;
    case AuthzResult::kUnauthenticated:
      messaging::SendError(*logger_, client, message.RequestIdOrEmpty(),
                           messaging::ErrorCode::kUnauthenticated,
                           std::string(messaging::kTextUnauthenticated));
      return;
    case AuthzResult::kForbidden:
      messaging::SendError(*logger_, client, message.RequestIdOrEmpty(),
                           messaging::ErrorCode::kForbidden,
                           std::string(messaging::kTextForbidden));
      return;
  }

  RouteFn route;
  {
    std::shared_lock lock(mu_);
    // The handler is copied so the lock is released before it runs, however long it takes.
    if (auto it = routes_.find(message.type); it != routes_.end()) route = it->second;
  }
  if (!route) {
    if (FindCatalogueEntry(message.type) != nullptr) {
      logger_->Warn("No handler for message type",
                    {{"type", message.type}, {"client_id", client.Id()}});
    } else {
      logger_->Warn("Unknown message type", {{"type", message.type}, {"client_id", client.Id()}});
    }
    // The client receives no reply for an unrouted or unknown type; only the warning above records
    // it.
    return;
  }
  route(ctx, client, message);
}

}  // namespace orvik::dispatch
