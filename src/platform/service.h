// The service wrapper: runs the program in the foreground or under the
// operating system's service manager, and performs the control actions
// (install, uninstall, start, stop, restart, status) on the program's own
// service. The Windows implementation talks to the service control manager;
// the portable one runs in the foreground until SIGINT/SIGTERM and refuses
// the control actions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvik::platform {

/// What the service manager needs to know about the program's service.
struct ServiceDefinition {
  std::string name;          ///< "orvik"
  std::string display_name;  ///< "ORVIK POS Management"
  std::string description;
  std::string working_directory;
  std::vector<std::string> arguments;  ///< command line recorded at install
};

/// The start and stop hooks the wrapper calls.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

/// State of an installed service as the service manager reports it.
enum class ServiceState { kUnknown, kRunning, kStopped };

class ServiceWrapper {
 public:
  virtual ~ServiceWrapper() = default;
  /// True when started from a console or desktop, false under the service manager.
  virtual bool Interactive() const = 0;
  /// Calls Start, waits for an interrupt or a stop request, calls Stop.
  virtual Status Run() = 0;
  /// "install", "uninstall", "start", "stop", "restart"; anything else fails
  /// with "Unknown action %s". Errors read "Failed to %s %v: %v".
  virtual Status Control(const std::string& action) = 0;
  /// Fails with "the service is not installed" when it does not exist.
  virtual Result<ServiceState> QueryStatus() = 0;
};

/// Creates the wrapper for this platform.
Result<std::unique_ptr<ServiceWrapper>> NewServiceWrapper(ServiceProgram& program,
                                                          ServiceDefinition definition);

/// Formats a control failure as the wrapper reports it:
/// "Failed to <action> <display name>: <cause>".
Error ControlError(const std::string& action, const std::string& display_name, const Error& cause);

}  // namespace orvik::platform
