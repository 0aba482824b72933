// The reply operations every handler uses to answer the one client that
// asked, the payload decoder, and the mapping of the driver-not-ready error.
//
// A handler in the usual shape:
//
//   void QueryHandler::HandleShiftsQuery(const Context& ctx, Client& client,
//   const Message& msg) {
//     auto req = UnmarshalPayload<ShiftsRequest>(*logger_, client, msg);
//     if (!req) return;  // malformed: logged, no reply
//     auto shifts = reader_->GetShifts(ctx, req->value.fiscal_number);
//     if (!shifts.ok()) {
//       SendError(*logger_, client, req->request_id, ErrorCode::kQueryError,
//       shifts.error().Message()); return;
//     }
//     SendResponse(*logger_, client, "device.response.shifts", *shifts,
//     req->request_id);
//   }
//
// (ShiftsRequest has a DecodePayload overload, the reply record a tag_invoke
// value_from overload; see messaging/payload.h.)
//
// None of these return anything: failures are logged and end the attempt; a
// client whose queue is full is evicted; replies to a closed client are
// dropped. All may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "messaging/message.h"
#include "messaging/payload.h"

namespace orvik::messaging {

/// Serialises `message` and offers it to the client's queue without waiting.
void SendToClient(logging::Logger& logger, Client& client, const Message& message);
/// The same; a payload that JsonWriter wrote is moved into the envelope.
void SendToClient(logging::Logger& logger, Client& client, Message&& message);

/// A successful reply of `type` carrying `request_id` (always written).
void SendResponse(logging::Logger& logger, Client& client, std::string type,
                  const boost::json::value& payload, const std::string& request_id);
/// The same for a payload that JsonWriter wrote; a failed writer (`payload`
/// holds its error) is logged as "Failed to create response message" and
/// nothing is sent.
void SendResponse(logging::Logger& logger, Client& client, std::string type,
                  Result<JsonText> payload, const std::string& request_id);
void SendResponse(logging::Logger& logger, Client& client, std::string type, JsonText payload,
                  const std::string& request_id);
/// The same for any record with a value_from (tag_invoke) conversion, and for
/// boost::json objects and arrays (written without a copy into a value).
template <typename T>
void SendResponse(logging::Logger& logger, Client& client, std::string type, const T& payload,
                  const std::string& request_id);

/// An error reply: type "device.response.error", payload {}, `error` = {code,
/// message}.
void SendError(logging::Logger& logger, Client& client, const std::string& request_id,
               ErrorCode code, std::string message);
/// As SendError, with `error.details` = `details`.
void SendErrorWithDetails(logging::Logger& logger, Client& client, const std::string& request_id,
                          ErrorCode code, std::string message, const boost::json::value& details);

/// A decoded request: the record and the key to answer with.
template <typename T>
struct Decoded {
  T value{};
  std::string request_id;
};

/// Decodes the payload of `message` into a fresh T (see payload.h). On
/// failure logs "Failed to unmarshal payload" and returns nullopt: the
/// handler then returns without replying. The request key is the payload's
/// own non-empty `requestId`, else the envelope's, else "".
template <typename T>
std::optional<Decoded<T>> UnmarshalPayload(logging::Logger& logger, Client& client,
                                           const Message& message);

/// When `err` (or anything it wraps) is the driver-not-ready error, sends the
/// error reply OLE_NOT_READY "OLE не готовий, повторна спроба через N сек"
/// with details {"retryIn": N} and returns true; otherwise sends nothing and
/// returns false.
bool IsOLENotReady(logging::Logger& logger, Client& client, const std::string& request_id,
                   const Error& err);

// ---- implementation details of the templates ----

namespace detail {
void LogResponseBuildFailure(logging::Logger& logger, Client& client, const std::string& type,
                             std::string_view error);
void LogPayloadFailure(logging::Logger& logger, Client& client, const Message& message,
                       const Error& error);
/// The payload's own "requestId" (case-insensitive), "" when absent or null;
/// an error when it is there with another type than string.
Result<std::string> PayloadRequestId(std::string_view payload);
}  // namespace detail

template <typename T>
void SendResponse(logging::Logger& logger, Client& client, std::string type, const T& payload,
                  const std::string& request_id) {
  if constexpr (std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>) {
    JsonWriter writer;
    writer.Value(payload);
    SendResponse(logger, client, std::move(type), std::move(writer).Finish(), request_id);
  } else {
    boost::json::value value;
    try {
      value = boost::json::value_from(payload);
    } catch (const std::exception& e) {
      detail::LogResponseBuildFailure(logger, client, type, e.what());
      return;
    }
    SendResponse(logger, client, std::move(type), value, request_id);
  }
}

template <typename T>
std::optional<Decoded<T>> UnmarshalPayload(logging::Logger& logger, Client& client,
                                           const Message& message) {
  Decoded<T> out;
  Status st = DecodePayloadText(message.payload, out.value);
  if (!st.ok()) {
    detail::LogPayloadFailure(logger, client, message, st.error());
    return std::nullopt;
  }
  auto own_id = detail::PayloadRequestId(message.payload);
  if (!own_id.ok()) {
    detail::LogPayloadFailure(logger, client, message, own_id.error());
    return std::nullopt;
  }
  out.request_id = std::move(*own_id);
  if (out.request_id.empty() && message.request_id) out.request_id = *message.request_id;
  return out;
}

}  // namespace orvik::messaging
