/*
 * Exercises MessageHandler as the gate between incoming messages and registered handlers. The
 * fixture wires a handler to a logger writing into a capture sink, builds virtual clients with an
 * optional session and registers counting handlers via Track. Each test calls HandleMessage and
 * then inspects the recorded calls, the client's queued replies and the captured log lines.
 * Together the tests cover registration rules, error replies for missing sessions and rights,
 * silence on unknown or unrouted types, per-message session reading and Bind lifetime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <mutex>
#include <vector>

#include "dispatch/authz.h"
#include "support/log_capture.h"
#include "dispatch/message_handler.h"
#include "messaging/client.h"
#include "messaging/message.h"

namespace orvik::dispatch {
namespace {

using LineSink = ::orvik::testing::CaptureSink;

using messaging::Client;
using messaging::Message;

// Collects log lines so that tests can look for a record.
class DispatcherTest : public ::testing::Test {
 protected:
  // The initializers follow the declaration order of sink_, logger_ and dispatcher_, so each one
  // can use the member built before it.
  DispatcherTest()
      : sink_(std::make_shared<LineSink>()),
        logger_(std::make_shared<logging::Logger>(logging::LogConfig{}, logging::Level::kDebug,
                                                  false, sink_)),
        dispatcher_(std::make_shared<MessageHandler>(logger_, nullptr)) {}

  // A nullopt user leaves the pointer null, which the client treats as no session; otherwise the
  // user is copied into a shared const object.
  std::shared_ptr<Client> NewClient(std::optional<users::UserDTO> user) {
    std::shared_ptr<const users::UserDTO> u;
    if (user) u = std::make_shared<const users::UserDTO>(*user);
    return Client::NewVirtual("client-1", logger_, u);
  }

  // Holds only section 1 on register 3000000001, enough for a sale there and nothing else.
  static users::UserDTO Cashier() {
    users::UserDTO u;
    u.id = 5;
    u.role = users::kRoleUser;
    u.permissions = {{"3000000001", 1}};
    return u;
  }
  // Admin role and an empty permission list, so anything it passes comes from the role alone.
  static users::UserDTO Admin() {
    users::UserDTO u;
    u.id = 1;
    u.role = users::kRoleAdmin;
    return u;
  }

  static Message Msg(std::string type, std::string payload,
                     std::optional<std::string> request_id = std::nullopt) {
    Message m;
    m.type = std::move(type);
    m.payload = std::move(payload);
    m.request_id = std::move(request_id);
    return m;
  }

  // Registers a handler for `type` that counts its calls.
  void Track(const std::string& type) {
    // A failing ASSERT here returns only from Track. The lambda captures type by value and checks
    // that the routed message really carries that type.
    ASSERT_TRUE(dispatcher_
                    ->RegisterRoute(type,
                                    [this, type](const Context&, Client&, const Message& m) {
                                      EXPECT_EQ(m.type, type);
                                      calls_.push_back(type);
                                    })
                    .ok());
  }

  // The one queued reply of `client`, decoded; fails when there is none.
  static boost::json::object Reply(Client& client) {
    std::vector<std::string> out;
    client.TakeAll(out);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    return boost::json::parse(out[0]).as_object();
  }

  std::shared_ptr<LineSink> sink_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<MessageHandler> dispatcher_;
  std::vector<std::string> calls_;
  Context ctx_ = Context::Background();
};

// Registration refuses types outside the catalogue, null handlers and a second route for one type
// (kAlreadyExists). ping is refused as well, yet HasRoute reports it routed. UnroutedTypes
// therefore lacks exactly two entries: ping and device.query.list.
TEST_F(DispatcherTest, RoutesOnlyCatalogueTypesOnce) {
  EXPECT_FALSE(dispatcher_->RegisterRoute("device.query.nope", [](auto&, auto&, auto&) {}).ok());
  EXPECT_FALSE(dispatcher_->RegisterRoute("device.query.list", nullptr).ok());
  Track("device.query.list");
  auto dup = dispatcher_->RegisterRoute("device.query.list", [](auto&, auto&, auto&) {});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kAlreadyExists));
  EXPECT_FALSE(dispatcher_->RegisterRoute("ping", [](auto&, auto&, auto&) {}).ok());
  EXPECT_TRUE(dispatcher_->HasRoute("ping"));
  EXPECT_TRUE(dispatcher_->HasRoute("device.query.list"));
  EXPECT_FALSE(dispatcher_->HasRoute("device.query.shifts"));
  auto unrouted = dispatcher_->UnroutedTypes();
  EXPECT_EQ(unrouted.size(), Catalogue().size() - 2);
  EXPECT_EQ(std::count(unrouted.begin(), unrouted.end(), "device.query.list"), 0);
  EXPECT_EQ(std::count(unrouted.begin(), unrouted.end(), "device.query.shifts"), 1);

  auto client = NewClient(Cashier());
  dispatcher_->HandleMessage(ctx_, *client, Msg("device.query.list", "{}"));
  EXPECT_EQ(calls_, std::vector<std::string>{"device.query.list"});
  // A successful handler run leaves the reply to the handler, and this one sends none.
  EXPECT_EQ(client->PendingSends(), 0u);
}

// A refused message gets device.response.error with the request key echoed, an empty payload
// object, code UNAUTHENTICATED and a fixed user-facing message.
TEST_F(DispatcherTest, NoSessionGetsUnauthenticatedWithTheRequestKey) {
  Track("device.query.list");
  Track("auth.command.login");
  auto client = NewClient(std::nullopt);

  dispatcher_->HandleMessage(ctx_, *client, Msg("device.query.list", "{}", "r-1"));
  EXPECT_TRUE(calls_.empty());
  auto reply = Reply(*client);
  EXPECT_EQ(reply["type"], "device.response.error");
  EXPECT_EQ(reply["requestId"], "r-1");
  EXPECT_EQ(reply["payload"], boost::json::object());
  EXPECT_EQ(reply["error"].as_object()["code"], "UNAUTHENTICATED");
  EXPECT_EQ(reply["error"].as_object()["message"], "Потрібен вхід в систему");

  // Without a request key the reply still carries an empty one.
  dispatcher_->HandleMessage(ctx_, *client, Msg("reload.trigger", "{}"));
  reply = Reply(*client);
  EXPECT_EQ(reply["requestId"], "");

  // Pre-auth types pass; ping does nothing and answers nothing.
  dispatcher_->HandleMessage(ctx_, *client, Msg("auth.command.login", "{}"));
  dispatcher_->HandleMessage(ctx_, *client, Msg("ping", "{}"));
  EXPECT_EQ(calls_, std::vector<std::string>{"auth.command.login"});
  EXPECT_EQ(client->PendingSends(), 0u);
}

// The cashier's own-register sale runs silently. Each of the four messages below is refused with
// FORBIDDEN and key "k": a section-2 report, a sale on another register, a sale naming no register
// and an admin-only type. calls_ proves that no refused message reached its handler.
TEST_F(DispatcherTest, RightsDecideBeforeTheHandlerRuns) {
  Track("device.command.sale");
  Track("device.command.report-z");
  auto client = NewClient(Cashier());

  dispatcher_->HandleMessage(ctx_, *client,
                             Msg("device.command.sale", R"({"fiscalNumber":"3000000001"})"));
  EXPECT_EQ(client->PendingSends(), 0u);
  for (const auto& [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"device.command.report-z", R"({"fiscalNumber":"3000000001"})"},
           {"device.command.sale", R"({"fiscalNumber":"3000000002"})"},
           {"device.command.sale", R"({})"},
           {"user.query.list", R"({})"},
       }) {
    dispatcher_->HandleMessage(ctx_, *client, Msg(type, payload, "k"));
    auto reply = Reply(*client);
    EXPECT_EQ(reply["error"].as_object()["code"], "FORBIDDEN") << type << payload;
    EXPECT_EQ(reply["error"].as_object()["message"], "Немає доступу");
    EXPECT_EQ(reply["requestId"], "k");
  }
  EXPECT_EQ(calls_, std::vector<std::string>{"device.command.sale"});
}

// For an admin, both an unknown type and an unrouted catalogue type produce only a log line and no
// reply; a cashier sending the same messages is refused with FORBIDDEN.
TEST_F(DispatcherTest, UnknownAndUnhandledTypesGetNoReply) {
  auto admin = NewClient(Admin());
  dispatcher_->HandleMessage(ctx_, *admin, Msg("device.query.unknown", "{}", "x"));
  EXPECT_EQ(admin->PendingSends(), 0u);
  EXPECT_TRUE(sink_->Contains("Unknown message type"));

  // A catalogue type whose handler has not been plugged in yet: checked, then silent.
  dispatcher_->HandleMessage(ctx_, *admin, Msg("product.command.import", "{}"));
  EXPECT_EQ(admin->PendingSends(), 0u);
  EXPECT_TRUE(sink_->Contains("No handler for message type"));

  auto user = NewClient(Cashier());
  dispatcher_->HandleMessage(ctx_, *user, Msg("device.query.unknown", "{}"));
  EXPECT_EQ(Reply(*user)["error"].as_object()["code"], "FORBIDDEN");
  dispatcher_->HandleMessage(ctx_, *user, Msg("product.command.import", "{}"));
  EXPECT_EQ(Reply(*user)["error"].as_object()["code"], "FORBIDDEN");
}

// Setting and clearing the session between messages changes the outcome, so the dispatcher reads
// the client's current user on each message.
TEST_F(DispatcherTest, SessionIsReadAtEveryMessage) {
  Track("device.query.list");
  auto client = NewClient(std::nullopt);
  dispatcher_->HandleMessage(ctx_, *client, Msg("device.query.list", "{}"));
  EXPECT_EQ(Reply(*client)["error"].as_object()["code"], "UNAUTHENTICATED");
  client->SetUser(std::make_shared<const users::UserDTO>(Cashier()), "t");
  dispatcher_->HandleMessage(ctx_, *client, Msg("device.query.list", "{}"));
  EXPECT_EQ(calls_.size(), 1u);
  client->ClearSession();
  dispatcher_->HandleMessage(ctx_, *client, Msg("device.query.list", "{}"));
  EXPECT_EQ(Reply(*client)["error"].as_object()["code"], "UNAUTHENTICATED");
}

// The handler remains alive after the test drops its own pointer, so the callable from Bind holds
// a strong reference; the count of 1 shows the routed call reached it.
TEST_F(DispatcherTest, BindKeepsTheHandlerAlive) {
  struct Handler {
    int calls = 0;
    void Handle(const Context&, Client&, const Message&) { ++calls; }
  };
  auto handler = std::make_shared<Handler>();
  ASSERT_TRUE(
      dispatcher_->RegisterRoute("remote.query.status", Bind(handler, &Handler::Handle)).ok());
  std::weak_ptr<Handler> weak = handler;
  handler.reset();
  auto client = NewClient(Cashier());
  dispatcher_->HandleMessage(ctx_, *client, Msg("remote.query.status", "{}"));
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->calls, 1);
}

}  // namespace
}  // namespace orvik::dispatch
