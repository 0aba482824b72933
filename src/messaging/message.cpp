/*
 * Turns message envelopes into compact JSON text and back, and supplies JsonWriter for building
 * payloads straight into text. Outgoing text is produced by a hand-written serialiser (WriteJson
 * and the WriteJsonString family) instead of boost::json::serialize, so numbers take their
 * shortest form, keys keep their order and every string comes out as valid UTF-8. Payloads arrive
 * in one of three forms: JsonWriter output, copied unchecked; text that is already compact,
 * validated and copied; anything else, parsed and written again. Inbound envelopes are parsed into
 * a tree and their payload is turned back into compact text. New messages get their id from
 * NewMessageId and their time from the system clock.
 */
#include "messaging/message.h"
#include "core/strings.h"

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "core/encoding.h"
#include "core/random.h"
#include "messaging/payload.h"

namespace orvik::messaging {
namespace json = boost::json;
namespace {

// One row of the table that maps an error code to its wire text.
struct CodeName {
  ErrorCode code;
  std::string_view text;
};

// ErrorCodeString and ParseErrorCode both scan this table from the front, so each code and each
// text must appear in it just once.
constexpr std::array kCodes = {
    CodeName{ErrorCode::kUnauthenticated, "UNAUTHENTICATED"},
    CodeName{ErrorCode::kForbidden, "FORBIDDEN"},
    CodeName{ErrorCode::kOleNotReady, "OLE_NOT_READY"},
    CodeName{ErrorCode::kValidationError, "VALIDATION_ERROR"},
    CodeName{ErrorCode::kNotFound, "NOT_FOUND"},
    CodeName{ErrorCode::kTimeout, "TIMEOUT"},
    CodeName{ErrorCode::kQueryError, "QUERY_ERROR"},
    CodeName{ErrorCode::kDbError, "DB_ERROR"},
    CodeName{ErrorCode::kDuplicateError, "DUPLICATE_ERROR"},
    CodeName{ErrorCode::kLimitError, "LIMIT_ERROR"},
    CodeName{ErrorCode::kNoDevices, "NO_DEVICES"},
    CodeName{ErrorCode::kOleError, "OLE_ERROR"},
    CodeName{ErrorCode::kShiftStatusFailed, "SHIFT_STATUS_FAILED"},
    CodeName{ErrorCode::kShiftOpenFailed, "SHIFT_OPEN_FAILED"},
    CodeName{ErrorCode::kSaleFailed, "SALE_FAILED"},
    CodeName{ErrorCode::kCashOpFailed, "CASH_OP_FAILED"},
    CodeName{ErrorCode::kReportFailed, "REPORT_FAILED"},
    CodeName{ErrorCode::kSendFailed, "SEND_FAILED"},
    CodeName{ErrorCode::kInvalidPhone, "INVALID_PHONE"},
    CodeName{ErrorCode::kLogError, "LOG_ERROR"},
    CodeName{ErrorCode::kLastCheckError, "LAST_CHECK_ERROR"},
    CodeName{ErrorCode::kBackupError, "BACKUP_ERROR"},
    CodeName{ErrorCode::kReloadInProgress, "RELOAD_IN_PROGRESS"},
    CodeName{ErrorCode::kReloadFailed, "RELOAD_FAILED"},
    CodeName{ErrorCode::kServiceControlError, "SERVICE_CONTROL_ERROR"},
    CodeName{ErrorCode::kSaveKeyFailed, "SAVE_KEY_FAILED"},
    CodeName{ErrorCode::kRemoteConnectError, "REMOTE_CONNECT_ERROR"},
    CodeName{ErrorCode::kRemotePinError, "REMOTE_PIN_ERROR"},
    CodeName{ErrorCode::kImportError, "IMPORT_ERROR"},
    CodeName{ErrorCode::kInvalidCredentials, "INVALID_CREDENTIALS"},
    CodeName{ErrorCode::kUserDisabled, "USER_DISABLED"},
    CodeName{ErrorCode::kInvalidToken, "INVALID_TOKEN"},
    CodeName{ErrorCode::kAdminExists, "ADMIN_EXISTS"},
    CodeName{ErrorCode::kLoginExists, "LOGIN_EXISTS"},
    CodeName{ErrorCode::kWeakPassword, "WEAK_PASSWORD"},
    CodeName{ErrorCode::kDemoMode, "DEMO_MODE"},
    CodeName{ErrorCode::kAuthError, "AUTH_ERROR"},
};

// Non-finite numbers have no JSON form; refusing them keeps every envelope
// parseable by the browser.
std::optional<Error> CheckFinite(const json::value& v) {
  // Walks the whole tree depth-first and returns the first non-finite double it meets; every other
  // kind of value passes.
  switch (v.kind()) {
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        return Error::New(std::string("json: unsupported value: ") +
                          (std::isnan(v.get_double()) ? "NaN" : "+Inf"));
      }
      return std::nullopt;
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto err = CheckFinite(e)) return err;
      }
      return std::nullopt;
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (auto err = CheckFinite(kv.value())) return err;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD, so that a text frame is
// always valid UTF-8 (a browser drops the connection otherwise).
std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length of the sequence comes from the lead byte: 0xC3 gives (0xC3 >> 5) == 6, so 2
    // bytes. A stray continuation byte such as 0x80 matches no pattern and gets 0, which sends it
    // to the replacement branch.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // A lead byte whose sequence runs past the end or is ill-formed is replaced on its own, and
    // the scan resumes at the next byte, so the bytes after it still get their own chance to start
    // a sequence.
    if (len > 0 && i + len <= s.size() && IsValidUtf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Outgoing texts may carry ill-formed UTF-8 from outside sources; it is
// accepted here and replaced after serialisation.
Result<json::value> ParseRaw(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::parse_options options;
  // Without this flag a single bad byte would make the whole payload fail to parse; it is replaced
  // later, when the string is written.
  options.allow_invalid_utf8 = true;
  json::value v = json::parse(text, ec, {}, options);
  if (ec)
    return Error::New(std::string("json: invalid ") + std::string(what) + ": " + ec.message());
  return v;
}

// A parser handler that builds nothing: it only checks that a text is one
// well-formed JSON value, several times faster than building the tree.
struct ValidateOnly {
  // No limits on sizes, so only syntax errors can stop the parse.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Each handler returns true, which tells the parser to go on; the values themselves are thrown
  // away.
  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::system::error_code&) { return true; }
  bool on_key_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_key(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string_part(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, std::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// True when `text` is one JSON value already in the compact form ToJsonText
// writes (no white space outside strings), so it can be copied as it is.
bool IsCompactJson(std::string_view text) {
  // First pass: any space, tab, CR or LF outside a string means the text is not compact. The
  // escape flag keeps a \" inside a string from ending it. Example: {"a":"x y"} passes this pass,
  // but {"a": 1} fails it.
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  json::basic_parser<ValidateOnly> parser(options);
  boost::system::error_code ec;
  // Passing false for `more` marks the buffer as the whole input. The check used == size then also
  // rejects text after the first value, such as {}{}.
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

Status ReadString(const json::value& v, std::string_view key, std::string& out) {
  // A JSON null leaves `out` as it was, so the field keeps its default.
  if (v.is_null()) return OkStatus();
  if (!v.is_string()) {
    return Error::New("json: cannot unmarshal value into field " + std::string(key) +
                      " of type string");
  }
  out.assign(v.get_string().data(), v.get_string().size());
  return OkStatus();
}

// Message identifiers only need to be unique, not secret: a generator per
// thread, seeded from the secure source, gives version-4 UUIDs without a
// system call per message.
std::string NewMessageId() {
  // Each thread seeds its generator once, on its first call, from 32 secure random bytes. Later
  // calls only advance the generator.
  thread_local std::mt19937_64 rng = [] {
    std::string seed = SecureRandomBytes(32);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  uint64_t hi = rng();
  uint64_t lo = rng();
  // The mask clears bits 12 to 15 of `hi`, which become the 13th hex digit. Setting 4 there makes
  // the third group always start with '4', as in xxxxxxxx-xxxx-4xxx-….
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  // The top two bits of `lo` become binary 10, so the fourth group always starts with 8, 9, a or
  // b.
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  for (int i = 0; i < 32; ++i) {
    // Positions 8, 13, 18 and 23 keep the '-' they were filled with. The 32 hex digits go around
    // them, making 36 characters.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    uint64_t word = i < 16 ? hi : lo;
    // Digits go from the most significant nibble down: i = 0 takes bits 60 to 63 of `hi`, i = 16
    // starts again at the top of `lo`.
    int shift = 60 - 4 * (i % 16);
    out[pos++] = kHex[(word >> shift) & 0xF];
  }
  return out;
}

// Writes `text`, which must be valid UTF-8, as a JSON string. Runs of plain
// characters are copied in one piece; quotes, backslashes and control
// characters are escaped.
void WriteValidJsonString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  out += '"';
  while (p < end) {
    unsigned char c = *p;
    // Bytes of 0x20 and above, including every byte of a multi-byte sequence, join the current
    // run. Only quotes, backslashes and bytes below 0x20 interrupt it.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // The run up to the special byte is written before its escape, so the output keeps the bytes
    // in their order.
    flush(p);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    // The next run starts just after the escaped byte.
    run = ++p;
  }
  flush(p);
  out += '"';
}

// Writes `text` as a JSON string. Every byte that does not start a
// well-formed UTF-8 sequence becomes U+FFFD, so that a text frame is always
// valid UTF-8 (a browser drops the connection otherwise).
void WriteJsonString(std::string_view text, std::string& out) {
  // Most texts (keys, dates, numbers of documents) are plain printable
  // ASCII: those are copied in one piece.
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Stops at the first byte that would need an escape or might be non-ASCII. The prefix before
    // it is plain ASCII, so only the rest needs a UTF-8 check.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  if (i == text.size()) {
    out += '"';
    out.append(text);
    out += '"';
  } else if (IsValidUtf8(text.substr(i))) {
    WriteValidJsonString(text, out);
  } else {
    // Only ill-formed text pays for the sanitised copy. Valid text is escaped straight from the
    // caller's buffer.
    WriteValidJsonString(SanitizeUtf8(text), out);
  }
}

void WriteInt(int64_t v, std::string& out) {
  char buf[24];
  // 24 bytes hold any int64 in decimal, sign included, so the result always fits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back to the same number ("1234.5", "0.1", "12").
void WriteDouble(double d, std::string& out) {
  char buf[32];
  // A non-finite value would otherwise print as "inf" or "nan", which is not JSON. Writing 0 keeps
  // the text well-formed.
  if (!std::isfinite(d)) d = 0;  // refused by the callers before
  // The plain to_chars overload gives the shortest text that reads back to the same double; 32
  // bytes are enough for any double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// Declared first because the array and object overloads call back into it for their members.
void WriteJson(const json::value& v, std::string& out);

void WriteJson(const json::array& a, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    WriteJson(e, out);
  }
  out += ']';
}

void WriteJson(const json::object& o, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    // Keys go through the same UTF-8 handling as string values.
    WriteJsonString(std::string_view(kv.key().data(), kv.key().size()), out);
    out += ':';
    WriteJson(kv.value(), out);
  }
  out += '}';
}

void WriteJson(const json::value& v, std::string& out) {
  // Every kind of JSON value is handled, so each call appends exactly one complete value.
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      WriteInt(v.get_int64(), out);
      return;
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      return;
    }
    case json::kind::double_:
      WriteDouble(v.get_double(), out);
      return;
    case json::kind::string:
      WriteJsonString(std::string_view(v.get_string().data(), v.get_string().size()), out);
      return;
    case json::kind::array:
      WriteJson(v.get_array(), out);
      return;
    case json::kind::object:
      WriteJson(v.get_object(), out);
      return;
  }
}

}  // namespace

// The three overloads differ only in which WriteJson they call. An object or array given directly
// skips the generic dispatch.
std::string ToJsonText(const json::value& value) {
  std::string out;
  WriteJson(value, out);
  return out;
}

std::string ToJsonText(const json::object& value) {
  std::string out;
  WriteJson(value, out);
  return out;
}

std::string ToJsonText(const json::array& value) {
  std::string out;
  WriteJson(value, out);
  return out;
}

// ---------------------------------------------------------------------------
// JsonWriter.

JsonWriter::JsonWriter(size_t reserve) {
  // The extra kEnvelopeRoom bytes let MarshalMessage(Message&&) insert the envelope head in front
  // of the payload in the same buffer. With a reserve of 0 nothing is reserved at all.
  if (reserve > 0) out_.reserve(reserve + kEnvelopeRoom);
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Cleared so the first member inside gets no leading comma. depth_ counts open containers for
  // Finish.
  comma_ = false;
  ++depth_;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  // The closed object is itself a value of the outer level, so whatever follows it needs a comma.
  comma_ = true;
  --depth_;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  comma_ = false;
  ++depth_;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  comma_ = true;
  --depth_;
  return *this;
}

namespace {

// Short texts of plain printable ASCII (keys, dates, numbers of documents)
// are written together with what goes around them in one append.
constexpr size_t kShortText = 64;

bool IsPlainAscii(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

JsonWriter& JsonWriter::Key(std::string_view key) {
  // The fast path assembles the comma, both quotes, the key and the colon in one buffer and
  // appends them once. The buffer needs kShortText + 4 bytes: the key plus at most four extra
  // characters.
  if (key.size() <= kShortText && IsPlainAscii(key)) {
    char buf[kShortText + 4];
    size_t n = 0;
    if (comma_) buf[n++] = ',';
    buf[n++] = '"';
    std::memcpy(buf + n, key.data(), key.size());
    n += key.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  } else {
    BeforeValue();
    WriteJsonString(key, out_);
    out_ += ':';
  }
  // Clearing the flag keeps BeforeValue from putting a comma between the colon and the value.
  comma_ = false;  // the value follows the colon
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  if (value.size() <= kShortText && IsPlainAscii(value)) {
    // Three bytes besides the text: an optional comma and two quotes.
    char buf[kShortText + 3];
    size_t n = 0;
    if (comma_) buf[n++] = ',';
    buf[n++] = '"';
    std::memcpy(buf + n, value.data(), value.size());
    n += value.size();
    buf[n++] = '"';
    out_.append(buf, n);
  } else {
    BeforeValue();
    WriteJsonString(value, out_);
  }
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  char buf[32];
  char* p = buf;
  if (comma_) *p++ = ',';
  // 32 bytes cover the optional comma plus at most 20 characters of an int64.
  p = std::to_chars(p, buf + sizeof buf, value).ptr;
  out_.append(buf, p);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  if (!std::isfinite(value)) {
    // Only the first failure is kept. The 0 written in its place keeps the text well-formed, but
    // Finish will still fail.
    NonFinite(value);
    value = 0;
  }
  char buf[40];
  char* p = buf;
  if (comma_) *p++ = ',';
  p = std::to_chars(p, buf + sizeof buf, value).ptr;
  out_.append(buf, p);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const json::value& value) {
  // The whole tree is checked before it is written. WriteJson would silently turn a non-finite
  // number into 0, so the error is recorded here where Finish can report it.
  if (auto err = CheckFinite(value); err && error_.empty()) error_ = err->Message();
  BeforeValue();
  WriteJson(value, out_);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const json::object& value) {
  // The members are checked one by one because CheckFinite takes a json::value and not an object.
  for (const auto& kv : value) {
    if (auto err = CheckFinite(kv.value()); err && error_.empty()) error_ = err->Message();
  }
  BeforeValue();
  WriteJson(value, out_);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const json::array& value) {
  for (const auto& e : value) {
    if (auto err = CheckFinite(e); err && error_.empty()) error_ = err->Message();
  }
  BeforeValue();
  WriteJson(value, out_);
  comma_ = true;
  return *this;
}

void JsonWriter::NonFinite(double value) {
  if (error_.empty()) {
    // "+Inf" is written for any infinity, whatever its sign.
    error_ = std::string("json: unsupported value: ") + (std::isnan(value) ? "NaN" : "+Inf");
  }
}

Result<JsonText> JsonWriter::Finish() && {
  // A recorded failure wins over everything else, and its text is moved into the error.
  if (!error_.empty()) return Error::New(std::move(error_));
  // A nonzero depth means a container was left open. A false comma_ at depth 0 means no value was
  // ever written, for example after a bare constructor. In both cases the error is "unfinished
  // value".
  if (depth_ != 0 || !comma_) return Error::New("json: unfinished value");
  return JsonText(std::move(out_));
}

std::string PongEnvelope() {
  // Built as fixed text around the id, which holds only hex digits and dashes and so needs no
  // escaping.
  std::string out = R"({"type":"pong","payload":{},"id":")";
  out += NewMessageId();
  out += R"(","timestamp":")";
  out += FormatRfc3339Nano(std::chrono::system_clock::now());
  out += "\"}";
  return out;
}

std::string_view ErrorCodeString(ErrorCode code) {
  for (const auto& c : kCodes) {
    if (c.code == code) return c.text;
  }
  // A code missing from the table becomes "INTERNAL_ERROR". ParseErrorCode does not map that text
  // back to a code.
  return "INTERNAL_ERROR";
}

std::optional<ErrorCode> ParseErrorCode(std::string_view text) {
  for (const auto& c : kCodes) {
    if (c.text == text) return c.code;
  }
  return std::nullopt;
}

const std::string& Message::RequestIdOrEmpty() const {
  // The static empty string means the returned reference stays valid after the call whether or not
  // a request id is present.
  static const std::string kEmpty;
  return request_id ? *request_id : kEmpty;
}

Result<Message> NewMessage(std::string type, const json::value& payload) {
  // Refused here, before ToJsonText would write a non-finite number as 0.
  if (auto err = CheckFinite(payload)) return *err;
  Message m;
  m.type = std::move(type);
  // The payload is ToJsonText output but stays marked as untrusted. MarshalMessage then sends it
  // through the IsCompactJson path, where it is validated before it is copied.
  m.payload = ToJsonText(payload);
  m.id = NewMessageId();
  m.timestamp = std::chrono::system_clock::now();
  return m;
}

Result<Message> NewMessageWithRequestId(std::string type, const json::value& payload,
                                        std::string request_id) {
  auto m = NewMessage(std::move(type), payload);
  if (!m.ok()) return m;
  // The id is set even when it is empty, so `requestId` is always written for these messages.
  m->request_id = std::move(request_id);
  return m;
}

Message NewMessage(std::string type, JsonText payload) {
  Message m;
  m.type = std::move(type);
  // The text moves out of the JsonText object. payload_trusted lets MarshalMessage copy it without
  // checking it again.
  m.payload = std::move(payload).Release();
  m.payload_trusted = true;
  m.id = NewMessageId();
  m.timestamp = std::chrono::system_clock::now();
  return m;
}

Message NewMessageWithRequestId(std::string type, JsonText payload, std::string request_id) {
  Message m = NewMessage(std::move(type), std::move(payload));
  m.request_id = std::move(request_id);
  return m;
}

Result<Message> NewErrorMessage(std::string request_id, ErrorCode code, std::string message) {
  Message m;
  m.type = std::string(kErrorResponseType);
  // The details text stays empty, so WriteTail leaves `details` out. The function never actually
  // fails, even though it returns a Result.
  m.payload = "{}";
  m.id = NewMessageId();
  m.timestamp = std::chrono::system_clock::now();
  m.request_id = std::move(request_id);
  m.error = ErrorInfo{std::string(ErrorCodeString(code)), std::move(message), {}};
  return m;
}

namespace {

void WriteHead(const Message& message, std::string& out) {
  out += "{\"type\":";
  // The type is escaped like any other string, so any text is accepted as a type.
  WriteJsonString(message.type, out);
  out += ",\"payload\":";
}

// Everything after the payload: id, timestamp, requestId, error.
Status WriteTail(const Message& message, std::string& out) {
  out += ",\"id\":";
  WriteJsonString(message.id, out);
  out += ",\"timestamp\":";
  // An envelope without a time is stamped with the moment it is serialised.
  WriteJsonString(FormatRfc3339Nano(message.timestamp.value_or(std::chrono::system_clock::now())),
                  out);
  if (message.request_id) {
    out += ",\"requestId\":";
    WriteJsonString(*message.request_id, out);
  }
  if (message.error) {
    out += ",\"error\":{\"code\":";
    WriteJsonString(message.error->code, out);
    out += ",\"message\":";
    WriteJsonString(message.error->message, out);
    if (!message.error->details.empty()) {
      // The details text is parsed and written again on every serialisation. If it is not valid
      // JSON, the whole envelope fails.
      auto details = ParseRaw(message.error->details, "error details");
      if (!details.ok()) return details.error();
      out += ",\"details\":";
      WriteJson(*details, out);
    }
    // This closes the error object; the next line closes the envelope itself.
    out += '}';
  }
  out += '}';
  return OkStatus();
}

}  // namespace

Result<std::string> MarshalMessage(const Message& message) {
  // Written by hand in the fixed key order. Every text goes through
  // WriteJsonString, which leaves no ill-formed UTF-8. A payload that
  // JsonWriter wrote is copied as it is; another one that is already compact
  // JSON is validated and copied (a reply of a few hundred kilobytes would
  // otherwise be parsed into a tree and written a second time); anything
  // else is parsed and written again.
  std::string out;
  // 160 bytes is an allowance for the keys, id and timestamp around the payload and type.
  out.reserve(message.payload.size() + message.type.size() + 160);
  WriteHead(message, out);
  if (message.payload.empty()) {
    // An absent payload comes out as a JSON null, so the payload key is always present.
    out += "null";
  } else if (message.payload_trusted) {
    out += message.payload;
  } else if (IsCompactJson(message.payload)) {
    // Compact text can still hold ill-formed UTF-8, since the validating parser is told to accept
    // it. In that case it gets a sanitised copy instead.
    if (IsValidUtf8(message.payload)) {
      out += message.payload;
    } else {
      out += SanitizeUtf8(message.payload);
    }
  } else {
    auto payload = ParseRaw(message.payload, "payload");
    if (!payload.ok()) return payload.error();
    WriteJson(*payload, out);
  }
  if (auto st = WriteTail(message, out); !st.ok()) return st.error();
  return out;
}

Result<std::string> MarshalMessage(Message&& message) {
  // An untrusted or empty payload gains nothing from taking over the buffer, so the copying
  // overload handles it.
  if (!message.payload_trusted || message.payload.empty()) {
    return MarshalMessage(std::as_const(message));
  }
  // The payload's buffer becomes the envelope's: JsonWriter left room for
  // the envelope around it, so the head is only shifted in.
  std::string head;
  WriteHead(message, head);
  std::string out = std::move(message.payload);
  // After the move the string's contents are unspecified. Clearing it and resetting the flag leave
  // `message` empty but consistent.
  message.payload.clear();
  message.payload_trusted = false;
  // The payload bytes are shifted right by the head's length. When JsonWriter was given a reserve,
  // the extra room it kept lets this shift and the tail fit without the buffer growing.
  out.insert(0, head);
  if (auto st = WriteTail(message, out); !st.ok()) return st.error();
  return out;
}

Result<Message> UnmarshalMessage(std::string_view text) {
  // The parse accepts ill-formed UTF-8, so bad bytes in strings are replaced when the payload is
  // written out again.
  auto parsed = ParseRaw(text, "envelope");
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("json: envelope is not an object");
  Message m;
  // Keys are matched in the order they appear. A key that appears twice in different case ends up
  // with the later value, because each match overwrites what came before.
  for (const auto& kv : parsed->get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const json::value& v = kv.value();
    if (EqualFoldAscii(key, "type")) {
      if (auto st = ReadString(v, "type", m.type); !st.ok()) return st.error();
    } else if (EqualFoldAscii(key, "payload")) {
      // Stored as compact text, so a present null payload becomes "null" and stays distinct from
      // an absent one.
      m.payload = ToJsonText(v);
    } else if (EqualFoldAscii(key, "id")) {
      if (auto st = ReadString(v, "id", m.id); !st.ok()) return st.error();
    } else if (EqualFoldAscii(key, "timestamp")) {
      // A null is treated like a missing key: timestamp stays nullopt, and WriteTail would stamp
      // the current time.
      if (v.is_null()) continue;
      if (!v.is_string()) return Error::New("json: timestamp is not a string");
      auto t = ParseRfc3339(std::string_view(v.get_string().data(), v.get_string().size()));
      // The parse error is wrapped, and the whole envelope is rejected.
      if (!t.ok()) return Error::Wrap("invalid timestamp", t.error());
      m.timestamp = *t;
    } else if (EqualFoldAscii(key, "requestId")) {
      if (v.is_null()) continue;
      std::string id;
      if (auto st = ReadString(v, "requestId", id); !st.ok()) return st.error();
      // Set only for a string, so a null requestId leaves the field nullopt, while an empty string
      // keeps an empty id.
      m.request_id = std::move(id);
    } else if (EqualFoldAscii(key, "error")) {
      if (v.is_null()) continue;
      if (!v.is_object()) return Error::New("json: error is not an object");
      ErrorInfo info;
      for (const auto& ekv : v.get_object()) {
        std::string_view ek(ekv.key().data(), ekv.key().size());
        if (EqualFoldAscii(ek, "code")) {
          if (auto st = ReadString(ekv.value(), "code", info.code); !st.ok()) return st.error();
        } else if (EqualFoldAscii(ek, "message")) {
          if (auto st = ReadString(ekv.value(), "message", info.message); !st.ok()) {
            return st.error();
          }
        } else if (EqualFoldAscii(ek, "details")) {
          // Details are kept as compact text of any JSON kind; WriteTail parses them again when
          // the message is sent.
          info.details = ToJsonText(ekv.value());
        }
      }
      m.error = std::move(info);
    }
  }
  return m;
}

std::string ResponseTypeFor(std::string_view request_type) {
  // Only the part between the first and second dot is inspected. Example: "device.query.shifts"
  // has dots at 6 and 12, so kind is "query" and the result is "device" + ".response" + ".shifts".
  size_t first = request_type.find('.');
  if (first == std::string_view::npos) return std::string(request_type);
  size_t second = request_type.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(request_type);
  std::string_view kind = request_type.substr(first + 1, second - first - 1);
  if (kind != "query" && kind != "command") return std::string(request_type);
  // Everything from the second dot on is kept, so "x.command.a.b" becomes "x.response.a.b".
  return std::string(request_type.substr(0, first)) + ".response" +
         std::string(request_type.substr(second));
}

}  // namespace orvik::messaging
