/*
 * Exercises the SQLite wrapper against real files in a temporary folder. Opening is lazy: nothing
 * touches disk until the first WithConn, and then the create option decides whether a missing file
 * may appear. Each database has a single connection. A caller waiting for it, or running a query
 * on it, is bounded by its own Context, and an expired deadline comes back as kDeadlineExceeded.
 * WithTransaction undoes its work when the callback fails. Once the connection is older than
 * max_lifetime it is replaced, so a file swapped on disk becomes visible.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace orvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique, so parallel runs and separate tests
    // never share database files.
    dir_ = fs::temp_directory_path() /
           ("orvik-sqlite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqliteTest, OpenRunsNothingAndCreatesNoFolder) {
  // The parent folder "missing" does not exist. The first use must fail rather than create it,
  // which shows the wrapper makes no directories.
  auto db = OpenSQLite((dir_ / "missing" / "x.db").string());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  auto st = db->WithConn(Context::Background(),
                         [](SqliteConn& c) { return c.Exec("CREATE TABLE t(a)"); });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  auto db2 = OpenSQLite((dir_ / "x.db").string());
  EXPECT_FALSE(fs::exists(dir_ / "x.db"));  // nothing until first use
  ASSERT_TRUE(db2->WithConn(Context::Background(),
                            [](SqliteConn& c) { return c.Exec("CREATE TABLE t(a)"); })
                  .ok());
  EXPECT_TRUE(fs::exists(dir_ / "x.db"));
}

TEST_F(SqliteTest, NoCreateOptionNeverCreatesTheFile) {
  // With create = false, opening fails on a file that does not exist, and the failure must not
  // leave an empty file behind.
  SqliteDb db((dir_ / "reg.db").string(), SqliteDb::Options{.create = false});
  auto st = db.WithConn(Context::Background(), [](SqliteConn&) { return OkStatus(); });
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(dir_ / "reg.db"));
}

TEST_F(SqliteTest, UriLookingNamesAreOrdinaryFiles) {
  const fs::path old_cwd = fs::current_path();
  // The working directory is moved into the test folder, so any file created from the relative
  // name would land there and is_empty would catch it.
  fs::current_path(dir_);
  // As a URI this would ask for read-write-create of "x.db" in memory mode.
  SqliteDb db("file:x.db?mode=memory", SqliteDb::Options{.create = false});
  auto st = db.WithConn(Context::Background(), [](SqliteConn& c) { return c.Exec("SELECT 1"); });
  EXPECT_FALSE(st.ok());  // no such file, and nothing created
  EXPECT_TRUE(fs::is_empty(dir_));
  fs::current_path(old_cwd);
}

TEST_F(SqliteTest, TransactionRollsBackOnFailure) {
  auto db = OpenSQLite((dir_ / "t.db").string());
  Context ctx = Context::Background();
  ASSERT_TRUE(
      db->WithConn(ctx, [](SqliteConn& c) { return c.Exec("CREATE TABLE t(a INTEGER)"); }).ok());
  // The insert succeeds and then the callback fails, so a count of 0 afterwards proves the insert
  // was rolled back.
  auto st = db->WithTransaction(ctx, [](SqliteConn& c) -> Status {
    if (auto s = c.Exec("INSERT INTO t VALUES (1)"); !s.ok()) return s;
    return Error::New("second step failed");
  });
  EXPECT_FALSE(st.ok());
  // Starting at -1 means a query that never reached Int64 cannot pass as an empty table.
  int64_t count = -1;
  ASSERT_TRUE(db->WithConn(ctx, [&](SqliteConn& c) -> Status {
                  auto s = c.Prepare("SELECT count(*) FROM t");
                  if (!s.ok()) return s.error();
                  auto row = s->Step();
                  if (!row.ok()) return row.error();
                  count = s->Int64(0);
                  return OkStatus();
                }).ok());
  EXPECT_EQ(count, 0);
}

TEST_F(SqliteTest, DeadlineInterruptsALongQuery) {
  auto db = OpenSQLite((dir_ / "slow.db").string());
  Context ctx = Context::Background().WithTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  auto st = db->WithConn(ctx, [](SqliteConn& c) -> Status {
    // An endless recursive query: only the interrupt can end it.
    auto s = c.Prepare(
        "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM r) SELECT count(*) FROM r");
    if (!s.ok()) return s.error();
    auto row = s->Step();
    if (!row.ok()) return row.error();
    return OkStatus();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded)) << st.error().Message();
  // The 5 s bound shows the running statement was interrupted close to the 100 ms deadline, not
  // merely reported late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SqliteTest, SecondCallerWaitsForTheSingleConnectionWithinItsContext) {
  auto db = OpenSQLite((dir_ / "busy.db").string());
  std::atomic<bool> holding{false};
  // This thread holds the only connection for 300 ms. The spin loop below waits for the holding
  // flag, so the second call starts while the connection is busy.
  std::thread holder([&] {
    (void)db->WithConn(Context::Background(), [&](SqliteConn&) {
      holding = true;
      std::this_thread::sleep_for(300ms);
      return OkStatus();
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // Waiting for the busy connection is bounded by this 50 ms context. The call gives up with a
  // deadline error instead of waiting the full 300 ms.
  auto st =
      db->WithConn(Context::Background().WithTimeout(50ms), [](SqliteConn&) { return OkStatus(); });
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kDeadlineExceeded));
  holder.join();
  // After the holder finishes, the connection is free again, so the earlier timeout left the
  // database usable.
  EXPECT_TRUE(db->WithConn(Context::Background(), [](SqliteConn&) { return OkStatus(); }).ok());
}

TEST_F(SqliteTest, ConnectionIsReplacedOnceOldSoAReplacedFileIsSeen) {
  const std::string path = (dir_ / "age.db").string();
  auto make = [&](const std::string& p, const char* table) {
    auto db = OpenSQLite(p);
    ASSERT_TRUE(db->WithConn(Context::Background(), [&](SqliteConn& c) {
                    return c.Exec(std::string("CREATE TABLE ") + table + "(a)");
                  }).ok());
  };
  make(path, "old_table");
  make((dir_ / "new.db").string(), "new_table");

  // A 100 ms max_lifetime makes the connection expire quickly. The rename below replaces the file
  // while an open connection still points at the old one.
  SqliteDb db(path, SqliteDb::Options{.max_lifetime = 100ms});
  auto has_table = [&](const char* table) {
    bool found = false;
    EXPECT_TRUE(db.WithConn(Context::Background(), [&](SqliteConn& c) -> Status {
                    auto s = c.Prepare("SELECT name FROM sqlite_master WHERE name = ?");
                    if (!s.ok()) return s.error();
                    // Parameters are numbered from 1. Step yields true when a row came back, so
                    // found means the table name exists.
                    s->Bind(1, table);
                    auto row = s->Step();
                    if (!row.ok()) return row.error();
                    found = *row;
                    return OkStatus();
                  }).ok());
    return found;
  };
  ASSERT_TRUE(has_table("old_table"));
  // Replace the file on disk the way an atomic save does.
  fs::rename(dir_ / "new.db", path);
  EXPECT_TRUE(has_table("old_table"));  // the young connection still reads the old file
  // Sleeping 150 ms pushes the connection past its 100 ms lifetime, so the next WithConn opens a
  // new one on the renamed file.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(has_table("new_table"));  // a fresh connection sees the new one
}

}  // namespace
}  // namespace orvik
