// Error values and Result<T>: how every fallible operation reports failure.
//
// An Error is an immutable chain: a message, an optional kind, and an optional
// wrapped cause. Wrapping with a short lower-case context gives
// "context: cause". Kinds and sentinel errors are recognised anywhere in the
// chain, so callers can ask "was this a time-out?" without parsing text.
// Exceptions never cross component boundaries; code that calls a throwing
// library catches at its edge and returns an Error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvik {

/// Kinds of failure that callers in other components need to recognise.
enum class ErrorKind {
  kGeneric = 0,
  kDeadlineExceeded,  ///< a time limit ran out
  kCancelled,         ///< the operation's context was cancelled
  kDriverNotReady,    ///< the fiscal worker is down; carries retry seconds
  kReloadInProgress,  ///< a reload is already running
  kNotFound,          ///< the thing asked for does not exist
  kAlreadyExists,     ///< the thing to create exists already
  kInvalidArgument,   ///< the caller's input was rejected
  kUnsupported,       ///< not available on this platform or build
  kBrokenPipe,        ///< a peer process or connection went away mid-exchange
};

class Error {
 public:
  /// A new error with its own message.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  /// A sentinel: a named error value compared by identity with Is(sentinel).
  /// Declare sentinels once, e.g. `inline const Error kErrFoo = Error::Sentinel("foo");`.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kGeneric);
  /// "context: cause".
  static Error Wrap(std::string_view context, const Error& cause);
  /// A whole new message that keeps `cause` in the chain (for texts where the
  /// cause is not simply appended after ": ").
  static Error WithCause(std::string message, const Error& cause);
  /// The driver-not-ready error with the seconds a caller should wait.
  static Error DriverNotReady(std::string message, int retry_in_seconds);

  /// Full text of this error (including wrapped causes where they are part of it).
  const std::string& Message() const { return node_->message; }
  /// Kind of this link only; see Is() for the whole chain.
  ErrorKind Kind() const { return node_->kind; }
  /// True when this error or any wrapped cause has `kind`.
  bool Is(ErrorKind kind) const;
  /// True when this error is, or wraps, the given sentinel.
  bool Is(const Error& sentinel) const;
  /// The wrapped cause, if any.
  std::optional<Error> Cause() const;
  /// Retry seconds of a driver-not-ready error anywhere in the chain.
  std::optional<int> RetryInSeconds() const;

  /// Shorthand used by the tests and logs.
  std::string ToString() const { return node_->message; }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::kGeneric;
    int retry_in_seconds = 0;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;  // never null
};

/// Result<T>: a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Result of an operation without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace orvik
