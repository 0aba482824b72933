// WebSocket handlers for the fiscal product's background-service switches:
// service.query.list and service.command.toggle (administrators only; the
// dispatcher checks that).
//
// Thread safety: as for every handler, methods run on the requesting client's
// handler task; the service serialises the file access.
#pragma once

#include <memory>

#include "core/context.h"
#include "devices/service_control.h"
#include "messaging/client.h"
#include "messaging/message.h"

namespace orvik::logging {
class Logger;
}

namespace orvik::devices {

/// What ServiceControlHandler needs of the service.
class ServiceControlServiceInterface {
 public:
  virtual ~ServiceControlServiceInterface() = default;
  virtual Result<ServiceControlList> List(const Context& ctx) = 0;
  virtual Status SetSwitch(const Context& ctx, int64_t index, bool on) = 0;
};

/// Forwards ServiceControlServiceInterface to a ServiceControlService.
class ServiceControlServiceAdapter final : public ServiceControlServiceInterface {
 public:
  explicit ServiceControlServiceAdapter(std::shared_ptr<ServiceControlService> service)
      : service_(std::move(service)) {}
  Result<ServiceControlList> List(const Context& ctx) override { return service_->List(ctx); }
  Status SetSwitch(const Context& ctx, int64_t index, bool on) override {
    return service_->SetSwitch(ctx, index, on);
  }

 private:
  std::shared_ptr<ServiceControlService> service_;
};

class ServiceControlHandler {
 public:
  ServiceControlHandler(std::shared_ptr<logging::Logger> logger,
                        std::shared_ptr<ServiceControlServiceInterface> service);

  /// service.query.list → service.response.list, or SERVICE_CONTROL_ERROR.
  void HandleList(const Context& ctx, messaging::Client& client, const messaging::Message& msg);
  /// service.command.toggle → service.response.list with the list after the
  /// change; VALIDATION_ERROR when the change fails.
  void HandleToggle(const Context& ctx, messaging::Client& client, const messaging::Message& msg);

 private:
  void ReplyWithList(const Context& ctx, messaging::Client& client, const std::string& request_id);

  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<ServiceControlServiceInterface> service_;
};

}  // namespace orvik::devices
