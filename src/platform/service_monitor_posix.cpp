// Portable service monitor: there is no Windows service control manager to
// ask, so every service is reported "unknown" with the reason.
#include "platform/service_monitor.h"

namespace orvik::platform {

std::map<std::string, ServiceLiveState> WindowsServiceMonitor::QueryStates(
    const std::vector<std::string>& names) {
  std::map<std::string, ServiceLiveState> out;
  for (const auto& name : names) {
    out[name] =
        ServiceLiveState{"unknown", "service control manager is not available on this platform"};
  }
  return out;
}

}  // namespace orvik::platform
