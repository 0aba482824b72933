// Context: cancellation plus an optional deadline, passed down call chains.
//
// A Context is a cheap shared handle. Children derived with WithCancel,
// WithTimeout or WithDeadline are cancelled when their parent is, and inherit
// the earlier of the two deadlines. Deadlines are checked when someone looks
// (Done, Err, Wait*), so no timer thread exists; code that must react to a
// deadline while blocked (a pipe read, a SQLite query) waits with a time-out
// computed from Deadline() or polls Done().
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace orvik {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// A context that is never cancelled and has no deadline, unless Cancel() is
  /// called on it (the program's root context is one of these).
  static Context Background();

  /// A child cancelled with this one or by its own Cancel().
  Context WithCancel() const;
  /// A child that also ends `timeout` from now.
  Context WithTimeout(Clock::duration timeout) const;
  /// A child that also ends at `deadline`.
  Context WithDeadline(Clock::time_point deadline) const;

  /// Cancels this context and every child. Idempotent.
  void Cancel() const;

  /// True once cancelled or past the deadline.
  bool Done() const;
  /// The reason once Done(): "context canceled" (kCancelled) or
  /// "context deadline exceeded" (kDeadlineExceeded); nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  /// Time left until the deadline (zero if passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  /// Waits until Done() or `d` has elapsed; true when Done().
  bool WaitFor(Clock::duration d) const;
  /// Waits until Done().
  void Wait() const;

  /// Runs `fn` once when the context is cancelled (on the cancelling thread),
  /// or at once when it already is. Deadlines do not trigger it by themselves.
  /// The returned handle unregisters the callback when destroyed.
  class Registration;
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  /// The errors a context reports; recognisable with Error::Is.
  static const Error& CanceledError();
  static const Error& DeadlineExceededError();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  friend class Context;
  Registration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace orvik
