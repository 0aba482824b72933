// Registration of the device-file handlers with the dispatcher, done once
// during wiring.
#pragma once

#include <memory>

#include "core/error.h"
#include "devices/service_control_handler.h"
#include "devices/settings_handler.h"
#include "dispatch/message_handler.h"

namespace orvik::devices {

/// device.query.log, device.query.last-check, device.query.backup and
/// device.command.update-backup-z.
Status RegisterRoutes(dispatch::MessageHandler& dispatcher,
                      std::shared_ptr<SettingsHandler> handler);

/// service.query.list and service.command.toggle.
Status RegisterRoutes(dispatch::MessageHandler& dispatcher,
                      std::shared_ptr<ServiceControlHandler> handler);

}  // namespace orvik::devices
