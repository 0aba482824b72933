/*
 * Implements the per-client queues and the inbound handler thread. Send, CloseSend, TakeAll and
 * NextOutbound share one outgoing deque under send_mu_. OnFrame and CloseInbound feed an inbound
 * deque under in_mu_, which the detached thread in HandlerLoop drains one message at a time. When
 * the inbound queue is full, OnFrame parks one message in held_ together with the reader's resume
 * callback. The handler moves it into the queue after its next pop and calls resume outside the
 * lock. TaskGroup counts handler threads so an owner can Wait for all of them.
 */
#include "messaging/client.h"

#include <thread>

#include "messaging/dispatcher.h"
#include "messaging/hub.h"

namespace orvik::messaging {

void TaskGroup::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void TaskGroup::Done() {
  std::lock_guard lock(mu_);
  // A Done with a zero count is ignored rather than wrapping around, and waiters are woken only on
  // the step to zero.
  if (running_ > 0 && --running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Client::Client(std::string id, std::weak_ptr<Hub> hub, std::shared_ptr<logging::Logger> logger,
               std::string remote_addr, bool is_virtual)
    : id_(std::move(id)),
      hub_(std::move(hub)),
      logger_(std::move(logger)),
      remote_addr_(std::move(remote_addr)),
      virtual_(is_virtual) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::NewConnection(std::string id, std::weak_ptr<Hub> hub,
                                              std::shared_ptr<logging::Logger> logger,
                                              std::string remote_addr) {
  // The constructor is private, so the object is built with new instead of make_shared.
  return std::shared_ptr<Client>(
      new Client(std::move(id), std::move(hub), std::move(logger), std::move(remote_addr), false));
}

std::shared_ptr<Client> Client::NewVirtual(std::string id, std::shared_ptr<logging::Logger> logger,
                                           std::shared_ptr<const users::UserDTO> user) {
  auto c = std::shared_ptr<Client>(
      new Client(std::move(id), std::weak_ptr<Hub>(), std::move(logger), std::string(), true));
  // Written without auth_mu_ because the object is not yet shared with any other thread.
  c->user_ = std::move(user);
  return c;
}

void Client::SetUser(std::shared_ptr<const users::UserDTO> user, std::string token) {
  std::unique_lock lock(auth_mu_);
  user_ = std::move(user);
  token_ = std::move(token);
}

std::shared_ptr<const users::UserDTO> Client::User() const {
  std::shared_lock lock(auth_mu_);
  return user_;
}

std::string Client::Token() const {
  std::shared_lock lock(auth_mu_);
  return token_;
}

SendResult Client::Send(std::string envelope) {
  {
    std::lock_guard lock(send_mu_);
    if (send_closed_) return SendResult::kClosed;
    // A full queue refuses the new envelope and keeps the older ones; Hub::FanOut treats kFull as
    // a reason to unregister the client.
    if (send_queue_.size() >= kSendQueueCapacity) return SendResult::kFull;
    send_queue_.push_back(std::move(envelope));
  }
  // Both the condition variable and the notifier run after send_mu_ is released, so a woken writer
  // does not block on it at once.
  send_cv_.notify_one();
  if (notifier_) notifier_();
  return SendResult::kQueued;
}

bool Client::CloseSend() {
  {
    std::lock_guard lock(send_mu_);
    // Only the first close returns true, so repeated closes by the hub do not notify twice.
    if (send_closed_) return false;
    send_closed_ = true;
  }
  send_cv_.notify_all();
  if (notifier_) notifier_();
  return true;
}

bool Client::SendClosed() const {
  std::lock_guard lock(send_mu_);
  return send_closed_;
}

size_t Client::PendingSends() const {
  std::lock_guard lock(send_mu_);
  return send_queue_.size();
}

bool Client::TakeAll(std::vector<std::string>& out) {
  std::lock_guard lock(send_mu_);
  while (!send_queue_.empty()) {
    out.push_back(std::move(send_queue_.front()));
    send_queue_.pop_front();
  }
  // A close is reported only after the queue has been emptied: with two envelopes queued and the
  // queue closed, the first call returns true with both and the next returns false. The test looks
  // at all of `out`, including anything it held on entry.
  return !(send_closed_ && out.empty());
}

std::optional<std::string> Client::NextOutbound(const Context& ctx) {
  std::unique_lock lock(send_mu_);
  while (send_queue_.empty() && !send_closed_) {
    // The context is checked only while nothing is queued, so envelopes already queued are still
    // returned after it ends.
    if (ctx.Done()) return std::nullopt;
    // The context has no waitable handle here; poll it at a short interval.
    send_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  // Reached with an empty queue only when the queue is closed.
  if (send_queue_.empty()) return std::nullopt;
  std::string e = std::move(send_queue_.front());
  send_queue_.pop_front();
  return e;
}

void Client::StartHandler(std::shared_ptr<MessageDispatcher> dispatcher,
                          std::shared_ptr<TaskGroup> tasks, std::function<void()> on_drained) {
  // The count is raised before the thread exists, so Wait cannot return between the thread's start
  // and its Add.
  if (tasks) tasks->Add();
  // The captured shared_ptr keeps the client alive for as long as the detached thread runs.
  auto self = shared_from_this();
  std::thread([self, dispatcher = std::move(dispatcher), tasks = std::move(tasks),
               on_drained = std::move(on_drained)]() mutable {
    self->HandlerLoop(std::move(dispatcher), std::move(on_drained));
    if (tasks) tasks->Done();
  }).detach();
}

void Client::HandlerLoop(std::shared_ptr<MessageDispatcher> dispatcher,
                         std::function<void()> on_drained) {
  for (;;) {
    Message message;
    std::function<void()> resume;
    {
      std::unique_lock lock(in_mu_);
      in_cv_.wait(lock, [&] { return !in_queue_.empty() || in_closed_; });
      // After a close, the loop keeps handling queued messages and leaves only when the queue is
      // empty.
      if (in_queue_.empty()) break;  // closed and drained
      message = std::move(in_queue_.front());
      in_queue_.pop_front();
      // The pop just made room, so the held message goes to the back and arrival order is kept.
      if (held_) {
        in_queue_.push_back(std::move(*held_));
        held_.reset();
        resume = std::move(held_resume_);
        held_resume_ = nullptr;
      }
    }
    // Called outside in_mu_ so the reader can re-enter OnFrame without deadlock while this message
    // is being handled.
    if (resume) resume();
    try {
      // Exceptions are logged and swallowed so that one failing message does not end the handler
      // thread.
      dispatcher->HandleMessage(Context::Background(), *this, message);
    } catch (const std::exception& e) {
      logger_->Error("Message handler failed",
                     {{"client_id", id_}, {"message_type", message.type}, {"error", e.what()}});
    } catch (...) {
      logger_->Error("Message handler failed",
                     {{"client_id", id_}, {"message_type", message.type}, {"error", "unknown"}});
    }
  }
  if (on_drained) on_drained();
}

bool Client::OnFrame(std::string_view frame, std::function<void()> resume) {
  // The check spares building the attribute list when debug is off.
  if (logger_->Enabled(logging::Level::kDebug)) {
    logger_->Debug("WebSocket message received",
                   {{"client_id", id_}, {"message_size", frame.size()}});
  }
  auto message = UnmarshalMessage(frame);
  if (!message.ok()) {
    logger_->Warn("Failed to unmarshal message", {{"client_id", id_}, {"error", message.error()}});
    return true;
  }
  if (message->type == kPingType) {
    // Answered here, before any session check; dropped (no eviction) when the
    // queue is full.
    Send(PongEnvelope());
    return true;
  }
  std::lock_guard lock(in_mu_);
  // After CloseInbound, frames are dropped but the reader may still continue.
  if (in_closed_) return true;
  if (in_queue_.size() < kHandlerQueueCapacity) {
    in_queue_.push_back(std::move(*message));
    in_cv_.notify_one();
    return true;
  }
  // With 64 messages queued, the 65th is held here. Only one message can be held, because the
  // reader must not call OnFrame again until resume runs.
  held_ = std::move(*message);
  held_resume_ = std::move(resume);
  return false;
}

void Client::CloseInbound() {
  {
    std::lock_guard lock(in_mu_);
    in_closed_ = true;
    // A message the reader was still waiting to queue is handled too.
    if (held_) {
      // The held message is queued even beyond capacity, and its resume is dropped because the
      // reader has stopped.
      in_queue_.push_back(std::move(*held_));
      held_.reset();
      held_resume_ = nullptr;
    }
  }
  in_cv_.notify_all();
}

}  // namespace orvik::messaging
