// Viewing and changing the small set of register settings an administrator
// may edit from the browser: the change is validated, written into the
// register's section of settings.ini, applied to the in-memory registry, and,
// when the register was switched on or off, its summary is reloaded or
// replaced so that every browser sees the new state.
//
// Threads: updates run one at a time (validation, save and registry update of
// one complete before the next is validated); queries run concurrently.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "devices/registry.h"
#include "devices/settings_ini.h"
#include "logging/logger.h"
#include "messaging/client.h"
#include "messaging/message.h"
#include "messaging/payload.h"

namespace orvik::messaging {
class Hub;
}

namespace orvik::devicedb {

class DatabaseReader;

/// The settable view of one register.
struct DeviceSettings {
  std::string fiscal_number;
  bool enabled = false;
  int64_t offline_min = 0;
  int64_t offline_max = 0;
  int64_t acsksettings = 0;
  bool use_acsk_tsp_server = false;
  int64_t limit_certificate = 0;
  bool fiscal_mode = false;
  bool eco_prt = false;
  bool automat_print_check = false;
  int64_t allowable_cash = 0;
  int64_t printer_width = 0;
  std::string printer_name;
  bool log_on = false;
  int64_t shift_close_time = 0;
  bool shift_close_time_enabled = false;
  bool shift_cash_in_out = false;
};

boost::json::value ToJson(const DeviceSettings& s);

/// Checks `value` for the settable `key` against the register's current
/// configuration. Messages name the key and the bound that failed.
Status ValidateSetting(const devices::DeviceConfig& config, const std::string& key,
                       const std::string& value);

/// What the settings handler needs of the service.
class SettingsServiceInterface {
 public:
  virtual ~SettingsServiceInterface() = default;
  virtual Result<DeviceSettings> GetDeviceSettings(const std::string& fiscal_number) = 0;
  virtual Status UpdateDeviceSetting(const std::string& fiscal_number, const std::string& key,
                                     const std::string& value) = 0;
};

class SettingsService final : public SettingsServiceInterface {
 public:
  /// `reader` and `hub` may be null (no summary reload / no broadcast then).
  SettingsService(std::shared_ptr<logging::Logger> logger, std::shared_ptr<devices::Holder> holder,
                  std::shared_ptr<devices::INILoader> ini_loader, std::string tarvel_path,
                  std::shared_ptr<DatabaseReader> reader, std::shared_ptr<messaging::Hub> hub);

  /// "device not found: <fn>" when the registry has no such register.
  Result<DeviceSettings> GetDeviceSettings(const std::string& fiscal_number) override;
  /// Validates, saves into settings.ini, applies to the registry; `On`
  /// reloads (1) or replaces with the disabled placeholder (0) the summary.
  Status UpdateDeviceSetting(const std::string& fiscal_number, const std::string& key,
                             const std::string& value) override;

 private:
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<devices::Holder> holder_;
  const std::shared_ptr<devices::INILoader> ini_loader_;
  const std::string tarvel_path_;
  const std::shared_ptr<DatabaseReader> reader_;
  const std::shared_ptr<messaging::Hub> hub_;
  // Serialises updates from validation to the registry update, so the
  // OfflineMin/OfflineMax cross-checks always see the latest values.
  std::mutex update_mu_;
};

struct SettingsQueryRequest {
  std::string fiscal_number;
};
struct UpdateSettingRequest {
  std::string fiscal_number;
  std::string key;
  std::string value;
};
void DecodePayload(messaging::PayloadReader& in, SettingsQueryRequest& out);
void DecodePayload(messaging::PayloadReader& in, UpdateSettingRequest& out);

/// `device.query.settings` and `device.command.update-setting`.
class SettingsHandler {
 public:
  SettingsHandler(std::shared_ptr<logging::Logger> logger,
                  std::shared_ptr<SettingsServiceInterface> service);

  void HandleSettingsQuery(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);
  void HandleUpdateSetting(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);

 private:
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<SettingsServiceInterface> service_;
};

}  // namespace orvik::devicedb
