/*
 * Builds Error chains from immutable shared nodes. Constructors make a fresh node, the wrapping
 * ones point it at the cause's node, and the queries walk the cause links from the outermost
 * inward.
 */
#include "core/error.h"

namespace orvik {

Error Error::New(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  return Error(std::move(node));
}

// Identical to New; a sentinel's identity comes only from callers reusing the one returned value.
Error Error::Sentinel(std::string message, ErrorKind kind) { return New(std::move(message), kind); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // The wrapper's kind stays kGeneric; Is(kind) still finds the cause's kind through this link.
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::DriverNotReady(std::string message, int retry_in_seconds) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = ErrorKind::kDriverNotReady;
  node->retry_in_seconds = retry_in_seconds;
  return Error(std::move(node));
}

bool Error::Is(ErrorKind kind) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->kind == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Compares node addresses, so an error with the same message but built separately does not
    // match.
    if (n == sentinel.node_.get()) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::optional<int> Error::RetryInSeconds() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // The outermost driver-not-ready link wins when several are chained.
    if (n->kind == ErrorKind::kDriverNotReady) return n->retry_in_seconds;
  }
  return std::nullopt;
}

}  // namespace orvik
