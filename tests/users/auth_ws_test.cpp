// Sessions end to end: a real server, real WebSocket connections, the real
// dispatcher, handlers, service and users.db.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_to.hpp>
#include <thread>

#include "config/config.h"
#include "dispatch/message_handler.h"
#include "messaging/hub.h"
#include "transport/server.h"
#include "transport/test_client.h"
#include "users/handlers/auth_handler.h"
#include "users/handlers/user_handler.h"
#include "users/test_util.h"

namespace orvik::users {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::TempDir;

// Shared by the demo admin and the bootstrapped owner, so later logins reuse it; the tests rely on
// the service accepting it where "weak" gets WEAK_PASSWORD.
constexpr const char* kAdminPassword = "Adm1nPass9";

// Discards every log line so the logger prints nothing during tests.
class NullSink : public logging::Sink {
 public:
  void Write(std::string_view) override {}
};

class AuthWsTest : public ::testing::Test {
 protected:
  // Builds the whole stack in dependency order: a fresh users.db in the per-test temp directory,
  // the service (demo selects demo behaviour and seeds a "demo" admin), both handlers registered
  // on the dispatcher, the hub loop, and only then the listening server. An ASSERT failure returns
  // early, so TearDown must cope with members that were never set.
  void Start(bool demo) {
    logger_ = std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kInfo, false,
                                                std::make_shared<NullSink>());
    auto s = OpenStore(dir_.File("users.db"));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::shared_ptr<Store>(std::move(*s));
    // The program's real cost: this is the path a browser takes.
    service_ = std::make_shared<Service>(store_, demo);
    if (demo) {
      ASSERT_TRUE(
          service_->EnsureDemoAdmin(Context::Background(), "demo", "", kAdminPassword).ok());
    }
    hub_ = messaging::Hub::New(logger_);
    auto dispatcher = std::make_shared<dispatch::MessageHandler>(logger_, hub_);
    ASSERT_TRUE(std::make_shared<AuthHandler>(logger_, service_)->RegisterRoutes(*dispatcher).ok());
    ASSERT_TRUE(std::make_shared<UserHandler>(logger_, service_)->RegisterRoutes(*dispatcher).ok());
    // The hub runs on its own thread until hub_ctx_ is cancelled; the lambda captures this, so the
    // thread must be joined before the fixture's members go away.
    hub_loop_ = std::thread([this] { hub_->Run(hub_ctx_); });

    // Nothing creates none.yaml, so the test depends on the loader succeeding without the file;
    // only host and port are then overridden.
    auto loaded = config::LoadWithInfo(dir_.File("none.yaml"));
    ASSERT_TRUE(loaded.ok());
    config::Config cfg = loaded->config;
    cfg.server.host = "127.0.0.1";
    // Port 0 lets the OS choose a free port, which Connect reads back through server_->Port().
    cfg.server.port = 0;
    server_ = std::make_unique<transport::Server>(cfg, logger_, hub_, dispatcher);
    auto st = server_->Start();
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Stops the server first with a 2s limit, then the hub, then cancels the loop's context and
  // joins its thread. The shutdown results are ignored.
  void TearDown() override {
    if (server_) (void)server_->Shutdown(Context::Background().WithTimeout(2s));
    if (hub_) (void)hub_->Shutdown();
    hub_ctx_.Cancel();
    if (hub_loop_.joinable()) hub_loop_.join();
    server_.reset();
  }

  std::unique_ptr<transport::WsTestClient> Connect() {
    auto ws = transport::WsTestClient::Connect("127.0.0.1", server_->Port());
    EXPECT_TRUE(ws.ok()) << ws.error().Message();
    // Returns nullptr on failure, so every caller follows with ASSERT_TRUE.
    return ws.ok() ? std::move(*ws) : nullptr;
  }

  // Sends one request and reads its reply (bcrypt at cost 12 takes a while).
  static json::object Ask(transport::WsTestClient& ws, const std::string& type,
                          json::object payload, const std::string& request_id) {
    // The reply must echo requestId, which the check below enforces, so each call in a test uses a
    // new id.
    json::object env{{"type", type}, {"payload", std::move(payload)}, {"requestId", request_id}};
    EXPECT_TRUE(ws.Send(json::serialize(env)).ok());
    auto frame = ws.Read(10s);
    EXPECT_TRUE(frame.ok()) << type << ": " << frame.error().Message();
    // An empty object lets the caller's checks fail instead of crashing; Code() returns "" for it.
    if (!frame.ok()) return {};
    auto reply = json::parse(*frame).as_object();
    EXPECT_EQ(reply["requestId"], json::value(request_id)) << type;
    return reply;
  }
  // Returns "" for any reply without an error. A successful reply therefore fails an EXPECT_EQ
  // against an error code.
  static std::string Code(json::object& reply) {
    if (!reply.contains("error")) return "";
    return json::value_to<std::string>(reply["error"].at("code"));
  }

  TempDir dir_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<messaging::Hub> hub_;
  // A cancellable child of the background context, cancelled only in TearDown to end hub_->Run.
  Context hub_ctx_ = Context::Background().WithCancel();
  std::thread hub_loop_;
  std::unique_ptr<transport::Server> server_;
};

TEST_F(AuthWsTest, BootstrapLoginResumeLogout) {
  Start(false);
  auto first = Connect();
  ASSERT_TRUE(first);
  // On a fresh users.db, status with an empty token reports that no admin exists yet.
  auto r = Ask(*first, "auth.query.status", {{"token", ""}}, "1");
  EXPECT_EQ(r["type"], "auth.response.status");
  EXPECT_EQ(r["payload"].at("hasAdmin"), false);

  r = Ask(*first, "user.query.list", {}, "2");
  EXPECT_EQ(Code(r), "UNAUTHENTICATED");

  // The weak attempt creates nothing, so the next bootstrap still succeeds. After that, any
  // further bootstrap gets ADMIN_EXISTS, even with another login.
  r = Ask(*first, "auth.command.bootstrap", {{"login", "owner"}, {"password", "weak"}}, "3");
  EXPECT_EQ(Code(r), "WEAK_PASSWORD");
  r = Ask(*first, "auth.command.bootstrap", {{"login", "owner"}, {"password", kAdminPassword}},
          "4");
  ASSERT_EQ(r["type"], "auth.response.bootstrap") << json::serialize(r);
  const std::string boot_token = json::value_to<std::string>(r["payload"].at("token"));
  r = Ask(*first, "auth.command.bootstrap", {{"login", "x"}, {"password", kAdminPassword}}, "5");
  EXPECT_EQ(Code(r), "ADMIN_EXISTS");

  // The bootstrap session is live on this connection.
  r = Ask(*first, "user.command.create",
          {{"login", "cashier"}, {"password", "Cash1er234"}, {"role", "user"}}, "6");
  ASSERT_EQ(r["type"], "user.response.create") << json::serialize(r);
  const int64_t cashier_id = r["payload"].at("user").at("id").as_int64();
  // Disabling the cashier here is what makes its login on the second connection fail with
  // USER_DISABLED.
  r = Ask(*first, "user.command.update",
          {{"id", cashier_id}, {"name", "c"}, {"role", "user"}, {"disabled", true}}, "7");
  ASSERT_EQ(r["type"], "user.response.update");

  auto second = Connect();
  ASSERT_TRUE(second);
  r = Ask(*second, "auth.command.login", {{"login", "owner"}, {"password", "Wrong1pass"}}, "8");
  EXPECT_EQ(Code(r), "INVALID_CREDENTIALS");
  r = Ask(*second, "auth.command.login", {{"login", "cashier"}, {"password", "Cash1er234"}}, "9");
  EXPECT_EQ(Code(r), "USER_DISABLED");
  // "OWNER" logs in as the account created as "owner", so login matching ignores case. The new
  // token differs from the bootstrap token.
  r = Ask(*second, "auth.command.login", {{"login", "OWNER"}, {"password", kAdminPassword}}, "10");
  ASSERT_EQ(r["type"], "auth.response.login") << json::serialize(r);
  const std::string login_token = json::value_to<std::string>(r["payload"].at("token"));
  EXPECT_NE(login_token, boot_token);
  // Closing the connection does not end the session; the third connection resumes it with this
  // token.
  second->Close();

  // A new connection starts without a session and resumes with the token.
  auto third = Connect();
  ASSERT_TRUE(third);
  r = Ask(*third, "user.query.list", {}, "11");
  EXPECT_EQ(Code(r), "UNAUTHENTICATED");
  r = Ask(*third, "auth.command.resume", {{"token", login_token}}, "12");
  ASSERT_EQ(r["type"], "auth.response.resume") << json::serialize(r);
  EXPECT_EQ(r["payload"].at("token"), json::value(login_token));
  r = Ask(*third, "user.query.list", {}, "13");
  ASSERT_EQ(r["type"], "user.response.list");
  // Two users: owner and the cashier. A disabled user is still listed.
  EXPECT_EQ(r["payload"].at("users").as_array().size(), 2u);

  // Logout revokes only login_token, as the two resume attempts below show.
  r = Ask(*third, "auth.command.logout", {}, "14");
  EXPECT_EQ(json::serialize(r["payload"]), R"({"ok":true})");
  r = Ask(*third, "user.query.list", {}, "15");
  EXPECT_EQ(Code(r), "UNAUTHENTICATED");
  r = Ask(*third, "auth.command.resume", {{"token", login_token}}, "16");
  EXPECT_EQ(Code(r), "INVALID_TOKEN");
  // The other session is untouched by that logout.
  r = Ask(*third, "auth.command.resume", {{"token", boot_token}}, "17");
  EXPECT_EQ(r["type"], "auth.response.resume");
}

TEST_F(AuthWsTest, DemoModeRefusesPasswordChanges) {
  Start(true);
  auto ws = Connect();
  ASSERT_TRUE(ws);
  auto r = Ask(*ws, "auth.command.login", {{"login", "demo"}, {"password", kAdminPassword}}, "1");
  ASSERT_EQ(r["type"], "auth.response.login") << json::serialize(r);
  r = Ask(*ws, "user.command.change-password",
          {{"currentPassword", kAdminPassword}, {"newPassword", "New1passwd"}}, "2");
  EXPECT_EQ(Code(r), "DEMO_MODE");
  // Reset is refused in demo mode as well, not only self-service password changes.
  r = Ask(*ws, "user.command.reset-password", {{"id", 1}}, "3");
  EXPECT_EQ(Code(r), "DEMO_MODE");
  // Status reports demoMode even with an empty token.
  r = Ask(*ws, "auth.query.status", {{"token", ""}}, "4");
  EXPECT_EQ(r["payload"].at("demoMode"), true);
}

}  // namespace
}  // namespace orvik::users
