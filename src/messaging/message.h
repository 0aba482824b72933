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
// outgoing ones as boost::json values (see reply.h for the idiom) or, for
// large replies, write them straight into text with JsonWriter.
//
// Thread safety: plain values; the free functions hold no state.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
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

/// Compact JSON text that JsonWriter wrote. The envelope copies it as it is,
/// without parsing it again: only JsonWriter can make one.
class JsonText {
 public:
  const std::string& str() const { return text_; }
  std::string Release() && { return std::move(text_); }

 private:
  friend class JsonWriter;
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// Writes one JSON value straight into a string, byte for byte in the form
/// ToJsonText gives the same value built as a tree: compact, keys in the
/// order written, numbers in their shortest exact form, control characters
/// escaped, ill-formed UTF-8 replaced by U+FFFD.
///
///   JsonWriter w(rows.size() * 200);
///   w.BeginObject().Key("fiscalNumber").String(fn).Key("rows").BeginArray();
///   for (const auto& r : rows) w.BeginObject().Key("id").Int(r.id).EndObject();
///   w.EndArray().EndObject();
///   Result<JsonText> text = std::move(w).Finish();
///
/// A non-finite number has no JSON form: Finish then fails, as NewMessage
/// does for such a tree. The calls must nest properly (keys only inside
/// objects, one value per key); Finish fails for an unfinished value.
/// One writer belongs to one thread.
class JsonWriter {
 public:
  /// `reserve`: expected size of the text, to spare the buffer's regrowth;
  /// room for the envelope around the payload is added to it.
  explicit JsonWriter(size_t reserve = 0);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  /// A whole tree, as ToJsonText writes it.
  JsonWriter& Value(const boost::json::value& value);
  JsonWriter& Value(const boost::json::object& value);
  JsonWriter& Value(const boost::json::array& value);

  /// The text; an error after a non-finite number or for an unfinished value.
  Result<JsonText> Finish() &&;

 private:
  void BeforeValue() {
    if (comma_) out_ += ',';
  }
  void NonFinite(double value);

  static constexpr size_t kEnvelopeRoom = 256;

  std::string out_;
  bool comma_ = false;  // a value was written at this level: the next needs a ','
  int depth_ = 0;
  std::string error_;  // first failure; empty when none
};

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
  /// True when `payload` is JsonText: the serialiser then copies it without
  /// checking it. Set only by the constructors that take JsonText; whoever
  /// replaces `payload` afterwards must clear it.
  bool payload_trusted = false;

  /// The request key or "" when absent.
  const std::string& RequestIdOrEmpty() const;
};

/// A new envelope: `payload` serialised compactly, a fresh id, the current
/// time; no requestId, no error.
Result<Message> NewMessage(std::string type, const boost::json::value& payload);
/// NewMessage plus `requestId`, always written (also when empty).
Result<Message> NewMessageWithRequestId(std::string type, const boost::json::value& payload,
                                        std::string request_id);
/// The same for a payload that JsonWriter wrote: taken over without copying
/// or checking it.
Message NewMessage(std::string type, JsonText payload);
Message NewMessageWithRequestId(std::string type, JsonText payload, std::string request_id);
/// The error reply: type "device.response.error", payload {}, fresh id and
/// time, `requestId` always written, `error` = {code, message}.
Result<Message> NewErrorMessage(std::string request_id, ErrorCode code, std::string message);

/// Compact JSON text of a value: object keys in their order, numbers in their
/// shortest exact form (1234.5, not 1.2345E3), no white space, control
/// characters escaped (so never a raw line feed).
std::string ToJsonText(const boost::json::value& value);
std::string ToJsonText(const boost::json::object& value);
std::string ToJsonText(const boost::json::array& value);

/// The serialised answer to an application-level ping: type "pong", payload
/// {}, a fresh id and the current time, no requestId.
std::string PongEnvelope();

/// Serialises the whole envelope compactly in the key order above. Fails when
/// a raw payload or details text is not valid JSON.
Result<std::string> MarshalMessage(const Message& message);
/// The same; a payload that JsonWriter wrote is taken out of `message` and
/// its buffer becomes the envelope's, so no second buffer of its size is
/// made.
Result<std::string> MarshalMessage(Message&& message);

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
