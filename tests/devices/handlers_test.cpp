// The WebSocket handlers of the register files and the services switch file,
// driven with real envelopes through a real (virtual) client whose send queue
// the test reads back.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/service_control_handler.h"
#include "devices/settings_handler.h"
#include "devices/test_util.h"
#include "messaging/message.h"

namespace orvik::devices {
namespace {

namespace json = boost::json;
using testing::Cp1251;
using testing::ReadBytes;
using testing::TempDir;
using testing::TestLogger;
using testing::WriteBytes;

// Fiscal number of the one register the fixture installs. Tests also use it to build the
// Temp/<fn>/log.txt, Temp/<fn>/000.xml and Backup/<fn>.ini paths the handlers read.
constexpr const char* kFn = "3000000001";

// Calls the two handlers directly, with no dispatcher or rights check, over services rooted in a
// fresh temporary folder. A virtual client collects the replies.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    auto settings = std::make_shared<Settings>();
    auto device = std::make_shared<Device>();
    // This must match kFn, or every query for kFn would get a device-not-found error.
    device->fiscal_number = kFn;
    device->index = 1;
    settings->devices.push_back(device);
    auto holder = std::make_shared<Holder>(settings);
    auto logger = TestLogger();
    // Handler, adapter and service are stacked. The service looks devices up in the shared Holder
    // and reads files under dir_.
    settings_handler_ = std::make_unique<SettingsHandler>(
        logger, std::make_shared<SettingsServiceAdapter>(
                    std::make_shared<SettingsService>(logger, holder, dir_.path())));
    // The live-state monitor is real. The toggle test expects it to give liveState "unknown" and a
    // non-empty liveError here.
    service_handler_ = std::make_unique<ServiceControlHandler>(
        logger,
        std::make_shared<ServiceControlServiceAdapter>(std::make_shared<ServiceControlService>(
            logger, dir_.path(), std::make_shared<platform::WindowsServiceMonitor>())));
    // The client has no user attached, which is allowed because no route checks rights in these
    // tests.
    client_ = messaging::Client::NewVirtual("test-client", logger, nullptr);
  }

  // A parse failure is recorded, and a default Message is returned so the handler call still runs.
  static messaging::Message Envelope(const std::string& text) {
    auto m = messaging::UnmarshalMessage(text);
    EXPECT_TRUE(m.ok()) << text;
    return m.ok() ? *m : messaging::Message{};
  }

  // Every envelope the client was sent since the last call.
  std::vector<json::object> Sent() {
    std::vector<std::string> raw;
    // TakeAll drains the queue, so each call sees only the envelopes sent since the previous one.
    client_->TakeAll(raw);
    std::vector<json::object> out;
    for (const auto& r : raw) out.push_back(json::parse(r).as_object());
    return out;
  }
  // Fails unless exactly one envelope was sent. An empty object is returned when none was, so
  // later .at() lookups throw and fail the test instead of indexing an empty vector.
  json::object OnlyReply() {
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? json::object{} : sent[0];
  }
  // boost::json objects keep insertion order, so comparing Keys checks the field order of the
  // payload on the wire.
  static std::vector<std::string> Keys(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
  }
  // An error reply carries an empty payload object, the request id, and an error object with code
  // and message.
  static void ExpectError(const json::object& reply, const char* code, const std::string& message,
                          const char* request_id) {
    EXPECT_EQ(reply.at("type"), "device.response.error");
    EXPECT_EQ(reply.at("payload"), json::object{});
    EXPECT_EQ(reply.at("requestId"), request_id);
    EXPECT_EQ(reply.at("error").at("code"), code);
    EXPECT_EQ(reply.at("error").at("message"), message.c_str());
  }

  // Declared first, so it is destroyed after the handlers and client that use its path.
  TempDir dir_;
  std::unique_ptr<SettingsHandler> settings_handler_;
  std::unique_ptr<ServiceControlHandler> service_handler_;
  std::shared_ptr<messaging::Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(HandlerTest, LogQueryRepliesAndPagesWithDefaultLimit) {
  // 70000 bytes is more than one page. With limit 0 the default page of 65536 bytes is read, so
  // bytesRead is 65536 and hasMore is true.
  std::string log(70000, 'x');
  WriteBytes(dir_.File(std::string("Temp/") + kFn + "/log.txt"), log);
  // fileName points at "../settings.ini", but totalSize 70000 shows that log.txt in the register's
  // Temp folder was read.
  settings_handler_->HandleLogQuery(
      ctx_, *client_,
      Envelope(R"({"type":"device.query.log","requestId":"outer","payload":{"fiscalNumber":")" +
               std::string(kFn) + R"(","fileName":"../settings.ini","offset":0,"limit":0}})"));
  json::object reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "device.response.log");
  EXPECT_EQ(reply.at("requestId"), "outer");
  const json::object& p = reply.at("payload").as_object();
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"fiscalNumber", "content", "totalSize", "offset",
                                               "bytesRead", "hasMore"}));
  EXPECT_EQ(p.at("totalSize"), 70000);
  EXPECT_EQ(p.at("bytesRead"), 65536);
  EXPECT_EQ(p.at("offset"), 0);
  EXPECT_EQ(p.at("hasMore"), true);
  EXPECT_EQ(p.at("content").as_string().size(), 65536u);

  // The payload's own requestId wins; an unknown register is LOG_ERROR.
  settings_handler_->HandleLogQuery(
      ctx_, *client_,
      Envelope(
          R"({"type":"device.query.log","requestId":"outer","payload":{"fiscalNumber":"42","requestId":"inner"}})"));
  ExpectError(OnlyReply(), "LOG_ERROR", "device not found: 42", "inner");

  // A payload that does not decode gets no reply at all.
  settings_handler_->HandleLogQuery(
      ctx_, *client_,
      Envelope(R"({"type":"device.query.log","payload":{"fiscalNumber":"1","offset":"zero"}})"));
  // An envelope with no payload is also ignored. The empty Sent() below covers both calls.
  settings_handler_->HandleLogQuery(ctx_, *client_, Envelope(R"({"type":"device.query.log"})"));
  EXPECT_TRUE(Sent().empty());
}

// With no check file present, found is false and list fields are empty arrays, not null.
TEST_F(HandlerTest, LastCheckListsAreNeverNull) {
  settings_handler_->HandleLastCheckQuery(
      ctx_, *client_,
      Envelope(
          R"({"type":"device.query.last-check","payload":{"fiscalNumber":"3000000001","requestId":"r1"}})"));
  json::object reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "device.response.last-check");
  const json::object& p = reply.at("payload").as_object();
  EXPECT_EQ(Keys(p),
            (std::vector<std::string>{"found", "fiscalNumber", "taxNumber", "docIndex", "checkType",
                                      "checkNumber", "timestamp", "totalSum", "items", "discounts",
                                      "payments", "mac"}));  // rawXml left out when empty
  EXPECT_EQ(p.at("found"), false);
  EXPECT_EQ(p.at("items"), json::array{});

  // Writes a Windows-1251 check file for the register with one P line and one E line under a C
  // element of type 1.
  WriteBytes(dir_.File(std::string("Temp/") + kFn + "/000.xml"),
             Cp1251("<?xml version=\"1.0\" encoding=\"windows-1251\"?><RQ><DAT FN=\"3000000001\">"
                    "<C T=\"1\"><P N=\"1\" NM=\"Цукор\" SM=\"4500\"/><E NO=\"9\" SM=\"4500\"/></C>"
                    "</DAT></RQ>"));
  settings_handler_->HandleLastCheckQuery(
      ctx_, *client_,
      Envelope(R"({"type":"device.query.last-check","payload":{"fiscalNumber":"3000000001"}})"));
  reply = OnlyReply();
  // Neither the envelope nor the payload has a requestId, so the reply carries an empty string.
  EXPECT_EQ(reply.at("requestId"), "");
  const json::object& full = reply.at("payload").as_object();
  EXPECT_EQ(full.at("checkType"), 1);
  // The item name is decoded from Windows-1251 back to UTF-8.
  EXPECT_EQ(full.at("items").as_array().at(0).at("name"), "Цукор");
  EXPECT_EQ(Keys(full.at("items").as_array().at(0).as_object()),
            (std::vector<std::string>{"lineNumber", "code", "name", "sum", "quantity", "price",
                                      "taxGroup"}));
  EXPECT_EQ(full.at("discounts"), json::array{});
  // rawXml appears once a file was read, and its encoding declaration is removed the same way
  // StripXMLEncodingDecl does it.
  EXPECT_TRUE(full.at("rawXml").as_string().starts_with("<?xml version=\"1.0\"?><RQ>"));

  settings_handler_->HandleLastCheckQuery(
      ctx_, *client_,
      Envelope(
          R"({"type":"device.query.last-check","payload":{"fiscalNumber":"..","requestId":"r3"}})"));
  // ".." is refused by fiscal-number validation, so it never becomes part of a path.
  ExpectError(OnlyReply(), "LAST_CHECK_ERROR",
              "invalid fiscal number: fiscal number contains invalid character: '.'", "r3");
}

TEST_F(HandlerTest, BackupQueryAndUpdate) {
  const std::string file = dir_.File(std::string("Backup/") + kFn + ".ini");
  // Written with LF endings and no alignment, so the rewrite checked at the end shows the normal
  // form.
  WriteBytes(file, Cp1251("[Upload]\nZ=2\nLastError=Таймаут\n"));
  settings_handler_->HandleBackupQuery(
      ctx_, *client_,
      Envelope(
          R"({"type":"device.query.backup","payload":{"fiscalNumber":"3000000001","requestId":"b1"}})"));
  json::object reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "device.response.backup");
  const json::object& p = reply.at("payload").as_object();
  EXPECT_EQ(Keys(p),
            (std::vector<std::string>{"fiscalNumber", "enabled", "z", "lastOrder", "startAttempt",
                                      "dateError", "lastError", "hasError"}));
  EXPECT_EQ(p.at("z"), 2);
  EXPECT_EQ(p.at("lastError"), "Таймаут");
  // With LastError set, the reply reports hasError true.
  EXPECT_EQ(p.at("hasError"), true);

  struct Case {
    const char* payload;
    const char* message;
  } failures[] = {
      {R"({"fiscalNumber":"3000000001","z":-1,"requestId":"u"})", "z must be >= 0"},
      {R"({"fiscalNumber":"12a","z":1,"requestId":"u"})",
       "invalid fiscal number: fiscal number contains invalid character: 'a'"},
  };
  // Each bad input gets VALIDATION_ERROR with the payload's requestId, and the file is left alone.
  for (const auto& c : failures) {
    settings_handler_->HandleUpdateBackupZ(
        ctx_, *client_,
        Envelope(std::string(R"({"type":"device.command.update-backup-z","payload":)") + c.payload +
                 "}"));
    ExpectError(OnlyReply(), "VALIDATION_ERROR", c.message, "u");
  }

  settings_handler_->HandleUpdateBackupZ(
      ctx_, *client_,
      Envelope(
          R"({"type":"device.command.update-backup-z","payload":{"fiscalNumber":"3000000001","z":5,"requestId":"u2"}})"));
  reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "device.response.update-backup-z");
  EXPECT_EQ(reply.at("requestId"), "u2");
  EXPECT_EQ(reply.at("payload").at("z"), 5);
  EXPECT_EQ(reply.at("payload").at("lastError"), "Таймаут");
  // The rewrite keeps Windows-1251 and the other keys, uses CRLF, and aligns names to "LastError"
  // (9 characters): "Z" plus 8 padding spaces, then " = ".
  EXPECT_EQ(ReadBytes(file), Cp1251("[Upload]\r\nZ         = 5\r\nLastError = Таймаут\r\n"));
}

TEST_F(HandlerTest, ServiceListAndToggle) {
  service_handler_->HandleList(ctx_, *client_,
                               Envelope(R"({"type":"service.query.list","payload":{}})"));
  json::object reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "service.response.list");
  // With no ServiceControl.ini the list is marked unavailable and is not an error.
  EXPECT_EQ(reply.at("payload"), (json::object{{"available", false}, {"entries", json::array{}}}));

  // Only service 1 is named, and its switch starts off.
  WriteBytes(dir_.File("ServiceControl.ini"), "[Name]\n1=TarvelSync\n[Switch]\n1=off\n");
  service_handler_->HandleToggle(
      ctx_, *client_,
      Envelope(
          R"({"type":"service.command.toggle","payload":{"index":2,"on":true,"requestId":"t1"}})"));
  // Index 2 has no [Name] entry, so the toggle is refused.
  ExpectError(OnlyReply(), "VALIDATION_ERROR", "unknown service index: 2", "t1");

  service_handler_->HandleToggle(
      ctx_, *client_,
      Envelope(
          R"({"type":"service.command.toggle","requestId":"t2","payload":{"index":1,"on":true}})"));
  // A successful toggle replies with the whole refreshed list. The requestId comes from the top of
  // the envelope because the payload has none.
  reply = OnlyReply();
  EXPECT_EQ(reply.at("type"), "service.response.list");
  EXPECT_EQ(reply.at("requestId"), "t2");
  const json::object& p = reply.at("payload").as_object();
  EXPECT_EQ(p.at("available"), true);
  const json::object& entry = p.at("entries").as_array().at(0).as_object();
  EXPECT_EQ(Keys(entry), (std::vector<std::string>{"index", "name", "switch", "error", "liveState",
                                                   "liveError"}));
  EXPECT_EQ(entry.at("index"), 1);
  EXPECT_EQ(entry.at("switch"), "on");
  EXPECT_EQ(entry.at("liveState"), "unknown");
  EXPECT_NE(entry.at("liveError"), "");

  // A folder in place of the file: listing fails with SERVICE_CONTROL_ERROR.
  std::filesystem::remove(dir_.File("ServiceControl.ini"));
  // A folder in place of the file makes reading fail, which gives SERVICE_CONTROL_ERROR.
  std::filesystem::create_directories(dir_.File("ServiceControl.ini"));
  service_handler_->HandleList(
      ctx_, *client_, Envelope(R"({"type":"service.query.list","payload":{"requestId":"l2"}})"));
  json::object failed = OnlyReply();
  EXPECT_EQ(failed.at("error").at("code"), "SERVICE_CONTROL_ERROR");
  EXPECT_EQ(failed.at("requestId"), "l2");
}

}  // namespace
}  // namespace orvik::devices
