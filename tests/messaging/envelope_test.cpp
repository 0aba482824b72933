/*
 * Unit tests for the message envelope, payload decoding, the reply helpers and the streaming
 * JsonWriter, all run without sockets. Envelope tests build messages with NewMessage and related
 * calls, marshal them with MarshalMessage and reparse the text with Boost.JSON to check key order,
 * formats and encoding. Payload tests feed JSON text to DecodePayloadText, which reaches the local
 * DecodePayload overloads for each record type. Reply tests send through a virtual Client held by
 * Recorder and read back what it queued. The JsonWriter tests compare the writer's output byte for
 * byte with ToJsonText on an equivalent tree.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>
#include <regex>

#include "core/encoding.h"
#include "core/timefmt.h"
#include "messaging/message.h"
#include "messaging/payload.h"
#include "messaging/reply.h"
#include "messaging/test_logger.h"

namespace orvik::messaging {
namespace {

namespace json = boost::json;

// Boost.JSON throws on invalid text or a non-object root, and gtest reports that as a failure of
// the calling test.
json::object Parse(const std::string& text) { return json::parse(text).as_object(); }

// boost::json::object keeps insertion order, so the returned list shows the order in which
// MarshalMessage wrote the keys, not a sorted set.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// A plain message carries exactly type, payload, id and timestamp, in that order; requestId and
// error are left out rather than written empty.
TEST(EnvelopeTest, NewMessageHasIdTimestampAndNoRequestIdOrError) {
  auto m = NewMessage("device.data.updated", json::object{{"a", 1}});
  ASSERT_TRUE(m.ok());
  auto text = MarshalMessage(*m);
  ASSERT_TRUE(text.ok());
  auto o = Parse(*text);
  EXPECT_EQ(Keys(o), (std::vector<std::string>{"type", "payload", "id", "timestamp"}));
  // The id must be a lowercase version-4 UUID: the third group starts with 4 and the fourth group
  // starts with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      std::string(o["id"].as_string()),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  auto ts = ParseRfc3339(std::string(o["timestamp"].as_string()));
  ASSERT_TRUE(ts.ok());
  // The timestamp must parse as RFC 3339 and lie within five seconds of the current time in either
  // direction.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *ts), std::chrono::seconds(5));
  // Compact: no white space outside strings.
  EXPECT_EQ(text->find(' '), std::string::npos);
}

// Unlike the plain message, once a request id is given, even an empty one, the key is written as
// an empty string and placed after timestamp.
TEST(EnvelopeTest, RequestIdIsWrittenEvenWhenEmpty) {
  auto m = NewMessageWithRequestId("device.response.shifts", json::array{}, "");
  ASSERT_TRUE(m.ok());
  auto text = MarshalMessage(*m);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"requestId\":\"\""), std::string::npos) << *text;
  EXPECT_EQ(Keys(Parse(*text)),
            (std::vector<std::string>{"type", "payload", "id", "timestamp", "requestId"}));
}

// Error envelopes get a fixed response type, an empty object payload and an error object holding
// code then message; the code is the upper-case text of the enum value.
TEST(EnvelopeTest, ErrorMessageShape) {
  auto m = NewErrorMessage("r1", ErrorCode::kForbidden, std::string(kTextForbidden));
  ASSERT_TRUE(m.ok());
  auto o = Parse(*MarshalMessage(*m));
  EXPECT_EQ(Keys(o),
            (std::vector<std::string>{"type", "payload", "id", "timestamp", "requestId", "error"}));
  EXPECT_EQ(o["type"].as_string(), "device.response.error");
  EXPECT_EQ(o["payload"], json::object());
  EXPECT_EQ(o["requestId"].as_string(), "r1");
  EXPECT_EQ(Keys(o["error"].as_object()), (std::vector<std::string>{"code", "message"}));
  EXPECT_EQ(o["error"].at("code").as_string(), "FORBIDDEN");
  EXPECT_EQ(o["error"].at("message").as_string(), "Немає доступу");
}

// Marshalling must give a single line per envelope: line feeds inside string values are escaped,
// and a raw payload with layout is rewritten compactly.
TEST(EnvelopeTest, NeverContainsARawLineFeedAndIsValidUtf8) {
  auto m = NewMessage("x.response.y", json::object{{"text", "a\nb\r\n"}});
  ASSERT_TRUE(m.ok());
  // Assigning text to payload replaces the tree with raw JSON text, which MarshalMessage parses
  // and writes again without the white space.
  m->payload = "{\n  \"k\": \"v\"\n}";  // a raw payload with layout
  auto text = MarshalMessage(*m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
  EXPECT_NE(text->find("{\"k\":\"v\"}"), std::string::npos) << *text;

  // A raw payload that is not JSON at all is refused, whatever its form.
  for (const char* raw : {"{\"k\":", "{\"k\":1}x", "{\"k\":1}{}", "nope"}) {
    m->payload = raw;
    EXPECT_FALSE(MarshalMessage(*m).ok()) << raw;
  }

  // A lone 0xE9 byte is not UTF-8; marshalling still succeeds but puts U+FFFD (EF BF BD) in its
  // place instead of failing.
  auto bad = NewMessage("x.response.y", json::object{{"text", std::string("caf\xE9")}});
  ASSERT_TRUE(bad.ok());
  auto bad_text = MarshalMessage(*bad);
  ASSERT_TRUE(bad_text.ok());
  EXPECT_NE(bad_text->find("caf\xEF\xBF\xBD"), std::string::npos);
}

TEST(EnvelopeTest, NumbersAndStringsInTheirPlainForm) {
  json::object o{{"amount", 1234.5},
                 {"small", 0.1},
                 {"whole", 12.0},
                 {"int", -7},
                 {"big", 18446744073709551615ULL},
                 {"text", "a\"b\\c\x01\t"}};
  EXPECT_EQ(ToJsonText(o),
            R"({"amount":1234.5,"small":0.1,"whole":12,"int":-7,"big":18446744073709551615,)"
            R"("text":"a\"b\\c\u0001\t"})");
  auto m = NewMessage("x.response.y", o);
  ASSERT_TRUE(m.ok());
  // The envelope embeds the payload with the same number formatting that ToJsonText uses.
  EXPECT_NE(MarshalMessage(*m)->find(R"("amount":1234.5)"), std::string::npos);
}

// NaN and infinities have no JSON form, so NewMessage already refuses them when building the
// message; a raw text payload is checked only when it is marshalled.
TEST(EnvelopeTest, NonFiniteNumbersAndBrokenRawPayloadsFail) {
  EXPECT_FALSE(NewMessage("x", json::object{{"v", std::nan("")}}).ok());
  EXPECT_FALSE(NewMessage("x", json::array{1.0, std::numeric_limits<double>::infinity()}).ok());
  Message m;
  m.type = "x";
  m.payload = "{broken";
  EXPECT_FALSE(MarshalMessage(m).ok());
}

// Envelope keys are matched without regard to case, unknown keys such as extra are ignored, and
// the payload is kept as its raw JSON text.
TEST(EnvelopeTest, UnmarshalMatchesKeysWithoutCaseAndKeepsPayloadRaw) {
  auto m = UnmarshalMessage(
      R"({"TYPE":"device.query.shifts","Payload":{"fiscalNumber":"3000000001"},"requestid":"b","extra":1,"ID":"x"})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->type, "device.query.shifts");
  EXPECT_EQ(m->payload, R"({"fiscalNumber":"3000000001"})");
  EXPECT_EQ(m->request_id, std::optional<std::string>("b"));
  EXPECT_EQ(m->id, "x");
  // An absent timestamp stays empty; unmarshalling does not generate one the way NewMessage does.
  EXPECT_FALSE(m->timestamp.has_value());
}

// Each case gives whether unmarshalling succeeds and, if so, the raw payload text. An absent
// payload is the empty string while a JSON null is the text null, which lets the reply helpers
// tell the two apart.
TEST(EnvelopeTest, UnmarshalCases) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string payload;
  };
  // A timestamp, when present, must be an RFC 3339 string; a number or free text fails the whole
  // message, as do a non-string type, a non-object root and text that is not JSON.
  const std::vector<Case> cases = {
      {"absent payload", R"({"type":"a.b.c"})", true, ""},
      {"null payload", R"({"type":"a.b.c","payload":null})", true, "null"},
      {"valid timestamp", R"({"type":"a","timestamp":"2025-03-01T10:15:30.123+02:00"})", true, ""},
      {"invalid timestamp", R"({"type":"a","timestamp":"yesterday"})", false, ""},
      {"numeric timestamp", R"({"type":"a","timestamp":12})", false, ""},
      {"type not a string", R"({"type":5})", false, ""},
      {"not an object", R"(["type"])", false, ""},
      {"not json", "hello", false, ""},
      {"empty", "", false, ""},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalMessage(c.text);
    EXPECT_EQ(m.ok(), c.ok) << c.name;
    if (m.ok()) {
      EXPECT_EQ(m->payload, c.payload) << c.name;
    }
  }
}

// The query or command segment after the first dot becomes response, and any later segments are
// kept. For example, device.query.check.search becomes device.response.check.search, while ping
// and a type that is already a response pass through unchanged.
TEST(EnvelopeTest, ResponseTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"device.query.shifts", "device.response.shifts"},
      {"device.command.report-x", "device.response.report-x"},
      {"auth.command.login", "auth.response.login"},
      {"device.query.check.search", "device.response.check.search"},
      {"ping", "ping"},
      {"device.response.list", "device.response.list"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ResponseTypeFor(in), out) << in;
}

// The loop covers values 0 through kAuthError, so an enumerator declared after kAuthError is not
// checked. Each value must have its own text, never the INTERNAL_ERROR fallback, and parse back to
// the same value.
TEST(EnvelopeTest, ErrorCodesRoundTrip) {
  for (int i = 0; i <= static_cast<int>(ErrorCode::kAuthError); ++i) {
    auto code = static_cast<ErrorCode>(i);
    auto text = ErrorCodeString(code);
    EXPECT_NE(text, "INTERNAL_ERROR");
    EXPECT_EQ(ParseErrorCode(text), code) << text;
  }
  EXPECT_EQ(ErrorCodeString(ErrorCode::kOleNotReady), "OLE_NOT_READY");
  EXPECT_EQ(ErrorCodeString(ErrorCode::kValidationError), "VALIDATION_ERROR");
  // Unknown text gives an empty optional rather than a default code.
  EXPECT_FALSE(ParseErrorCode("NOPE").has_value());
}

// ---- payload records ----

struct Item {
  std::string name;
  int64_t qty = 0;
};
// DecodePayloadText and the nested Read calls for records, lists of records and optional records
// find these overloads; each Read names a JSON key and the field it fills.
void DecodePayload(PayloadReader& in, Item& out) {
  in.Read("name", out.name);
  in.Read("qty", out.qty);
}

struct Request {
  std::string fiscal_number;
  int64_t amount = 0;
  int section = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> numbers;
  std::vector<Item> items;
  std::optional<Item> extra;
  Item main;
};
// Covers each field kind used here: string, 64-bit and plain int, bool, double, list of strings,
// list of records, optional record and nested record.
void DecodePayload(PayloadReader& in, Request& out) {
  in.Read("fiscalNumber", out.fiscal_number);
  in.Read("amount", out.amount);
  in.Read("section", out.section);
  in.Read("flag", out.flag);
  in.Read("ratio", out.ratio);
  in.Read("fiscalNumbers", out.numbers);
  in.Read("items", out.items);
  in.Read("extra", out.extra);
  in.Read("main", out.main);
}

// Keys match without case at every depth (FISCALNUMBER, Section, NAME inside items). An integral
// JSON number fills a double (ratio 1 gives 1.0), and unknown keys with nested values are skipped.
TEST(PayloadTest, DecodesKeysWithoutCaseNestedRecordsAndIgnoresUnknownKeys) {
  Request r;
  auto st = DecodePayloadText(
      R"({"FISCALNUMBER":"3000000001","amount":12345,"Section":2,"flag":true,"ratio":1,
         "fiscalNumbers":["1","2"],"items":[{"NAME":"milk","qty":1500}],"extra":{"name":"x"},
         "main":{"name":"m"},"unknown":{"deep":[1,2]}})",
      r);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(r.fiscal_number, "3000000001");
  EXPECT_EQ(r.amount, 12345);
  EXPECT_EQ(r.section, 2);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.ratio, 1.0);
  EXPECT_EQ(r.numbers, (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].name, "milk");
  EXPECT_EQ(r.items[0].qty, 1500);
  ASSERT_TRUE(r.extra.has_value());
  EXPECT_EQ(r.extra->name, "x");
  EXPECT_EQ(r.main.name, "m");
}

TEST(PayloadTest, ExactKeyWinsOverCaseInsensitiveOne) {
  Request r;
  // Both spellings are present; the one that matches the field's key exactly is the one decoded.
  ASSERT_TRUE(DecodePayloadText(R"({"fiscalNumber":"exact","FiscalNumber":"other"})", r).ok());
  EXPECT_EQ(r.fiscal_number, "exact");
}

// A value of the wrong JSON type fails the whole decode instead of being skipped. This covers a
// number for a string, a string or fraction for an integer, and 9999999999, which is above the int
// maximum 2147483647 for section. It also covers a scalar for a list, wrong element types, and
// roots that are not objects or not JSON.
TEST(PayloadTest, RejectsWrongTypesAndNonObjects) {
  const std::vector<std::string> bad = {
      R"({"fiscalNumber":3000000001})",
      R"({"amount":"12"})",
      R"({"amount":12.5})",
      R"({"section":9999999999})",
      R"({"flag":"yes"})",
      R"({"fiscalNumbers":"1"})",
      R"({"fiscalNumbers":[1]})",
      R"({"items":{"a":1}})",
      R"({"items":[1]})",
      R"({"main":"x"})",
      R"({"main":{"qty":"1"}})",
      "[]",
      "\"text\"",
      "12",
      "",
      "{broken",
  };
  for (const auto& text : bad) {
    Request r;
    EXPECT_FALSE(DecodePayloadText(text, r).ok()) << text;
  }
}

// A JSON null root is accepted and leaves a default record. For a json::object target it clears
// the existing contents, so the stale key does not survive.
TEST(PayloadTest, NullGivesAnEmptyRecord) {
  Request r;
  ASSERT_TRUE(DecodePayloadText("null", r).ok());
  EXPECT_EQ(r.fiscal_number, "");
  json::object o{{"stale", 1}};
  ASSERT_TRUE(DecodePayloadText("null", o).ok());
  EXPECT_TRUE(o.empty());
}

// ---- reply operations over a virtual client ----

struct Recorder {
  // TestLog keeps log lines in memory, so tests can search them through log.sink.
  testing::TestLog log;
  std::shared_ptr<logging::Logger> logger = log.logger;
  // Members initialise in declaration order: logger is copied from log and client is built with
  // logger, so these three must stay in this order. The virtual client has no socket; its sends
  // are queued and read back with NextOutbound.
  std::shared_ptr<Client> client = Client::NewVirtual("session-1", logger, nullptr);

  // Pops the next queued outbound envelope, waiting at most one second. On timeout it records a
  // test failure and returns an empty object.
  json::object Next() {
    auto e = client->NextOutbound(Context::Background().WithTimeout(std::chrono::seconds(1)));
    EXPECT_TRUE(e.has_value());
    if (!e) return {};
    return json::parse(*e).as_object();
  }
  // Used after failing paths to show that they queued no reply at all.
  bool Empty() const { return client->PendingSends() == 0; }
};

// The reply's request id comes from payload.requestId when that is non-empty, else from the
// envelope's requestId, else the empty string. Every reply still carries a requestId key.
TEST(ReplyTest, RequestKeyComesFromPayloadThenEnvelopeThenEmpty) {
  struct Case {
    std::string frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"type":"device.query.shifts","payload":{"fiscalNumber":"3000000001","requestId":"a"},"requestId":"b"})",
       "a"},
      {R"({"type":"device.query.shifts","payload":{"fiscalNumber":"3000000001","requestId":""},"requestId":"b"})",
       "b"},
      {R"({"type":"device.query.shifts","payload":{"fiscalNumber":"3000000001"},"requestId":"b"})",
       "b"},
      {R"({"type":"device.query.shifts","payload":{"fiscalNumber":"3000000001"}})", ""},
  };
  Recorder rec;
  for (const auto& c : cases) {
    auto msg = UnmarshalMessage(c.frame);
    ASSERT_TRUE(msg.ok());
    // UnmarshalPayload decodes into Request and returns the value together with the chosen request
    // id, or nothing on failure.
    auto req = UnmarshalPayload<Request>(*rec.logger, *rec.client, *msg);
    ASSERT_TRUE(req.has_value()) << c.frame;
    EXPECT_EQ(req->value.fiscal_number, "3000000001");
    SendResponse(*rec.logger, *rec.client, ResponseTypeFor(msg->type), json::object{{"ok", true}},
                 req->request_id);
    auto reply = rec.Next();
    EXPECT_EQ(reply["type"].as_string(), "device.response.shifts");
    ASSERT_TRUE(reply.contains("requestId")) << c.frame;
    EXPECT_EQ(reply["requestId"].as_string(), c.want) << c.frame;
  }
}

// An absent payload is a logged decode failure, and so is a non-string requestId inside the
// payload. A null payload decodes to an empty record and keeps the envelope's id.
TEST(ReplyTest, AbsentPayloadIsNotDecodedNullIs) {
  Recorder rec;
  auto absent = UnmarshalMessage(R"({"type":"device.query.shifts","requestId":"r"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(UnmarshalPayload<Request>(*rec.logger, *rec.client, *absent).has_value());
  EXPECT_TRUE(rec.log.sink->Contains("Failed to unmarshal payload"));
  auto numeric_id = UnmarshalMessage(R"({"type":"device.query.shifts","payload":{"requestId":5}})");
  ASSERT_TRUE(numeric_id.ok());
  EXPECT_FALSE(UnmarshalPayload<Request>(*rec.logger, *rec.client, *numeric_id).has_value());
  auto null = UnmarshalMessage(R"({"type":"device.query.shifts","payload":null,"requestId":"r"})");
  ASSERT_TRUE(null.ok());
  auto req = UnmarshalPayload<Request>(*rec.logger, *rec.client, *null);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->request_id, "r");
  // None of the three calls queued anything, not even an error reply for the failures.
  EXPECT_TRUE(rec.Empty());
}

struct Reply {
  std::string fiscal_number;
  int64_t total = 0;
};
// Boost.JSON finds this tag_invoke overload by argument-dependent lookup, so SendResponse can take
// a Reply directly; keys come out in the order listed here.
void tag_invoke(json::value_from_tag, json::value& jv, const Reply& r) {
  jv = {{"fiscalNumber", r.fiscal_number}, {"total", r.total}};
}

TEST(ReplyTest, RecordsAreSerialisedInTheirKeyOrder) {
  Recorder rec;
  SendResponse(*rec.logger, *rec.client, "device.response.x", Reply{"3000000001", 5}, "q");
  auto reply = rec.Next();
  EXPECT_EQ(json::serialize(reply["payload"]), R"({"fiscalNumber":"3000000001","total":5})");
}

// An empty request id is still written as an empty string, and details appears in the error object
// only when it is passed.
TEST(ReplyTest, ErrorsWithAndWithoutDetails) {
  Recorder rec;
  SendError(*rec.logger, *rec.client, "", ErrorCode::kNotFound, "Device not found");
  auto e = rec.Next();
  EXPECT_EQ(e["type"].as_string(), "device.response.error");
  EXPECT_EQ(e["payload"], json::object());
  EXPECT_EQ(e["requestId"].as_string(), "");
  EXPECT_FALSE(e["error"].as_object().contains("details"));

  SendErrorWithDetails(*rec.logger, *rec.client, "r", ErrorCode::kValidationError, "bad",
                       json::object{{"field", "amount"}});
  auto d = rec.Next();
  EXPECT_EQ(d["error"].at("details"), (json::object{{"field", "amount"}}));
}

// IsOLENotReady looks through Error::Wrap to the driver-not-ready cause. It sends OLE_NOT_READY
// with the retry seconds both in the message and in details.retryIn, then returns true. Any other
// error returns false and sends nothing.
TEST(ReplyTest, OleNotReadyMapsThroughTheWrapChain) {
  Recorder rec;
  Error not_ready = Error::Wrap("register sale", Error::DriverNotReady("OLE worker not ready", 12));
  EXPECT_TRUE(IsOLENotReady(*rec.logger, *rec.client, "r9", not_ready));
  auto e = rec.Next();
  EXPECT_EQ(e["requestId"].as_string(), "r9");
  EXPECT_EQ(e["error"].at("code").as_string(), "OLE_NOT_READY");
  EXPECT_EQ(e["error"].at("message").as_string(), "OLE не готовий, повторна спроба через 12 сек");
  EXPECT_EQ(json::serialize(e["error"].at("details")), R"({"retryIn":12})");

  EXPECT_FALSE(IsOLENotReady(*rec.logger, *rec.client, "r9", Error::New("sale failed")));
  EXPECT_TRUE(rec.Empty());
}

// Broadcast messages are built without a request id, so the key is absent, unlike in replies.
TEST(ReplyTest, BroadcastEnvelopeHasNoRequestId) {
  auto m = NewMessage("reload.started", json::object{});
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(Parse(*MarshalMessage(*m)).contains("requestId"));
}

// ---- JsonWriter: the same text as a tree written by ToJsonText ----

// Awkward texts: Cyrillic, quotes and backslashes, every kind of control
// character, U+0098 (valid, stays) next to a lone byte 0x98 (Windows-1251's
// unassigned byte, not UTF-8), and ill-formed UTF-8 of each kind.
const std::vector<std::string>& AwkwardTexts() {
  // A function-local static, so the two loops in the writer test walk the same sequence. The
  // explicit length 10 keeps the embedded nul and the text after it, which a plain C string
  // literal would cut off.
  static const std::vector<std::string> texts = {
      "",
      "ТОВ «Каса №1» — Центр",
      "quote \" backslash \\ slash / end",
      "\x01\x1f\x7f\b\f\n\r\t",
      std::string("nul\0inside", 10),
      "U+0098 \xC2\x98 lone \x98 byte",
      "truncated \xD0",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80",
      "beyond U+10FFFF \xF4\x90\x80\x80",
      "emoji \xF0\x9F\x98\x80",
      "cp1251 \xCA\xE0\xF1\xE0",
  };
  return texts;
}

// Builds one document twice, as a json::object tree and through JsonWriter calls, and requires
// identical text. Tree keys keep insertion order, so each tree assignment must follow the writer's
// key order: texts, the awkward keys, ints, reals, null, emptyList, emptyObject, false, nested,
// tree.
TEST(JsonWriterTest, WritesWhatTheTreeWrites) {
  const std::vector<int64_t> ints = {0, -1, 7, std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max()};
  // Signed zero, values that need exponent form, the smallest subnormal and values with no exact
  // binary form all force the writer's number format to match ToJsonText exactly.
  const std::vector<double> reals = {0.0,  -0.0,  0.1,    1234.5,        12.0,  -7.25,
                                     1e21, 1e300, 5e-324, 123456789.123, -1e-7, 0.3};
  json::object tree;
  JsonWriter w;
  w.BeginObject();
  json::array texts;
  for (const auto& t : AwkwardTexts()) texts.emplace_back(json::string(t));
  w.Key("texts").BeginArray();
  for (const auto& t : AwkwardTexts()) w.String(t);
  w.EndArray();
  tree["texts"] = std::move(texts);
  // Awkward keys are escaped like texts.
  for (const auto& t : AwkwardTexts()) {
    tree[t] = true;
    // Awkward strings are also used as keys, so the writer must repair ill-formed bytes in keys
    // the same way it does in values.
    w.Key(t).Bool(true);
  }
  json::array int_list, real_list;
  w.Key("ints").BeginArray();
  for (int64_t i : ints) {
    int_list.emplace_back(i);
    w.Int(i);
  }
  w.EndArray().Key("reals").BeginArray();
  for (double d : reals) {
    real_list.emplace_back(d);
    w.Double(d);
  }
  w.EndArray();
  tree["ints"] = std::move(int_list);
  tree["reals"] = std::move(real_list);
  // Null, empty list and empty object are three different things.
  tree["null"] = nullptr;
  tree["emptyList"] = json::array();
  tree["emptyObject"] = json::object();
  tree["false"] = false;
  w.Key("null").Null().Key("emptyList").BeginArray().EndArray();
  w.Key("emptyObject").BeginObject().EndObject().Key("false").Bool(false);
  // Nested lists of records, and a tree written into the writer.
  json::array nested{json::object{{"a", json::array{1, json::array{}, nullptr}}}, json::object{}};
  tree["nested"] = nested;
  w.Key("nested").BeginArray();
  w.BeginObject().Key("a").BeginArray().Int(1).BeginArray().EndArray().Null().EndArray();
  w.EndObject().BeginObject().EndObject().EndArray();
  tree["tree"] = nested;
  // Value writes a whole tree at the current position; it must match the hand-written nested calls
  // just above.
  w.Key("tree").Value(nested);
  w.EndObject();

  // Finish is called on an rvalue and so consumes the writer; it returns the text or an error.
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Both ToJsonText overloads, the one for a value and the one for an object, must agree with the
  // writer.
  EXPECT_EQ(text->str(), ToJsonText(json::value(tree)));
  EXPECT_EQ(text->str(), ToJsonText(tree));
  // Even with ill-formed bytes and control characters in the input, the output must be valid UTF-8
  // on a single line.
  EXPECT_TRUE(IsValidUtf8(text->str()));
  EXPECT_EQ(text->str().find('\n'), std::string::npos);
}

TEST(JsonWriterTest, TextsInTheirWireForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The wanted texts are spelled out byte by byte: U+FFFD is EF BF BD.
  const std::vector<Case> cases = {
      {"Каса", "\"Каса\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\x01\x1f\x7f\n", "\"\\u0001\\u001f\x7f\\n\""},
      // U+0098 is a character and stays; a lone byte 0x98 is not UTF-8.
      {"\xC2\x98", "\"\xC2\x98\""},
      {"a\x98-", "\"a\xEF\xBF\xBD-\""},
      // Cut short, at the end or by a byte that is escaped.
      {"\xD0", "\"\xEF\xBF\xBD\""},
      {"\xD0\n", "\"\xEF\xBF\xBD\\n\""},
      // Overlong forms and surrogates: every byte replaced.
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  // In the case D0 followed by a line feed, only the cut-short lead byte is replaced; the line
  // feed after it is still escaped as \n.
  for (const auto& c : cases) {
    JsonWriter w;
    w.String(c.in);
    auto text = std::move(w).Finish();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->str(), c.want) << c.in;
  }
}

// A non-finite double spoils the writer: later calls still chain, but Finish fails with a json:
// unsupported value message. NaN inside a tree passed to Value spoils it the same way.
TEST(JsonWriterTest, NonFiniteNumbersAndUnfinishedValuesFail) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginObject().Key("sum").Double(bad).Key("n").Int(1).EndObject();
    auto text = std::move(w).Finish();
    ASSERT_FALSE(text.ok()) << bad;
    EXPECT_NE(text.error().Message().find("json: unsupported value"), std::string::npos);
  }
  JsonWriter tree_with_nan;
  tree_with_nan.Value(json::object{{"v", json::array{1.0, std::nan("")}}});
  EXPECT_FALSE(std::move(tree_with_nan).Finish().ok());

  // An unclosed object or array fails Finish, and so does a writer that wrote nothing, since that
  // is no JSON value.
  JsonWriter open;
  open.BeginObject().Key("a").BeginArray();
  EXPECT_FALSE(std::move(open).Finish().ok());
  JsonWriter empty;
  EXPECT_FALSE(std::move(empty).Finish().ok());
}

// A payload from JsonWriter::Finish and a tree payload must marshal to the same envelope bytes,
// including the key order with requestId last.
TEST(EnvelopeTest, WriterPayloadGivesTheSameEnvelopeAsATree) {
  const json::object tree{{"fiscalNumber", "3000000001"},
                          {"name", "Кава \"Лате\"\n\x98"},
                          {"sum", 12.5},
                          {"rows", nullptr}};
  JsonWriter w(64);
  w.BeginObject().Key("fiscalNumber").String("3000000001");
  w.Key("name").String("Кава \"Лате\"\n\x98").Key("sum").Double(12.5).Key("rows").Null();
  w.EndObject();
  auto text = std::move(w).Finish();
  ASSERT_TRUE(text.ok());
  // This overload returns a Message directly rather than a result to check.
  Message from_writer = NewMessageWithRequestId("device.response.x", std::move(*text), "r1");
  auto from_tree = NewMessageWithRequestId("device.response.x", tree, "r1");
  ASSERT_TRUE(from_tree.ok());
  // id and timestamp are generated for each message, so they are copied from the writer's message
  // to make the bytes comparable.
  from_tree->id = from_writer.id;
  from_tree->timestamp = from_writer.timestamp;

  auto want = MarshalMessage(*from_tree);
  ASSERT_TRUE(want.ok());
  auto copied = MarshalMessage(from_writer);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, *want);
  // Moving the payload into the envelope gives the same bytes.
  auto moved = MarshalMessage(std::move(from_writer));
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, *want);
  EXPECT_TRUE(IsValidUtf8(*moved));
  EXPECT_EQ(Keys(Parse(*moved)),
            (std::vector<std::string>{"type", "payload", "id", "timestamp", "requestId"}));
}

// SendResponse accepts an object, a json::value, a writer result or an array. All of them must
// give the same payload text, and replies come out in send order.
TEST(ReplyTest, TreesRecordsAndWriterPayloadsReplyAlike) {
  Recorder rec;
  const json::object o{{"k", "Каса"}, {"n", -3}, {"list", json::array{1.5, nullptr}}};
  SendResponse(*rec.logger, *rec.client, "device.response.x", o, "a");
  SendResponse(*rec.logger, *rec.client, "device.response.x", json::value(o), "b");
  JsonWriter w;
  w.BeginObject().Key("k").String("Каса").Key("n").Int(-3);
  w.Key("list").BeginArray().Double(1.5).Null().EndArray().EndObject();
  SendResponse(*rec.logger, *rec.client, "device.response.x", std::move(w).Finish(), "c");
  for (const char* rid : {"a", "b", "c"}) {
    auto reply = rec.Next();
    EXPECT_EQ(reply["requestId"].as_string(), rid);
    EXPECT_EQ(ToJsonText(reply["payload"]), R"({"k":"Каса","n":-3,"list":[1.5,null]})") << rid;
  }
  SendResponse(*rec.logger, *rec.client, "device.response.arr", json::array{1, 2}, "d");
  EXPECT_EQ(ToJsonText(rec.Next()["payload"]), "[1,2]");

  // A payload that cannot be written is logged and nothing is sent.
  JsonWriter bad;
  bad.BeginObject().Key("sum").Double(std::nan("")).EndObject();
  SendResponse(*rec.logger, *rec.client, "device.response.x", std::move(bad).Finish(), "e");
  SendResponse(*rec.logger, *rec.client, "device.response.x",
               json::object{{"sum", std::numeric_limits<double>::infinity()}}, "f");
  EXPECT_TRUE(rec.Empty());
  EXPECT_EQ(rec.log.sink->Count("Failed to create response message"), 2);
}

}  // namespace
}  // namespace orvik::messaging
