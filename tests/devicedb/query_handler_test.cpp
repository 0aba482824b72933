// The device messages, answered from the registry, the summary cache and the
// register databases of a generated demo folder (copied per test).
#include "devicedb/query_handler.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "devicedb/database_reader.h"
#include "devices/settings_ini.h"
#include "messaging/client.h"
#include "messaging/message.h"
#include "test_util.h"

namespace orvik::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestLog;
namespace json = boost::json;
namespace fs = std::filesystem;

// Each test generates a fresh demo folder with three registers. The tests rely on regs[1] having
// the four built-in payment forms, regs[0] having six, and regs[2] being disabled in settings.
struct QueryFixture : ::testing::Test {
  TempDir dir;
  TestLog log;
  std::string tarvel = dir.File("tarvel");
  std::vector<demogen::RegisterInfo> regs;
  // The same INI loader feeds the registry here and the reader in SetUp.
  std::shared_ptr<devices::INILoader> ini = std::make_shared<devices::INILoader>(log.logger);
  std::shared_ptr<devices::Holder> holder;
  std::shared_ptr<DatabaseReader> reader;
  std::shared_ptr<QueryHandler> handler;
  // Replies the handler sends to this client are read back with testing::Drain.
  std::shared_ptr<messaging::Client> client =
      messaging::Client::NewConnection("c1", {}, log.logger, "127.0.0.1");

  void SetUp() override {
    demogen::Options o;
    o.out_dir = tarvel;
    o.days = 4;
    o.receipts_per_shift = 10;
    o.lines_per_receipt = 2;
    // Four days give the four shifts that HistoryReplies expects over its wide date range.
    auto r = demogen::Generate(o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    regs = r->registers;
    auto settings = ini->LoadSettings(tarvel);
    ASSERT_TRUE(settings.ok()) << settings.error().Message();
    holder = std::make_shared<devices::Holder>(*settings);
    // The reader starts with an empty summary cache. Payment-method and device-list data appear
    // only after LoadAll or a single-device load.
    reader = DatabaseReader::New(log.logger, ReaderOptions{}, tarvel, ini);
    handler = std::make_shared<QueryHandler>(
        log.logger, holder, std::make_shared<DatabaseReaderAdapter>(reader, nullptr));
  }

  // WaitForLoads must return before any assertion reads the cache, since LoadDevicesData alone
  // does not wait for the loads to finish.
  void LoadAll() {
    reader->LoadDevicesData(Context::Background(), holder->Devices(), nullptr);
    reader->WaitForLoads();
  }

  using Method = void (QueryHandler::*)(const Context&, messaging::Client&,
                                        const messaging::Message&);
  // Calls the handler method directly through the member pointer, then waits up to 2 s for exactly
  // one reply, whose requestId must echo "r-1". When no reply arrives, a failure is recorded and
  // an empty object is returned.
  json::object Ask(Method m, const std::string& type, json::object payload) {
    messaging::Message msg;
    msg.type = type;
    msg.payload = json::serialize(payload);
    msg.request_id = "r-1";
    ((*handler).*m)(Context::Background(), *client, msg);
    auto out = testing::Drain(*client, 1, 2s);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    EXPECT_EQ(out[0]["requestId"].as_string(), "r-1");
    return out[0];
  }
  // An empty code means the reply carried no error key, which the create calls below use as their
  // success test.
  static std::string ErrorCode(const json::object& reply) {
    if (!reply.contains("error")) return "";
    return std::string(reply.at("error").at("code").as_string());
  }
  static std::string ErrorText(const json::object& reply) {
    return std::string(reply.at("error").at("message").as_string());
  }
};

TEST_F(QueryFixture, DeviceListAndItsVisibility) {
  // Before any load, every device is listed with dataLoaded false and no state key at all.
  auto before = Ask(&QueryHandler::HandleDeviceListQuery, "device.query.list", {});
  auto list = before["payload"].at("devices").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].at("index").as_int64(), 1);
  EXPECT_FALSE(list[0].at("dataLoaded").as_bool());
  EXPECT_FALSE(list[0].as_object().contains("state"));

  LoadAll();
  auto user = std::make_shared<users::UserDTO>();
  user->role = users::kRoleUser;
  // The permissions name only regs[1], so an ordinary user sees that one register, now with its
  // loaded state and database path.
  user->permissions = {{regs[1].fiscal_number, 2}};
  client->SetUser(user, "token");
  auto mine = Ask(&QueryHandler::HandleDeviceListQuery, "device.query.list", {});
  auto only = mine["payload"].at("devices").as_array();
  ASSERT_EQ(only.size(), 1u);
  const auto& d = only[0].as_object();
  EXPECT_EQ(d.at("fiscalNumber").as_string(), regs[1].fiscal_number);
  EXPECT_TRUE(d.at("dataLoaded").as_bool());
  EXPECT_EQ(d.at("state").as_string(), "offline");
  EXPECT_EQ(d.at("dbPath").as_string(), regs[1].db_path);

  // The role is changed on the same shared user object without calling SetUser again, and the
  // admin role lists all three registers.
  user->role = users::kRoleAdmin;
  auto admin = Ask(&QueryHandler::HandleDeviceListQuery, "device.query.list", {});
  EXPECT_EQ(admin["payload"].at("devices").as_array().size(), 3u);
}

TEST_F(QueryFixture, PaymentMethodsFromTheCache) {
  const std::string fn = regs[1].fiscal_number;
  // Payment methods come only from the summary cache, so before LoadAll the reply is NOT_FOUND.
  auto none = Ask(&QueryHandler::HandlePaymentMethodsQuery, "device.query.payment-methods",
                  {{"fiscalNumber", fn}});
  EXPECT_EQ(ErrorCode(none), "NOT_FOUND");
  EXPECT_EQ(ErrorText(none), "Device data not found");
  LoadAll();
  auto list = Ask(&QueryHandler::HandlePaymentMethodsQuery, "device.query.payment-methods",
                  {{"fiscalNumber", fn}});
  EXPECT_EQ(list["type"].as_string(), "device.response.payment-methods");
  EXPECT_EQ(list["payload"].at("paymentMethods").as_array().size(), 4u);
  // A register whose table had no rows: null.
  fs::remove(regs[1].db_path);
  // Replaces the database with one that has the schema but no rows. Only this register is then
  // reloaded, so its cached list is empty and is sent as null.
  testing::MakeDb(regs[1].db_path, testing::kSchema);
  reader->LoadSingleDeviceData(Context::Background(), *holder->FindDevice(fn), nullptr);
  auto empty = Ask(&QueryHandler::HandlePaymentMethodsQuery, "device.query.payment-methods",
                   {{"fiscalNumber", fn}});
  EXPECT_TRUE(empty["payload"].at("paymentMethods").is_null());
}

TEST_F(QueryFixture, CreatingAndRenamingPaymentMethods) {
  LoadAll();
  const std::string fn = regs[1].fiscal_number;  // four built-in forms
  auto create = [&](const std::string& name) {
    return Ask(&QueryHandler::HandleCreatePaymentMethod, "device.command.create-payment-method",
               {{"fiscalNumber", fn}, {"name", name}});
  };
  auto rename = [&](int64_t id, const std::string& name) {
    return Ask(&QueryHandler::HandleUpdatePaymentMethod, "device.command.update-payment-method",
               {{"fiscalNumber", fn}, {"id", id}, {"name", name}});
  };
  // A name made only of spaces is refused. The next name is trimmed before it is stored, as the
  // formName check shows.
  EXPECT_EQ(ErrorCode(create("   ")), "VALIDATION_ERROR");
  auto ok = create("  Ваучер \"Весна\"  ");
  ASSERT_EQ(ok["type"].as_string(), "device.response.create-payment-method");
  auto forms = ok["payload"].at("paymentMethods").as_array();
  ASSERT_EQ(forms.size(), 5u);
  EXPECT_EQ(forms[4].at("formName").as_string(), "Ваучер \"Весна\"");
  EXPECT_FALSE(forms[4].at("isCash").as_bool());
  // Both the create reply's list and the reader's cache hold the new fifth form.
  EXPECT_EQ(reader->GetDeviceData(fn)->pay_forms->size(), 5u);  // cache updated

  // This name equals the earlier one once that one is trimmed, so it counts as a duplicate.
  auto dup = create("Ваучер \"Весна\"");
  EXPECT_EQ(ErrorCode(dup), "DUPLICATE_ERROR");
  EXPECT_EQ(ErrorText(dup), "Форма оплати з такою назвою вже існує");
  // An unknown register gives NOT_FOUND.
  EXPECT_EQ(ErrorCode(Ask(&QueryHandler::HandleCreatePaymentMethod,
                          "device.command.create-payment-method",
                          {{"fiscalNumber", "0000"}, {"name", "x"}})),
            "NOT_FOUND");

  // Ids up to 4 are the built-in forms and are refused for renaming.
  EXPECT_EQ(ErrorText(rename(4, "Інше")), "Перші 4 форми оплати не можна редагувати");
  // Renaming form 5 to the name it already has is not a duplicate of itself, while taking another
  // form's existing name is.
  EXPECT_EQ(rename(5, "Ваучер \"Весна\"")["type"].as_string(),
            "device.response.update-payment-method");  // its own name
  EXPECT_EQ(ErrorCode(rename(5, "Картка")), "DUPLICATE_ERROR");
  auto missing = rename(77, "Нова");
  EXPECT_EQ(ErrorCode(missing), "NOT_FOUND");
  EXPECT_EQ(ErrorText(missing), "Форму оплати не знайдено");

  // Up to 99 forms: 98 + 1 succeeds, the 100th is refused.
  for (int i = 6; i <= 98; ++i) {
    ASSERT_EQ(ErrorCode(create("Форма " + std::to_string(i))), "") << i;
  }
  // The loop added forms 6 to 98, 93 of them, for 98 in all. This 99th succeeds and the 100th is
  // refused with LIMIT_ERROR.
  auto last = create("Форма 99");
  ASSERT_EQ(ErrorCode(last), "");
  EXPECT_EQ(last["payload"].at("paymentMethods").as_array().size(), 99u);
  auto over = create("Форма 100");
  EXPECT_EQ(ErrorCode(over), "LIMIT_ERROR");
  EXPECT_EQ(ErrorText(over), "Максимум 99 форм оплати");
}

TEST_F(QueryFixture, PaymentMethodWriteOnALockedDatabaseIsADbError) {
  LoadAll();
  const std::string fn = regs[0].fiscal_number;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(regs[0].db_path.c_str(), &other), SQLITE_OK);
  // A second SQLite connection holds an exclusive transaction, so the handler's count read fails
  // and it answers DB_ERROR.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = Ask(&QueryHandler::HandleCreatePaymentMethod, "device.command.create-payment-method",
               {{"fiscalNumber", fn}, {"name", "Нова"}});
  // Released as soon as the reply is in, before the assertions run.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(ErrorCode(r), "DB_ERROR");
  EXPECT_EQ(ErrorText(r), "Failed to check count");
  // regs[0] starts with six forms, and the failed write leaves the cached list at six.
  EXPECT_EQ(reader->GetDeviceData(fn)->pay_forms->size(), 6u);  // cache unchanged
}

TEST_F(QueryFixture, HistoryReplies) {
  // There is no LoadAll here: the history queries read the register database, not the summary
  // cache.
  const auto& reg = regs[0];
  const std::string fn = reg.fiscal_number;
  auto shifts =
      Ask(&QueryHandler::HandleShiftsQuery, "device.query.shifts",
          {{"fiscalNumber", fn}, {"from", "2000-01-01 00:00:00"}, {"to", "2999-12-31 23:59:59"}});
  EXPECT_EQ(shifts["payload"].at("shifts").as_array().size(), 4u);
  auto no_shifts =
      Ask(&QueryHandler::HandleShiftsQuery, "device.query.shifts",
          {{"fiscalNumber", fn}, {"from", "2000-01-01 00:00:00"}, {"to", "2000-01-01 23:59:59"}});
  // A range with no shifts is answered with null, not an empty array.
  EXPECT_TRUE(no_shifts["payload"].at("shifts").is_null());

  auto checks = Ask(&QueryHandler::HandleChecksQuery, "device.query.checks",
                    {{"fiscalNumber", fn}, {"shiftId", reg.open_shift_id}});
  EXPECT_EQ(checks["payload"].at("shiftId").as_int64(), reg.open_shift_id);
  EXPECT_FALSE(checks["payload"].at("checks").as_array().empty());
  auto no_checks = Ask(&QueryHandler::HandleChecksQuery, "device.query.checks",
                       {{"fiscalNumber", fn}, {"shiftId", -5}});
  // shiftId -5 matches no checks, which again gives null.
  EXPECT_TRUE(no_checks["payload"].at("checks").is_null());

  auto items = Ask(&QueryHandler::HandleCheckItemsQuery, "device.query.check-items",
                   {{"fiscalNumber", fn}, {"checkFiscalNumber", reg.last_sale_fiscal_number}});
  EXPECT_FALSE(items["payload"].at("items").as_array().empty());
  auto no_items = Ask(&QueryHandler::HandleCheckItemsQuery, "device.query.check-items",
                      {{"fiscalNumber", fn}, {"checkFiscalNumber", "nope"}});
  // An unknown receipt gives an empty items array, not null.
  EXPECT_TRUE(no_items["payload"].at("items").as_array().empty());

  auto rates =
      Ask(&QueryHandler::HandleTaxRatesQuery, "device.query.tax-rates", {{"fiscalNumber", fn}});
  EXPECT_EQ(rates["payload"].at("taxRates").as_array().size(), 5u);
  auto ops =
      Ask(&QueryHandler::HandleOperatorsQuery, "device.query.operators", {{"fiscalNumber", fn}});
  auto op_list = ops["payload"].at("operators").as_array();
  ASSERT_EQ(op_list.size(), 3u);
  EXPECT_EQ(op_list[0].at("keyInfo").at("status").as_string(), "expiring");

  // The trailing space in "40001 " makes every history handler answer NOT_FOUND. These handlers
  // match the fiscal number as sent, unlike the receipt search below, which trims.
  for (Method m : {&QueryHandler::HandleShiftsQuery, &QueryHandler::HandleChecksQuery,
                   &QueryHandler::HandleCheckItemsQuery, &QueryHandler::HandleTaxRatesQuery,
                   &QueryHandler::HandleOperatorsQuery}) {
    auto r = Ask(m, "device.query.x", {{"fiscalNumber", "40001 "}});
    EXPECT_EQ(ErrorCode(r), "NOT_FOUND");
    EXPECT_EQ(ErrorText(r), "Device not found");
  }
  // A database that is not one: the query error's text.
  testing::WriteText(reg.db_path, "garbage garbage garbage garbage garbage garbage");
  // After the file is overwritten with non-database text, dropping the cached handles makes the
  // next query reopen it and fail.
  reader->CloseDBCache();
  auto broken =
      Ask(&QueryHandler::HandleTaxRatesQuery, "device.query.tax-rates", {{"fiscalNumber", fn}});
  EXPECT_EQ(ErrorCode(broken), "QUERY_ERROR");
  // The reply carries the query error's own text, which starts with the step name.
  EXPECT_NE(ErrorText(broken).find("query tax rates: "), std::string::npos) << ErrorText(broken);
}

TEST_F(QueryFixture, ReceiptSearchAcrossEnabledRegisters) {
  LoadAll();
  const auto& reg = regs[1];
  // The spaces around the receipt number are trimmed before the search, and the reply names the
  // register the receipt was found in.
  auto found = Ask(&QueryHandler::HandleCheckSearchQuery, "device.query.check.search",
                   {{"fiscalNumber", " " + reg.last_sale_fiscal_number + " "}});
  ASSERT_EQ(found["type"].as_string(), "device.response.check.search") << json::serialize(found);
  EXPECT_EQ(found["payload"].at("deviceFiscalNumber").as_string(), reg.fiscal_number);
  EXPECT_EQ(found["payload"].at("deviceCompany").as_string(), reg.company);
  EXPECT_EQ(found["payload"].at("check").at("fiscalNumber").as_string(),
            reg.last_sale_fiscal_number);
  EXPECT_TRUE(found["payload"].at("check").as_object().contains("shiftId"));

  // The text holds SQL LIKE wildcard characters. The search still finds nothing, and the message
  // repeats the text as sent.
  auto missing = Ask(&QueryHandler::HandleCheckSearchQuery, "device.query.check.search",
                     {{"fiscalNumber", "12%_"}});
  EXPECT_EQ(ErrorCode(missing), "NOT_FOUND");
  EXPECT_EQ(ErrorText(missing), "Check with fiscal number 12%_ not found");

  // The disabled register is never searched, even when named.
  auto disabled = Ask(&QueryHandler::HandleCheckSearchQuery, "device.query.check.search",
                      {{"fiscalNumber", regs[2].last_sale_fiscal_number},
                       {"deviceFiscalNumber", regs[2].fiscal_number}});
  EXPECT_EQ(ErrorCode(disabled), "NO_DEVICES");

  // A user without receipt rights on the register does not find its receipts.
  auto user = std::make_shared<users::UserDTO>();
  user->role = users::kRoleUser;
  // The user holds permission 1 on regs[0] and 2 on regs[1]; with these, the receipt on regs[1] is
  // not found.
  user->permissions = {{regs[0].fiscal_number, 1}, {reg.fiscal_number, 2}};
  client->SetUser(user, "token");
  auto hidden = Ask(&QueryHandler::HandleCheckSearchQuery, "device.query.check.search",
                    {{"fiscalNumber", reg.last_sale_fiscal_number}});
  EXPECT_EQ(ErrorCode(hidden), "NOT_FOUND");
}

TEST_F(QueryFixture, RefreshAndUndecodablePayloads) {
  auto unknown =
      Ask(&QueryHandler::HandleRefreshDevice, "device.command.refresh", {{"fiscalNumber", "123"}});
  EXPECT_EQ(ErrorCode(unknown), "NOT_FOUND");
  const std::string fn = regs[0].fiscal_number;
  auto started =
      Ask(&QueryHandler::HandleRefreshDevice, "device.command.refresh", {{"fiscalNumber", fn}});
  EXPECT_TRUE(started["payload"].at("started").as_bool());
  // The reply only says the refresh started; the load finishes later. The test polls the cache for
  // up to 400 × 10 ms = 4 s.
  for (int i = 0; i < 400 && !reader->GetDeviceData(fn); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reader->GetDeviceData(fn));
  EXPECT_EQ(reader->GetDeviceData(fn)->state, "online");

  // Wrong types or numbers out of range: logged, no reply.
  for (const char* payload : {R"({"fiscalNumber":"1","shiftId":"7"})",
                              R"({"fiscalNumber":"1","shiftId":99999999999999999999})",
                              R"({"fiscalNumber":"1","shiftId":1.5})", "[1,2]"}) {
    // The four payloads are a string shiftId, a number beyond int64, a fraction and an array root.
    messaging::Message msg;
    msg.type = "device.query.checks";
    msg.payload = payload;
    handler->HandleChecksQuery(Context::Background(), *client, msg);
    // The handler logs the decode failure and sends nothing, so the 50 ms drain must come back
    // empty.
    EXPECT_TRUE(testing::Drain(*client, 1, 50ms).empty()) << payload;
  }
}

}  // namespace
}  // namespace orvik::devicedb
