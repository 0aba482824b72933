/*
 * Answers a single client. Every response and error path ends in SendToClient, which serialises
 * the message with MarshalMessage and passes the bytes to Deliver. Deliver turns the queue outcome
 * into a log line or an eviction, and never blocks or reports back. The SendResponse overloads
 * chain from a JSON value, to JsonWriter output, to a message carrying the request id. The detail
 * helpers supply the logging and request-id lookup used by the header's templates.
 */
#include "messaging/reply.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "messaging/hub.h"

namespace orvik::messaging {
namespace json = boost::json;

namespace {

// If marshalling fails, the failure is logged and nothing is sent. A full queue evicts the client
// through its hub, a step skipped when GetHub gives nothing; a closed client drops the message
// silently.
void Deliver(logging::Logger& logger, Client& client, const Message& message,
             Result<std::string> bytes) {
  if (!bytes.ok()) {
    logger.Error("Failed to marshal message",
                 {{"client_id", client.Id()}, {"error", bytes.error()}});
    return;
  }
  switch (client.Send(std::move(*bytes))) {
    case SendResult::kQueued:
      // The Enabled check avoids building the field list when debug logging is off.
      if (logger.Enabled(logging::Level::kDebug)) {
        logger.Debug("Message sent to client",
                     {{"client_id", client.Id()}, {"message_type", message.type}});
      }
      return;
    case SendResult::kFull:
      logger.Warn("Client send buffer full, evicting client",
                  {{"client_id", client.Id()}, {"message_type", message.type}});
      if (auto hub = client.GetHub()) hub->EvictClient(client);
      return;
    case SendResult::kClosed:
      return;
  }
}

}  // namespace

void SendToClient(logging::Logger& logger, Client& client, const Message& message) {
  Deliver(logger, client, message, MarshalMessage(message));
}

void SendToClient(logging::Logger& logger, Client& client, Message&& message) {
  auto bytes = MarshalMessage(std::move(message));
  Deliver(logger, client, message, std::move(bytes));
}

void SendResponse(logging::Logger& logger, Client& client, std::string type,
                  const json::value& payload, const std::string& request_id) {
  JsonWriter writer;
  // The value goes through JsonWriter so that a writing failure reaches the Result overload and is
  // logged there instead of being sent.
  writer.Value(payload);
  SendResponse(logger, client, std::move(type), std::move(writer).Finish(), request_id);
}

void SendResponse(logging::Logger& logger, Client& client, std::string type,
                  Result<JsonText> payload, const std::string& request_id) {
  // A failed writer ends the reply here: the failure is logged under the response type and the
  // client receives nothing.
  if (!payload.ok()) {
    detail::LogResponseBuildFailure(logger, client, type, payload.error().Message());
    return;
  }
  SendToClient(logger, client,
               NewMessageWithRequestId(std::move(type), std::move(*payload), request_id));
}

void SendResponse(logging::Logger& logger, Client& client, std::string type, JsonText payload,
                  const std::string& request_id) {
  SendToClient(logger, client,
               NewMessageWithRequestId(std::move(type), std::move(payload), request_id));
}

void SendError(logging::Logger& logger, Client& client, const std::string& request_id,
               ErrorCode code, std::string message) {
  auto m = NewErrorMessage(request_id, code, std::move(message));
  // If the error envelope cannot be built, the failure is only logged and no fallback reply is
  // sent.
  if (!m.ok()) {
    logger.Error("Failed to create error message",
                 {{"client_id", client.Id()}, {"error", m.error()}});
    return;
  }
  SendToClient(logger, client, *m);
}

void SendErrorWithDetails(logging::Logger& logger, Client& client, const std::string& request_id,
                          ErrorCode code, std::string message, const json::value& details) {
  auto m = NewErrorMessage(request_id, code, std::move(message));
  if (!m.ok()) {
    logger.Error("Failed to create error message",
                 {{"client_id", client.Id()}, {"error", m.error()}});
    return;
  }
  // Validated again (non-finite numbers) when the envelope is serialised.
  if (details.is_double() && !std::isfinite(details.get_double())) {
    // Only a top-level non-finite double is caught here: details = NaN logs "json: unsupported
    // value" and sends nothing.
    logger.Error("Failed to create error message",
                 {{"client_id", client.Id()}, {"error", "json: unsupported value"}});
    return;
  }
  m->error->details = ToJsonText(details);
  SendToClient(logger, client, *m);
}

bool IsOLENotReady(logging::Logger& logger, Client& client, const std::string& request_id,
                   const Error& err) {
  // With no retry interval the function returns false and sends nothing. With a retry of 5, the
  // reply carries details {"retryIn": 5} and its message ends in "5 сек".
  std::optional<int> retry = err.RetryInSeconds();
  if (!retry) return false;
  json::object details;
  details.emplace("retryIn", *retry);
  SendErrorWithDetails(logger, client, request_id, ErrorCode::kOleNotReady,
                       "OLE не готовий, повторна спроба через " + std::to_string(*retry) + " сек",
                       details);
  return true;
}

namespace detail {

void LogResponseBuildFailure(logging::Logger& logger, Client& client, const std::string& type,
                             std::string_view error) {
  logger.Error("Failed to create response message",
               {{"client_id", client.Id()}, {"message_type", type}, {"error", error}});
}

void LogPayloadFailure(logging::Logger& logger, Client& client, const Message& message,
                       const Error& error) {
  logger.Warn("Failed to unmarshal payload",
              {{"client_id", client.Id()}, {"message_type", message.type}, {"error", error}});
}

Result<std::string> PayloadRequestId(std::string_view payload) {
  // A quick pre-check: a payload that does not start with '{', leading whitespace included, gives
  // "" without being parsed. Payloads that fail to parse or are not objects also give "".
  if (payload.empty() || payload.front() != '{') return std::string();
  boost::system::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_object()) return std::string();
  const json::value* id = FindKey(v.get_object(), "requestId");
  if (id == nullptr || id->is_null()) return std::string();
  // Only a present, non-null, non-string id is an error: {"requestId": 7} fails, while
  // {"requestId": null} gives "".
  if (!id->is_string()) {
    return Error::New("json: cannot unmarshal value into field requestId of type string",
                      ErrorKind::kInvalidArgument);
  }
  return std::string(id->get_string().data(), id->get_string().size());
}

}  // namespace detail
}  // namespace orvik::messaging
