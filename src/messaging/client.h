// One browser connection (or a connection-less virtual client) as the
// messaging core sees it: an identifier, an outgoing queue of serialised
// envelopes, the session (user and token) and the inbound handler task.
//
// The network side lives in the transport: it feeds inbound frames to
// OnFrame, drains the outgoing queue with TakeAll when notified and turns a
// closed queue into a close frame. A virtual client (remote-support tunnel)
// has no connection: the tunnel drains it with NextOutbound and calls the
// dispatcher itself.
//
// Threads: OnFrame is called by the connection's reader (a network thread);
// the handler task is one thread of its own per client, started by
// StartHandler, which calls the dispatcher for one message at a time in
// arrival order and never runs on a network thread. Send may be called from
// any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "logging/logger.h"
#include "messaging/message.h"
#include "users/user_types.h"

namespace orvik::messaging {

class Hub;
class MessageDispatcher;

/// Counts running tasks so that an owner can wait for all of them to end.
class TaskGroup {
 public:
  void Add();
  void Done();
  /// Blocks until every added task has called Done.
  void Wait();
  size_t Running() const;

 private:
  mutable std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  size_t running_ = 0;
};

enum class SendResult {
  kQueued,  ///< the envelope is in the queue
  kFull,    ///< the queue was full; the envelope was not queued
  kClosed,  ///< the queue has been closed; the envelope was dropped
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr size_t kSendQueueCapacity = 256;
  static constexpr size_t kHandlerQueueCapacity = 64;

  /// A browser connection's client; no user, empty token.
  static std::shared_ptr<Client> NewConnection(std::string id, std::weak_ptr<Hub> hub,
                                               std::shared_ptr<logging::Logger> logger,
                                               std::string remote_addr);
  /// A virtual client for a support session: `id` is the session's id,
  /// `user` the session's initiating user (or null), empty token. It is never
  /// registered with the hub and receives no broadcasts.
  static std::shared_ptr<Client> NewVirtual(std::string id, std::shared_ptr<logging::Logger> logger,
                                            std::shared_ptr<const users::UserDTO> user);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Id() const { return id_; }
  const std::string& RemoteAddr() const { return remote_addr_; }
  bool IsVirtual() const { return virtual_; }
  logging::Logger& Log() const { return *logger_; }
  /// The hub this client belongs to (null for virtual clients or once gone).
  std::shared_ptr<Hub> GetHub() const { return hub_.lock(); }

  // Session snapshot. Written by the auth handlers on the client's handler
  // task (login, resume, logout), read by every task.
  void SetUser(std::shared_ptr<const users::UserDTO> user, std::string token);
  std::shared_ptr<const users::UserDTO> User() const;
  std::string Token() const;
  void ClearSession() { SetUser(nullptr, std::string()); }

  // Outgoing queue (capacity kSendQueueCapacity).
  /// Offers one serialised envelope without waiting.
  SendResult Send(std::string envelope);
  /// Closes the queue; true when this call closed it (it is closed once).
  /// Envelopes already queued are still delivered before the close frame.
  bool CloseSend();
  bool SendClosed() const;
  size_t PendingSends() const;
  /// Called (on the producer's thread) after every queued envelope and after
  /// the close; the transport uses it to wake its writer. Set before the
  /// client is shared.
  void SetSendNotifier(std::function<void()> notifier) { notifier_ = std::move(notifier); }
  /// Moves every queued envelope into `out` (in order). Returns false once the
  /// queue is closed and empty: the writer then sends a close frame.
  bool TakeAll(std::vector<std::string>& out);
  /// For virtual clients: waits for the next envelope; nullopt once the queue
  /// is closed and empty or `ctx` ends.
  std::optional<std::string> NextOutbound(const Context& ctx);

  // Inbound side.
  /// Starts the handler task: one thread that hands each queued message to
  /// `dispatcher` with a fresh background context. When the inbound queue has
  /// been closed (CloseInbound) and every queued message handled, the task
  /// calls `on_drained` and ends. `tasks` (may be null) counts the thread.
  void StartHandler(std::shared_ptr<MessageDispatcher> dispatcher, std::shared_ptr<TaskGroup> tasks,
                    std::function<void()> on_drained);
  /// Processes one inbound text frame: decode (malformed → logged, skipped),
  /// `ping` → `pong` offered at once (dropped when the queue is full),
  /// anything else → the handler queue. Returns true when the reader may read
  /// the next frame now; false when the handler queue was full: the message
  /// is held and `resume` is called (from the handler task) once it has been
  /// queued, and the reader must not read until then.
  bool OnFrame(std::string_view frame, std::function<void()> resume);
  /// No more inbound messages; the handler task drains what is queued.
  void CloseInbound();

 private:
  Client(std::string id, std::weak_ptr<Hub> hub, std::shared_ptr<logging::Logger> logger,
         std::string remote_addr, bool is_virtual);
  void HandlerLoop(std::shared_ptr<MessageDispatcher> dispatcher, std::function<void()> on_drained);

  const std::string id_;
  const std::weak_ptr<Hub> hub_;
  const std::shared_ptr<logging::Logger> logger_;
  const std::string remote_addr_;
  const bool virtual_;

  mutable std::shared_mutex auth_mu_;  // guards user_ and token_
  std::shared_ptr<const users::UserDTO> user_;
  std::string token_;

  mutable std::mutex send_mu_;  // guards send_queue_ and send_closed_
  std::condition_variable send_cv_;
  std::deque<std::string> send_queue_;
  bool send_closed_ = false;
  std::function<void()> notifier_;  // set once before sharing; read-only afterwards

  mutable std::mutex in_mu_;  // guards in_queue_, in_closed_, held_, held_resume_
  std::condition_variable in_cv_;
  std::deque<Message> in_queue_;
  bool in_closed_ = false;
  std::optional<Message> held_;        // a message waiting for room in in_queue_
  std::function<void()> held_resume_;  // the reader's continuation for held_
};

}  // namespace orvik::messaging
