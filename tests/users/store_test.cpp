/*
 * Tests the user store through its public methods against a real SQLite file. Each test gets a
 * fresh users.db in a temporary folder, a store opened on it with a hand-moved clock, and a
 * background context. Because all timestamps come from that clock, tests can compare stored times
 * exactly and move time forward to check session sliding and expiry. Some checks bypass the store:
 * Count opens a second read-only connection to the same file, and one test reads the raw file
 * bytes, so the results reflect what is actually on disk.
 */
#include "users/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "users/test_util.h"

namespace orvik::users {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::FakeClock;
using testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  // Passing clock_.Func() makes every time the store writes come from the fake clock. A fatal
  // assertion here makes gtest skip the test body.
  void SetUp() override {
    auto s = OpenStore(dir_.File("users.db"), clock_.Func());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }

  // Fills the other fields from the login, so AddUser("bob") stores name "bob name" and hash
  // "hash-bob", with empty email, phone and note. On failure it records a non-fatal failure and
  // returns 0, so the test goes on with an id that matches no user.
  int64_t AddUser(const std::string& login, const std::string& role = kRoleUser) {
    auto u = store_->CreateUser(ctx_, login, login + " name", "hash-" + login, role, "", "", "");
    EXPECT_TRUE(u.ok()) << (u.ok() ? "" : u.error().Message());
    return u.ok() ? u->id : 0;
  }

  // Counts rows with a raw query on a second connection to the same file.
  int64_t Count(const std::string& sql) {
    // A separate connection sees only what the store has committed, not anything still in the
    // store's own transaction.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dir_.File("users.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // -1 means the query returned no row, so a broken query cannot pass as a count of zero.
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // Members are destroyed in reverse order of declaration, so store_ goes before clock_ and dir_.
  // The store's clock function captures this fixture, so clock_ has to outlive it.
  TempDir dir_;
  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Store> store_;
};

// This open passes no clock, so it uses OpenStore's default.
TEST_F(StoreTest, OpenFailsWhenTheFolderIsMissingAndNeverCreatesIt) {
  auto s = OpenStore(dir_.File("missing/users.db"));
  ASSERT_FALSE(s.ok());
  // rfind with start position 0 only matches at the beginning, so this is a prefix test.
  EXPECT_EQ(s.error().Message().rfind("apply schema: ", 0), 0u) << s.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

// The second OpenStore on an existing file runs the schema step again, and it must succeed without
// touching the stored rows.
TEST_F(StoreTest, ReopeningKeepsDataAndSchemaIsIdempotent) {
  int64_t id = AddUser("alice");
  ASSERT_TRUE(store_->Close().ok());
  // The closed store is destroyed before a second store opens the same file.
  store_.reset();
  auto again = OpenStore(dir_.File("users.db"));
  ASSERT_TRUE(again.ok());
  auto u = (*again)->GetUserByID(ctx_, id);
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->user.login, "alice");
}

TEST_F(StoreTest, CreateAndReadUsers) {
  auto any = store_->HasAnyUser(ctx_);
  ASSERT_TRUE(any.ok());
  EXPECT_FALSE(*any);

  // The Cyrillic name checks that UTF-8 text round-trips unchanged.
  auto u = store_->CreateUser(ctx_, "admin", "Адміністратор", "h", kRoleAdmin, "a@b.c", "", "n");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_GT(u->id, 0);
  // Both stamps equal the fake clock's current second, formatted the way the store formats local
  // time.
  EXPECT_EQ(u->created_at, FormatLocalDateTime(clock_.Now()));
  EXPECT_EQ(u->updated_at, u->created_at);
  EXPECT_FALSE(u->disabled);
  EXPECT_TRUE(u->permissions.empty());
  EXPECT_FALSE(u->binding.has_value());
  EXPECT_TRUE(*store_->HasAnyUser(ctx_));

  // Login comparison ignores ASCII case; the same login in another case is a duplicate.
  auto by_login = store_->GetUserByLogin(ctx_, "ADMIN");
  ASSERT_TRUE(by_login.ok());
  ASSERT_TRUE(by_login->has_value());
  EXPECT_EQ((*by_login)->user.id, u->id);
  EXPECT_EQ((*by_login)->password_hash, "h");
  EXPECT_EQ((*by_login)->user.email, "a@b.c");
  EXPECT_EQ((*by_login)->user.name, "Адміністратор");
  // Only the case differs from "admin". The check expects SQLite's unique-constraint text to reach
  // the caller in the error message.
  auto dup = store_->CreateUser(ctx_, "Admin", "x", "h", kRoleUser, "", "", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().Message().find("UNIQUE"), std::string::npos) << dup.error().Message();

  // Absent users are not errors.
  auto none = store_->GetUserByID(ctx_, 999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto none2 = store_->GetUserByLogin(ctx_, "nobody");
  ASSERT_TRUE(none2.ok());
  EXPECT_FALSE(none2->has_value());
}

// Elsewhere in this file, sections 1 to 4 are accepted. Here 0 and 5 are refused, as are the roles
// "root" and "superuser".
TEST_F(StoreTest, ConstraintsRejectBadRolesAndSections) {
  EXPECT_FALSE(store_->CreateUser(ctx_, "x", "x", "h", "root", "", "", "").ok());
  int64_t id = AddUser("bob");
  EXPECT_FALSE(store_->SetPermissions(ctx_, id, {{"1", 5}}).ok());
  EXPECT_FALSE(store_->SetPermissions(ctx_, id, {{"1", 0}}).ok());
  EXPECT_FALSE(store_->UpdateUserProfile(ctx_, id, "b", "", false, "", "", "superuser").ok());
}

// The login holds SQL syntax. It must be stored and found as plain text, and the users table must
// still exist with exactly one row afterwards.
TEST_F(StoreTest, HostileTextIsStoredLiterally) {
  const std::string login = "x'); DROP TABLE users; --";
  int64_t id = AddUser(login);
  auto u = store_->GetUserByLogin(ctx_, login);
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u->has_value());
  EXPECT_EQ((*u)->user.id, id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  // A classic always-true fragment must match no login.
  auto other = store_->GetUserByLogin(ctx_, "' OR '1'='1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
}

// Users are listed by login: "Alice", then "bob", then "carol", whatever order they were created
// in. Each entry carries its permissions and cashier binding.
TEST_F(StoreTest, ListUsersIsOrderedByLoginWithRightsAndBindings) {
  int64_t carol = AddUser("carol");
  int64_t alice = AddUser("Alice");
  int64_t bob = AddUser("bob");
  // The permissions are given out of order. The list returns them sorted by device and then by
  // section, which is what want expects.
  ASSERT_TRUE(
      store_->SetPermissions(ctx_, bob, {{"3000000002", 3}, {"3000000001", 2}, {"3000000001", 1}})
          .ok());
  ASSERT_TRUE(store_->SetCashierBinding(ctx_, carol, {"3000000001", 7, "1234567890", "Іван"}).ok());

  auto list = store_->ListUsers(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, alice);
  EXPECT_EQ((*list)[1].id, bob);
  EXPECT_EQ((*list)[2].id, carol);
  EXPECT_TRUE((*list)[0].permissions.empty());
  std::vector<DevicePermission> want = {{"3000000001", 1}, {"3000000001", 2}, {"3000000002", 3}};
  EXPECT_EQ((*list)[1].permissions, want);
  ASSERT_TRUE((*list)[2].binding.has_value());
  EXPECT_EQ((*list)[2].binding->operator_name, "Іван");

  auto perms = store_->ListPermissions(ctx_, bob);
  ASSERT_TRUE(perms.ok());
  EXPECT_EQ(*perms, want);
}

TEST_F(StoreTest, SetPermissionsReplacesAllAndRollsBackOnFailure) {
  int64_t id = AddUser("dave");
  // first is the list every failed replacement below must leave untouched.
  std::vector<DevicePermission> first = {{"1", 1}, {"2", 4}};
  ASSERT_TRUE(store_->SetPermissions(ctx_, id, first).ok());
  // A bad section in the middle: nothing of the new list is kept, the old one stays.
  EXPECT_FALSE(store_->SetPermissions(ctx_, id, {{"9", 1}, {"9", 7}, {"9", 2}}).ok());
  EXPECT_EQ(*store_->ListPermissions(ctx_, id), first);
  // Duplicates violate the primary key: rolled back too.
  EXPECT_FALSE(store_->SetPermissions(ctx_, id, {{"5", 1}, {"5", 1}}).ok());
  EXPECT_EQ(*store_->ListPermissions(ctx_, id), first);
  ASSERT_TRUE(store_->SetPermissions(ctx_, id, {{"3", 2}}).ok());
  EXPECT_EQ(*store_->ListPermissions(ctx_, id), (std::vector<DevicePermission>{{"3", 2}}));
  // An empty list is a valid replacement that clears all rights.
  ASSERT_TRUE(store_->SetPermissions(ctx_, id, {}).ok());
  EXPECT_TRUE(store_->ListPermissions(ctx_, id)->empty());
}

TEST_F(StoreTest, CashierBindingInsertReplaceDelete) {
  int64_t id = AddUser("erin");
  auto none = store_->GetCashierBinding(ctx_, id);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store_->SetCashierBinding(ctx_, id, {"3000000001", 5, "123", "Op"}).ok());
  // The second call replaces the first binding, and Count confirms a single row remains.
  ASSERT_TRUE(store_->SetCashierBinding(ctx_, id, {"3000000002", 0, "", ""}).ok());
  auto b = store_->GetCashierBinding(ctx_, id);
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(b->has_value());
  EXPECT_EQ(**b, (CashierBinding{"3000000002", 0, "", ""}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cashier_bindings"), 1);

  // Null operator fields read as zero and empty strings.
  ASSERT_TRUE(store_->DeleteCashierBinding(ctx_, id).ok());
  EXPECT_FALSE(store_->GetCashierBinding(ctx_, id)->has_value());
  // Deleting a binding that no longer exists still succeeds.
  ASSERT_TRUE(store_->DeleteCashierBinding(ctx_, id).ok());
}

TEST_F(StoreTest, UpdateProfileOverwritesFields) {
  int64_t id = AddUser("frank");
  // Moving the clock 90 seconds makes updated_at differ from created_at, since stamps have
  // whole-second precision.
  clock_.Advance(seconds(90));
  // Every profile field is overwritten, including email, which is cleared to an empty string.
  ASSERT_TRUE(store_->UpdateUserProfile(ctx_, id, "Frank", "", true, "+380", "n", kRoleAdmin).ok());
  auto u = store_->GetUserByID(ctx_, id);
  ASSERT_TRUE(u.ok() && u->has_value());
  EXPECT_EQ((*u)->user.name, "Frank");
  EXPECT_EQ((*u)->user.email, "");
  EXPECT_TRUE((*u)->user.disabled);
  EXPECT_EQ((*u)->user.phone, "+380");
  EXPECT_EQ((*u)->user.role, kRoleAdmin);
  EXPECT_EQ((*u)->user.updated_at, FormatLocalDateTime(clock_.Now()));
  EXPECT_NE((*u)->user.updated_at, (*u)->user.created_at);
}

TEST_F(StoreTest, SessionTokensAreRandomHexAndStoredOnlyAsHashes) {
  int64_t id = AddUser("gina");
  auto s1 = store_->CreateSession(ctx_, id);
  auto s2 = store_->CreateSession(ctx_, id);
  ASSERT_TRUE(s1.ok() && s2.ok());
  // A 64-character token of lowercase hex digits only.
  EXPECT_EQ(s1->token.size(), 64u);
  EXPECT_EQ(s1->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(s1->token, s2->token);
  // A new session expires 24 hours after creation.
  EXPECT_EQ(s1->expires_at, FormatLocalDateTime(clock_.Now() + hours(24)));

  ASSERT_TRUE(store_->Close().ok());
  const std::string bytes = testing::ReadFileBytes(dir_.File("users.db"));
  ASSERT_FALSE(bytes.empty());
  // Neither plaintext token appears anywhere in the database file.
  EXPECT_EQ(bytes.find(s1->token), std::string::npos);
  EXPECT_EQ(bytes.find(s2->token), std::string::npos);
  // Exactly one session row holds the hash of s1's token in its token column.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM sessions WHERE token = '" + HashSessionToken(s1->token) + "'"),
      1);

  auto found = store_->LookupSession(ctx_, s1->token);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->user_id, id);
  // The stored hash itself is not a token.
  auto by_hash = store_->LookupSession(ctx_, HashSessionToken(s1->token));
  ASSERT_TRUE(by_hash.ok());
  EXPECT_FALSE(by_hash->has_value());
}

// Traced with creation at T: the session expires at T+24h. A touch at T+23h moves expiry to T+47h.
// At exactly T+47h it is still valid, and one second later it is gone.
TEST_F(StoreTest, SessionsSlideAndExpire) {
  int64_t id = AddUser("hank");
  auto s = store_->CreateSession(ctx_, id);
  ASSERT_TRUE(s.ok());

  clock_.Advance(hours(23));
  ASSERT_TRUE(store_->LookupSession(ctx_, s->token)->has_value());
  auto touched = store_->TouchSession(ctx_, s->token);
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(*touched, FormatLocalDateTime(clock_.Now() + hours(24)));

  // Valid for 24 hours after the touch, although 47 hours after creation.
  clock_.Advance(hours(24));
  auto at_edge = store_->LookupSession(ctx_, s->token);
  ASSERT_TRUE(at_edge.ok());
  EXPECT_TRUE(at_edge->has_value());
  EXPECT_EQ((*at_edge)->expires_at, *touched);

  clock_.Advance(seconds(1));
  auto expired = store_->LookupSession(ctx_, s->token);
  ASSERT_TRUE(expired.ok());
  EXPECT_FALSE(expired->has_value());
  // An expired lookup also deletes the row, so the table ends up empty.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(StoreTest, UnparsableExpiryCountsAsNotExpired) {
  int64_t id = AddUser("ivy");
  auto s = store_->CreateSession(ctx_, id);
  ASSERT_TRUE(s.ok());
  sqlite3* db = nullptr;
  // This second, writable connection corrupts the expiry text behind the store's back.
  ASSERT_EQ(sqlite3_open(dir_.File("users.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "UPDATE sessions SET expires_at = 'garbage'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  // Even a year later the session is still found, because its expiry cannot be parsed.
  clock_.Advance(hours(24 * 365));
  auto found = store_->LookupSession(ctx_, s->token);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->has_value());
}

TEST_F(StoreTest, PasswordChangeEndsEverySessionOfThatUserOnly) {
  int64_t a = AddUser("jack");
  int64_t b = AddUser("kate");
  auto a1 = store_->CreateSession(ctx_, a);
  auto a2 = store_->CreateSession(ctx_, a);
  auto b1 = store_->CreateSession(ctx_, b);
  ASSERT_TRUE(a1.ok() && a2.ok() && b1.ok());
  // Changing one user's password removes that user's sessions and leaves other users' sessions
  // alone.
  ASSERT_TRUE(store_->UpdatePasswordHash(ctx_, a, "new-hash").ok());
  EXPECT_FALSE(store_->LookupSession(ctx_, a1->token)->has_value());
  EXPECT_FALSE(store_->LookupSession(ctx_, a2->token)->has_value());
  EXPECT_TRUE(store_->LookupSession(ctx_, b1->token)->has_value());
  EXPECT_EQ((*store_->GetUserByID(ctx_, a))->password_hash, "new-hash");
}

TEST_F(StoreTest, DeletedUserLeavesSessionRowsAndIdsAreNotReused) {
  int64_t a = AddUser("liam");
  auto s = store_->CreateSession(ctx_, a);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(store_->DeleteUser(ctx_, a).ok());
  // Deleting a user does not delete that user's sessions, and the session still reports the
  // deleted id.
  EXPECT_FALSE(store_->GetUserByID(ctx_, a)->has_value());
  auto found = store_->LookupSession(ctx_, s->token);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->user_id, a);
  int64_t b = AddUser("mia");
  // A new user gets a larger id than the deleted one, so deleted ids are not reused.
  EXPECT_GT(b, a);
  ASSERT_TRUE(store_->DeleteSession(ctx_, s->token).ok());
  EXPECT_FALSE(store_->LookupSession(ctx_, s->token)->has_value());
}

TEST_F(StoreTest, CancelledContextFailsOperations) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  // A context cancelled before the call makes the operation fail with kCancelled.
  auto r = store_->HasAnyUser(cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Message();
}

}  // namespace
}  // namespace orvik::users
