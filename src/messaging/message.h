// The envelope every browser exchange travels in, its error member, the
// registry of error codes and the constructors that stamp an identifier and a
// time on outgoing messages.
//
// Wire form (keys in this order, compact, never a raw line feed):
//   {"type":"device.response.shifts","payload":{...},"id":"<uuid v4>",
//    "timestamp":"2026-12-16T10:15:30.123456789+02:00","requestId":"a",
//    "error":{"code":"NOT_FOUND","message":"Device not found","details":{...}}}
// `requestId` and `error` are left out when absent; `details` likewise.
//
// Payloads are carried as raw JSON text: the envelope never interprets them.
// Handlers decode them with UnmarshalPayload (messaging/reply.h) and build
// outgoing ones as boost::json values (see reply.h for the idiom).
//
// Thread safety: plain values; the free functions hold no state.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timefmt.h"

namespace orvik::messaging {

/// Every error reply has this type, whatever the area of the request.
inline constexpr std::string_view kErrorResponseType = "device.response.error";
inline constexpr std::string_view kPingType = "ping";
inline constexpr std::string_view kPongType = "pong";

/// The closed set of codes used in error replies.
enum class ErrorCode {
  kUnauthenticated,
  kForbidden,
  kOleNotReady,
  kValidationError,
  kNotFound,
  kTimeout,
  kQueryError,
  kDbError,
  kDuplicateError,
  kLimitError,
  kNoDevices,
  kOleError,
  kShiftStatusFailed,
  kShiftOpenFailed,
  kSaleFailed,
  kCashOpFailed,
  kReportFailed,
  kSendFailed,
  kInvalidPhone,
  kLogError,
  kLastCheckError,
  kBackupError,
  kReloadInProgress,
  kReloadFailed,
  kServiceControlError,
  kSaveKeyFailed,
  kRemoteConnectError,
  kRemotePinError,
  kImportError,
  kInvalidCredentials,
  kUserDisabled,
  kInvalidToken,
  kAdminExists,
  kLoginExists,
  kWeakPassword,
  kDemoMode,
  kAuthError,
};

/// The wire text of a code: kOleNotReady → "OLE_NOT_READY".
std::string_view ErrorCodeString(ErrorCode code);
/// The code for a wire text; nullopt when the text is not a known code.
std::optional<ErrorCode> ParseErrorCode(std::string_view text);

/// Fixed texts of the messaging core and the dispatcher.
inline constexpr std::string_view kTextUnauthenticated = "Потрібен вхід в систему";
inline constexpr std::string_view kTextForbidden = "Немає доступу";

/// The `error` member of an error reply.
struct ErrorInfo {
  std::string code;
  std::string message;
  /// Raw JSON text of `details`; empty when absent.
  std::string details;
};

/// The envelope.
struct Message {
  std::string type;
  /// Raw JSON text of the payload. Empty means "absent" (an inbound envelope
  /// without `payload`); "null" is a present null payload.
  std::string payload;
  std::string id;
  /// Creation time; nullopt only for an inbound envelope without one.
  std::optional<SysTime> timestamp;
  /// Correlation key; nullopt leaves `requestId` out of the output.
  std::optional<std::string> request_id;
  std::optional<ErrorInfo> error;

  /// The request key or "" when absent.
  const std::string& RequestIdOrEmpty() const;
};

/// A new envelope: `payload` serialised compactly, a fresh id, the current
/// time; no requestId, no error.
Result<Message> NewMessage(std::string type, const boost::json::value& payload);
/// NewMessage plus `requestId`, always written (also when empty).
Result<Message> NewMessageWithRequestId(std::string type, const boost::json::value& payload,
                                        std::string request_id);
/// The error reply: type "device.response.error", payload {}, fresh id and
/// time, `requestId` always written, `error` = {code, message}.
Result<Message> NewErrorMessage(std::string request_id, ErrorCode code, std::string message);

/// Compact JSON text of a value: object keys in their order, numbers in their
/// shortest exact form (1234.5, not 1.2345E3), no white space, control
/// characters escaped (so never a raw line feed).
std::string ToJsonText(const boost::json::value& value);

/// The serialised answer to an application-level ping: type "pong", payload
/// {}, a fresh id and the current time, no requestId.
std::string PongEnvelope();

/// Serialises the whole envelope compactly in the key order above. Fails when
/// a raw payload or details text is not valid JSON.
Result<std::string> MarshalMessage(const Message& message);

/// Decodes one inbound envelope: keys matched without regard to case, unknown
/// keys ignored, `payload` kept as raw JSON text, a present `timestamp` must
/// be valid RFC 3339 (else the whole envelope is rejected). The text must be a
/// JSON object and valid UTF-8.
Result<Message> UnmarshalMessage(std::string_view text);

/// The successful reply type of a request type: "<area>.query.<name>" and
/// "<area>.command.<name>" become "<area>.response.<name>"; anything else is
/// returned unchanged.
std::string ResponseTypeFor(std::string_view request_type);

}  // namespace orvik::messaging
