// Register summaries: states, partial failures, key data and broadcasts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/timefmt.h"
#include "devicedb/database_reader.h"
#include "devices/settings_ini.h"
#include "messaging/client.h"
#include "messaging/hub.h"
#include "test_util.h"

namespace orvik::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::MakeDb;
using testing::MakeDevice;
using testing::TempDir;
using testing::TestLog;
namespace json = boost::json;

// Each test gets its own temporary folder, a captured log and an INI loader writing to that same
// log, so log counts such as "Failed to scan PayForm row" include lines from both the reader and
// the loader.
struct SummaryFixture : ::testing::Test {
  TempDir dir;
  TestLog log;
  std::shared_ptr<devices::INILoader> ini = std::make_shared<devices::INILoader>(log.logger);

  // Defaults are 3 attempts of 2 s with 10 ms between them; the timeout tests pass smaller values.
  // For example, 2 attempts of 100 ms must end with the error "Query timeout after 100ms (x2)".
  // `tarvel` is the folder where the reader looks for Temp/<fiscal number>/dat.ini.
  std::shared_ptr<DatabaseReader> Reader(std::string tarvel, int attempts = 3,
                                         std::chrono::milliseconds timeout = 2s,
                                         std::chrono::milliseconds backoff = 10ms) {
    ReaderOptions o;
    o.retry_attempts = attempts;
    o.timeout = timeout;
    o.retry_backoff = backoff;
    return DatabaseReader::New(log.logger, o, std::move(tarvel), ini);
  }

  // Loads one register synchronously with no hub (nullptr), so nothing is broadcast. It then
  // returns the record cached under `fn`, which replaces any earlier record for that number; the
  // case loops depend on this when they reuse "4000" for every database.
  DeviceDataPtr Load(DatabaseReader& reader, const std::string& fn, const std::string& path) {
    reader.LoadSingleDeviceData(Context::Background(), *MakeDevice(fn, path), nullptr);
    return reader.GetDeviceData(fn);
  }
};

// A hub with one registered client, its run loop on a thread of its own.
struct HubWithClient {
  // This log belongs to the hub and client only, kept apart from the fixture log, so hub messages
  // never enter the reader's line counts.
  TestLog log;
  std::shared_ptr<messaging::Hub> hub = messaging::Hub::New(log.logger);
  std::shared_ptr<messaging::Client> client =
      messaging::Client::NewConnection("c1", hub, log.logger, "127.0.0.1");
  Context ctx = Context::Background().WithCancel();
  // The thread is declared after hub, client and ctx, so it starts only once they are built. It is
  // also already running when the constructor body registers the client.
  std::thread loop{[this] { hub->Run(ctx); }};
  HubWithClient() { hub->Register(client); }
  // Cancel first so Run can return, then shut the hub down, then join. The thread must be joined
  // before the members it uses are destroyed after this body; a still-joinable std::thread would
  // terminate the process.
  ~HubWithClient() {
    ctx.Cancel();
    (void)hub->Shutdown();
    loop.join();
  }
};

TEST_F(SummaryFixture, GeneratedFolderLoadsAllRegistersAndBroadcastsEach) {
  const auto& demo = testing::DemoFolder();
  ASSERT_EQ(demo.registers.size(), 3u);
  auto settings = ini->LoadSettings(demo.tarvel_path);
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  HubWithClient hub;
  auto reader = Reader(demo.tarvel_path);
  // LoadDevicesData returns before the enabled registers finish, so WaitForLoads is needed before
  // the completion line and all three broadcasts can be expected.
  reader->LoadDevicesData(Context::Background(), (*settings)->devices, hub.hub);
  reader->WaitForLoads();
  EXPECT_TRUE(log.sink->Contains("All database loading completed"));

  // Waits up to 5 s for three messages, one per register, including the disabled register's
  // placeholder.
  auto msgs = testing::Drain(*hub.client, 3);
  ASSERT_EQ(msgs.size(), 3u);
  std::map<std::string, json::object> by_fn;
  for (auto& m : msgs) {
    EXPECT_EQ(m["type"].as_string(), "device.data.updated");
    auto p = m["payload"].as_object();
    // Keying by fiscalNumber makes the checks independent of the order in which the parallel loads
    // broadcast.
    by_fn[std::string(p["fiscalNumber"].as_string())] = p;
  }
  const auto& online = demo.registers[0];
  const auto& offline = demo.registers[1];
  const auto& disabled = demo.registers[2];

  // Online register with an open shift and one operator key about to expire.
  auto& p1 = by_fn.at(online.fiscal_number);
  EXPECT_EQ(p1["state"].as_string(), "online");
  EXPECT_EQ(p1["company"].as_string(), online.company);
  EXPECT_EQ(p1["shiftStatus"].as_string(), "open");
  EXPECT_EQ(p1["shiftId"].as_int64(), online.open_shift_id);
  // For a healthy register these keys are left out of the payload entirely, not sent empty.
  EXPECT_FALSE(p1.contains("offlineSince"));
  EXPECT_FALSE(p1.contains("error"));
  EXPECT_TRUE(p1["keyDataAvailable"].as_bool());
  ASSERT_TRUE(p1.contains("expiringKeyOperators"));
  ASSERT_EQ(p1["expiringKeyOperators"].as_array().size(), 1u);
  // Only the key counted as expiring is listed, with its whole days left.
  EXPECT_EQ(p1["expiringKeyOperators"].as_array()[0].as_object().at("daysLeft").as_int64(), 9);
  EXPECT_TRUE(ParseRfc3339(std::string(p1["loadedAt"].as_string())).ok());

  auto d1 = reader->GetDeviceData(online.fiscal_number);
  ASSERT_TRUE(d1 && d1->operators && d1->pay_forms);
  ASSERT_EQ(d1->operators->size(), 3u);
  EXPECT_TRUE((*d1->operators)[0].key_info.has_value());
  EXPECT_EQ((*d1->operators)[0].key_info->status, "expiring");
  EXPECT_EQ((*d1->operators)[1].key_info->status, "active");
  // An expired key gives no key_info at all, not a status of its own; KeyDataFromDatIni shows the
  // same for a key that ended yesterday.
  EXPECT_FALSE((*d1->operators)[2].key_info.has_value());  // expired key
  EXPECT_GE(d1->pay_forms->size(), 4u);
  EXPECT_TRUE((*d1->pay_forms)[0].is_cash);

  // Offline register: since when, and documents waiting.
  auto& p2 = by_fn.at(offline.fiscal_number);
  EXPECT_EQ(p2["state"].as_string(), "offline");
  EXPECT_FALSE(p2["offlineSince"].as_string().empty());
  EXPECT_GT(p2["offlineCount"].as_int64(), 0);
  EXPECT_FALSE(p2["lastOfflineErr"].as_string().empty());

  // Disabled register: the placeholder, its database untouched.
  auto& p3 = by_fn.at(disabled.fiscal_number);
  // A disabled register is reported as "offline" with an error text, not as "error".
  EXPECT_EQ(p3["state"].as_string(), "offline");
  EXPECT_EQ(p3["error"].as_string(), "Device disabled in settings");
  // The placeholder sends shiftStatus as an empty string but leaves company out, and key data is
  // reported unavailable.
  EXPECT_EQ(p3["shiftStatus"].as_string(), "");
  EXPECT_FALSE(p3.contains("company"));
  EXPECT_FALSE(p3["keyDataAvailable"].as_bool());
}

// Each case builds one hand-made database for register "4000" and checks that a failing or odd
// part sets only its own fields: state, error prefix, shift status, company, waiting documents and
// reserved numbers.
TEST_F(SummaryFixture, PartialFailuresOnlyBlankTheirOwnFields) {
  struct Case {
    const char* name;
    // The "not a database" case leaves this empty, so a text file is written in place of a
    // database.
    std::string sql;  // empty: a file that is not a database
    std::string state;
    std::string error_prefix;
    std::string shift_status;
    std::string company;
    int64_t offline_count;
    int64_t reserved;
  };
  const std::string base = testing::kSchema;
  // In the reserved case, the expected 2 matches the two fns rows whose used is NULL. In the
  // waiting case, the expected 3 matches the three KSEF rows with offline 2. The company is found
  // only when TAXOBJECTS.FN equals the register's number, so the '999' row leaves it empty.
  std::vector<Case> cases = {
      {"no tables at all", "CREATE TABLE other (x);", "error",
       "Offline query failed: offline check query failed: ", "unknown", "", 0, 0},
      {"not a database", "", "error", "Offline query failed: ", "unknown", "", 0, 0},
      {"company row of another register",
       base + "INSERT INTO TAXOBJECTS (ORGNAME, FN) VALUES ('Інша', '999');", "online", "",
       "closed", "", 0, 0},
      {"open shift without a start counts as closed",
       base + "INSERT INTO SHIFTS (ID, DATEBEG, DATEEND) VALUES (7, '', 'NULL');", "online", "",
       "closed", "", 0, 0},
      {"offline start marked 3 with nothing waiting",
       base + "INSERT INTO KSEF (id, doctype, offline, dt) VALUES (1, 9, 3, '2026-01-02 10:00:00');"
              "INSERT INTO KSEF (id, doctype, offline) VALUES (2, 0, 1);"
              "INSERT INTO fns (used) VALUES (1), (NULL), (NULL);",
       "offline", "", "closed", "", 0, 2},
      {"offline documents waiting",
       base + "INSERT INTO KSEF (id, doctype, offline, dt) VALUES (1, 9, 2, '2026-01-02 10:00:00');"
              "INSERT INTO KSEF (id, doctype, offline) VALUES (2, 0, 2), (3, 0, 2), (4, 0, 0);"
              "INSERT INTO TAXOBJECTS (ORGNAME, FN) VALUES ('ТОВ \"Рамка\"', '4000');",
       "offline", "", "closed", "ТОВ \"Рамка\"", 3, 0},
      {"missing shifts table only",
       "CREATE TABLE ksef (id, dt, offline, doctype); CREATE TABLE fns (id, used);", "online", "",
       "unknown", "", 0, 0},
  };
  // One reader serves every case; each Load overwrites the previous record for "4000".
  auto reader = Reader(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string("db/") + c.name + ".db");
    if (c.sql.empty()) {
      testing::WriteText(path, "this is not a SQLite database at all, just text\n");
    } else {
      MakeDb(path, c.sql);
    }
    auto d = Load(*reader, "4000", path);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, c.state);
    EXPECT_EQ(d->error.rfind(c.error_prefix, 0), 0u) << d->error;
    if (c.error_prefix.empty()) {
      EXPECT_EQ(d->error, "");
    }
    EXPECT_EQ(d->shift_status, c.shift_status);
    EXPECT_EQ(d->company, c.company);
    EXPECT_EQ(d->offline_count, c.offline_count);
    EXPECT_EQ(d->reserved_numbers, c.reserved);
  }
  // A table that cannot be read gives an empty list; an empty table none.
  auto broken = Load(*reader, "4000", dir.File("db/no tables at all.db"));
  ASSERT_TRUE(broken->pay_forms && broken->operators);
  EXPECT_TRUE(broken->pay_forms->empty());
  EXPECT_TRUE(broken->operators->empty());
  auto empty = Load(*reader, "4000", dir.File("db/company row of another register.db"));
  EXPECT_FALSE(empty->pay_forms.has_value());
  EXPECT_FALSE(empty->operators.has_value());
}

TEST_F(SummaryFixture, UnreadableRowsAreSkipped) {
  const std::string path = dir.File("rows.db");
  // PayForms is recreated without column types so the NULL id and the text id 'x' are stored as
  // given. Of the four rows, those two fail to scan and are skipped, leaving ids 1 and 5.
  MakeDb(path, std::string(testing::kSchema) +
                   "CREATE TABLE pf2 AS SELECT * FROM PayForms; DROP TABLE PayForms;"
                   "CREATE TABLE PayForms (id, NAME, ISCASH);"
                   "INSERT INTO PayForms VALUES (1, 'Готівка', 1), (NULL, 'Без id', 0),"
                   " ('x', 'Текст', 0), (5, NULL, NULL);"
                   "INSERT INTO operators VALUES (1, NULL, NULL, NULL);");
  auto reader = Reader(dir.path());
  auto d = Load(*reader, "4000", path);
  ASSERT_TRUE(d && d->pay_forms && d->operators);
  ASSERT_EQ(d->pay_forms->size(), 2u);
  EXPECT_EQ((*d->pay_forms)[0].form_name, "Готівка");
  EXPECT_EQ((*d->pay_forms)[1].id, 5);
  // NULL NAME and ISCASH read as "" and false, not as scan failures.
  EXPECT_EQ((*d->pay_forms)[1].form_name, "");
  EXPECT_FALSE((*d->pay_forms)[1].is_cash);
  EXPECT_EQ(log.sink->Count("Failed to scan PayForm row"), 2);
  ASSERT_EQ(d->operators->size(), 1u);
  // An operator row with NULL columns is kept, and its INN reads as empty.
  EXPECT_EQ((*d->operators)[0].inn, "");
}

TEST_F(SummaryFixture, KeyDataFromDatIni) {
  const std::string path = dir.File("keys.db");
  MakeDb(path, std::string(testing::kSchema) +
                   "INSERT INTO operators VALUES (1, 'Перший', 'k1', '1111111111'),"
                   " (2, 'Другий', 'k2', '2222222222'), (3, 'Третій', 'k3', '3333333333');");
  auto reader = Reader(dir.path());
  // No dat.ini: no key data.
  auto none = Load(*reader, "4000", path);
  EXPECT_FALSE(none->key_data_available);
  EXPECT_FALSE((*none->operators)[0].key_info.has_value());
  // An empty dat.ini: key data available, no key known.
  testing::WriteText(dir.File("Temp/4000/dat.ini"), "");
  auto empty = Load(*reader, "4000", path);
  EXPECT_TRUE(empty->key_data_available);
  EXPECT_TRUE(empty->expiring_key_operators.empty());
  // 14 days and some hours is expiring, 15 and some active, yesterday gone.
  auto at = [](std::chrono::hours h) {
    auto t = std::chrono::system_clock::now() + h;
    std::string s = FormatLocalDateTime(t);  // YYYY-MM-DD HH:MM:SS
    return s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4) + " " + s.substr(11);
  };
  // Sections are named by operator INN and use CRLF line ends. Keys 14 days and 5 hours away must
  // give "expiring" with days_left 14, keys 15 days and 5 hours away "active", and keys one day in
  // the past no key_info.
  testing::WriteText(dir.File("Temp/4000/dat.ini"),
                     "[1111111111]\r\nEndKey=" + at(14 * 24h + 5h) + "\r\n[2222222222]\r\nEndKey=" +
                         at(15 * 24h + 5h) + "\r\n[3333333333]\r\nEndKey=" + at(-24h) + "\r\n");
  auto keyed = Load(*reader, "4000", path);
  ASSERT_TRUE(keyed->key_data_available);
  EXPECT_EQ((*keyed->operators)[0].key_info->status, "expiring");
  EXPECT_EQ((*keyed->operators)[0].key_info->days_left, 14);
  EXPECT_EQ((*keyed->operators)[1].key_info->status, "active");
  EXPECT_FALSE((*keyed->operators)[2].key_info.has_value());
  ASSERT_EQ(keyed->expiring_key_operators.size(), 1u);
  // The expiring list names the operator by OPERATORNAME, looked up through the INN section.
  EXPECT_EQ(keyed->expiring_key_operators[0].operator_name, "Перший");
  EXPECT_EQ(keyed->expiring_key_operators[0].days_left, 14);
}

TEST_F(SummaryFixture, OfflineReadThatKeepsTimingOutMarksTheRegisterAsError) {
  const std::string path = dir.File("slow.db");
  // ksef is a view that never yields a matching row: the read runs until
  // its time limit interrupts it.
  MakeDb(path,
         "CREATE VIEW ksef AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
         "SELECT x AS id, NULL AS dt, x % 1 AS offline, x % 1 AS doctype FROM c;"
         "CREATE TABLE fns (id, used); CREATE TABLE SHIFTS (ID, DATEBEG, dateend);");
  // 2 attempts of 100 ms with 10 ms backoff: one "retrying" line between the attempts, then the
  // error names the limit and the attempt count.
  auto reader = Reader(dir.path(), 2, 100ms, 10ms);
  auto started = std::chrono::steady_clock::now();
  auto d = Load(*reader, "4000", path);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(d->state, "error");
  EXPECT_EQ(d->error, "Query timeout after 100ms (x2)");
  // SHIFTS exists but is empty, so shift status is still read as closed after the offline read
  // gave up.
  EXPECT_EQ(d->shift_status, "closed");  // the other reads went on
  EXPECT_EQ(log.sink->Count("Query timeout, retrying"), 1);
  EXPECT_TRUE(log.sink->Contains("Offline status query timeout"));
}

// Each enabled register gets one 300 ms attempt. Twenty run one after another would take about 6
// s, so the 3 s bound fails unless the loads overlap.
TEST_F(SummaryFixture, RegistersLoadInParallel) {
  // Twenty registers whose offline read each takes its whole 300 ms limit:
  // one after another that would be 6 s.
  std::vector<devices::DevicePtr> devices;
  for (int i = 0; i < 20; ++i) {
    const std::string path = dir.File("p" + std::to_string(i) + ".db");
    MakeDb(path,
           "CREATE VIEW ksef AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
           "SELECT x AS id, NULL AS dt, x % 1 AS offline, x % 1 AS doctype FROM c;");
    devices.push_back(MakeDevice(std::to_string(4000 + i), path, true, i + 1));
  }
  // A disabled register whose database file does not exist; it must get a placeholder without any
  // file being opened.
  devices.push_back(MakeDevice("5000", dir.File("none.db"), false, 21));
  auto reader = Reader(dir.path(), 1, 300ms, 10ms);
  auto started = std::chrono::steady_clock::now();
  reader->LoadDevicesData(Context::Background(), devices, nullptr);
  // The disabled register's placeholder is stored before the call returns.
  ASSERT_TRUE(reader->GetDeviceData("5000"));
  reader->WaitForLoads();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 3s);
  for (int i = 0; i < 20; ++i) {
    auto d = reader->GetDeviceData(std::to_string(4000 + i));
    ASSERT_TRUE(d);
    // One attempt each, so every enabled register reports "(x1)".
    EXPECT_EQ(d->error, "Query timeout after 300ms (x1)");
  }
  // The completion line is logged once for the whole batch, not once per register.
  EXPECT_EQ(log.sink->Count("All database loading completed"), 1);
}

// A reader whose load of one register throws, once armed, as an unforeseen
// fault inside a load would; every other register is read from its real
// database.
class FaultyLoadReader : public DatabaseReader {
 public:
  // Uses default ReaderOptions; only the register numbered `faulty` is affected.
  FaultyLoadReader(std::shared_ptr<logging::Logger> logger, std::string tarvel,
                   std::shared_ptr<devices::INILoader> ini, std::string faulty)
      : DatabaseReader(std::move(logger), ReaderOptions{}, std::move(tarvel), std::move(ini)),
        faulty_(std::move(faulty)) {}

  /// Set before the loads start (the load threads only read it).
  void Arm(std::function<void()> fault) { fault_ = std::move(fault); }

 protected:
  // Runs the armed fault before the real load, so a throwing fault means the base load never
  // starts for that register.
  DeviceData LoadDevice(const Context& ctx, const devices::Device& device) override {
    // fault_ stays empty until Arm, so the first load in the test reads the register normally.
    if (device.fiscal_number == faulty_ && fault_) fault_();
    return DatabaseReader::LoadDevice(ctx, device);
  }

 private:
  const std::string faulty_;
  std::function<void()> fault_;
};

TEST_F(SummaryFixture, ALoadThatThrowsIsContainedToItsRegister) {
  const auto& demo = testing::DemoFolder();
  ASSERT_EQ(demo.registers.size(), 3u);
  auto settings = ini->LoadSettings(demo.tarvel_path);
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  const auto& devices = (*settings)->devices;
  const auto& online = demo.registers[0];
  const auto& faulty = demo.registers[1];  // offline, with a LastOfflineErr in settings.ini
  const auto& disabled = demo.registers[2];

  struct Case {
    std::string name;
    std::function<void()> fault;
    std::string panic;
  };
  // A std::exception is reported by its message; any other thrown type is reported as "unknown
  // exception".
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("column index out of range"); },
       "column index out of range"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log and hub per case keep the log counts and the three broadcasts separate between
    // cases.
    TestLog load_log;
    HubWithClient hub;
    auto reader = std::make_shared<FaultyLoadReader>(load_log.logger, demo.tarvel_path, ini,
                                                     faulty.fiscal_number);
    // A first, sound load gives the register a full record...
    reader->LoadSingleDeviceData(Context::Background(), *devices[1], nullptr);
    auto before = reader->GetDeviceData(faulty.fiscal_number);
    ASSERT_TRUE(before);
    ASSERT_EQ(before->state, "offline");
    ASSERT_FALSE(before->last_offline_err.empty());

    // ... which the failed load then replaces.
    reader->Arm(c.fault);
    auto started = std::chrono::system_clock::now();
    reader->LoadDevicesData(Context::Background(), devices, hub.hub);
    reader->WaitForLoads();
    EXPECT_EQ(load_log.sink->Count("All database loading completed"), 1);

    // Logged as an error with the register and what was thrown.
    ASSERT_EQ(load_log.sink->Count("Panic in device data loading"), 1);
    for (const auto& line : load_log.sink->Lines()) {
      if (line.find("Panic in device data loading") == std::string::npos) continue;
      EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
      EXPECT_NE(line.find("fiscal_number=" + faulty.fiscal_number), std::string::npos) << line;
      EXPECT_NE(line.find("panic=\"" + c.panic + "\""), std::string::npos) << line;
    }

    // The failed register: "error", "Internal error: ..." and the time, nothing else.
    auto d = reader->GetDeviceData(faulty.fiscal_number);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "error");
    EXPECT_EQ(d->error, "Internal error: " + c.panic);
    // The failed record still gets a load time taken during this batch.
    EXPECT_GE(d->loaded_at, started);
    EXPECT_EQ(d->company, "");
    // The record is replaced whole: the offline error from the earlier sound load does not
    // survive.
    EXPECT_EQ(d->last_offline_err, "");
    EXPECT_EQ(d->shift_status, "");
    EXPECT_EQ(d->offline_count, 0);
    EXPECT_FALSE(d->pay_forms.has_value());
    EXPECT_FALSE(d->operators.has_value());
    EXPECT_FALSE(d->key_data_available);

    // Every register was stored and broadcast, the failed one too.
    auto msgs = testing::Drain(*hub.client, 3);
    ASSERT_EQ(msgs.size(), 3u);
    std::map<std::string, json::object> by_fn;
    for (auto& m : msgs) {
      auto p = m["payload"].as_object();
      by_fn[std::string(p["fiscalNumber"].as_string())] = p;
    }
    auto& bad = by_fn.at(faulty.fiscal_number);
    EXPECT_EQ(bad["state"].as_string(), "error");
    EXPECT_EQ(bad["error"].as_string(), "Internal error: " + c.panic);
    EXPECT_EQ(bad["shiftStatus"].as_string(), "");
    EXPECT_FALSE(bad.contains("company"));
    // Empty fields of the error record are left out of the payload, as they are for the
    // placeholder.
    EXPECT_FALSE(bad.contains("lastOfflineErr"));
    EXPECT_TRUE(ParseRfc3339(std::string(bad["loadedAt"].as_string())).ok());
    EXPECT_EQ(by_fn.at(online.fiscal_number)["state"].as_string(), "online");
    EXPECT_EQ(by_fn.at(online.fiscal_number)["company"].as_string(), online.company);
    EXPECT_EQ(by_fn.at(disabled.fiscal_number)["error"].as_string(), "Device disabled in settings");
    auto good = reader->GetDeviceData(online.fiscal_number);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->state, "online");
    EXPECT_EQ(good->shift_status, "open");
  }
}

TEST_F(SummaryFixture, PayFormUpdateAndClear) {
  auto reader = Reader(dir.path());
  // No record is cached for "4000", so the update is dropped and no record is created.
  reader->UpdatePayForms("4000", std::vector<PayFormData>{{1, "x", true}});
  EXPECT_FALSE(reader->GetDeviceData("4000"));  // nothing cached: nothing done
  reader->StorePlaceholderForDisabledDevice(*MakeDevice("4000", "", false), nullptr);
  auto before = reader->GetDeviceData("4000");
  // The update stores a new record with the given forms; `before` still points at the old record,
  // which has none.
  reader->UpdatePayForms("4000", std::vector<PayFormData>{{5, "Бонуси", false}});
  auto after = reader->GetDeviceData("4000");
  ASSERT_TRUE(after && after->pay_forms);
  EXPECT_EQ((*after->pay_forms)[0].form_name, "Бонуси");
  EXPECT_FALSE(before->pay_forms.has_value());  // a stored record never changes
  // ClearData drops every cached record, including the placeholder.
  reader->ClearData();
  EXPECT_FALSE(reader->GetDeviceData("4000"));
}

}  // namespace
}  // namespace orvik::devicedb
