#include "users/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "users/test_util.h"

namespace orvik::users {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::FakeClock;
using testing::TempDir;

constexpr const char* kGoodPassword = "Passw0rd12";
constexpr const char* kOtherPassword = "Other9pass";
// bcrypt cost 12 is covered by the password tests; here a low cost keeps the
// many hashes quick.
constexpr int kTestCost = 4;

CashierBinding Binding(const std::string& fiscal_number) { return {fiscal_number, 0, "", ""}; }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(false); }

  void Reopen(bool demo) {
    service_.reset();
    store_.reset();
    auto s = OpenStore(dir_.File("users.db"), clock_.Func());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::shared_ptr<Store>(std::move(*s));
    service_ = std::make_unique<Service>(store_, demo, kTestCost);
  }

  UserDTO Create(const std::string& login, const std::string& role = kRoleUser,
                 std::vector<DevicePermission> perms = {},
                 std::optional<CashierBinding> binding = std::nullopt) {
    NewUser req;
    req.login = login;
    req.password = kGoodPassword;
    req.role = role;
    req.permissions = std::move(perms);
    req.binding = std::move(binding);
    auto r = service_->CreateUser(ctx_, req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? r->user : UserDTO{};
  }

  TempDir dir_;
  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Store> store_;
  std::unique_ptr<Service> service_;
};

TEST_F(ServiceTest, BootstrapCreatesTheFirstAdministratorOnce) {
  auto weak = service_->Bootstrap(ctx_, "root", "", "short");
  ASSERT_FALSE(weak.ok());
  EXPECT_TRUE(weak.error().Is(kErrInvalidPassword));
  EXPECT_EQ(weak.error().Message(),
            "пароль не відповідає вимогам складності: пароль повинен містити 10 символів");
  EXPECT_FALSE(*store_->HasAnyUser(ctx_));

  auto r = service_->Bootstrap(ctx_, "  boss \t", "", kGoodPassword);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->user.login, "boss");
  EXPECT_EQ(r->user.name, "Адміністратор");
  EXPECT_EQ(r->user.role, kRoleAdmin);
  EXPECT_EQ(r->token.size(), 64u);
  EXPECT_EQ(r->expires_at, FormatLocalDateTime(clock_.Now() + hours(24)));
  auto v = service_->ValidateToken(ctx_, r->token);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->user.id, r->user.id);

  auto again = service_->Bootstrap(ctx_, "other", "", kGoodPassword);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrAdminExists));
  EXPECT_EQ(again.error().Message(), "адміністратор вже існує");
}

TEST_F(ServiceTest, BootstrapDefaultsAndRefusalWhenOnlyAUserExists) {
  {
    auto r = service_->Bootstrap(ctx_, "   ", "Назва", kGoodPassword);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->user.login, "admin");
    EXPECT_EQ(r->user.name, "Назва");
  }
  TempDir other;
  auto s = OpenStore(other.File("users.db"));
  ASSERT_TRUE(s.ok());
  std::shared_ptr<Store> store(std::move(*s));
  ASSERT_TRUE(store->CreateUser(ctx_, "cashier", "c", "h", kRoleUser, "", "", "").ok());
  Service svc(store, false, kTestCost);
  auto r = svc.Bootstrap(ctx_, "admin", "", kGoodPassword);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrAdminExists));
}

TEST_F(ServiceTest, LoginOutcomes) {
  auto admin = service_->Bootstrap(ctx_, "admin", "", kGoodPassword);
  ASSERT_TRUE(admin.ok());
  UserDTO cashier = Create("Cashier", kRoleUser, {}, CashierBinding{"3000000001", 3, "", "Op"});
  UserDTO off = Create("off");
  ASSERT_TRUE(service_->UpdateUser(ctx_, off.id, {"off", "", true, "", "", kRoleUser, {}}).ok());

  struct Case {
    std::string login, password;
    const Error* error;
  };
  const Case cases[] = {
      {"nobody", kGoodPassword, &kErrInvalidCredentials},
      {"admin", kOtherPassword, &kErrInvalidCredentials},
      {"admin", "", &kErrInvalidCredentials},
      {"off", kGoodPassword, &kErrUserDisabled},
      {"off", "wrong", &kErrUserDisabled},  // disabled is decided before the password
      {"' OR 1=1 --", kGoodPassword, &kErrInvalidCredentials},
      {"ADMIN", kGoodPassword, nullptr},
      {"cashier", kGoodPassword, nullptr},
  };
  for (const auto& c : cases) {
    auto r = service_->Login(ctx_, c.login, c.password);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.login;
      EXPECT_TRUE(r.error().Is(*c.error)) << c.login << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), c.error->Message());
    } else {
      ASSERT_TRUE(r.ok()) << c.login << ": " << r.error().Message();
      EXPECT_EQ(r->token.size(), 64u);
    }
  }
  auto r = service_->Login(ctx_, "cashier", kGoodPassword);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->user.id, cashier.id);
  EXPECT_EQ(r->user.permissions,
            (std::vector<DevicePermission>{{"3000000001", 1}, {"3000000001", 2}}));
  ASSERT_TRUE(r->user.binding.has_value());
  EXPECT_EQ(r->user.binding->operator_id, 3);
}

TEST_F(ServiceTest, ValidateTokenSlidesAndExpires) {
  auto admin = service_->Bootstrap(ctx_, "admin", "", kGoodPassword);
  ASSERT_TRUE(admin.ok());

  for (const std::string& bad : std::vector<std::string>{"", "00", std::string(64, 'a')}) {
    auto r = service_->ValidateToken(ctx_, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrInvalidToken));
  }

  clock_.Advance(hours(20));
  auto v = service_->ValidateToken(ctx_, admin->token);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->token, admin->token);
  EXPECT_EQ(v->expires_at, FormatLocalDateTime(clock_.Now() + hours(24)));

  clock_.Advance(hours(24));  // 44 h after creation, 24 h after the last use
  EXPECT_TRUE(service_->ValidateToken(ctx_, admin->token).ok());
  clock_.Advance(hours(24) + seconds(1));
  auto gone = service_->ValidateToken(ctx_, admin->token);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(kErrInvalidToken));
  EXPECT_EQ(gone.error().Message(), "сесію недійсно або вичерпано");
}

TEST_F(ServiceTest, SessionsOfDeletedOrDisabledUsersAreRejectedAndRemoved) {
  UserDTO del = Create("gone");
  UserDTO dis = Create("disabled");
  auto s_del = service_->Login(ctx_, "gone", kGoodPassword);
  auto s_dis = service_->Login(ctx_, "disabled", kGoodPassword);
  ASSERT_TRUE(s_del.ok() && s_dis.ok());

  ASSERT_TRUE(store_->DeleteUser(ctx_, del.id).ok());
  ASSERT_TRUE(
      service_->UpdateUser(ctx_, dis.id, {"disabled", "", true, "", "", kRoleUser, {}}).ok());
  // Disabling does not end the session by itself.
  EXPECT_TRUE(store_->LookupSession(ctx_, s_dis->token)->has_value());

  for (const auto* s : {&*s_del, &*s_dis}) {
    auto r = service_->ValidateToken(ctx_, s->token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrInvalidToken));
    EXPECT_FALSE(store_->LookupSession(ctx_, s->token)->has_value());
  }
}

TEST_F(ServiceTest, StatusReportsAdminDemoAndSession) {
  auto st = service_->Status(ctx_, "");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_admin);
  EXPECT_FALSE(st->authenticated);
  EXPECT_FALSE(st->demo_mode);

  auto admin = service_->Bootstrap(ctx_, "admin", "", kGoodPassword);
  ASSERT_TRUE(admin.ok());
  st = service_->Status(ctx_, "not-a-token");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->has_admin);
  EXPECT_FALSE(st->authenticated);
  EXPECT_FALSE(st->user.has_value());

  clock_.Advance(hours(23));
  st = service_->Status(ctx_, admin->token);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->authenticated);
  ASSERT_TRUE(st->user.has_value());
  EXPECT_EQ(st->user->id, admin->user.id);
  // The status query prolonged the session.
  clock_.Advance(hours(23));
  EXPECT_TRUE(service_->Status(ctx_, admin->token)->authenticated);
}

TEST_F(ServiceTest, CreateUserValidation) {
  ASSERT_TRUE(service_->Bootstrap(ctx_, "admin", "", kGoodPassword).ok());
  struct Case {
    NewUser req;
    std::string error;
    const Error* sentinel;
  };
  auto make = [](std::string login, std::string role, std::string pw,
                 std::optional<CashierBinding> b = std::nullopt) {
    NewUser r;
    r.login = std::move(login);
    r.role = std::move(role);
    r.password = std::move(pw);
    r.binding = std::move(b);
    return r;
  };
  const Case cases[] = {
      {make("  ", kRoleUser, kGoodPassword), "логін не може бути порожнім", nullptr},
      {make("x", "", kGoodPassword), "невідома роль", nullptr},
      {make("x", "Admin", kGoodPassword), "невідома роль", nullptr},
      {make("x", kRoleAdmin, kGoodPassword, Binding("1")),
       "касиром може бути лише звичайний користувач", nullptr},
      {make("x", kRoleUser, "password12"),
       "пароль не відповідає вимогам складності: пароль повинен містити велику літеру",
       &kErrInvalidPassword},
      {make("ADMIN", kRoleUser, kGoodPassword), "користувач з таким логіном вже існує",
       &kErrLoginExists},
      {make("y", kRoleUser, kGoodPassword, Binding("  ")), "касир має бути прив'язаний до каси",
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = service_->CreateUser(ctx_, c.req);
    ASSERT_FALSE(r.ok()) << c.req.login;
    EXPECT_EQ(r.error().Message(), c.error);
    if (c.sentinel) {
      EXPECT_TRUE(r.error().Is(*c.sentinel));
    }
  }
  // No refused request left a user behind.
  auto list = store_->ListUsers(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].login, "admin");
}

TEST_F(ServiceTest, CreateUserRightsBindingsAndPasswords) {
  NewUser req;
  req.login = "  cashier ";
  req.role = kRoleUser;
  req.permissions = {{"3000000002", 4}};
  req.binding = CashierBinding{"3000000001", 0, "", ""};
  auto cashier = service_->CreateUser(ctx_, req);
  ASSERT_TRUE(cashier.ok()) << cashier.error().Message();
  EXPECT_EQ(cashier->user.login, "cashier");
  EXPECT_EQ(cashier->user.name, "cashier");
  EXPECT_EQ(cashier->password.size(), 10u);
  EXPECT_TRUE(ValidatePasswordComplexity(cashier->password).ok());
  std::vector<DevicePermission> cashier_rights = {{"3000000001", 1}, {"3000000001", 2}};
  EXPECT_EQ(cashier->user.permissions, cashier_rights);
  EXPECT_EQ(*store_->ListPermissions(ctx_, cashier->user.id), cashier_rights);
  EXPECT_TRUE(service_->Login(ctx_, "cashier", cashier->password).ok());

  NewUser adm;
  adm.login = "second";
  adm.role = kRoleAdmin;
  adm.password = kOtherPassword;
  adm.permissions = {{"1", 1}};
  auto a = service_->CreateUser(ctx_, adm);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->password, kOtherPassword);
  EXPECT_TRUE(a->user.permissions.empty());
  EXPECT_TRUE(store_->ListPermissions(ctx_, a->user.id)->empty());

  UserDTO plain = Create("plain", kRoleUser, {{"5", 3}, {"5", 1}});
  EXPECT_EQ(*store_->ListPermissions(ctx_, plain.id),
            (std::vector<DevicePermission>{{"5", 1}, {"5", 3}}));
}

TEST_F(ServiceTest, UpdateUserBindingRules) {
  UserDTO u = Create("cashier", kRoleUser, {}, Binding("3000000001"));
  UserDTO p = Create("plain", kRoleUser, {{"7", 3}});

  // A cashier updated without a binding loses it and all its rights.
  auto r = service_->UpdateUser(ctx_, u.id, {"Каса", "e@x", false, "", "", kRoleUser, {}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->name, "Каса");
  EXPECT_EQ(r->email, "e@x");
  EXPECT_FALSE(r->binding.has_value());
  EXPECT_TRUE(r->permissions.empty());

  // A user without a binding keeps its rights.
  r = service_->UpdateUser(ctx_, p.id, {"", "", false, "", "", kRoleUser, {}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(r->permissions, (std::vector<DevicePermission>{{"7", 3}}));

  // Giving a binding replaces the rights by the two cashier rights.
  r = service_->UpdateUser(ctx_, p.id,
                           {"p", "", false, "", "", kRoleUser, CashierBinding{"9", 1, "", ""}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->permissions, (std::vector<DevicePermission>{{"9", 1}, {"9", 2}}));
  ASSERT_TRUE(r->binding.has_value());

  auto bad = service_->UpdateUser(ctx_, p.id, {"p", "", false, "", "", kRoleAdmin, Binding("9")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "касиром може бути лише звичайний користувач");
  bad = service_->UpdateUser(ctx_, p.id, {"p", "", false, "", "", "boss", {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "невідома роль");
  // A blank register is refused before the profile is touched.
  bad = service_->UpdateUser(ctx_, p.id, {"renamed", "", true, "", "", kRoleUser, Binding(" ")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "касир має бути прив'язаний до каси");
  auto unchanged = store_->GetUserByID(ctx_, p.id);
  ASSERT_TRUE(unchanged.ok() && unchanged->has_value());
  EXPECT_EQ((*unchanged)->user.name, "p");
  EXPECT_FALSE((*unchanged)->user.disabled);
  EXPECT_EQ(*store_->ListPermissions(ctx_, p.id),
            (std::vector<DevicePermission>{{"9", 1}, {"9", 2}}));
}

TEST_F(ServiceTest, UnknownIdsAreNotFoundAndLeaveNothingBehind) {
  UserDTO u = Create("only");
  const int64_t future_id = u.id + 1;
  auto r = service_->UpdateUser(ctx_, future_id, {"x", "", false, "", "", kRoleUser, Binding("1")});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrUserNotFound));
  auto p = service_->SetPermissions(ctx_, future_id, {{"1", 1}});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(kErrUserNotFound));
  // The next user created receives that id and must start with nothing.
  UserDTO next = Create("next");
  ASSERT_EQ(next.id, future_id);
  EXPECT_TRUE(store_->ListPermissions(ctx_, next.id)->empty());
  EXPECT_FALSE(store_->GetCashierBinding(ctx_, next.id)->has_value());
}

TEST_F(ServiceTest, SetPermissionsReturnsUserWithRightsAndBinding) {
  UserDTO u = Create("u", kRoleUser, {}, Binding("1"));
  auto r = service_->SetPermissions(ctx_, u.id, {{"2", 4}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->permissions, (std::vector<DevicePermission>{{"2", 4}}));
  EXPECT_TRUE(r->binding.has_value());
  auto bad = service_->SetPermissions(ctx_, u.id, {{"2", 9}});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(*store_->ListPermissions(ctx_, u.id), (std::vector<DevicePermission>{{"2", 4}}));
}

TEST_F(ServiceTest, ChangeAndResetPassword) {
  UserDTO u = Create("u");
  auto s1 = service_->Login(ctx_, "u", kGoodPassword);
  auto s2 = service_->Login(ctx_, "u", kGoodPassword);
  ASSERT_TRUE(s1.ok() && s2.ok());

  auto wrong = service_->ChangePassword(ctx_, u.id, kOtherPassword, kOtherPassword);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(kErrInvalidCredentials));
  auto weak = service_->ChangePassword(ctx_, u.id, kGoodPassword, "abc");
  ASSERT_FALSE(weak.ok());
  EXPECT_TRUE(weak.error().Is(kErrInvalidPassword));
  auto missing = service_->ChangePassword(ctx_, u.id + 100, kGoodPassword, kOtherPassword);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrUserNotFound));
  EXPECT_TRUE(service_->ValidateToken(ctx_, s1->token).ok());

  ASSERT_TRUE(service_->ChangePassword(ctx_, u.id, kGoodPassword, kOtherPassword).ok());
  EXPECT_FALSE(service_->ValidateToken(ctx_, s1->token).ok());
  EXPECT_FALSE(service_->ValidateToken(ctx_, s2->token).ok());
  EXPECT_FALSE(service_->Login(ctx_, "u", kGoodPassword).ok());
  auto s3 = service_->Login(ctx_, "u", kOtherPassword);
  ASSERT_TRUE(s3.ok());

  auto reset = service_->ResetPassword(ctx_, u.id, "");
  ASSERT_TRUE(reset.ok());
  EXPECT_TRUE(ValidatePasswordComplexity(*reset).ok());
  EXPECT_FALSE(service_->ValidateToken(ctx_, s3->token).ok());
  EXPECT_TRUE(service_->Login(ctx_, "u", *reset).ok());
  auto given = service_->ResetPassword(ctx_, u.id, kGoodPassword);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, kGoodPassword);
  auto weak_reset = service_->ResetPassword(ctx_, u.id, "nope");
  ASSERT_FALSE(weak_reset.ok());
  EXPECT_TRUE(weak_reset.error().Is(kErrInvalidPassword));
}

TEST_F(ServiceTest, DemoModeRefusesPasswordChangesOnly) {
  Reopen(true);
  ASSERT_TRUE(service_->EnsureDemoAdmin(ctx_, "demo", "", kGoodPassword).ok());
  auto login = service_->Login(ctx_, "demo", kGoodPassword);
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->user.name, "Адміністратор");
  EXPECT_EQ(login->user.role, kRoleAdmin);
  EXPECT_TRUE(service_->Status(ctx_, "")->demo_mode);

  auto change = service_->ChangePassword(ctx_, login->user.id, kGoodPassword, kOtherPassword);
  ASSERT_FALSE(change.ok());
  EXPECT_TRUE(change.error().Is(kErrDemoMode));
  EXPECT_EQ(change.error().Message(), "зміна пароля недоступна в демонстраційному режимі");
  auto reset = service_->ResetPassword(ctx_, login->user.id, "");
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(reset.error().Is(kErrDemoMode));
  EXPECT_TRUE(service_->Login(ctx_, "demo", kGoodPassword).ok());
  EXPECT_TRUE(Create("cashier").id > 0);
}

TEST_F(ServiceTest, EnsureDemoAdminKeepsOrResetsThePassword) {
  auto bad = service_->EnsureDemoAdmin(ctx_, "admin", "", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kErrInvalidPassword));
  EXPECT_FALSE(*store_->HasAnyUser(ctx_));

  ASSERT_TRUE(service_->EnsureDemoAdmin(ctx_, " ", "Demo", kGoodPassword).ok());
  auto s = service_->Login(ctx_, "admin", kGoodPassword);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->user.name, "Demo");

  // Same password: nothing changes, sessions survive.
  ASSERT_TRUE(service_->EnsureDemoAdmin(ctx_, "ADMIN", "", kGoodPassword).ok());
  EXPECT_TRUE(service_->ValidateToken(ctx_, s->token).ok());

  // New password: rehashed, sessions end, role and name untouched.
  ASSERT_TRUE(
      store_->UpdateUserProfile(ctx_, s->user.id, "Demo", "", false, "", "", kRoleUser).ok());
  ASSERT_TRUE(service_->EnsureDemoAdmin(ctx_, "admin", "", kOtherPassword).ok());
  EXPECT_FALSE(service_->ValidateToken(ctx_, s->token).ok());
  auto again = service_->Login(ctx_, "admin", kOtherPassword);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->user.role, kRoleUser);
  EXPECT_EQ(store_->ListUsers(ctx_)->size(), 1u);
}

}  // namespace
}  // namespace orvik::users

namespace orvik::users {
namespace {

TEST_F(ServiceTest, ConcurrentBootstrapsCreateOneAdministrator) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> created{0}, refused{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = service_->Bootstrap(ctx_, "admin" + std::to_string(i), "", kGoodPassword);
      if (r.ok()) {
        ++created;
      } else if (r.error().Is(kErrAdminExists)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  EXPECT_EQ(store_->ListUsers(ctx_)->size(), 1u);
}

}  // namespace
}  // namespace orvik::users

namespace orvik::users {
namespace {

TEST_F(ServiceTest, NeitherPasswordsNorTokensReachTheDatabaseFile) {
  auto boot = service_->Bootstrap(ctx_, "admin", "", kGoodPassword);
  ASSERT_TRUE(boot.ok());
  NewUser req;
  req.login = "gen";
  req.role = kRoleUser;
  auto created = service_->CreateUser(ctx_, req);
  ASSERT_TRUE(created.ok());
  auto login = service_->Login(ctx_, "gen", created->password);
  ASSERT_TRUE(login.ok());
  ASSERT_TRUE(store_->Close().ok());
  const std::string bytes = testing::ReadFileBytes(dir_.File("users.db"));
  ASSERT_FALSE(bytes.empty());
  for (const std::string& secret :
       {std::string(kGoodPassword), created->password, boot->token, login->token}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(bytes.find("$2b$04$"), std::string::npos);
}

}  // namespace
}  // namespace orvik::users
