// Handles, the handle cache and the retry rule of the summary reads.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "devicedb/database_reader.h"
#include "devicedb/rows.h"
#include "test_util.h"

namespace orvik::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::MakeDb;
using testing::TempDir;
using testing::TestLog;

// A statement that never ends by itself: only an interrupt stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
    "SELECT COUNT(*) FROM c";

// Runs the endless statement on the handle's connection under the given context, so it ends only
// when that context's deadline or cancellation interrupts it. The error is passed up as is.
Result<int64_t> RunEndless(const Context& ctx, SqliteDb& db) {
  int64_t n = 0;
  Status st = db.WithConn(ctx, [&](SqliteConn& c) {
    return ForEachRow(ctx, c, kEndless, nullptr, [&](const Stmt& s) { n = s.Int64(0); });
  });
  if (!st.ok()) return st.error();
  return n;
}

struct ReaderFixture : ::testing::Test {
  TempDir dir;
  TestLog log;
  // Each test gets a fresh database with the test schema, created in SetUp.
  std::string db_path = dir.File("reg.db");

  void SetUp() override { MakeDb(db_path, testing::kSchema); }

  // The reader's root is the temporary folder and it has no INI loader; only the retry settings
  // vary between tests.
  std::shared_ptr<DatabaseReader> Reader(int attempts, std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds backoff) {
    ReaderOptions o;
    o.retry_attempts = attempts;
    o.timeout = timeout;
    o.retry_backoff = backoff;
    return DatabaseReader::New(log.logger, o, dir.path(), nullptr);
  }
};

TEST_F(ReaderFixture, TimeoutsAreRetriedUpToTheAttemptsAndInterruptTheStatement) {
  struct Case {
    int configured;
    int expected_calls;
  };
  // Zero and negative attempt counts still make one call, as does 1, while 3 makes three calls.
  // Each call except the last is followed by one "Query timeout, retrying" log line.
  for (const Case& c : {Case{0, 1}, Case{-3, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.configured);
    // Each case gets its own log sink, and the reader is built after the swap, so the message
    // count covers only this case.
    TestLog case_log;
    log = case_log;
    auto reader = Reader(c.configured, 60ms, 10ms);
    auto db = OpenDeviceDB(db_path);
    int calls = 0;
    auto started = std::chrono::steady_clock::now();
    // The callback must run on actx, the context RunQueryWithRetry hands each attempt, because
    // that context carries the 60 ms limit that interrupts the statement.
    auto r = reader->RunQueryWithRetry<int64_t>(Context::Background(), "offline_status", "4000",
                                                [&](const Context& actx) {
                                                  ++calls;
                                                  return RunEndless(actx, *db);
                                                });
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Message();
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(log.sink->Count("Query timeout, retrying"), c.expected_calls - 1);
    // Each attempt is stopped at its limit, not left running.
    EXPECT_LT(took, c.expected_calls * 60ms + 2s);
    // The handle's connection is free again at once.
    auto quick = db->WithConn(Context::Background().WithTimeout(500ms),
                              [](SqliteConn& conn) { return conn.Exec("SELECT 1"); });
    EXPECT_TRUE(quick.ok()) << quick.error().Message();
  }
}

TEST_F(ReaderFixture, DatabaseErrorsAreNotRetried) {
  // Three attempts are configured with a 500 ms timeout, so a retried error would show up as a
  // call count above 1.
  auto reader = Reader(3, 500ms, 10ms);
  // A missing table.
  {
    auto db = OpenDeviceDB(db_path);
    int calls = 0;
    auto r = reader->RunQueryWithRetry<int64_t>(
        Context::Background(), "company", "4000", [&](const Context& actx) -> Result<int64_t> {
          ++calls;
          Status st = db->WithConn(actx, [&](SqliteConn& c) {
            return ForEachRow(actx, c, "SELECT * FROM nosuch", nullptr, [](const Stmt&) {});
          });
          if (!st.ok()) return st.error();
          return 0;
        });
    ASSERT_FALSE(r.ok());
    // SQLite's own "no such table" text is kept in the error message.
    EXPECT_NE(r.error().Message().find("no such table"), std::string::npos);
    EXPECT_EQ(calls, 1);
  }
  // A database locked by another writer: no busy handler, so "locked" at once.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &other), SQLITE_OK);
    // Another connection's exclusive transaction locks the file for the rest of this block.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    auto db = OpenDeviceDB(db_path);
    int calls = 0;
    auto started = std::chrono::steady_clock::now();
    auto r = reader->RunQueryWithRetry<int64_t>(
        Context::Background(), "shift_status", "4000", [&](const Context& actx) -> Result<int64_t> {
          ++calls;
          Status st = db->WithConn(actx, [&](SqliteConn& c) {
            return ForEachRow(actx, c, "SELECT ID FROM SHIFTS", nullptr, [](const Stmt&) {});
          });
          if (!st.ok()) return st.error();
          return 0;
        });
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("locked"), std::string::npos) << r.error().Message();
    EXPECT_EQ(calls, 1);
    // Finishing under 400 ms, below the 500 ms timeout, shows the read failed on the lock instead
    // of waiting for the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
  }
  // Neither error produced a timeout retry.
  EXPECT_FALSE(log.sink->Contains("Query timeout, retrying"));
}

TEST_F(ReaderFixture, CancellingDuringTheBackoffReturnsAtOnce) {
  // With a 50 ms timeout and a 30 s backoff, the first attempt times out. The reader is then
  // waiting in the backoff when the cancel arrives at 200 ms.
  auto reader = Reader(3, 50ms, 30s);
  auto db = OpenDeviceDB(db_path);
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  int calls = 0;
  auto started = std::chrono::steady_clock::now();
  auto r = reader->RunQueryWithRetry<int64_t>(ctx, "operators", "4000", [&](const Context& actx) {
    ++calls;
    return RunEndless(actx, *db);
  });
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The error is kCancelled, not a timeout, after one call and long before the backoff would have
  // ended.
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ReaderFixture, HandleCacheSharesHandlesPerPathUntilCleared) {
  auto reader = Reader(3, 1s, 10ms);
  auto a = reader->GetDB(db_path);
  auto b = reader->GetDB(db_path);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two requests for the same path share one handle.
  EXPECT_EQ(a->get(), b->get());
  // The path is taken exactly as given: another spelling is another handle.
  auto c = reader->GetDB(dir.path() + "/./reg.db");
  EXPECT_NE(c->get(), a->get());
  // The range "" to "~" spans any date text, since '~' sorts after digits and letters in byte
  // order; the query runs on the cached handle.
  ASSERT_TRUE(reader->QueryShifts(Context::Background(), db_path, "", "~").ok());
  // Clearing the cache makes the next GetDB open a new handle, which also serves queries.
  reader->CloseDBCache();
  auto d = reader->GetDB(db_path);
  EXPECT_NE(d->get(), a->get());
  ASSERT_TRUE(reader->QueryShifts(Context::Background(), db_path, "", "~").ok());
}

TEST_F(ReaderFixture, MissingDatabaseIsNeverCreated) {
  auto reader = Reader(3, 1s, 10ms);
  const std::string missing = dir.File("Data/none.db");
  // A missing file fails the read instead of being created.
  auto shifts = reader->QueryShifts(Context::Background(), missing, "", "~");
  ASSERT_FALSE(shifts.ok());
  auto update = reader->UpdateOperator(Context::Background(), missing, 1, "x", "1");
  ASSERT_FALSE(update.ok());
  // The update error starts with its own prefix, checked with rfind at position 0.
  EXPECT_EQ(update.error().Message().rfind("update operator failed: ", 0), 0u)
      << update.error().Message();
  auto device = testing::MakeDevice("4000", missing);
  reader->LoadSingleDeviceData(Context::Background(), *device, nullptr);
  auto data = reader->GetDeviceData("4000");
  ASSERT_TRUE(data);
  // A summary load of a missing database stores an error state with the connection-failure prefix
  // and leaves the shift status empty.
  EXPECT_EQ(data->state, "error");
  EXPECT_EQ(data->error.rfind("Database connection failed: ", 0), 0u) << data->error;
  EXPECT_EQ(data->shift_status, "");
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Neither the file nor its missing Data folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir.File("Data")));

  // An empty path is refused rather than opened as a temporary database.
  EXPECT_EQ(reader->QueryTaxRates(Context::Background(), "").error().Message(),
            "failed to open database: database path is empty");
  reader->LoadSingleDeviceData(Context::Background(), *testing::MakeDevice("4001", ""), nullptr);
  EXPECT_EQ(reader->GetDeviceData("4001")->error,
            "Database connection failed: database path is empty");

  // A path written as a URI asking for creation creates nothing either.
  const std::string uri_target = dir.File("uri.db");
  // A SQLite URI with mode=rwc also fails and creates no target file.
  auto uri =
      reader->QueryShifts(Context::Background(), "file:" + uri_target + "?mode=rwc", "", "~");
  EXPECT_FALSE(uri.ok());
  EXPECT_FALSE(std::filesystem::exists(uri_target));
}

}  // namespace
}  // namespace orvik::devicedb
