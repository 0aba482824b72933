// The set of connected browser clients and the fan-out of broadcasts.
//
// Threads: Run is the hub's one run loop (started by the application on a
// thread of its own); it takes broadcast envelopes from a queue of
// kBroadcastQueueCapacity and offers them to every registered client without
// waiting. Register, Unregister, EvictClient, Broadcast*, GetClientCount and
// Shutdown may be called from any thread. A client whose queue is full is
// dropped, never waited for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "core/context.h"
#include "core/error.h"
#include "logging/logger.h"
#include "messaging/message.h"

namespace orvik::messaging {

class Client;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  static constexpr size_t kBroadcastQueueCapacity = 256;

  static std::shared_ptr<Hub> New(std::shared_ptr<logging::Logger> logger);

  /// The run loop; returns when `ctx` ends or the hub is shut down.
  void Run(const Context& ctx);

  /// Queues `message` for every registered client. With no client registered
  /// it returns at once and the envelope is lost. Waits for room in the
  /// broadcast queue unless the hub is shut down first (then the
  /// cancellation error is returned).
  Status Broadcast(const Message& message);
  /// The same for clients with a signed-in user only (the fan-out skips
  /// clients whose User() is null).
  Status BroadcastToAuthenticated(const Message& message);

  /// Adds a client; false (nothing done) once the hub has been shut down.
  bool Register(const std::shared_ptr<Client>& client);
  /// Removes a registered client and closes its send queue; unknown clients
  /// are ignored.
  void Unregister(const std::shared_ptr<Client>& client);
  /// Drops a client whose queue is full: closes its queue and removes it.
  /// Does nothing for a client that is not registered (a virtual client).
  void EvictClient(Client& client);
  size_t GetClientCount() const;

  /// Ends the run loop and closes every client's queue (each writer then
  /// sends a close frame). Always succeeds.
  Status Shutdown();
  /// The hub's own context, cancelled by Shutdown.
  const Context& HubContext() const { return ctx_; }

 private:
  explicit Hub(std::shared_ptr<logging::Logger> logger);
  Status Enqueue(const Message& message, bool authenticated_only);
  void FanOut(const std::string& envelope, bool authenticated_only);

  struct Envelope {
    std::string bytes;
    bool authenticated_only = false;
  };

  const std::shared_ptr<logging::Logger> logger_;
  const Context ctx_;  // the hub's own context; Shutdown cancels it

  mutable std::shared_mutex mu_;  // guards clients_; no other lock is taken while holding it
  std::unordered_set<std::shared_ptr<Client>> clients_;

  std::mutex queue_mu_;  // guards queue_
  std::condition_variable queue_cv_;
  std::deque<Envelope> queue_;
};

}  // namespace orvik::messaging
