// Device settings: the validation table, the save into settings.ini, the
// registry update and the broadcasts of switching a register off and on, as
// a browser sees them over a real WebSocket connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "core/encoding.h"
#include "devicedb/database_reader.h"
#include "devicedb/device_settings.h"
#include "devices/settings_ini.h"
#include "messaging/dispatcher.h"
#include "messaging/hub.h"
#include "test_util.h"
#include "transport/server.h"
#include "transport/test_client.h"

namespace orvik::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestLog;
namespace json = boost::json;

// Cases are checked against a default DeviceConfig, so the OfflineMin and OfflineMax cross-checks
// use its 50 and 500.
TEST(ValidateSetting, Table) {
  devices::DeviceConfig c;  // OfflineMin 50, OfflineMax 500
  struct Case {
    std::string key, value, error;  // error empty: accepted
  };
  // Flags accept only the exact texts 0 and 1. Numbers accept a leading + but not hex, fractions
  // or values too large to parse. Keys are case-sensitive, and Path is refused as unknown.
  const std::vector<Case> cases = {
      {"On", "1", ""},
      {"On", "0", ""},
      {"On", "true", "On must be 0 or 1"},
      {"On", " 1", "On must be 0 or 1"},
      {"LogOn", "2", "LogOn must be 0 or 1"},
      {"EcoPrt", "", "EcoPrt must be 0 or 1"},
      {"AutomatPrintCheck", "1", ""},
      {"UseACSKTSPserver", "0", ""},
      {"shiftCashInOut", "01", "shiftCashInOut must be 0 or 1"},
      {"FiscalMode", "1", "FiscalMode is read-only"},
      {"OfflineMin", "abc", "OfflineMin must be a number"},
      {"OfflineMin", "0", "OfflineMin must be greater than 0"},
      {"OfflineMin", "501", "OfflineMin must be <= OfflineMax (500)"},
      {"OfflineMin", "500", ""},
      {"OfflineMin", "+7", ""},
      {"OfflineMax", "40", "OfflineMax must be >= OfflineMin (50)"},
      {"OfflineMax", "2001", "OfflineMax must be <= 2000"},
      {"OfflineMax", "2000", ""},
      {"OfflineMax", "0x100", "OfflineMax must be a number"},
      {"OfflineMax", "99999999999999999999", "OfflineMax must be a number"},
      {"Acsksettings", "-1", "Acsksettings must be between 0 and 11"},
      {"Acsksettings", "12", "Acsksettings must be between 0 and 11"},
      {"Acsksettings", "11", ""},
      {"PrinterWidth", "58", "PrinterWidth must be 57 or 80"},
      {"PrinterWidth", "57", ""},
      {"PrinterWidth", "eighty", "PrinterWidth must be a number"},
      {"AllowableCash", "-1", "AllowableCash must be >= 0"},
      {"AllowableCash", "0", ""},
      {"LimitCertificate", "-5", "LimitCertificate must be >= 0"},
      {"LimitCertificate", "1.5", "LimitCertificate must be a number"},
      {"shiftclosetime", "", ""},
      {"shiftclosetime", "1439", ""},
      {"shiftclosetime", "1440", "shiftclosetime must be between 0 and 1439"},
      {"shiftclosetime", "08:00", "shiftclosetime must be a number or empty"},
      {"PrinterName", "Принтер \"Каса 1\"; ще", ""},
      {"Path", "C:\\x.db", "unknown setting key: Path"},
      {"on", "1", "unknown setting key: on"},
  };
  // Each case's key and value go into the trace, so a failure names its row.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.key + "=" + t.value);
    Status st = ValidateSetting(c, t.key, t.value);
    if (t.error.empty()) {
      // Accepted rows must return ok; refused rows must fail with exactly the listed message.
      EXPECT_TRUE(st.ok()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), t.error);
    }
  }
}

// Envelopes from the browser's connection until `n` have arrived (or a read
// times out). A frame may carry several envelopes separated by line feeds.
std::vector<json::object> ReadEnvelopes(transport::WsTestClient& ws, size_t n) {
  std::vector<json::object> out;
  // Reads frames until at least n envelopes are collected. One frame can bring more than needed,
  // so the result may hold more than n.
  while (out.size() < n) {
    auto frame = ws.Read(5s);
    // A failed read, including the 5 s timeout, ends the loop, so callers check the size they got.
    if (!frame.ok()) break;
    std::string_view rest = *frame;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      out.push_back(json::parse(rest.substr(0, nl)).as_object());
      // The piece after the last line feed is parsed as the final envelope. A trailing line feed
      // leaves an empty rest, which ends the inner loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps the Windows-1251 bytes and line endings exactly, so before-and-after
  // contents compare byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Routes the two settings messages to the handler, nothing else.
class SettingsDispatcher : public messaging::MessageDispatcher {
 public:
  explicit SettingsDispatcher(std::shared_ptr<SettingsHandler> h) : handler_(std::move(h)) {}
  // Each of the two message types goes to its handler method; any other type is dropped without a
  // reply.
  void HandleMessage(const Context& ctx, messaging::Client& client,
                     const messaging::Message& msg) override {
    if (msg.type == "device.query.settings") handler_->HandleSettingsQuery(ctx, client, msg);
    if (msg.type == "device.command.update-setting")
      handler_->HandleUpdateSetting(ctx, client, msg);
  }

 private:
  std::shared_ptr<SettingsHandler> handler_;
};

// The demo folder is generated with cp1251 set, so settings.ini is written in Windows-1251 and a
// save must keep that encoding.
struct SettingsFixture : ::testing::Test {
  TempDir dir;
  TestLog log;
  std::string tarvel = dir.File("tarvel");
  std::vector<demogen::RegisterInfo> regs;
  std::shared_ptr<devices::INILoader> ini = std::make_shared<devices::INILoader>(log.logger);
  std::shared_ptr<devices::Holder> holder;
  std::shared_ptr<messaging::Hub> hub = messaging::Hub::New(log.logger);
  std::shared_ptr<DatabaseReader> reader;
  std::shared_ptr<SettingsService> service;
  Context hub_ctx = Context::Background().WithCancel();
  std::thread hub_loop;
  std::unique_ptr<transport::Server> server;

  void SetUp() override {
    demogen::Options o;
    o.out_dir = tarvel;
    o.days = 2;
    o.receipts_per_shift = 5;
    o.cp1251 = true;
    auto r = demogen::Generate(o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    regs = r->registers;
    auto settings = ini->LoadSettings(tarvel);
    ASSERT_TRUE(settings.ok());
    holder = std::make_shared<devices::Holder>(*settings);
    reader = DatabaseReader::New(log.logger, ReaderOptions{}, tarvel, ini);
    // The service is given the registry, the INI loader, the folder, the reader and the hub, so
    // one update reaches the file, the registry and the broadcasts.
    service = std::make_shared<SettingsService>(log.logger, holder, ini, tarvel, reader, hub);
    // The hub runs on its own thread until hub_ctx is cancelled in TearDown.
    hub_loop = std::thread([this] { hub->Run(hub_ctx); });
  }
  // The server is shut down first, then the hub, then the hub loop's context is cancelled and its
  // thread joined; only after that is the server object destroyed.
  void TearDown() override {
    if (server) (void)server->Shutdown(Context::Background().WithTimeout(2s));
    (void)hub->Shutdown();
    hub_ctx.Cancel();
    hub_loop.join();
    server.reset();
  }

  int StartServer() {
    // The named YAML file does not exist, yet the load succeeds; its defaults are then pointed at
    // localhost.
    auto loaded = config::LoadWithInfo(dir.File("none.yaml"));
    EXPECT_TRUE(loaded.ok());
    config::Config cfg = loaded->config;
    cfg.server.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which Port() returns after Start.
    cfg.server.port = 0;
    auto handler = std::make_shared<SettingsHandler>(log.logger, service);
    server = std::make_unique<transport::Server>(cfg, log.logger, hub,
                                                 std::make_shared<SettingsDispatcher>(handler));
    auto st = server->Start();
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return server->Port();
  }
};

TEST_F(SettingsFixture, UpdateSavesTheFileAndTheRegistry) {
  const auto& reg = regs[0];
  const std::string ini_path = tarvel + "/settings.ini";
  const std::string before = ReadFile(ini_path);

  // Refused: nothing written.
  auto ro = service->UpdateDeviceSetting(reg.fiscal_number, "FiscalMode", "0");
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(ro.error().Message(), "validation failed: FiscalMode is read-only");
  auto nf = service->UpdateDeviceSetting("123", "On", "1");
  EXPECT_EQ(nf.error().Message(), "device not found: 123");
  EXPECT_EQ(ReadFile(ini_path), before);

  // Taken before the updates, to show below that the registry holds a new record rather than a
  // changed one.
  auto old_device = holder->FindDevice(reg.fiscal_number);
  ASSERT_TRUE(service->UpdateDeviceSetting(reg.fiscal_number, "PrinterName", "  Каса №2 ").ok());
  ASSERT_TRUE(service->UpdateDeviceSetting(reg.fiscal_number, "OfflineMax", "700").ok());
  // OfflineMin 700 is accepted only because OfflineMax was raised to 700 first.
  ASSERT_TRUE(service->UpdateDeviceSetting(reg.fiscal_number, "OfflineMin", "700").ok());
  // The cross-check sees the value just saved.
  EXPECT_EQ(service->UpdateDeviceSetting(reg.fiscal_number, "OfflineMax", "600").error().Message(),
            "validation failed: OfflineMax must be >= OfflineMin (700)");
  // An empty close time is saved as disabled, and the time reads back as 0.
  ASSERT_TRUE(service->UpdateDeviceSetting(reg.fiscal_number, "shiftclosetime", "").ok());

  auto s = service->GetDeviceSettings(reg.fiscal_number);
  ASSERT_TRUE(s.ok());
  // The registry holds the trimmed name, while the file keeps the spaces, as checked after the
  // reload.
  EXPECT_EQ(s->printer_name, "Каса №2");
  EXPECT_EQ(s->offline_min, 700);
  EXPECT_EQ(s->offline_max, 700);
  EXPECT_FALSE(s->shift_close_time_enabled);
  EXPECT_EQ(s->shift_close_time, 0);
  EXPECT_EQ(old_device->config.offline_max, 500);  // a record obtained earlier keeps its values

  // The file stays Windows-1251 and the next load reads the same values.
  const std::string after = ReadFile(ini_path);
  // The saved file is not valid UTF-8, because it was written back in Windows-1251.
  EXPECT_FALSE(IsValidUtf8(after));
  auto reloaded = ini->LoadSettings(tarvel);
  ASSERT_TRUE(reloaded.ok());
  devices::DevicePtr again;
  for (const auto& d : (*reloaded)->devices) {
    if (d->fiscal_number == reg.fiscal_number) again = d;
  }
  ASSERT_TRUE(again);
  // The file keeps the value as sent; only the registry trims it.
  EXPECT_EQ(again->config.printer_name, "  Каса №2 ");
  EXPECT_EQ(again->config.offline_min, 700);
  EXPECT_FALSE(again->config.shift_close_time_enabled);

  // ToJson must produce exactly this key order, since the object keeps insertion order.
  auto json_settings = ToJson(*s).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : json_settings) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "fiscalNumber", "enabled", "offlineMin", "offlineMax", "acsksettings",
                      "useACSKTSPserver", "limitCertificate", "fiscalMode", "ecoPrt",
                      "automatPrintCheck", "allowableCash", "printerWidth", "printerName", "logOn",
                      "shiftCloseTime", "shiftCloseTimeEnabled", "shiftCashInOut"}));
}

TEST_F(SettingsFixture, SwitchingARegisterOffAndOnIsBroadcastToBrowsers) {
  int port = StartServer();
  auto ws = transport::WsTestClient::Connect("127.0.0.1", port);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto& browser = **ws;
  // Wait until the hub knows the connection, so the broadcast reaches it.
  for (int i = 0; i < 200 && hub->GetClientCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub->GetClientCount(), 1u);
  const std::string fn = regs[0].fiscal_number;

  // Each update brings two envelopes, the reply and the device broadcast. Their order is not
  // fixed, so find picks them by type.
  auto exchange = [&](const std::string& key, const std::string& value) {
    json::object env{
        {"type", "device.command.update-setting"},
        {"payload", json::object{{"fiscalNumber", fn}, {"key", key}, {"value", value}}},
        {"requestId", "q1"}};
    EXPECT_TRUE(browser.Send(json::serialize(env)).ok());
    return ReadEnvelopes(browser, 2);
  };
  // Returns an empty object when the type is absent, which the assertions treat as not received.
  auto find = [](const std::vector<json::object>& frames, std::string_view type) -> json::object {
    for (const auto& f : frames) {
      if (f.at("type").as_string() == type) return f;
    }
    return {};
  };

  auto off = exchange("On", "0");
  auto reply = find(off, "device.response.update-setting");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply["requestId"].as_string(), "q1");
  EXPECT_TRUE(reply["payload"].at("success").as_bool());
  // Switching the register off broadcasts a placeholder record instead of loaded data: state
  // offline, with the disabled message.
  auto placeholder = find(off, "device.data.updated");
  ASSERT_FALSE(placeholder.empty());
  EXPECT_EQ(placeholder["payload"].at("state").as_string(), "offline");
  EXPECT_EQ(placeholder["payload"].at("error").as_string(), "Device disabled in settings");
  // The registry now holds the register as off.
  EXPECT_FALSE(holder->FindDevice(fn)->config.on);

  auto on = exchange("On", "1");
  ASSERT_FALSE(find(on, "device.response.update-setting").empty());
  // Switching it back on broadcasts freshly loaded data: online, with the open shift.
  auto loaded = find(on, "device.data.updated");
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded["payload"].at("state").as_string(), "online");
  EXPECT_EQ(loaded["payload"].at("shiftStatus").as_string(), "open");

  // A refused update is an error reply and broadcasts nothing.
  json::object bad{{"type", "device.command.update-setting"},
                   {"payload", json::object{{"fiscalNumber", fn}, {"key", "On"}, {"value", "yes"}}},
                   {"requestId", "q2"}};
  ASSERT_TRUE(browser.Send(json::serialize(bad)).ok());
  // A refused update produces exactly one envelope, the error reply.
  auto errs = ReadEnvelopes(browser, 1);
  ASSERT_EQ(errs.size(), 1u);
  auto e = errs[0];
  EXPECT_EQ(e["type"].as_string(), "device.response.error");
  // The error message carries the service's validation prefix.
  EXPECT_EQ(e["error"].at("code").as_string(), "VALIDATION_ERROR");
  EXPECT_EQ(e["error"].at("message").as_string(), "validation failed: On must be 0 or 1");

  // The settings query.
  json::object q{{"type", "device.query.settings"},
                 {"payload", json::object{{"fiscalNumber", "nope"}}},
                 {"requestId", "q3"}};
  ASSERT_TRUE(browser.Send(json::serialize(q)).ok());
  auto nfs = ReadEnvelopes(browser, 1);
  ASSERT_EQ(nfs.size(), 1u);
  auto nf = nfs[0];
  // An unknown fiscal number in the settings query gives NOT_FOUND, and the message names the
  // number.
  EXPECT_EQ(nf["error"].at("code").as_string(), "NOT_FOUND");
  EXPECT_EQ(nf["error"].at("message").as_string(), "device not found: nope");
  // Nothing else arrived: the refused update broadcast nothing.
  EXPECT_FALSE(browser.Read(300ms).ok());
}

}  // namespace
}  // namespace orvik::devicedb
