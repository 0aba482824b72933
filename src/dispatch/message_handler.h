// MessageHandler: the single entry point for every inbound envelope, from a
// browser connection or from the remote-support tunnel for a virtual client.
// It checks the sender's session and rights (dispatch/authz.h), then routes
// the envelope by its exact type to the one handler registered for it.
//
// Handlers of every subsystem plug in by registering their methods during
// wiring, before the dispatcher is handed to the server or the tunnel:
//
//   auto dispatcher = std::make_shared<dispatch::MessageHandler>(logger, hub);
//   dispatcher->RegisterRoute("device.query.shifts",
//                             dispatch::Bind(query_handler, &QueryHandler::HandleShiftsQuery));
//   auth_handler->RegisterRoutes(*dispatcher);
//
// Only catalogue types can be registered. A catalogue type without a handler
// is still authorized; when allowed it gets no reply (logged like an unknown
// type). `ping` is built in and does nothing (browser pings are answered by
// the connection's reader; a tunnel ping is silently accepted).
//
// Threads: HandleMessage runs on the calling client's handler task,
// concurrently for different clients.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "messaging/message.h"

namespace orvik::dispatch {

/// The shape of every handler method.
using RouteFn = std::function<void(const Context&, messaging::Client&, const messaging::Message&)>;

/// A route calling `method` on a handler object kept alive by the route.
template <typename H>
RouteFn Bind(std::shared_ptr<H> handler,
             void (H::*method)(const Context&, messaging::Client&, const messaging::Message&)) {
  return [handler = std::move(handler), method](const Context& ctx, messaging::Client& client,
                                                const messaging::Message& message) {
    ((*handler).*method)(ctx, client, message);
  };
}

class MessageHandler : public messaging::MessageDispatcher {
 public:
  MessageHandler(std::shared_ptr<logging::Logger> logger, std::shared_ptr<messaging::Hub> hub);

  /// Routes the exact `type` to `fn`. Fails for a type outside the catalogue
  /// and for a type that already has a handler.
  Status RegisterRoute(std::string_view type, RouteFn fn);
  /// True when `type` has a handler (ping included).
  bool HasRoute(std::string_view type) const;
  /// Catalogue types that have no handler yet, in catalogue order (for a
  /// start-up check of the wiring).
  std::vector<std::string> UnroutedTypes() const;

  void HandleMessage(const Context& ctx, messaging::Client& client,
                     const messaging::Message& message) override;

  const std::shared_ptr<messaging::Hub>& hub() const { return hub_; }

 private:
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<messaging::Hub> hub_;

  mutable std::shared_mutex mu_;  // guards routes_ (written during wiring, then only read)
  std::unordered_map<std::string, RouteFn> routes_;
};

}  // namespace orvik::dispatch
