/*
 * Implements Context as a shared State node. Derived contexts are held as weak children of their
 * parent, and cancellation walks that tree, wakes waiters and runs OnCancel callbacks. Deadlines
 * are inherited as the earlier of parent and child, and compared with the clock only when a query
 * or wait asks. A Registration keeps a weak reference and an id so its callback can be removed
 * later.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace orvik {

struct Context::State {
  // mu guards cancelled, children, callbacks and next_id.
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;  // immutable after construction
  std::vector<std::weak_ptr<State>> children;
  // Keyed by the id a Registration holds, so the Registration can erase its own entry.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Children and callbacks are swapped out under the lock and run after it is released, so a
  // callback may call back into this context. The cancelled check makes repeat calls return at
  // once.
  void CancelTree() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->CancelTree();
    }
  }
};

const Error& Context::CanceledError() {
  static const Error e = Error::Sentinel("context canceled", ErrorKind::kCancelled);
  return e;
}

const Error& Context::DeadlineExceededError() {
  static const Error e = Error::Sentinel("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return e;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

// time_point::max stands for no deadline of its own, so the child only inherits the parent's.
Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  // The child keeps the earlier deadline. If the parent ends in 2s and the child asks for 5s, the
  // child ends in 2s.
  if (state_->deadline && (!child->deadline || *state_->deadline < *child->deadline)) {
    child->deadline = state_->deadline;
  }
  bool parent_cancelled;
  {
    std::lock_guard lock(state_->mu);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      // Drop references to children that are gone so long-lived parents do not grow.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  // A child of a cancelled parent starts cancelled and is not registered. No lock is needed
  // because no other thread holds it yet.
  if (parent_cancelled) child->cancelled = true;
  return Context(child);
}

void Context::Cancel() const { state_->CancelTree(); }

bool Context::Done() const {
  if (state_->DeadlinePassed()) return true;
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    // Cancellation is reported ahead of an expired deadline when both hold.
    if (state_->cancelled) return CanceledError();
  }
  if (state_->DeadlinePassed()) return DeadlineExceededError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The wait stops at the deadline. With d 5s and 2s left, it waits at most 2s and returns true.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return state_->cancelled; });
  if (state_->cancelled) return true;
  lock.unlock();
  return state_->DeadlinePassed();
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  if (state_->deadline) {
    state_->cv.wait_until(lock, *state_->deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // When already cancelled, fn runs here, outside the lock, and the empty Registration unregisters
  // nothing.
  fn();
  return Registration();
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters this handle's own callback before taking over o's. Moving the weak_ptr leaves o
    // empty, so o's destructor does nothing.
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::Registration::~Registration() {
  // Nothing to do once the state is gone. Erasing an id that CancelTree already swapped out has no
  // effect.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

}  // namespace orvik
