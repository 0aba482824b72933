// The auth and user messages through the real dispatcher, store and service,
// with a connection-less client whose replies are read from its queue.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>

#include "dispatch/message_handler.h"
#include "messaging/client.h"
#include "users/handlers/auth_handler.h"
#include "users/handlers/user_handler.h"
#include "users/test_util.h"

namespace orvik::users {
namespace {

namespace json = boost::json;
using messaging::Client;
using messaging::Message;
using std::chrono::hours;
using testing::FakeClock;
using testing::TempDir;

constexpr const char* kAdminPassword = "Adm1nPass9";
constexpr const char* kUserPassword = "User1pass2";

class CapturingSink : public logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    text_ += '\n';
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // guards text_
  std::string text_;
};

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(false); }

  void Build(bool demo) {
    sink_ = std::make_shared<CapturingSink>();
    logger_ = std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug, false,
                                                sink_);
    auto s = OpenStore(dir_.File(demo ? "demo.db" : "users.db"), clock_.Func());
    ASSERT_TRUE(s.ok());
    store_ = std::shared_ptr<Store>(std::move(*s));
    service_ = std::make_shared<Service>(store_, demo, 4);
    dispatcher_ = std::make_shared<dispatch::MessageHandler>(logger_, nullptr);
    ASSERT_TRUE(
        std::make_shared<AuthHandler>(logger_, service_)->RegisterRoutes(*dispatcher_).ok());
    ASSERT_TRUE(
        std::make_shared<UserHandler>(logger_, service_)->RegisterRoutes(*dispatcher_).ok());
  }

  std::shared_ptr<Client> NewClient() { return Client::NewVirtual("c", logger_, nullptr); }

  // Dispatches one request and returns the reply (null when none was sent).
  json::value Call(Client& client, const std::string& type, const json::value& payload,
                   std::optional<std::string> request_id = "rq") {
    Message m;
    m.type = type;
    m.payload = json::serialize(payload);
    m.request_id = std::move(request_id);
    return CallRaw(client, m);
  }
  json::value CallRaw(Client& client, const Message& m) {
    dispatcher_->HandleMessage(Context::Background(), client, m);
    std::vector<std::string> out;
    client.TakeAll(out);
    EXPECT_LE(out.size(), 1u);
    if (out.empty()) return nullptr;
    return json::parse(out[0]);
  }

  static std::string Code(const json::value& reply) {
    if (!reply.is_object() || !reply.as_object().contains("error")) return "";
    return json::value_to<std::string>(reply.at("error").at("code"));
  }
  static std::string ErrText(const json::value& reply) {
    return json::value_to<std::string>(reply.at("error").at("message"));
  }

  // Bootstraps the administrator on `client` and returns the token.
  std::string BootstrapAdmin(Client& client) {
    auto r = Call(client, "auth.command.bootstrap",
                  {{"login", "admin"}, {"name", ""}, {"password", kAdminPassword}});
    EXPECT_EQ(Code(r), "") << json::serialize(r);
    return json::value_to<std::string>(r.at("payload").at("token"));
  }

  int64_t CreateUser(Client& admin, const std::string& login, json::object extra = {}) {
    json::object p{{"login", login}, {"password", kUserPassword}, {"role", "user"}};
    for (auto& kv : extra) p[kv.key()] = kv.value();
    auto r = Call(admin, "user.command.create", p);
    EXPECT_EQ(Code(r), "") << json::serialize(r);
    return r.at("payload").at("user").at("id").as_int64();
  }

  TempDir dir_;
  FakeClock clock_;
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<dispatch::MessageHandler> dispatcher_;
};

TEST_F(HandlersTest, EveryAuthAndUserTypeIsRouted) {
  for (const auto& type : dispatcher_->UnroutedTypes()) {
    EXPECT_NE(type.rfind("auth.", 0), 0u) << type;
    EXPECT_NE(type.rfind("user.", 0), 0u) << type;
  }
  // A second registration of the same handlers is refused.
  EXPECT_FALSE(std::make_shared<AuthHandler>(logger_, service_)->RegisterRoutes(*dispatcher_).ok());
}

TEST_F(HandlersTest, StatusBootstrapLoginResumeLogout) {
  auto c = NewClient();
  auto st = Call(*c, "auth.query.status", {{"token", ""}});
  EXPECT_EQ(json::serialize(st.at("payload")),
            R"({"hasAdmin":false,"authenticated":false,"demoMode":false})");
  EXPECT_EQ(st.at("type"), "auth.response.status");
  EXPECT_EQ(st.at("requestId"), "rq");

  auto boot = Call(*c, "auth.command.bootstrap",
                   {{"login", " admin "}, {"name", ""}, {"password", kAdminPassword}});
  ASSERT_EQ(boot.at("type"), "auth.response.bootstrap") << json::serialize(boot);
  const auto& p = boot.at("payload").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : p) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "user", "expiresAt"}));
  const std::string token = json::value_to<std::string>(p.at("token"));
  EXPECT_EQ(token.size(), 64u);
  keys.clear();
  for (const auto& kv : p.at("user").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "login", "name", "role", "disabled", "createdAt",
                                            "updatedAt", "permissions"}));
  EXPECT_EQ(p.at("user").at("login"), "admin");
  EXPECT_EQ(p.at("user").at("permissions"), json::array());
  ASSERT_TRUE(c->User());
  EXPECT_EQ(c->Token(), token);
  EXPECT_NE(sink_->Text().find("First admin created"), std::string::npos);
  EXPECT_EQ(sink_->Text().find(token), std::string::npos);
  EXPECT_EQ(sink_->Text().find(kAdminPassword), std::string::npos);

  // A second connection: no session until it resumes.
  auto c2 = NewClient();
  EXPECT_EQ(Code(Call(*c2, "user.query.list", json::object())), "UNAUTHENTICATED");
  clock_.Advance(hours(1));
  auto resumed = Call(*c2, "auth.command.resume", {{"token", token}});
  ASSERT_EQ(resumed.at("type"), "auth.response.resume") << json::serialize(resumed);
  EXPECT_EQ(resumed.at("payload").at("token"), json::value(token));
  EXPECT_EQ(resumed.at("payload").at("expiresAt"),
            json::value(FormatLocalDateTime(clock_.Now() + hours(24))));
  auto list = Call(*c2, "user.query.list", json::object());
  ASSERT_EQ(list.at("type"), "user.response.list");
  EXPECT_EQ(list.at("payload").at("users").as_array().size(), 1u);

  // Logout ends the stored session for everyone holding the token.
  auto out = Call(*c2, "auth.command.logout", nullptr);
  EXPECT_EQ(json::serialize(out.at("payload")), R"({"ok":true})");
  EXPECT_FALSE(c2->User());
  EXPECT_EQ(c2->Token(), "");
  EXPECT_EQ(Code(Call(*c2, "auth.command.logout", json::object())), "UNAUTHENTICATED");
  auto again = Call(*c2, "auth.command.resume", {{"token", token}});
  EXPECT_EQ(Code(again), "INVALID_TOKEN");
  EXPECT_EQ(ErrText(again), "сесію недійсно або вичерпано");
  // The first connection keeps its in-memory session.
  EXPECT_TRUE(c->User());

  auto login = Call(*c2, "auth.command.login", {{"login", "ADMIN"}, {"password", kAdminPassword}});
  ASSERT_EQ(login.at("type"), "auth.response.login");
  auto status = Call(*c2, "auth.query.status", {{"token", login.at("payload").at("token")}});
  EXPECT_EQ(status.at("payload").at("authenticated"), true);
  EXPECT_EQ(status.at("payload").at("user").at("login"), "admin");
}

TEST_F(HandlersTest, AuthErrorsAndSessionsLeftAsTheyWere) {
  auto c = NewClient();
  auto weak = Call(*c, "auth.command.bootstrap", {{"login", "a"}, {"password", "abc"}});
  EXPECT_EQ(Code(weak), "WEAK_PASSWORD");
  EXPECT_EQ(ErrText(weak),
            "пароль не відповідає вимогам складності: пароль повинен містити 10 символів");
  const std::string token = BootstrapAdmin(*c);
  auto exists = Call(*c, "auth.command.bootstrap", {{"login", "b"}, {"password", kAdminPassword}});
  EXPECT_EQ(Code(exists), "ADMIN_EXISTS");
  EXPECT_EQ(ErrText(exists), "адміністратор вже існує");
  const int64_t off = CreateUser(*c, "off");
  ASSERT_EQ(Code(Call(*c, "user.command.update",
                      {{"id", off}, {"name", "off"}, {"role", "user"}, {"disabled", true}})),
            "");

  for (const auto& [login, password, code, text] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"admin", "Wrong1pass", "INVALID_CREDENTIALS", "неправильний логін або пароль"},
           {"ghost", kAdminPassword, "INVALID_CREDENTIALS", "неправильний логін або пароль"},
           {"off", kUserPassword, "USER_DISABLED", "обліковий запис вимкнено"},
           {"off", "nonsense", "USER_DISABLED", "обліковий запис вимкнено"},
       }) {
    auto r = Call(*c, "auth.command.login", {{"login", login}, {"password", password}});
    EXPECT_EQ(Code(r), code) << login;
    EXPECT_EQ(ErrText(r), text) << login;
    EXPECT_EQ(r.at("requestId"), "rq");
    EXPECT_EQ(r.at("payload"), json::object());
    // A failed attempt leaves the connection's session alone.
    EXPECT_EQ(c->Token(), token);
  }
  EXPECT_EQ(Code(Call(*c, "auth.command.resume", {{"token", "deadbeef"}})), "INVALID_TOKEN");
  EXPECT_EQ(c->Token(), token);

  // An expired token: status says not authenticated, with the other members filled in.
  clock_.Advance(hours(25));
  auto st = Call(*c, "auth.query.status", {{"token", token}});
  EXPECT_EQ(json::serialize(st.at("payload")),
            R"({"hasAdmin":true,"authenticated":false,"demoMode":false})");
}

TEST_F(HandlersTest, UserAdministration) {
  auto admin = NewClient();
  BootstrapAdmin(*admin);

  auto created = Call(*admin, "user.command.create",
                      {{"login", "kasa"},
                       {"role", "user"},
                       {"permissions", json::array{{{"fiscalNumber", "9"}, {"section", 3}}}},
                       {"binding", {{"fiscalNumber", "3000000001"}, {"operatorName", "Оля"}}}});
  ASSERT_EQ(created.at("type"), "user.response.create") << json::serialize(created);
  const std::string pw = json::value_to<std::string>(created.at("payload").at("password"));
  EXPECT_EQ(pw.size(), 10u);
  const auto& user = created.at("payload").at("user");
  EXPECT_EQ(
      json::serialize(user.at("permissions")),
      R"([{"fiscalNumber":"3000000001","section":1},{"fiscalNumber":"3000000001","section":2}])");
  EXPECT_EQ(json::serialize(user.at("binding")),
            R"({"fiscalNumber":"3000000001","operatorName":"Оля"})");
  EXPECT_NE(sink_->Text().find("User created"), std::string::npos);
  EXPECT_EQ(sink_->Text().find(pw), std::string::npos);
  const int64_t id = user.at("id").as_int64();

  EXPECT_EQ(Code(Call(*admin, "user.command.create",
                      {{"login", "KASA"}, {"password", kUserPassword}, {"role", "user"}})),
            "LOGIN_EXISTS");
  auto bad_role = Call(*admin, "user.command.create", {{"login", "x"}, {"role", "root"}});
  EXPECT_EQ(Code(bad_role), "VALIDATION_ERROR");
  EXPECT_EQ(ErrText(bad_role), "невідома роль");
  EXPECT_EQ(Code(Call(*admin, "user.command.create",
                      {{"login", "x"}, {"role", "user"}, {"password", "short"}})),
            "WEAK_PASSWORD");

  // Update without a binding: the cashier loses binding and rights.
  auto upd = Call(*admin, "user.command.update",
                  {{"id", id}, {"name", "Каса"}, {"role", "user"}, {"email", "k@x.ua"}});
  ASSERT_EQ(upd.at("type"), "user.response.update") << json::serialize(upd);
  EXPECT_EQ(upd.at("payload").at("permissions"), json::array());
  EXPECT_FALSE(upd.at("payload").as_object().contains("binding"));
  EXPECT_EQ(upd.at("payload").at("email"), "k@x.ua");
  EXPECT_EQ(Code(Call(*admin, "user.command.update", {{"id", 999}, {"role", "user"}})),
            "NOT_FOUND");

  auto perms =
      Call(*admin, "user.command.set-permissions",
           {{"id", id}, {"permissions", json::array{{{"fiscalNumber", "5"}, {"section", 4}}}}});
  ASSERT_EQ(perms.at("type"), "user.response.set-permissions");
  EXPECT_EQ(json::serialize(perms.at("payload").at("permissions")),
            R"([{"fiscalNumber":"5","section":4}])");
  EXPECT_EQ(Code(Call(*admin, "user.command.set-permissions",
                      {{"id", id},
                       {"permissions", json::array{{{"fiscalNumber", "5"}, {"section", 9}}}}})),
            "VALIDATION_ERROR");

  auto reset = Call(*admin, "user.command.reset-password", {{"id", id}, {"password", ""}});
  ASSERT_EQ(reset.at("type"), "user.response.reset-password");
  const std::string new_pw = json::value_to<std::string>(reset.at("payload").at("password"));
  EXPECT_TRUE(ValidatePasswordComplexity(new_pw).ok());
  auto gen = Call(*admin, "user.command.generate-password", nullptr);
  EXPECT_EQ(json::value_to<std::string>(gen.at("payload").at("password")).size(), 10u);

  // The user signs in with the reset password and cannot administer.
  auto u = NewClient();
  auto login = Call(*u, "auth.command.login", {{"login", "kasa"}, {"password", new_pw}});
  ASSERT_EQ(Code(login), "");
  EXPECT_EQ(Code(Call(*u, "user.query.list", json::object())), "FORBIDDEN");
  EXPECT_EQ(Code(Call(*u, "user.command.delete", {{"id", 1}})), "FORBIDDEN");

  auto list = Call(*admin, "user.query.list", json::object());
  const auto& users = list.at("payload").at("users").as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("login"), "admin");
  EXPECT_EQ(users[1].at("login"), "kasa");

  // Deleting: never oneself, unknown ids answer ok.
  const int64_t admin_id = admin->User()->id;
  auto self = Call(*admin, "user.command.delete", {{"id", admin_id}});
  EXPECT_EQ(Code(self), "VALIDATION_ERROR");
  EXPECT_EQ(ErrText(self), "Не можна видалити власний обліковий запис");
  EXPECT_EQ(json::serialize(Call(*admin, "user.command.delete", {{"id", 12345}}).at("payload")),
            R"({"ok":true})");
  EXPECT_EQ(Code(Call(*admin, "user.command.delete", {{"id", id}})), "");
  // The deleted user's token no longer resumes.
  auto u2 = NewClient();
  EXPECT_EQ(Code(Call(*u2, "auth.command.resume", {{"token", u->Token()}})), "INVALID_TOKEN");
}

TEST_F(HandlersTest, ChangePasswordEndsStoredSessions) {
  auto admin = NewClient();
  BootstrapAdmin(*admin);
  CreateUser(*admin, "ann");
  auto c = NewClient();
  ASSERT_EQ(Code(Call(*c, "auth.command.login", {{"login", "ann"}, {"password", kUserPassword}})),
            "");
  const std::string old_token = c->Token();

  auto wrong = Call(*c, "user.command.change-password",
                    {{"currentPassword", "Wrong1pass"}, {"newPassword", "New1passwd"}});
  EXPECT_EQ(Code(wrong), "INVALID_CREDENTIALS");
  auto weak = Call(*c, "user.command.change-password",
                   {{"currentPassword", kUserPassword}, {"newPassword", "newpassword"}});
  EXPECT_EQ(Code(weak), "WEAK_PASSWORD");
  auto ok = Call(*c, "user.command.change-password",
                 {{"currentPassword", kUserPassword}, {"newPassword", "New1passwd"}});
  EXPECT_EQ(json::serialize(ok.at("payload")), R"({"ok":true})");
  EXPECT_EQ(ok.at("type"), "user.response.change-password");
  // This connection keeps its in-memory session; the stored one is gone.
  EXPECT_TRUE(c->User());
  auto other = NewClient();
  EXPECT_EQ(Code(Call(*other, "auth.command.resume", {{"token", old_token}})), "INVALID_TOKEN");
  EXPECT_EQ(
      Code(Call(*other, "auth.command.login", {{"login", "ann"}, {"password", "New1passwd"}})), "");
}

TEST_F(HandlersTest, DemoModeRefusesPasswordChanges) {
  Build(true);
  ASSERT_TRUE(service_->EnsureDemoAdmin(Context::Background(), "admin", "", kAdminPassword).ok());
  auto c = NewClient();
  ASSERT_EQ(
      Code(Call(*c, "auth.command.login", {{"login", "admin"}, {"password", kAdminPassword}})), "");
  EXPECT_EQ(Call(*c, "auth.query.status", {{"token", ""}}).at("payload").at("demoMode"), true);
  for (const auto& [type, payload] : std::vector<std::pair<std::string, json::value>>{
           {"user.command.change-password",
            {{"currentPassword", kAdminPassword}, {"newPassword", "New1passwd"}}},
           {"user.command.reset-password", {{"id", c->User()->id}, {"password", ""}}},
       }) {
    auto r = Call(*c, type, payload);
    EXPECT_EQ(Code(r), "DEMO_MODE") << type;
    EXPECT_EQ(ErrText(r), "зміна пароля недоступна в демонстраційному режимі");
  }
}

TEST_F(HandlersTest, BadPayloadsGetNoReplyOrAClearError) {
  auto c = NewClient();
  BootstrapAdmin(*c);
  const std::string token = c->Token();
  struct Case {
    std::string type;
    std::string payload;  // raw
    std::string code;     // "" = no reply expected
  };
  const Case cases[] = {
      {"auth.command.login", R"({"login":5,"password":"x"})", ""},
      {"auth.command.login", R"([1,2])", ""},
      {"auth.command.login", "", ""},
      {"auth.command.resume", R"({"token":{"a":1}})", ""},
      {"user.command.update", R"({"id":"1","role":"user"})", ""},
      {"user.command.update", R"({"id":1.5,"role":"user"})", ""},
      {"user.command.create", R"({"login":"z","role":"user","binding":"3000000001"})", ""},
      {"user.command.create", R"({"login":"z","role":"user","permissions":{"a":1}})", ""},
      {"user.command.delete", R"({"id":true})", ""},
      // Decodes, then fails the service's checks.
      {"auth.command.login", R"({"login":"admin' OR '1'='1","password":"x"})",
       "INVALID_CREDENTIALS"},
      {"auth.command.login", "null", "INVALID_CREDENTIALS"},
      {"auth.command.resume", R"({"token":")" + std::string(100000, 'f') + "\"}", "INVALID_TOKEN"},
      {"user.command.create",
       R"({"login":")" + std::string(5000, 'x') +
           R"(","role":"user","password":"\u0000bcdeF1234"})",
       "WEAK_PASSWORD"},
      {"user.command.create", R"({"login":"q","role":"user","binding":{"fiscalNumber":" "}})",
       "VALIDATION_ERROR"},
  };
  for (const auto& c_ : cases) {
    Message m;
    m.type = c_.type;
    m.payload = c_.payload;
    m.request_id = "rq";
    auto r = CallRaw(*c, m);
    if (c_.code.empty()) {
      EXPECT_TRUE(r.is_null()) << c_.type << " " << c_.payload.substr(0, 80);
    } else {
      EXPECT_EQ(Code(r), c_.code) << c_.type << " " << c_.payload.substr(0, 80);
    }
  }
  // Nothing half-written, and the session is intact.
  EXPECT_EQ(c->Token(), token);
  auto list = Call(*c, "user.query.list", json::object());
  std::vector<std::string> logins;
  for (const auto& u : list.at("payload").at("users").as_array()) {
    logins.push_back(json::value_to<std::string>(u.at("login")));
  }
  EXPECT_EQ(logins, (std::vector<std::string>{"admin"}));
}

TEST_F(HandlersTest, RequestKeyComesFromThePayloadFirst) {
  auto c = NewClient();
  Message m;
  m.type = "auth.query.status";
  m.payload = R"({"token":"","requestId":"inner"})";
  m.request_id = "outer";
  EXPECT_EQ(CallRaw(*c, m).at("requestId"), "inner");
  m.payload = R"({"token":""})";
  EXPECT_EQ(CallRaw(*c, m).at("requestId"), "outer");
  m.request_id.reset();
  EXPECT_EQ(CallRaw(*c, m).at("requestId"), "");
}

}  // namespace
}  // namespace orvik::users
