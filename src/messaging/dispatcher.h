// The seam between connections and the message handlers: every inbound
// envelope of a browser connection (and every relayed request of a support
// session, for a virtual client) is passed to one MessageDispatcher.
#pragma once

#include "core/context.h"
#include "messaging/message.h"

namespace orvik::messaging {

class Client;

class MessageDispatcher {
 public:
  virtual ~MessageDispatcher() = default;

  /// Handles one envelope of `client`. Called on the client's handler task:
  /// calls for one client are strictly sequential and in arrival order, calls
  /// for different clients run concurrently, so implementations must be safe
  /// for concurrent use. May block (a fiscal call) without stalling other
  /// clients or the network threads. Answers go through the reply operations
  /// (messaging/reply.h); `client.shared_from_this()` keeps the client alive
  /// past the call when needed. `ctx` is a fresh, never-cancelled context for
  /// browser messages.
  virtual void HandleMessage(const Context& ctx, Client& client, const Message& message) = 0;
};

}  // namespace orvik::messaging
