/*
 * Binds message types to handler methods on one shared handler pointer; each overload stops at the
 * first RegisterRoute failure and returns that status without trying the remaining routes.
 */
#include "devices/routes.h"

namespace orvik::devices {

Status RegisterRoutes(dispatch::MessageHandler& dispatcher,
                      std::shared_ptr<SettingsHandler> handler) {
  // A table of type name and member-function pointer, all with the same handler signature, so one
  // loop can register them in order.
  const std::pair<const char*, void (SettingsHandler::*)(const Context&, messaging::Client&,
                                                         const messaging::Message&)>
      routes[] = {
          {"device.query.log", &SettingsHandler::HandleLogQuery},
          {"device.query.last-check", &SettingsHandler::HandleLastCheckQuery},
          {"device.query.backup", &SettingsHandler::HandleBackupQuery},
          {"device.command.update-backup-z", &SettingsHandler::HandleUpdateBackupZ},
      };
  for (const auto& [type, method] : routes) {
    if (auto st = dispatcher.RegisterRoute(type, dispatch::Bind(handler, method)); !st) return st;
  }
  return OkStatus();
}

Status RegisterRoutes(dispatch::MessageHandler& dispatcher,
                      std::shared_ptr<ServiceControlHandler> handler) {
  // The list route is registered before the toggle route; a failure here returns before toggle is
  // tried.
  if (auto st = dispatcher.RegisterRoute(
          "service.query.list", dispatch::Bind(handler, &ServiceControlHandler::HandleList));
      !st) {
    return st;
  }
  return dispatcher.RegisterRoute("service.command.toggle",
                                  dispatch::Bind(handler, &ServiceControlHandler::HandleToggle));
}

}  // namespace orvik::devices
