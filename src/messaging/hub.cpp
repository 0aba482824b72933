/*
 * Broadcasts pass through a bounded queue. Enqueue marshals a message and waits for room, Run pops
 * one envelope at a time, and FanOut offers it to every registered client. A client whose send
 * queue is full is removed from the hub and has its send queue closed. ctx_ is the hub's own
 * cancellable context: Shutdown cancels it, closes every client's queue and wakes both Run and
 * waiting broadcasters. After that, Register refuses new clients.
 */
#include "messaging/hub.h"

#include <vector>

#include "messaging/client.h"

namespace orvik::messaging {

Hub::Hub(std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)), ctx_(Context::Background().WithCancel()) {}

std::shared_ptr<Hub> Hub::New(std::shared_ptr<logging::Logger> logger) {
  return std::shared_ptr<Hub>(new Hub(std::move(logger)));
}

void Hub::Run(const Context& ctx) {
  logger_->Debug("WebSocket Hub event loop started");
  // Wake the loop when either context ends.
  auto wake = [this] {
    std::lock_guard lock(queue_mu_);
    queue_cv_.notify_all();
  };
  // The registrations live for the whole loop. The wake lambda takes queue_mu_ so a notify cannot
  // slip in between the predicate check and the wait.
  Context::Registration run_reg = ctx.OnCancel(wake);
  Context::Registration hub_reg = ctx_.OnCancel(wake);
  for (;;) {
    Envelope envelope;
    {
      std::unique_lock lock(queue_mu_);
      // Deadlines do not fire OnCancel, so the wait also wakes up now and then.
      queue_cv_.wait_for(lock, std::chrono::milliseconds(500),
                         [&] { return !queue_.empty() || ctx_.Done() || ctx.Done(); });
      // Hub shutdown is checked first; envelopes still queued are then never delivered.
      if (ctx_.Done()) {
        logger_->Debug("WebSocket Hub context cancelled");
        return;
      }
      if (ctx.Done()) {
        logger_->Debug("WebSocket Hub shutting down");
        return;
      }
      if (queue_.empty()) continue;
      envelope = std::move(queue_.front());
      queue_.pop_front();
    }
    // Wakes an Enqueue caller waiting while the queue was at kBroadcastQueueCapacity.
    queue_cv_.notify_all();  // room for a waiting broadcaster
    FanOut(envelope.bytes, envelope.authenticated_only);
  }
}

void Hub::FanOut(const std::string& envelope, bool authenticated_only) {
  // Clients that refused are collected under the shared lock and removed in a second pass under
  // the exclusive lock.
  std::vector<std::shared_ptr<Client>> full;
  {
    std::shared_lock lock(mu_);
    for (const auto& c : clients_) {
      if (authenticated_only && !c->User()) continue;
      if (c->Send(envelope) == SendResult::kFull) full.push_back(c);
    }
  }
  if (full.empty()) return;
  std::unique_lock lock(mu_);
  for (const auto& c : full) {
    // Another thread may have removed the client between the two passes; it is then neither logged
    // nor closed again.
    if (clients_.erase(c) == 0) continue;
    logger_->Warn("WebSocket client send buffer full, unregistering", {{"client_id", c->Id()}});
    c->CloseSend();
  }
}

Status Hub::Broadcast(const Message& message) { return Enqueue(message, false); }

Status Hub::BroadcastToAuthenticated(const Message& message) { return Enqueue(message, true); }

Status Hub::Enqueue(const Message& message, bool authenticated_only) {
  size_t count = GetClientCount();
  // With no clients, nothing is marshalled; the count can still change before the envelope is
  // fanned out.
  if (count == 0) return OkStatus();
  auto bytes = MarshalMessage(message);
  if (!bytes.ok()) {
    logger_->Error("Failed to marshal WebSocket message",
                   {{"error", bytes.error()}, {"message_type", message.type}});
    return bytes.error();
  }
  logger_->Debug(
      "Broadcasting WebSocket message",
      {{"message_type", message.type}, {"message_id", message.id}, {"client_count", count}});
  std::unique_lock lock(queue_mu_);
  for (;;) {
    // Checked on every 100 ms poll, so a broadcaster blocked on a full queue returns the cancel
    // error once the hub shuts down.
    if (ctx_.Done()) return Context::CanceledError();
    if (queue_.size() < kBroadcastQueueCapacity) break;
    queue_cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  queue_.push_back(Envelope{std::move(*bytes), authenticated_only});
  lock.unlock();
  queue_cv_.notify_all();
  return OkStatus();
}

bool Hub::Register(const std::shared_ptr<Client>& client) {
  // Refused once Shutdown has cancelled ctx_, so no client joins a hub that will not fan out.
  if (ctx_.Done()) return false;
  size_t total;
  {
    std::unique_lock lock(mu_);
    clients_.insert(client);
    total = clients_.size();
  }
  logger_->Debug("WebSocket client registered", {{"client_id", client->Id()},
                                                 {"remote_addr", client->RemoteAddr()},
                                                 {"total_clients", total}});
  return true;
}

void Hub::Unregister(const std::shared_ptr<Client>& client) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    // A client already removed by FanOut, EvictClient or Shutdown has had its queue closed there,
    // so nothing more is done.
    if (clients_.erase(client) == 0) return;
    client->CloseSend();
    total = clients_.size();
  }
  logger_->Debug("WebSocket client unregistered",
                 {{"client_id", client->Id()}, {"total_clients", total}});
}

void Hub::EvictClient(Client& client) {
  std::shared_ptr<Client> self;
  try {
    // shared_from_this throws when the client is not owned by a shared_ptr; such a client cannot
    // be in clients_ and is ignored.
    self = client.shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    return;
  }
  std::unique_lock lock(mu_);
  if (clients_.erase(self) == 0) return;
  logger_->Warn("Evicting unresponsive WebSocket client (send buffer full)",
                {{"client_id", client.Id()}});
  client.CloseSend();
}

size_t Hub::GetClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

Status Hub::Shutdown() {
  logger_->Debug("Shutting down WebSocket Hub");
  // Cancelling first makes Register refuse and Enqueue fail before the client list is cleared.
  ctx_.Cancel();
  {
    std::unique_lock lock(mu_);
    for (const auto& c : clients_) c->CloseSend();
    clients_.clear();
  }
  {
    std::lock_guard lock(queue_mu_);
    // Wakes Run and any Enqueue waiting for room so both notice the cancelled ctx_ without waiting
    // for their poll interval.
    queue_cv_.notify_all();
  }
  logger_->Debug("WebSocket Hub shutdown complete");
  return OkStatus();
}

}  // namespace orvik::messaging
