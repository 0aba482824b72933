// WebSocket handlers for a register's log, last fiscal document and backup
// state: device.query.log, device.query.last-check, device.query.backup and
// device.command.update-backup-z. Rights (section 3 on the register) are the
// dispatcher's; these handlers decode, call the service and reply to the
// asking client only.
//
// Thread safety: the handler methods run on the requesting client's handler
// task and may run concurrently for different clients; the handler holds no
// mutable state.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "devices/settings_service.h"
#include "messaging/client.h"
#include "messaging/message.h"

namespace orvik::logging {
class Logger;
}

namespace orvik::devices {

/// What SettingsHandler needs of the settings service.
class SettingsServiceInterface {
 public:
  virtual ~SettingsServiceInterface() = default;
  virtual Result<LogChunk> ReadLogChunk(const std::string& fiscal_number,
                                        const std::string& file_name, int64_t offset,
                                        int64_t limit) = 0;
  virtual Result<LastCheck> ReadLastCheck(const std::string& fiscal_number) = 0;
  virtual Result<BackupInfo> GetBackupInfo(const std::string& fiscal_number) = 0;
  virtual Status UpdateBackupZ(const std::string& fiscal_number, int64_t z) = 0;
};

/// Forwards SettingsServiceInterface to a SettingsService.
class SettingsServiceAdapter final : public SettingsServiceInterface {
 public:
  explicit SettingsServiceAdapter(std::shared_ptr<SettingsService> service)
      : service_(std::move(service)) {}
  Result<LogChunk> ReadLogChunk(const std::string& fiscal_number, const std::string& file_name,
                                int64_t offset, int64_t limit) override {
    return service_->ReadLogChunk(fiscal_number, file_name, offset, limit);
  }
  Result<LastCheck> ReadLastCheck(const std::string& fiscal_number) override {
    return service_->ReadLastCheck(fiscal_number);
  }
  Result<BackupInfo> GetBackupInfo(const std::string& fiscal_number) override {
    return service_->GetBackupInfo(fiscal_number);
  }
  Status UpdateBackupZ(const std::string& fiscal_number, int64_t z) override {
    return service_->UpdateBackupZ(fiscal_number, z);
  }

 private:
  std::shared_ptr<SettingsService> service_;
};

class SettingsHandler {
 public:
  /// Page size used when a log request asks for 0 bytes or less.
  static constexpr int64_t kDefaultLogLimit = 65536;

  SettingsHandler(std::shared_ptr<logging::Logger> logger,
                  std::shared_ptr<SettingsServiceInterface> service);

  /// device.query.log → device.response.log, or LOG_ERROR.
  void HandleLogQuery(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  /// device.query.last-check → device.response.last-check, or LAST_CHECK_ERROR.
  void HandleLastCheckQuery(const Context& ctx, messaging::Client& client,
                            const messaging::Message& msg);
  /// device.query.backup → device.response.backup, or BACKUP_ERROR.
  void HandleBackupQuery(const Context& ctx, messaging::Client& client,
                         const messaging::Message& msg);
  /// device.command.update-backup-z → device.response.update-backup-z with the
  /// state read after the change; VALIDATION_ERROR when the change fails,
  /// BACKUP_ERROR when the re-read fails.
  void HandleUpdateBackupZ(const Context& ctx, messaging::Client& client,
                           const messaging::Message& msg);

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<SettingsServiceInterface> service_;
};

}  // namespace orvik::devices
