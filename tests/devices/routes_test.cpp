// The device-file handlers behind the real dispatcher: routes, rights.
#include "devices/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "devices/test_util.h"
#include "messaging/hub.h"
#include "users/user_types.h"

namespace orvik::devices {
namespace {

namespace json = boost::json;
using testing::TempDir;
using testing::TestLogger;
using testing::WriteBytes;

// Wires both handlers into a real MessageHandler, so messages go through its routing and rights
// checks. The holder knows two registers.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    auto logger = TestLogger();
    auto settings = std::make_shared<Settings>();
    for (const char* fn : {"3000000001", "3000000002"}) {
      auto d = std::make_shared<Device>();
      d->fiscal_number = fn;
      settings->devices.push_back(d);
    }
    auto holder = std::make_shared<Holder>(settings);
    dispatcher_ = std::make_shared<dispatch::MessageHandler>(logger, messaging::Hub::New(logger));
    settings_handler_ = std::make_shared<SettingsHandler>(
        logger, std::make_shared<SettingsServiceAdapter>(
                    std::make_shared<SettingsService>(logger, holder, dir_.path())));
    service_handler_ = std::make_shared<ServiceControlHandler>(
        logger,
        std::make_shared<ServiceControlServiceAdapter>(std::make_shared<ServiceControlService>(
            logger, dir_.path(), std::make_shared<platform::WindowsServiceMonitor>())));
    // Each handler registers once here. A second registration is expected to fail.
    EXPECT_TRUE(RegisterRoutes(*dispatcher_, settings_handler_).ok());
    EXPECT_TRUE(RegisterRoutes(*dispatcher_, service_handler_).ok());
    logger_ = logger;
  }

  // Builds a virtual client logged in as a user with the given role and per-register rights. The
  // id and login are fixed.
  std::shared_ptr<messaging::Client> ClientFor(std::string role,
                                               std::vector<users::DevicePermission> rights) {
    auto user = std::make_shared<users::UserDTO>();
    user->id = 1;
    user->login = "u";
    user->role = std::move(role);
    user->permissions = std::move(rights);
    return messaging::Client::NewVirtual("c", logger_, user);
  }

  // Sends one envelope through the dispatcher and returns the single reply.
  json::object Ask(messaging::Client& client, const std::string& envelope) {
    auto msg = messaging::UnmarshalMessage(envelope);
    EXPECT_TRUE(msg.ok());
    // The dispatcher picks the route by type, checks the user's rights, and then calls the
    // handler, which queues its reply on the client.
    dispatcher_->HandleMessage(Context::Background(), client, *msg);
    std::vector<std::string> raw;
    client.TakeAll(raw);
    EXPECT_EQ(raw.size(), 1u) << envelope;
    return raw.empty() ? json::object{} : json::parse(raw[0]).as_object();
  }

  TempDir dir_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<dispatch::MessageHandler> dispatcher_;
  std::shared_ptr<SettingsHandler> settings_handler_;
  std::shared_ptr<ServiceControlHandler> service_handler_;
};

TEST_F(RoutesTest, EveryTypeIsRoutedOnce) {
  for (const char* type :
       {"device.query.log", "device.query.last-check", "device.query.backup",
        "device.command.update-backup-z", "service.query.list", "service.command.toggle"}) {
    EXPECT_TRUE(dispatcher_->HasRoute(type)) << type;
  }
  // Registering the same handler again fails because its types are already routed.
  EXPECT_FALSE(RegisterRoutes(*dispatcher_, settings_handler_).ok());
  EXPECT_FALSE(RegisterRoutes(*dispatcher_, service_handler_).ok());
}

TEST_F(RoutesTest, RightsAreCheckedBeforeTheFilesAreTouched) {
  WriteBytes(dir_.File("Backup/3000000001.ini"), "[Upload]\nZ=1\n");
  WriteBytes(dir_.File("Backup/3000000002.ini"), "[Upload]\nZ=2\n");
  WriteBytes(dir_.File("ServiceControl.ini"), "[Name]\n1=TarvelSync\n");

  // A user-role client with a right on 3000000001 only.
  auto cashier = ClientFor(users::kRoleUser, {{"3000000001", 3}});
  json::object own =
      Ask(*cashier, R"({"type":"device.query.backup","payload":{"fiscalNumber":"3000000001"}})");
  EXPECT_EQ(own.at("type"), "device.response.backup");
  EXPECT_EQ(own.at("payload").at("z"), 1);

  json::object other = Ask(
      *cashier,
      R"({"type":"device.command.update-backup-z","payload":{"fiscalNumber":"3000000002","z":9}})");
  EXPECT_EQ(other.at("error").at("code"), "FORBIDDEN");
  // The file is byte-identical, still LF with no alignment, so the forbidden command was refused
  // before any write.
  EXPECT_EQ(testing::ReadBytes(dir_.File("Backup/3000000002.ini")), "[Upload]\nZ=2\n");

  json::object services = Ask(*cashier, R"({"type":"service.query.list","payload":{}})");
  // The user role may not list services, even with a right on a register.
  EXPECT_EQ(services.at("error").at("code"), "FORBIDDEN");

  auto admin = ClientFor(users::kRoleAdmin, {});
  json::object list = Ask(*admin, R"({"type":"service.query.list","payload":{}})");
  EXPECT_EQ(list.at("type"), "service.response.list");
  // An admin with no per-register rights can still list the one service named in
  // ServiceControl.ini.
  EXPECT_EQ(list.at("payload").at("entries").as_array().size(), 1u);
}

}  // namespace
}  // namespace orvik::devices
