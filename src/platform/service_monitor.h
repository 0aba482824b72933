// Live states of Windows services as the service control manager reports
// them, for the list of the fiscal product's background services.
//
// The Windows implementation asks the service control manager with full
// access rights, so states can be read only when the program runs with
// administrator rights (as the Windows service does); otherwise every entry
// comes back "unknown" with the access error. The portable implementation
// has no service manager to ask: every state is "unknown" with a liveError
// saying so.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

/// One service's live state and why it could not be read.
struct ServiceLiveState {
  std::string state = "unknown";  ///< "running", "stopped", ... or "unknown"
  std::string error;              ///< empty when the state was read
};

/// Narrow interface so that the service list does not depend on the platform.
class ServiceMonitor {
 public:
  virtual ~ServiceMonitor() = default;
  /// One entry per distinct name. Never fails as a whole: an unreadable
  /// service manager or service shows in the entries' `error`.
  virtual std::map<std::string, ServiceLiveState> QueryStates(
      const std::vector<std::string>& names) = 0;
};

/// The service control manager monitor (Windows); elsewhere every state is
/// "unknown" with an explanation.
///
/// Thread safety: QueryStates may be called from any thread; it keeps no state.
class WindowsServiceMonitor final : public ServiceMonitor {
 public:
  std::map<std::string, ServiceLiveState> QueryStates(
      const std::vector<std::string>& names) override;
};

/// The text of a service state code: 1 "stopped", 2 "start_pending",
/// 3 "stop_pending", 4 "running", 5 "continue_pending", 6 "pause_pending",
/// 7 "paused"; anything else "unknown".
inline std::string_view ServiceStateName(uint32_t code) {
  switch (code) {
    case 1:
      return "stopped";
    case 2:
      return "start_pending";
    case 3:
      return "stop_pending";
    case 4:
      return "running";
    case 5:
      return "continue_pending";
    case 6:
      return "pause_pending";
    case 7:
      return "paused";
    default:
      return "unknown";
  }
}

}  // namespace orvik::platform
